#include "sim/pay_outcomes.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace sim {
namespace {

std::string lower(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of a key (any case) of a key/value body.
std::string field(const std::string &body, const std::string &key)
{
    size_t pos = 0;
    while (pos < body.size()) {
        size_t      nl   = body.find('\n', pos);
        std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (eq != std::string::npos && lower(line.substr(0, eq)) == key) {
            std::string v = line.substr(eq + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return v;
        }
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return "";
}

// Cents of a decimal amount ("10", "10.5", "10.00"); -1 when unreadable.
long long cents(const std::string &a)
{
    if (a.empty())
        return -1;
    long long whole = 0, frac = 0;
    int       digits = 0;
    size_t    i      = 0;
    for (; i < a.size() && std::isdigit(static_cast<unsigned char>(a[i])); i++)
        whole = whole * 10 + (a[i] - '0');
    if (i < a.size() && a[i] == '.') {
        for (i++; i < a.size() && std::isdigit(static_cast<unsigned char>(a[i])) && digits < 2; i++, digits++)
            frac = frac * 10 + (a[i] - '0');
    }
    if (digits == 1)
        frac *= 10;
    return whole * 100 + frac;
}

pay_server::reply body(const std::string &b)
{
    pay_server::reply r;
    r.body = b;
    return r;
}

// The card deny-list lookup's answer: a CSV table, a header and one row per
// listed card.
const char k_deny_list_header[] = "cardhash,reason\r\n";

const char k_perms[] = "obscure,trantypes,admintypes\r\n"
                       "1,sale|return|refund|preauth|balanceinq|ebtfssale|avsonly|admin|cardtype|reversal|void|"
                       "termload|emvcomplete|interacmac,merchinfo|getperms\r\n";

// The merchant's standin key pair, made once per process: sales approved in
// standin are stored encrypted to its public key, which the server hands
// out (PEM); the private key reads them back (standin_decrypt).
EVP_PKEY *standin_key()
{
    static EVP_PKEY *const k = EVP_RSA_gen(2048);
    return k;
}

const std::string &standin_key_pem()
{
    static const std::string pem = [] {
        BIO        *b = BIO_new(BIO_s_mem());
        std::string s;
        if (standin_key() != nullptr && b != nullptr && PEM_write_bio_PUBKEY(b, standin_key()) == 1) {
            char      *p = nullptr;
            const long n = BIO_get_mem_data(b, &p);
            s.assign(p, static_cast<size_t>(n));
        }
        BIO_free(b);
        return s;
    }();
    return pem;
}

std::string unbase64(const std::string &in)
{
    std::string out(in.size(), '\0');
    EVP_ENCODE_CTX *c = EVP_ENCODE_CTX_new();
    int             n = 0, m = 0;
    EVP_DecodeInit(c);
    if (EVP_DecodeUpdate(c, reinterpret_cast<unsigned char *>(out.data()), &n,
                         reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size())) < 0 ||
        EVP_DecodeFinal(c, reinterpret_cast<unsigned char *>(out.data()) + n, &m) != 1) {
        n = m = 0;
        out.clear();
    }
    EVP_ENCODE_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

} // namespace

const std::vector<pay_outcome> &pay_outcomes()
{
    static const std::vector<pay_outcome> t = {
        {"approve", "code=AUTH, verbiage APPROVED, a new auth number and ttid each"},
        {"decline", "code=DENY, verbiage DECLINED"},
        {"decline-amount", "DENY \"DECLINED - OVER LIMIT\" for 100.00 and more, else approve"},
        {"pin-required", "code=DENY, verbiage \"PIN REQUIRED\""},
        {"wrong-pin", "code=DENY, verbiage \"INCORRECT PIN\""},
        {"silent", "no answer to transactions (the connection stays open)"},
        {"down", "every connection closed at once"},
    };
    return t;
}

bool pay_is_admin(const std::string &b)
{
    const std::string a = lower(field(b, "action"));
    return a == "chkpwd" || a == "admin" || a == "termload";
}

bool apply_pay_outcome(pay_server &srv, const std::string &name,
                       std::function<void(const std::string &body)> before_answer)
{
    bool known = false;
    for (const auto &o : pay_outcomes())
        known = known || o.name == name;
    if (!known)
        return false;
    srv.on("chkpwd", body("code=AUTH\nverbiage=User authenticated"));
    srv.on("admin getperms", body(k_perms));
    // Chip and contactless for Visa and Mastercard (the test cards' brands);
    // every card type may be approved in standin.
    srv.on("admin merchinfo cardparams",
           body("cardtype,emv,indcode,can_standin\r\nvisa,CONTACT|CONTACTLESS,r,yes\r\nmc,CONTACT|CONTACTLESS,r,yes\r\n"
                "amex,,r,yes\r\ndisc,,r,yes\r\n"));
    srv.on("admin merchinfo termparams", body("code=SUCCESS"));
    // The EMV loading data of the merchant's load identifier: one Visa CA
    // key, Visa and Mastercard applications for contact and contactless.
    srv.on("termload loadid", body("code=SUCCESS\nid=sim1"));
    srv.on("termload capks",
           body("rid,key_index,modulus,exponent,checksum\r\nA000000003,92,996AF56F569187D09293C14810450ED8EE3357397B"
                "18A2458EFAA92DA3B6DF6514EC060195318FD43BE9B8F0CC669E3F844057CBDDF8BDA191BB64473BC8DC9A730DB8F6B4EDE39241"
                "86FFD9B8C7735789C23A36BA0B8AF65372EB57EA5D89E7D14E9C7B6B557460F10885DA16AC923F15AF3758F0F03EBD3C5C2C949C"
                "BA306DB44E6A2C076C5F67E281D7EF56785DC4D75945E491F01918800A9E2DC66F60080566CE0DAF8D17EAD46AD8E30A247C9F,"
                "03,429C954A3859CEF91295F663C963E582ED6EB253\r\n"));
    // The card type of each application is what names a chip card's brand.
    srv.on("termload cardparams",
           body("rid_or_aid,cardtype,is_contactless,offline_floor_limit,tac_default,ctls_nocvm_limit\r\n"
                "A000000003,VISA,,0,,\r\n"
                "A0000000031010,VISA,,0,DC4000A800,\r\n"
                "A0000000031010,VISA,yes,,,5000\r\n"
                "A0000000041010,MC,,0,,\r\n"
                "A0000000041010,MC,yes,,,5000\r\n"));
    srv.on("termload termparams",
           body("code=SUCCESS\ncountrycode=0840\ncurrencycode=0840\ntermtype=22\naddltermcaps=7000B0A001"));
    srv.on("termload binranges", body("4::VISA;51-55:16:MC"));
    // The standin key, as a quoted multi-line value.
    srv.on("admin lumifrayteprovision standinkey",
           body("code=SUCCESS\nid=sim-standin-1\nkey=\"" + standin_key_pem() + "\""));
    srv.on("termload pcbinranges", body("4:16:VISA:2"));
    // The merchant's card deny list is empty: every card looked up is not
    // on it (pay_deny_every_card lists them).
    srv.on("admin carddenylist", body(k_deny_list_header));
    if (name == "down") {
        srv.refuse(true);
        return true;
    }
    // A ttid and an auth number of their own for every approval.
    auto counter = std::make_shared<std::atomic<unsigned>>(0);
    srv.set_decider([name, counter, before_answer](const std::string &b, pay_server::reply *r) {
        if (pay_is_admin(b))
            return false;
        if (before_answer)
            before_answer(b);
        // A chip request is answered with the issuer's response code for the
        // card (tag 8A: "00" approved, "05" declined).
        const bool chip = !field(b, "icc").empty();
        auto deny = [&](const char *verbiage) {
            r->body = std::string("code=DENY\nphard_code=DECLINE\nmsoft_code=INT_SUCCESS\nverbiage=") + verbiage + "\n";
            if (chip)
                r->body += "icc=8A023035\n";
        };
        if (name == "silent") {
            r->silent = true;
        } else if (name == "decline") {
            deny("DECLINED");
        } else if (name == "pin-required") {
            deny("PIN REQUIRED");
        } else if (name == "wrong-pin") {
            deny("INCORRECT PIN");
        } else if (name == "decline-amount" && cents(field(b, "amount")) >= 10000) {
            deny("DECLINED - OVER LIMIT");
        } else {
            const unsigned n = ++*counter;
            char           buf[160];
            std::snprintf(buf, sizeof(buf),
                          "code=AUTH\nphard_code=SUCCESS\nmsoft_code=INT_SUCCESS\nverbiage=APPROVED\nauth=T%05u\n"
                          "batch=1\nttid=%u\n",
                          n % 100000u, 1000u + n);
            r->body = buf;
            if (chip)
                r->body += "icc=8A023030\n";
        }
        return true;
    });
    return true;
}

void pay_deny_every_card(pay_server &srv)
{
    srv.on("admin carddenylist", body(std::string(k_deny_list_header) + "sim-listed-card,listed by the simulator\r\n"));
}

std::string standin_decrypt(const std::string &e_id, const std::string &value)
{
    // "LUMIFRAYTE" "|" key id "|" Base64 of the RSA-OAEP (SHA-1) wrapped
    // 32-byte key; the value: Base64 of a 16-byte IV and the AES-256-CBC
    // ciphertext (PKCS#7 padding).
    const size_t bar = e_id.rfind('|');
    if (e_id.rfind("LUMIFRAYTE|", 0) != 0 || bar == std::string::npos)
        return "";
    const std::string wrapped = unbase64(e_id.substr(bar + 1));
    unsigned char     key[512];
    size_t            key_len = sizeof(key);
    EVP_PKEY_CTX     *pc      = EVP_PKEY_CTX_new(standin_key(), nullptr);
    const bool        ok      = pc != nullptr && EVP_PKEY_decrypt_init(pc) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_OAEP_PADDING) == 1 &&
                    EVP_PKEY_decrypt(pc, key, &key_len, reinterpret_cast<const unsigned char *>(wrapped.data()),
                                     wrapped.size()) == 1 &&
                    key_len == 32;
    EVP_PKEY_CTX_free(pc);
    const std::string raw = unbase64(value);
    if (!ok || raw.size() <= 16)
        return "";
    std::string     out(raw.size(), '\0');
    int             n = 0, m = 0;
    EVP_CIPHER_CTX *cc  = EVP_CIPHER_CTX_new();
    const bool      dec = EVP_DecryptInit_ex(cc, EVP_aes_256_cbc(), nullptr, key,
                                             reinterpret_cast<const unsigned char *>(raw.data())) == 1 &&
                     EVP_DecryptUpdate(cc, reinterpret_cast<unsigned char *>(out.data()), &n,
                                       reinterpret_cast<const unsigned char *>(raw.data()) + 16,
                                       static_cast<int>(raw.size() - 16)) == 1 &&
                     EVP_DecryptFinal_ex(cc, reinterpret_cast<unsigned char *>(out.data()) + n, &m) == 1;
    EVP_CIPHER_CTX_free(cc);
    if (!dec)
        return "";
    out.resize(static_cast<size_t>(n + m));
    return out;
}

} // namespace sim
