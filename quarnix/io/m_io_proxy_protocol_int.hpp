// Header parser of the PROXY protocol layer, kept apart so it can be driven
// without a connection.
#ifndef QUARNIX_IO_M_IO_PROXY_PROTOCOL_INT_HPP
#define QUARNIX_IO_M_IO_PROXY_PROTOCOL_INT_HPP

#include <quarnix/base/m_parser.h>

#include <stdint.h>

namespace quarnix::io::proxy {

enum parse_result { PARSE_WAIT = 0, PARSE_DONE = 1, PARSE_ERROR = 2 };

struct parse_state {
    uint32_t stage;
    uint32_t versions;    // accepted: bit 1 version 1, bit 2 version 2, none = both
    bool     local;       // no addresses relayed
    uint32_t family;      // 1 unspecified, 2 IPv4, 3 IPv6
    char     src[64];
    char     dst[64];
    uint16_t sport;
    uint16_t dport;
    uint64_t remaining;   // version 2 bytes still to skip
    char     errmsg[256];
};

void parse_reset(parse_state *st, uint32_t versions);
// Consumes header bytes from the parser as far as they go; bytes after a
// complete header stay in the parser.
parse_result parse(parse_state *st, M_parser_t *p);

} // namespace quarnix::io::proxy

#endif
