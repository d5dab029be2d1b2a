// Finding the few bytes a parser acts on in long texts, 16 bytes at a time.
#ifndef QUARNIX_BASE_INTERNAL_M_BYTE_SCAN_HPP
#define QUARNIX_BASE_INTERNAL_M_BYTE_SCAN_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarnix {

// Finds the bytes equal to any of four characters, 16 at a time where the
// machine allows, in increasing order. When src is given, every block is
// copied from src into data as it is first looked at (data[i] is valid once
// the scan has reached i); bytes behind the scan may be changed freely.
class byte_scanner {
public:
    byte_scanner(char *data, const char *src, size_t len, char a, char b, char c, char d)
        : data_(data), src_(src), len_(len), a_(a), b_(b), c_(c), d_(d)
    {
#if defined(__SSE2__)
        va_ = _mm_set1_epi8(a);
        vb_ = _mm_set1_epi8(b);
        vc_ = _mm_set1_epi8(c);
        vd_ = _mm_set1_epi8(d);
#endif
        load(0);
    }

    // Position of the next matching byte, or len when there is none.
    size_t next()
    {
        while (mask_ == 0) {
            if (base_ + 16 >= len_)
                return len_;
            load(base_ + 16);
        }
        const size_t pos = base_ + static_cast<size_t>(__builtin_ctz(mask_));
        mask_ &= mask_ - 1;
        return pos;
    }

    // Looks for other characters from the byte after pos on (pos lies in
    // the block last loaded).
    void change_chars(size_t pos, char a, char b, char c, char d)
    {
        a_ = a;
        b_ = b;
        c_ = c;
        d_ = d;
#if defined(__SSE2__)
        va_ = _mm_set1_epi8(a);
        vb_ = _mm_set1_epi8(b);
        vc_ = _mm_set1_epi8(c);
        vd_ = _mm_set1_epi8(d);
#endif
        const size_t n = len_ - base_ < 16 ? len_ - base_ : 16;
        uint32_t     m = 0;
        for (size_t i = pos - base_ + 1; i < n; i++) {
            const char ch = data_[base_ + i];
            if (ch == a_ || ch == b_ || ch == c_ || ch == d_)
                m |= 1U << i;
        }
        mask_ = m;
    }

    // Copies what the scan has not reached yet (when copying).
    void finish_copy()
    {
        if (src_ != nullptr && base_ + 16 < len_)
            std::memcpy(data_ + base_ + 16, src_ + base_ + 16, len_ - base_ - 16);
    }

private:
    void load(size_t at)
    {
        base_               = at;
        const size_t n      = len_ - at < 16 ? len_ - at : 16;
        const char  *from   = src_ != nullptr ? src_ + at : data_ + at;
        uint32_t     m      = 0;
#if defined(__SSE2__)
        if (n == 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
            if (src_ != nullptr)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(data_ + at), v);
            const __m128i e = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va_), _mm_cmpeq_epi8(v, vb_)),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, vc_), _mm_cmpeq_epi8(v, vd_)));
            mask_ = static_cast<uint32_t>(_mm_movemask_epi8(e));
            return;
        }
#endif
        if (src_ != nullptr)
            std::memcpy(data_ + at, from, n);
        for (size_t i = 0; i < n; i++) {
            const char ch = from[i];
            if (ch == a_ || ch == b_ || ch == c_ || ch == d_)
                m |= 1U << i;
        }
        mask_ = m;
    }

    char       *data_;
    const char *src_;
    size_t      len_;
    size_t      base_ = 0;
    uint32_t    mask_ = 0;
    char        a_, b_, c_, d_;
#if defined(__SSE2__)
    __m128i va_, vb_, vc_, vd_;
#endif
};

} // namespace quarnix

#endif
