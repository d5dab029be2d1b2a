// Host-name matching against a plain reference of the rules: equal ignoring
// case; with the wildcard flag a "*." name of at least three labels stands for
// exactly one whole first label of a host with as many labels; with the base
// domain flag (never for "localhost") the last three labels when the last has
// two characters, else the last two, are compared; an address literal matches
// only by equality. Input: one flags byte, then host and name split at '\n'.
#include <quarnix/tls/m_tls_ctx.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string lower(std::string s)
{
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::vector<std::string> labels(const std::string &s)
{
    std::vector<std::string> out;
    size_t                   start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            return out;
        start = dot + 1;
    }
}

std::string base(const std::string &s)
{
    auto   l    = labels(s);
    size_t keep = l.back().size() == 2 ? 3 : 2;
    if (l.size() <= keep)
        return s;
    std::string out;
    for (size_t i = l.size() - keep; i < l.size(); i++)
        out += (i == l.size() - keep ? "" : ".") + l[i];
    return out;
}

bool is_ip(const std::string &s)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool reference(const std::string &host, const std::string &name, uint32_t flags)
{
    if (host.empty() || name.empty())
        return false;
    std::string h = lower(host), n = lower(name);
    if (h == n)
        return true;
    if (is_ip(host))
        return false;
    if ((flags & 4) && n.compare(0, 2, "*.") == 0) {
        auto hl = labels(h), nl = labels(n);
        if (nl.size() >= 3 && hl.size() == nl.size() && !hl[0].empty()) {
            bool same = true;
            for (size_t i = 1; i < hl.size(); i++)
                same = same && hl[i] == nl[i];
            if (same)
                return true;
        }
    }
    if ((flags & 0x10) && h != "localhost" && base(h) == base(n))
        return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 512)
        return 0;
    uint32_t    flags = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if (rest.find('\0') != std::string::npos)
        return 0;
    size_t nl = rest.find('\n');
    if (nl == std::string::npos)
        return 0;
    std::string host = rest.substr(0, nl), name = rest.substr(nl + 1);
    bool        got  = M_tls_verify_host_match(host.c_str(), name.c_str(), flags);
    if (got != reference(host, name, flags))
        abort();
    return 0;
}
