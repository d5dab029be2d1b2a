// Address literals and host names: a literal survives the round trip
// through its binary form; the name sent for a host is ASCII, keeps every
// ASCII label as given and turns every other label into "xn--" plus the
// Punycode that decodes back to it; a look-up without a resolver answers
// literals and refuses names on the calling thread.
#include "quarnix/io/net/m_dns_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/io/m_dns.h>
#include <quarnix/io/m_io_net.h>
#include <quarnix/text/m_textcodec.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string &s)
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

struct answer {
    bool done = false;
    int  code = -1;
    size_t n  = 0;
};

void on_answer(const M_list_str_t *ipaddrs, void *cb_data, M_dns_result_t result)
{
    auto *a = static_cast<answer *>(cb_data);
    a->done = true;
    a->code = result;
    a->n    = M_list_str_len(ipaddrs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;

    unsigned char bin[16];
    size_t        blen    = 0;
    bool          literal = M_io_net_ipaddr_to_bin(bin, sizeof(bin), text.c_str(), &blen);
    if (literal) {
        if (blen != 4 && blen != 16)
            std::abort();
        char back[64];
        if (!M_io_net_bin_to_ipaddr(back, sizeof(back), bin, blen))
            std::abort();
        unsigned char again[16];
        size_t        alen = 0;
        if (!M_io_net_ipaddr_to_bin(again, sizeof(again), back, &alen) || alen != blen || std::memcmp(bin, again, blen) != 0)
            std::abort();
    }

    answer a;
    M_dns_gethostbyname(nullptr, nullptr, text.c_str(), M_IO_NET_ANY, on_answer, &a);
    if (!a.done || (literal && (a.code != M_DNS_RESULT_SUCCESS || a.n != 1)) ||
        (!literal && a.code != M_DNS_RESULT_INVALID))
        std::abort();

    char *host = quarnix::io::dns::idn_host(text.c_str());
    if (host == nullptr)
        return 0;
    if (!M_str_isascii(host))
        std::abort();
    std::vector<std::string> in = split(text), out = split(host);
    if (in.size() != out.size())
        std::abort();
    for (size_t i = 0; i < in.size(); i++) {
        if (M_str_isascii(in[i].c_str())) {
            if (in[i] != out[i])
                std::abort();
            continue;
        }
        if (out[i].compare(0, 4, "xn--") != 0)
            std::abort();
        char *dec = nullptr;
        if (M_textcodec_decode(&dec, out[i].c_str() + 4, M_TEXTCODEC_EHANDLER_FAIL, M_TEXTCODEC_PUNYCODE) >
                M_TEXTCODEC_ERROR_SUCCESS_EHANDLER ||
            dec == nullptr || in[i] != dec)
            std::abort();
        M_free(dec);
    }
    M_free(host);
    return 0;
}
