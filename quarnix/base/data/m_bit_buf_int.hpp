// Private layout of the bit buffer, shared with the bit parser.
#ifndef QUARNIX_BASE_DATA_M_BIT_BUF_INT_HPP
#define QUARNIX_BASE_DATA_M_BIT_BUF_INT_HPP

#include <quarnix/base/m_bits.h>

struct M_bit_buf {
    unsigned char *data;  // (nbits + 7) / 8 bytes in use; bits past nbits are 0
    size_t         cap;   // bytes allocated
    size_t         nbits; // bits held
};

#endif
