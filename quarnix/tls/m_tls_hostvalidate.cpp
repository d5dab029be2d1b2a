// Host-name matching of server certificates.
#include "quarnix/tls/m_tls_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/io/m_io_net.h>

#include <openssl/x509v3.h>

namespace {

// Counts dots plus one, so "a.b.c" gives 3 and an empty string gives 1. A trailing dot adds an
// empty label: "example.com." also gives 3.
size_t count_labels(const char *s)
{
    size_t n = 1;
    for (; *s != '\0'; s++)
        n += *s == '.' ? 1 : 0;
    return n;
}

// Start of the base domain: the last three labels when the last label has
// two characters (a country code), else the last two.
const char *base_domain(const char *s)
{
    size_t      len  = M_str_len(s);
    const char *last = s + len;
    size_t      dots = 0;
    const char *p    = last;
    // Length of the last label.
    const char *ld   = nullptr;
    for (const char *q = last; q > s; q--) {
        if (q[-1] == '.') {
            ld = q;
            break;
        }
    }
    // Without a dot the whole string is the last label.
    size_t last_len = ld == nullptr ? len : static_cast<size_t>(last - ld);
    size_t keep     = last_len == 2 ? 3 : 2;
    // Scans backwards and returns the text after the keep-th dot from the end. A name with fewer
    // dots than that is returned whole.
    while (p > s) {
        if (p[-1] == '.') {
            dots++;
            if (dots == keep)
                return p;
        }
        p--;
    }
    return s;
}

// bin must have room for 16 bytes, enough for IPv6. On success bin_len tells the two families
// apart: 4 for IPv4 and 16 for IPv6.
bool is_ip(const char *host, unsigned char *bin, size_t *bin_len)
{
    return M_io_net_ipaddr_to_bin(bin, 16, host, bin_len);
}

bool wildcard_match(const char *host, const char *name)
{
    // "*." followed by at least two labels, standing for one whole label.
    if (count_labels(name) < 3 || count_labels(host) != count_labels(name))
        return false;
    const char *hd = M_str_chr(host, '.');
    if (hd == nullptr || hd == host)
        return false;
    return M_str_caseeq(hd, name + 1);
}

// Text of an ASN.1 string as UTF-8; NULL when it holds a NUL.
char *asn1_text(ASN1_STRING *s)
{
    unsigned char *out = nullptr;
    int            len = ASN1_STRING_to_UTF8(&out, s);
    if (len < 0 || out == nullptr)
        return nullptr;
    char *res = nullptr;
    // An embedded NUL makes the C length shorter than the ASN.1 length: "a.com", NUL, ".b.com"
    // measures 5 against 12. Comparing such a name as a C string would see just its first part.
    if (M_str_len(reinterpret_cast<char *>(out)) == static_cast<size_t>(len))
        res = M_strdup(reinterpret_cast<char *>(out));
    // The UTF-8 buffer comes from OpenSSL and needs its own free function, while the returned copy
    // is released with M_free.
    OPENSSL_free(out);
    return res;
}

} // namespace

// Tries the strictest rule first: equality ignoring case, which needs no flag, then the wildcard
// and base-domain rules where flags allow them. Empty names match nothing.
bool M_tls_verify_host_match(const char *hostname, const char *certname, uint32_t flags)
{
    if (M_str_isempty(hostname) || M_str_isempty(certname))
        return false;
    if (M_str_caseeq(hostname, certname))
        return true;
    unsigned char bin[16];
    size_t        bin_len = 0;
    // Wildcards and base domains never stand for an address.
    if (is_ip(hostname, bin, &bin_len))
        return false;
    if ((flags & M_TLS_VERIFY_HOST_FLAG_VALIDATE_WILDCARD) && M_str_eq_start(certname, "*.") &&
        wildcard_match(hostname, certname))
        return true;
    if ((flags & M_TLS_VERIFY_HOST_FLAG_FUZZY_BASE_DOMAIN) && !M_str_caseeq(hostname, "localhost") &&
        M_str_caseeq(base_domain(hostname), base_domain(certname)))
        return true;
    return false;
}

// Looks through the subject alternative names first and falls back to the common name under the
// conditions below. Each source has its own flag, so flags of 0 match nothing.
bool M_tls_verify_host(struct x509_st *cert, const char *hostname, uint32_t flags)
{
    if (cert == nullptr || M_str_isempty(hostname))
        return false;
    unsigned char bin[16];
    size_t        bin_len = 0;
    bool          ip      = is_ip(hostname, bin, &bin_len);
    bool          has_dns = false;

    int pos = -1;
    // The search resumes after pos, so -1 starts at the first extension and passing the last
    // result back moves to the next.
    while ((pos = X509_get_ext_by_NID(cert, NID_subject_alt_name, pos)) >= 0) {
        auto *names = static_cast<GENERAL_NAMES *>(X509V3_EXT_d2i(X509_get_ext(cert, pos)));
        if (names == nullptr)
            continue;
        bool matched = false;
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched; i++) {
            const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
            if (gn->type == GEN_DNS) {
                // Recorded before the flag test, so a DNS name rules out the common-name fallback
                // even when alternative names aren't being validated.
                has_dns = true;
                if (ip || !(flags & M_TLS_VERIFY_HOST_FLAG_VALIDATE_SAN))
                    continue;
                char *name = asn1_text(gn->d.dNSName);
                matched    = name != nullptr && M_tls_verify_host_match(hostname, name, flags);
                M_free(name);
            } else if (gn->type == GEN_IPADD) {
                if (!ip || !(flags & M_TLS_VERIFY_HOST_FLAG_VALIDATE_SAN))
                    continue;
                const ASN1_OCTET_STRING *o = gn->d.iPAddress;
                // Addresses are compared in binary, so different spellings of one IPv6 address
                // still match. The length test comes first to keep the comparison within both
                // buffers.
                matched = static_cast<size_t>(ASN1_STRING_length(o)) == bin_len &&
                          M_mem_eq(ASN1_STRING_get0_data(o), bin, bin_len);
            }
        }
        GENERAL_NAMES_free(names);
        if (matched)
            return true;
    }

    // The common name counts only for a host name and a certificate without
    // DNS names.
    if (!(flags & M_TLS_VERIFY_HOST_FLAG_VALIDATE_CN) || ip || has_dns)
        return false;
    X509_NAME *subject = X509_get_subject_name(cert);
    pos                = -1;
    // A subject may hold several common names; one match is enough.
    while ((pos = X509_NAME_get_index_by_NID(subject, NID_commonName, pos)) >= 0) {
        char *name = asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, pos)));
        bool  ok   = name != nullptr && M_tls_verify_host_match(hostname, name, flags);
        M_free(name);
        if (ok)
            return true;
    }
    return false;
}
