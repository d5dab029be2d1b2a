// Shared helpers of the bilevel image tests.
#ifndef TESTS_BILEVEL_HELPERS_HPP
#define TESTS_BILEVEL_HELPERS_HPP

#include <quarnix/base.h>
#include <zorvane/bilevel.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

namespace bilevel_test {

using bytes = std::vector<unsigned char>;

// Rows follow each other without padding, and the highest bit of a byte is its leftmost pixel. At
// width 10, pixel (0, 1) is bit 10: byte 1, shifted right by 5. There is no range check, so x and
// y must lie inside the image.
inline bool pixel(const bytes &bits, size_t width, size_t x, size_t y)
{
    size_t i = y * width + x;
    return (bits[i >> 3] >> (7 - (i & 7))) & 1;
}

// Can turn a pixel on but not off, so the bits must start as zeros.
inline void set_pixel(bytes &bits, size_t width, size_t x, size_t y)
{
    size_t i = y * width + x;
    bits[i >> 3] |= static_cast<unsigned char>(0x80 >> (i & 7));
}

// Image kinds: strokes like a signature, random noise, stripes.
inline bytes make_image(size_t w, size_t h, int kind, uint32_t seed = 1)
{
    // Rounds up to whole bytes: 10 x 2 = 20 bits take 3 bytes. The 4 spare bits stay zero, which
    // lets tests compare whole vectors after a round trip.
    bytes        bits((w * h + 7) / 8, 0);
    std::mt19937 rng(seed);
    for (size_t y = 0; y < h; y++) {
        for (size_t x = 0; x < w; x++) {
            bool on = false;
            if (kind == 0)
                on = ((x / 3 + y / 2) % 17 == 0) || ((x * 7 + y * 3) % 97 < 3);
            else if (kind == 1)
                on = (rng() & 1) != 0;
            else
                on = (x / 5) % 2 == 0;
            if (on)
                set_pixel(bits, w, x, y);
        }
    }
    return bits;
}

inline bytes take(unsigned char *p, size_t n)
{
    // Takes over p: the bytes are copied and p is freed, so the caller must not use it again. A
    // null p gives an empty vector, which the tests read as failure.
    bytes out;
    if (p != nullptr)
        out.assign(p, p + n);
    M_free(p);
    return out;
}

// Runs the call, then takes its result with the length it stored.
#define BILEVEL_TAKE(call, n) ([&]() { unsigned char *p_ = (call); return ::bilevel_test::take(p_, (n)); }())

inline std::string temp_path(const char *suffix)
{
    char tmpl[] = "/tmp/bilevel_test_XXXXXX";
    int  fd     = mkstemp(tmpl);
    // Only the unique name is wanted, so the file made to obtain it is closed and removed at once.
    if (fd >= 0) {
        close(fd);
        unlink(tmpl);
    }
    return std::string(tmpl) + suffix;
}

} // namespace bilevel_test

#endif
