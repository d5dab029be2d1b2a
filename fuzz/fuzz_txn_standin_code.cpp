// Standin approval codes from any pattern: at most six characters, one per
// pattern character; "&" gives 0-9A-Z, "$" B-Z, "!" a digit or "A", every
// other character is copied; an empty pattern acts as "SA!!!!".
#include "src/flow/process/flow_stored.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string pattern = std::string(reinterpret_cast<const char *>(data), size).c_str();
    char        code[8];
    std::memset(code, 'x', sizeof(code));
    standin_auth_code(pattern.c_str(), code, sizeof(code));
    if (pattern.empty())
        pattern = "SA!!!!";
    const size_t n = pattern.size() < 6 ? pattern.size() : 6;
    if (std::strlen(code) != n)
        abort();
    for (size_t i = 0; i < n; i++) {
        const char p = pattern[i];
        const char c = code[i];
        const bool digit = c >= '0' && c <= '9';
        const bool upper = c >= 'A' && c <= 'Z';
        if ((p == '&' && !(digit || upper)) || (p == '$' && !(upper && c != 'A')) || (p == '!' && !(digit || c == 'A')) ||
            (p != '&' && p != '$' && p != '!' && c != p))
            abort();
    }
    // A buffer too small for the code stays terminated.
    char small[3];
    standin_auth_code(pattern.c_str(), small, sizeof(small));
    if (std::strlen(small) > 2)
        abort();
    return 0;
}
