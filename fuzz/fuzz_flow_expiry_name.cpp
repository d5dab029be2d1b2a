// User names through the expiry's clerk pattern: read back with '!' as the
// escape character, the pattern is exactly the name's part before its first
// ":" followed by ":" and one trailing "%" wildcard, so no character of the
// name ever acts as a wildcard.
#include "src/flow/u_flow.hpp"

#include <quarnix/base/m_mem.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string name(reinterpret_cast<const char *>(data), size);
    name = name.substr(0, name.find('\0'));
    char *pat = u_flow_clerk_pattern(name.c_str());
    if (pat == nullptr)
        abort();
    const std::string p(pat);
    M_free(pat);
    std::string literal;
    size_t      i = 0;
    for (; i < p.size(); i++) {
        if (p[i] == '!') {
            if (i + 1 >= p.size() || std::strchr("%_!", p[i + 1]) == nullptr)
                abort();
            literal += p[++i];
        } else if (p[i] == '%' || p[i] == '_') {
            break;
        } else {
            literal += p[i];
        }
    }
    if (i != p.size() - 1 || p[i] != '%')
        abort();
    if (literal != name.substr(0, name.find(':')) + ":")
        abort();
    return 0;
}
