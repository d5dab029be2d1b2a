// Domain and e-mail checks: arbitrary text never crashes them, and what they
// accept respects the length limits.
#include <quarnix/text/m_verify.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// The do/while makes the macro a single statement, so it can follow an unbraced if.
#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    // The text ends at the first NUL, and len is measured on that same cut text.
    const char *s   = input.c_str();
    size_t      len = std::strlen(s);

    // Only acceptance is tested; a refusal is never held against the checker.
    if (M_verify_domain(s))
        CHECK(len >= 1 && len <= 253 && s[0] != '.' && s[0] != '-');
    bool one = M_verify_email_address(s);
    // Three characters is the least that fits an @ with one character on each side.
    if (one)
        CHECK(len >= 3 && len <= 254 && std::strchr(s, '@') != nullptr);
    for (int mode = 0; mode <= 2; mode++) {
        bool list = M_verify_email_address_list(s, static_cast<M_verify_email_listdelim_t>(mode));
        // Whichever delimiter mode is used, an accepted list must contain no carriage return, line
        // feed, form feed or vertical tab.
        if (list)
            CHECK(std::strpbrk(s, "\r\n\f\v") == nullptr);
    }
    return 0;
}
