// Protocol and cipher-list texts: the protocol bits are the OR of the table
// entries of the space-separated words (-1 when none matched); a cipher text
// the context refuses leaves its cipher list unchanged, an accepted one never
// empties it.
#include <quarnix/base/m_mem.h>
#include <quarnix/tls.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int reference(const std::string &s)
{
    static const struct {
        const char *w;
        int         bits;
    } table[] = {{"tlsv1", 15},  {"tlsv1+", 15},  {"tlsv1.0", 1}, {"tlsv1.0+", 15}, {"tlsv1.1", 2},
                 {"tlsv1.1+", 14}, {"tlsv1.2", 4}, {"tlsv1.2+", 12}, {"tlsv1.3", 8}, {"tlsv1.3+", 8}};
    int    bits  = 0;
    size_t start = 0;
    for (;;) {
        size_t      sp = s.find(' ', start);
        std::string w  = s.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
        for (auto &c : w)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        for (const auto &t : table)
            if (w == t.w)
                bits |= t.bits;
        if (sp == std::string::npos)
            break;
        start = sp + 1;
    }
    return bits == 0 ? -1 : bits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024)
        return 0;
    std::string s(reinterpret_cast<const char *>(data), size);
    if (s.find('\0') != std::string::npos)
        return 0;
    if (M_tls_protocols_from_str(s.c_str()) != reference(s))
        abort();

    static M_tls_clientctx_t *ctx = M_tls_clientctx_create();
    char       *before            = M_tls_clientctx_get_cipherlist(ctx);
    bool        ok                = M_tls_clientctx_set_ciphers(ctx, s.c_str());
    char       *after             = M_tls_clientctx_get_cipherlist(ctx);
    std::string b                 = before == nullptr ? "" : before;
    std::string a                 = after == nullptr ? "" : after;
    M_free(before);
    M_free(after);
    if (!ok && a != b)
        abort();
    if (ok && a.empty())
        abort();
    // Back to a known list for the next input.
    M_tls_clientctx_set_ciphers(ctx, "TLS_AES_256_GCM_SHA384:ECDHE-RSA-AES256-GCM-SHA384");
    return 0;
}
