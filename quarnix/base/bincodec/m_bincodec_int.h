// Shared pieces of the binary-to-text codecs.
#ifndef QUARNIX_BASE_BINCODEC_M_BINCODEC_INT_H
#define QUARNIX_BASE_BINCODEC_M_BINCODEC_INT_H

#include <cstddef>
#include <cstring>

namespace quarnix::bincodec {

// Output length once line feeds are added: one after every wrap-th
// character except the last.
inline size_t wrapped_len(size_t chars, size_t wrap)
{
    if (wrap == 0 || chars == 0)
        return chars;
    return chars + (chars - 1) / wrap;
}

// Adds line feeds in place. The caller encoded `chars` characters starting
// at out + (wrapped_len - chars); the lines are moved forward to the start.
inline void apply_wrap(char *out, size_t chars, size_t wrap)
{
    size_t nlf = wrapped_len(chars, wrap) - chars;
    for (size_t k = 0; k < nlf; k++) {
        char *dst = out + k * (wrap + 1);
        std::memmove(dst, out + nlf + k * wrap, wrap);
        dst[wrap] = '\n';
    }
}

inline bool is_ws(unsigned char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

} // namespace quarnix::bincodec

#endif
