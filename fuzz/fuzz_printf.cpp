// printf engine through a typed-argument harness: the input chooses flags,
// width, precision, modifier and conversion of each specification, and the
// harness passes arguments of exactly the types the engine reads. Checked:
// every sink gives the same text and length, truncation keeps a prefix, and
// where this engine and the C library agree (integers and strings without the
// library's own extensions) the text equals the C library's.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

const char *current_fmt = "";

void check(bool ok)
{
    if (!ok) {
        std::fprintf(stderr, "mismatch for format \"%s\"\n", current_fmt);
        std::abort();
    }
}

struct Mod {
    const char *text;
    bool        wide;  // the argument is 64-bit
    bool        valid; // a valid modifier sequence
    bool        libc;  // the C library reads it the same way
};
const Mod mods[] = {
    {"", false, true, true},     {"h", false, true, true},     {"hh", false, true, true},
    {"l", true, true, true},     {"ll", true, true, true},     {"z", true, true, true},
    {"I64", true, true, false},  {"I32", false, true, false},  {"I", true, true, false},
    {"I32h", false, true, false}, {"I32ll", true, true, false}, {"hhh", true, false, false},
    {"lh", true, false, false},  {"hl", true, false, false},   {"lll", true, false, false},
    {"zl", true, false, false},  {"I64h", true, false, false},
};
const char convs[] = "diuoOxXpPcseEfFgG%y";

template <typename... A>
void run(const std::string &fmt, bool libc_same, A... args)
{
    const char *f = fmt.c_str();
    current_fmt   = f;
    size_t      n = M_snprintf(nullptr, 0, f, args...);

    std::string big(n + 1, '\x7f');
    check(M_snprintf(big.data(), big.size(), f, args...) == n);
    check(big[n] == '\0');
    big.resize(n);

    char small[8];
    check(M_snprintf(small, sizeof(small), f, args...) == n);
    size_t kept = std::min(n, sizeof(small) - 1); // "%c" may print a NUL byte
    check(small[kept] == '\0' && std::memcmp(small, big.data(), kept) == 0);

    char  *a  = nullptr;
    size_t an = M_asprintf(&a, f, args...);
    check(an == n && (n == 0 ? a == nullptr : std::memcmp(a, big.data(), n) == 0));
    M_free(a);

    M_buf_t *buf = M_buf_create();
    check(M_bprintf(buf, f, args...) == n);
    check(M_buf_len(buf) == n && (n == 0 || std::memcmp(M_buf_peek(buf), big.data(), n) == 0));
    M_buf_cancel(buf);

    if (libc_same) {
        std::string ref(n + 64, '\0');
        int         r = std::snprintf(ref.data(), ref.size(), f, args...);
        if (r < 0 || static_cast<size_t>(r) != n || std::memcmp(ref.data(), big.data(), n) != 0)
            std::fprintf(stderr, "ours \"%s\" libc \"%s\"\n", big.c_str(), ref.c_str());
        check(r >= 0 && static_cast<size_t>(r) == n && std::memcmp(ref.data(), big.data(), n) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t i = 0;
    auto   next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    auto   next64 = [&]() {
        uint64_t v = 0;
        for (int k = 0; k < 8; k++)
            v = (v << 8) | next();
        return v;
    };

    while (i < size) {
        uint8_t  fl   = next();
        uint8_t  wsel = next();
        uint8_t  psel = next();
        const Mod &md = mods[next() % (sizeof(mods) / sizeof(mods[0]))];
        char     conv = convs[next() % (sizeof(convs) - 1)];
        uint64_t raw  = next64();

        std::string fmt = "<%";
        if (fl & 1) fmt += '-';
        if (fl & 2) fmt += '+';
        if (fl & 4) fmt += ' ';
        if (fl & 8) fmt += '#';
        if (fl & 16) fmt += '0';
        bool wstar = false, pstar = false, has_prec = false;
        if (wsel & 0x80) {
            fmt += '*';
            wstar = true;
        } else if (wsel % 40 != 0) {
            fmt += std::to_string(wsel % 40);
        }
        if (psel & 0x80) {
            has_prec = true;
            fmt += '.';
            if (psel & 0x40) {
                fmt += '*';
                pstar = true;
            } else {
                fmt += std::to_string(psel % 40);
            }
        }
        if (fl & 32)
            fmt += ".";  // a second "." makes the conversion invalid
        fmt += md.text;
        fmt += conv;
        fmt += (fl & 64) ? ">%" : ">";

        int wv = static_cast<int8_t>(wsel) % 40; // may be negative: ignored
        int pv = static_cast<int8_t>(psel) % 40;

        bool structural = md.valid && !(fl & 32) && conv != 'y' && conv != '%' && !(fl & 64);
        bool int_conv   = std::strchr("diuxXo", conv) != nullptr;
        // Where both printf engines agree: no precision on integers, no "#"
        // (the C library prints "0" for a zero with "#x"), no star widths
        // (ours ignores negative ones), strings without the zero flag.
        bool libc_same = structural && md.libc && !wstar && !pstar &&
                         ((int_conv && !has_prec && !(fl & 8)) ||
                          (conv == 's' && md.text[0] == '\0' && !(fl & (8 | 16))));

        auto go = [&](auto... pre) {
            switch (conv) {
            case 'd': case 'i': case 'u': case 'o': case 'O': case 'x': case 'X':
                if (md.wide)
                    run(fmt, libc_same, pre..., static_cast<long long>(raw));
                else
                    run(fmt, libc_same, pre..., static_cast<int>(raw));
                break;
            case 'p': case 'P': run(fmt, false, pre..., reinterpret_cast<void *>(static_cast<uintptr_t>(raw))); break;
            case 'c': run(fmt, false, pre..., static_cast<int>(raw)); break;
            case 's': {
                char text[9];
                std::memcpy(text, &raw, 8);
                text[8] = '\0';
                // NULL prints "<NULL>" here and "(null)" in the C library.
                bool null = (raw & 0xFF) == 0x01;
                run(fmt, libc_same && !null, pre..., null ? static_cast<const char *>(nullptr) : text);
                break;
            }
            case 'y': case '%': run(fmt, false, pre...); break;
            default: {
                double d;
                std::memcpy(&d, &raw, sizeof(d));
                run(fmt, false, pre..., d);
                break;
            }
            }
        };
        if (wstar && pstar)
            go(wv, pv);
        else if (wstar)
            go(wv);
        else if (pstar)
            go(pv);
        else
            go();
    }
    return 0;
}
