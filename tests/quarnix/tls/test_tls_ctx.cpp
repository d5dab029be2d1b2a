// TLS contexts: defaults, protocol and cipher settings, trust loading, SNI
// children, and the host-name matcher against run-time certificates.
#include "quarnix/tls/tls_harness.hpp"
#include "quarnix/tls/m_tls_int.hpp"

#include <quarnix/base/m_mem.h>

using namespace tlstest;

namespace {

// One set of test certificates serves the whole suite, made once before the first test and removed
// after the last. The tests only read it; an X509 that leaf() returns belongs to the caller, who
// frees it.
pki g_pki;

class TlsCtx : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_pki.setup(); }
    static void TearDownTestSuite() { g_pki.teardown(); }
};

// Copies the context's cipher list into a std::string. The C string from the library is handed
// over to the caller, so it is copied first and then given back with M_free. A null list becomes
// an empty string, in which has_cipher() finds no name.
std::string cipherlist(M_tls_clientctx_t *c)
{
    char       *l = M_tls_clientctx_get_cipherlist(c);
    std::string s = l == nullptr ? "" : l;
    M_free(l);
    return s;
}

// Puts a colon around both the list and the name, so that only a whole entry matches, also at
// either end of the list. Looking for "AES128-SHA" in "ECDHE-RSA-AES128-SHA" finds nothing,
// because a dash and not a colon stands before it.
bool has_cipher(const std::string &list, const std::string &name)
{
    return (":" + list + ":").find(":" + name + ":") != std::string::npos;
}

} // namespace

TEST_F(TlsCtx, ProtocolStrings)
{
    // The bits are 1, 2, 4 and 8 for TLS 1.0 to 1.3, and a "+" adds the later versions: "tlsv1.1+"
    // gives 2 + 4 + 8 = 14. Plain "tlsv1" gives 15, the same as 1.0 and up. An unusable word is
    // skipped as long as another one counts, so "TLSV1.2+ sslv3" is still 12, while "sslv3 foo"
    // leaves nothing and gives -1.
    struct {
        const char *text;
        int         bits;
    } cases[] = {
        {"TLSV1.2+ sslv3", 12}, {"tlsv1", 15},     {"tlsv1.1+", 14}, {"tlsv1.0 tlsv1.3", 9},
        {"sslv3 foo", -1},      {"", -1},          {nullptr, -1},    {"tlsv1.3+", 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(M_tls_protocols_from_str(c.text), c.bits) << (c.text ? c.text : "NULL");
    EXPECT_STREQ(M_tls_protocols_to_str(M_TLS_PROTOCOL_TLSv1_2), "TLSv1.2");
    EXPECT_STREQ(M_tls_protocols_to_str(M_TLS_PROTOCOL_TLSv1_0), "TLSv1.0");
    // 3 is two versions at once (1.0 and 1.1), and only a single version has a name.
    EXPECT_STREQ(M_tls_protocols_to_str(static_cast<M_tls_protocols_t>(3)), "Unknown");
}

TEST_F(TlsCtx, SafeDefaultsAndProtocolRanges)
{
    M_tls_clientctx_t *c = M_tls_clientctx_create();
    ASSERT_NE(c, nullptr);
    // Only TLS 1.2 and 1.3 at security level 2, no legacy suites.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c->ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(c->ctx), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_security_level(c->ctx), 2);
    EXPECT_EQ(c->verify_level, M_TLS_VERIFY_FULL);
    std::string list = cipherlist(c);
    EXPECT_TRUE(has_cipher(list, "TLS_AES_256_GCM_SHA384"));
    EXPECT_TRUE(has_cipher(list, "ECDHE-RSA-AES128-GCM-SHA256"));
    // The first three use CBC with SHA-1. AES256-GCM-SHA384 is a modern cipher but has a plain RSA
    // key exchange, hence no forward secrecy, so it must be missing as well.
    for (const char *weak : {"AES128-SHA", "AES256-SHA", "ECDHE-RSA-AES256-SHA", "AES256-GCM-SHA384"})
        EXPECT_FALSE(has_cipher(list, weak)) << weak;

    // Bits become a lowest and a highest version. 1 | 8 names only TLS 1.0 and 1.3 but yields the
    // range from 1.0 to 1.3, and 0 stands for the full range. Bits outside the four known ones
    // (16) and -1 are refused.
    struct {
        int  bits;
        bool ok;
        int  min, max;
    } cases[] = {
        {4, true, TLS1_2_VERSION, TLS1_2_VERSION}, {0, true, TLS1_VERSION, TLS1_3_VERSION},
        {1 | 8, true, TLS1_VERSION, TLS1_3_VERSION}, {8, true, TLS1_3_VERSION, TLS1_3_VERSION},
        {16, false, 0, 0},                         {-1, false, 0, 0},
    };
    for (const auto &t : cases) {
        // Back to TLS 1.2 and 1.3 before each case. Without this the check for an unchanged
        // minimum would see the previous case: after 8 the minimum is TLS 1.3, and the refused 16
        // would then fail the test for no fault of its own.
        ASSERT_TRUE(M_tls_clientctx_set_protocols(c, 12));
        EXPECT_EQ(M_tls_clientctx_set_protocols(c, t.bits), t.ok) << t.bits;
        if (t.ok) {
            EXPECT_EQ(SSL_CTX_get_min_proto_version(c->ctx), t.min) << t.bits;
            EXPECT_EQ(SSL_CTX_get_max_proto_version(c->ctx), t.max) << t.bits;
        } else {
            EXPECT_EQ(SSL_CTX_get_min_proto_version(c->ctx), TLS1_2_VERSION) << "unchanged " << t.bits;
        }
    }
    EXPECT_FALSE(M_tls_clientctx_set_protocols(nullptr, 4));
    M_tls_clientctx_destroy(c);
}

TEST_F(TlsCtx, CipherStrings)
{
    // TLS 1.3 suites and classic ciphers are two separate lists, and a string replaces only the
    // kinds it names. An empty element between two good ones is skipped, but a string made of
    // colons alone fails like the empty one. A null in present or absent means that there is
    // nothing to look for.
    struct {
        const char *text;
        bool        ok;
        const char *present; // in the list afterwards
        const char *absent;
    } cases[] = {
        // Suites only: the classic list stays as it was.
        {"TLS_AES_128_GCM_SHA256", true, "ECDHE-RSA-AES256-GCM-SHA384", "TLS_AES_256_GCM_SHA384"},
        // Classic only: the suites stay.
        {"ECDHE-RSA-AES128-GCM-SHA256", true, "TLS_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
        // Mixed, "tls_" in any case is a suite.
        {"tls_chacha20_poly1305_sha256:ECDHE-RSA-CHACHA20-POLY1305", false, nullptr, nullptr},
        {"TLS_CHACHA20_POLY1305_SHA256::ECDHE-RSA-CHACHA20-POLY1305", true, "ECDHE-RSA-CHACHA20-POLY1305",
         "TLS_AES_256_GCM_SHA384"},
        {"NOT-A-CIPHER", false, nullptr, nullptr},
        {"TLS_NOT_A_SUITE", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
        {":::", false, nullptr, nullptr},
    };
    for (const auto &t : cases) {
        // Each case gets a new context, since a successful call changes the lists and would alter
        // what the next case starts from.
        M_tls_clientctx_t *c = M_tls_clientctx_create();
        std::string        before = cipherlist(c);
        EXPECT_EQ(M_tls_clientctx_set_ciphers(c, t.text), t.ok) << t.text;
        std::string after = cipherlist(c);
        if (t.present != nullptr) {
            EXPECT_TRUE(has_cipher(after, t.present)) << t.text << " -> " << after;
        }
        if (t.absent != nullptr) {
            EXPECT_FALSE(has_cipher(after, t.absent)) << t.text << " -> " << after;
        }
        if (!t.ok) {
            // A refused string must change nothing, not even in part. The lower-case suite case
            // tests this best: a usable classic cipher follows the refused name and must not have
            // been taken over.
            EXPECT_EQ(after, before) << t.text;
        }
        M_tls_clientctx_destroy(c);
    }
}

TEST_F(TlsCtx, HostNameMatching)
{
    const uint32_t N = M_TLS_VERIFY_HOST_FLAG_NORMAL, F = M_TLS_VERIFY_HOST_FLAG_FUZZY, E = 0;
    struct {
        const char *host;
        const char *name;
        uint32_t    flags;
        bool        match;
    } cases[] = {
        {"www.example.com", "WWW.Example.COM", E, true},
        {"www.example.com", "*.example.com", N, true},
        {"www.example.com", "*.example.com", 0x03, false},     // wildcard not allowed
        {"a.www.example.com", "*.example.com", N, false},      // four labels
        {"example.com", "*.example.com", N, false},            // two labels
        {"x.com", "*.com", N, false},                          // a wildcard needs three labels
        {"1.2.3.4", "*.2.3.4", N, false},                      // never for an address
        {"1.2.3.4", "*.2.3.4", F, false},
        {".example.com", "*.example.com", N, false},           // empty first label
        {"www.example.com", "w*.example.com", N, false},       // only "*." as a whole label
        {"shop.example.co.uk", "www.example.co.uk", F, true},  // country code: last three labels
        {"shop.other.co.uk", "www.example.co.uk", F, false},
        {"a.b.example.com", "www.example.com", F, true},       // else the last two
        {"a.b.example.com", "www.example.com", N, false},
        {"a.evil.com", "www.example.com", F, false},
        {"localhost", "www.localhost", F, false},              // never by base domain
        {"", "x", N, false},
        {"x", "", N, false},
    };
    for (const auto &t : cases)
        EXPECT_EQ(M_tls_verify_host_match(t.host, t.name, t.flags), t.match) << t.host << " ~ " << t.name;
}

TEST_F(TlsCtx, HostValidationAgainstCertificates)
{
    // The first string is the common name, the second the list of alternative names. The common
    // name here is deliberately missing from the DNS names, so a match on it would show that it
    // was consulted although DNS names exist.
    X509 *san_cn  = g_pki.leaf({"cn.example.com", "DNS:www.example.com,DNS:*.api.example.com,IP:127.0.0.1,IP:::1"});
    X509 *cn_only = g_pki.leaf({"cnonly.example.com", ""});
    X509 *ip_dns  = g_pki.leaf({"127.0.0.2", "DNS:127.0.0.2"}); // an address written as a DNS name
    X509 *ip_cn   = g_pki.leaf({"127.0.0.1", ""});              // an address only as the common name
    const uint32_t N = M_TLS_VERIFY_HOST_FLAG_NORMAL;
    struct {
        X509       *cert;
        const char *host;
        uint32_t    flags;
        bool        match;
    } cases[] = {
        {san_cn, "www.example.com", N, true},
        {san_cn, "v1.api.example.com", N, true},
        {san_cn, "cn.example.com", N, false}, // the common name counts only without DNS names
        {san_cn, "127.0.0.1", N, true},
        {san_cn, "::1", N, true},
        {san_cn, "0:0:0:0:0:0:0:1", N, true},
        {san_cn, "127.0.0.3", N, false},
        {san_cn, "www.example.com", M_TLS_VERIFY_HOST_FLAG_VALIDATE_CN, false},
        {cn_only, "cnonly.example.com", N, true},
        {cn_only, "cnonly.example.com", M_TLS_VERIFY_HOST_FLAG_VALIDATE_SAN, false},
        {ip_dns, "127.0.0.2", N, false}, // an address matches address names only
        {ip_cn, "127.0.0.1", N, false},  // never against the common name
        {ip_cn, "127.0.0.1", M_TLS_VERIFY_HOST_FLAG_VALIDATE_CN, false},
        {ip_cn, "::ffff:127.0.0.1", N, false},
        {ip_dns, "", N, false},
    };
    for (const auto &t : cases)
        EXPECT_EQ(M_tls_verify_host(t.cert, t.host, t.flags), t.match) << t.host << " flags " << t.flags;

    // A DNS name with a NUL inside never matches on that name.
    X509                *nul   = g_pki.leaf({"", ""});
    // The extension is built by hand, because a string literal given to leaf() would end at its
    // first NUL.
    GENERAL_NAMES       *names = GENERAL_NAMES_new();
    GENERAL_NAME        *gn    = GENERAL_NAME_new();
    ASN1_IA5STRING      *ia5   = ASN1_IA5STRING_new();
    static const char    raw[] = "good.example.com\0.evil.com";
    // The length is given explicitly to carry the NUL along: 16 bytes of "good.example.com", the
    // NUL and 9 bytes of ".evil.com" make 26. The - 1 leaves out only the literal's own
    // terminator.
    ASN1_STRING_set(ia5, raw, sizeof(raw) - 1);
    // Ownership moves up step by step: gn takes ia5, and names takes gn with the push below. The
    // certificate receives an encoded copy, so the single GENERAL_NAMES_free releases all three
    // objects and none of them may be freed separately.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(names, gn);
    X509_add1_ext_i2d(nul, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
    EXPECT_FALSE(M_tls_verify_host(nul, "good.example.com", N));
    EXPECT_FALSE(M_tls_verify_host(nul, "good.example.com\0.evil.com", N));
    EXPECT_FALSE(M_tls_verify_host(nullptr, "good.example.com", N));

    X509_free(nul);
    X509_free(san_cn);
    X509_free(cn_only);
    X509_free(ip_dns);
    X509_free(ip_cn);
}

TEST_F(TlsCtx, TrustCertificatesAndSettings)
{
    M_tls_clientctx_t *c = M_tls_clientctx_create();
    // Borrowed from the context without a reference of its own, so it is not freed here and must
    // not be used after c is destroyed.
    X509_STORE        *store = SSL_CTX_get_cert_store(c->ctx);
    // Asks the store anew on each call, so the expectations below follow it as certificates are
    // added.
    auto               count = [&] { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); };

    // The call fails for this context and adds nothing, which gives the counts below a known start
    // of zero.
    EXPECT_FALSE(M_tls_clientctx_set_default_trust(c));
    EXPECT_EQ(count(), 0);

    std::string bundle = pem_of(g_pki.ca) + pem_of(g_pki.other_ca);
    EXPECT_TRUE(M_tls_clientctx_set_trust_cert(c, u(bundle), bundle.size()));
    EXPECT_EQ(count(), 1); // a single certificate takes the first only
    // This call reads the whole bundle. The first CA is already in the store and OpenSSL keeps a
    // duplicate only once, so the count goes from 1 to 2 and not to 3.
    EXPECT_TRUE(M_tls_clientctx_set_trust_ca(c, u(bundle), bundle.size()));
    EXPECT_EQ(count(), 2);
    EXPECT_FALSE(M_tls_clientctx_set_trust_ca(c, u(std::string("junk")), 4));
    EXPECT_FALSE(M_tls_clientctx_set_trust_ca_file(c, (g_pki.dir + "/missing.pem").c_str()));

    // A directory: every "*.pem" (any case) below it, other files ignored.
    std::string sub = g_pki.dir + "/trust/deeper";
    // Creates both directory levels in one go; they must exist before the files are written into
    // them.
    std::system(("mkdir -p '" + sub + "'").c_str());
    g_pki.write("trust/a.PEM", pem_of(g_pki.ca));
    g_pki.write("trust/deeper/b.pem", pem_of(g_pki.other_ca));
    g_pki.write("trust/c.txt", "not a certificate");
    // A new context, so that the count of 2 can come only from the directory: a.PEM at the top and
    // b.pem one level down.
    M_tls_clientctx_t *d = M_tls_clientctx_create();
    EXPECT_TRUE(M_tls_clientctx_set_trust_ca_dir(d, (g_pki.dir + "/trust").c_str()));
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(d->ctx))), 2);
    // A directory that does not exist is a failure, not an empty success.
    EXPECT_FALSE(M_tls_clientctx_set_trust_ca_dir(d, (g_pki.dir + "/nothing").c_str()));
    M_tls_clientctx_destroy(d);

    // Client certificate: key and certificate must belong together.
    std::string key  = pem_of(g_pki.leaf_key);
    X509       *leaf = g_pki.leaf({"client", "DNS:client"});
    std::string crt  = pem_of(leaf);
    std::string cap  = pem_of(g_pki.ca);
    EXPECT_TRUE(M_tls_clientctx_set_cert(c, u(key), key.size(), u(crt), crt.size(), nullptr, 0));
    // The same pair again, now with a chain certificate: the chain is optional, and a context that
    // already has a certificate accepts another.
    EXPECT_TRUE(M_tls_clientctx_set_cert(c, u(key), key.size(), u(crt), crt.size(), u(cap), cap.size()));
    // A new key that has nothing to do with the leaf. Both PEM texts are valid by themselves, so
    // the refusal below can come only from comparing the key with the certificate.
    EVP_PKEY   *other_key = EVP_EC_gen("P-256");
    std::string okey      = pem_of(other_key);
    EVP_PKEY_free(other_key);
    EXPECT_FALSE(M_tls_clientctx_set_cert(c, u(okey), okey.size(), u(crt), crt.size(), nullptr, 0));
    EXPECT_FALSE(M_tls_clientctx_set_cert(c, nullptr, 0, u(crt), crt.size(), nullptr, 0));

    // Levels, time-out, ALPN lists.
    EXPECT_FALSE(M_tls_clientctx_set_verify_level(c, 4));
    EXPECT_TRUE(M_tls_clientctx_set_verify_level(c, M_TLS_VERIFY_NONE));
    // Zero selects the default of 10 seconds; it does not mean "no limit".
    EXPECT_TRUE(M_tls_clientctx_set_negotiation_timeout_ms(c, 0));
    EXPECT_EQ(c->negotiation_timeout_ms, 10000u);
    M_list_str_t *apps = M_list_str_create(0);
    M_list_str_insert(apps, "h2");
    M_list_str_insert(apps, "http/1.1");
    EXPECT_TRUE(M_tls_clientctx_set_applications(c, apps));
    // ALPN stores the length of a protocol name in one byte, so 255 characters are the most that
    // fit. The two good names ahead of it do not save the list: it is refused as a whole.
    M_list_str_insert(apps, std::string(256, 'x').c_str());
    EXPECT_FALSE(M_tls_clientctx_set_applications(c, apps));
    M_list_str_destroy(apps);
    X509_free(leaf);
    M_tls_clientctx_destroy(c);
}

TEST_F(TlsCtx, ServerContextSniAndDhParameters)
{
    std::string key = pem_of(g_pki.leaf_key);
    X509       *a   = g_pki.leaf({"a.test", "DNS:a.test"});
    X509       *b   = g_pki.leaf({"b.test", "DNS:b.test,DNS:*.b.test"});
    std::string ap = pem_of(a), bp = pem_of(b);

    M_tls_serverctx_t *parent = M_tls_serverctx_create(u(key), key.size(), u(ap), ap.size(), nullptr, 0);
    M_tls_serverctx_t *child  = M_tls_serverctx_create(u(key), key.size(), u(bp), bp.size(), nullptr, 0);
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(child, nullptr);
    // A certificate is required, and so is a key file: both calls return null instead of a
    // half-made context.
    EXPECT_EQ(M_tls_serverctx_create(u(key), key.size(), nullptr, 0, nullptr, 0), nullptr);
    EXPECT_EQ(M_tls_serverctx_create_from_files("", "x", nullptr), nullptr);
    // A new server context already has DH parameters. They also serve below as the known good
    // group.
    EXPECT_NE(parent->dh, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(parent->dh), 2236);

    // A context cannot be its own child. Together with the refusal below, this keeps the tree one
    // level deep and free of loops.
    EXPECT_FALSE(M_tls_serverctx_SNI_ctx_add(parent, parent));
    EXPECT_TRUE(M_tls_serverctx_SNI_ctx_add(parent, child));
    EXPECT_FALSE(M_tls_serverctx_SNI_ctx_add(child, parent)); // a child cannot be a parent
    EXPECT_EQ(M_tls_serverctx_SNI_count(parent), 1u);
    EXPECT_EQ(M_tls_serverctx_SNI_at(parent, 0), child);
    // The lookup also considers the names of the context it is asked on, so the parent finds
    // itself for "a.test". The child finds itself for "x.b.test" through its wildcard, and an
    // unknown name gives null, not the parent as a fallback.
    EXPECT_EQ(M_tls_serverctx_SNI_lookup(parent, "a.test"), parent);
    EXPECT_EQ(M_tls_serverctx_SNI_lookup(child, "x.b.test"), child);
    EXPECT_EQ(M_tls_serverctx_SNI_lookup(parent, "c.test"), nullptr);
    // The negotiation time-out can be set only on the parent, not on a context that has been added
    // to one.
    EXPECT_FALSE(M_tls_serverctx_set_negotiation_timeout_ms(child, 5));
    EXPECT_TRUE(M_tls_serverctx_set_negotiation_timeout_ms(parent, 5));

    char *pem = M_tls_serverctx_get_cert(child);
    // The certificate comes back as the same PEM text that went in. The string belongs to the
    // caller.
    EXPECT_EQ(std::string(pem), bp);
    M_free(pem);

    // DH parameters: a good group replaces the built-in one, a bad one fails.
    BIO      *bio = BIO_new(BIO_s_mem());
    // Exports the built-in group as PEM, which saves generating a new one; that would take long.
    PEM_write_bio_Parameters(bio, parent->dh);
    char       *p = nullptr;
    // p points into the BIO's own memory, so the text is copied into dh before the BIO is freed.
    long        n = BIO_get_mem_data(bio, &p);
    std::string dh(p, static_cast<size_t>(n));
    BIO_free(bio);
    EXPECT_TRUE(M_tls_serverctx_set_dhparam(parent, u(dh), dh.size()));
    // Data with a length of zero is an error, whereas null with zero, further down, is a valid
    // request to drop the parameters and leaves dh null.
    EXPECT_FALSE(M_tls_serverctx_set_dhparam(parent, u(dh), 0));
    EXPECT_FALSE(M_tls_serverctx_set_dhparam(parent, u(std::string("junk")), 4));
    EXPECT_TRUE(M_tls_serverctx_set_dhparam(parent, nullptr, 0));
    EXPECT_EQ(parent->dh, nullptr);

    // Dropping the child's last reference takes it out of its parent.
    M_tls_serverctx_destroy(child);
    // The parent's link does not keep the child alive: one destroy by the test is enough to bring
    // the count from 1 to 0.
    EXPECT_EQ(M_tls_serverctx_SNI_count(parent), 0u);
    M_tls_serverctx_destroy(parent);
    X509_free(a);
    X509_free(b);
}
