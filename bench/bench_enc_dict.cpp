// Encrypted dictionary insert+get against raw OpenSSL EVP AES-256-CBC on the
// same values, and validating a full transaction request against the same
// checks written with RE2.
#include <benchmark/benchmark.h>

#include <zorvane/enc_dict.h>
#include <zorvane/validator.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef HAVE_RE2
#  include <re2/re2.h>
#endif

namespace {

// The table is built on the first call and then shared by reference, so both dictionary benchmarks
// work on the same eight pairs and building the strings falls outside their timed loops. The
// values run from 3 to 39 characters, which gives ciphertexts of one to three AES blocks.
const std::vector<std::pair<std::string, std::string>> &values()
{
    static const std::vector<std::pair<std::string, std::string>> v = {
        {"account", "4111111111111111"}, {"expdate", "1228"},         {"cv", "123"},
        {"trackdata", ";4111111111111111=28121010000012345678?"},       {"cardholdername", "JANE Q PUBLIC"},
        {"username", "merchant-user"},   {"password", "correct horse battery staple"}, {"pin", "0123456789ABCDEF"},
    };
    return v;
}

// Each iteration covers a dictionary's whole life: create, eight inserts, eight gets, destroy.
// Setup and teardown are therefore part of the measured time, as the key generation and the vector
// are on the EVP side.
void BM_EncDict_InsertGet(benchmark::State &state)
{
    const auto &v = values();
    for (auto _ : state) {
        u_enc_dict_t *d = u_enc_dict_create();
        for (const auto &[k, val] : v)
            u_enc_dict_insert(d, k.c_str(), val.c_str());
        for (const auto &[k, val] : v) {
            // The value comes back as an allocated string that the caller owns, so it has to go
            // through M_free in each round.
            char *p = u_enc_dict_get_direct(d, k.c_str());
            benchmark::DoNotOptimize(p);
            M_free(p);
        }
        u_enc_dict_destroy(d);
    }
    // One item is one value inserted and read back, so an iteration counts as eight items. The EVP
    // benchmark counts the same way, which keeps the two item rates comparable.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_EncDict_InsertGet);

// The same work done directly with EVP: a random key per set, a random IV
// and a cipher context per value, ciphertexts kept in a vector.
void BM_RawEvp_InsertGet(benchmark::State &state)
{
    const auto &v = values();
    for (auto _ : state) {
        unsigned char key[32];
        RAND_bytes(key, sizeof(key));
        std::vector<std::string> stored;
        stored.reserve(v.size());
        for (const auto &kv : v) {
            const std::string &val = kv.second;
            // Room for the IV, the value with its terminating NUL, and up to one block of padding.
            // For "123" that is 16 + 4 + 16 = 36 bytes; the real length is set after encryption.
            std::string        out(16 + val.size() + 1 + 16, '\0');
            auto              *o = reinterpret_cast<unsigned char *>(out.data());
            RAND_bytes(o, 16);
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            int             n1 = 0, n2 = 0;
            // The IV is read from the first 16 bytes of the output buffer, and the ciphertext is
            // written behind it, so IV and ciphertext are stored as one string.
            EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, o);
            EVP_EncryptUpdate(ctx, o + 16, &n1, reinterpret_cast<const unsigned char *>(val.c_str()),
                              static_cast<int>(val.size() + 1));
            // Final writes the padded last block right after the n1 bytes of the update. For "123"
            // with its NUL the update yields n1 = 0 and the final n2 = 16, so the string shrinks
            // from 36 to 32 bytes.
            EVP_EncryptFinal_ex(ctx, o + 16 + n1, &n2);
            EVP_CIPHER_CTX_free(ctx);
            out.resize(static_cast<size_t>(16 + n1 + n2));
            stored.push_back(std::move(out));
        }
        for (const auto &s : stored) {
            // The buffer is as long as IV and ciphertext together, which leaves a spare block
            // beyond the ciphertext length for the decrypt update.
            std::string     plain(s.size(), '\0');
            auto           *in  = reinterpret_cast<const unsigned char *>(s.data());
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            int             n1 = 0, n2 = 0;
            EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, in);
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &n1, in + 16,
                              static_cast<int>(s.size() - 16));
            // The update holds back the last block until the padding can be removed here, so this
            // call has to follow it and write at offset n1.
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + n1, &n2);
            EVP_CIPHER_CTX_free(ctx);
            benchmark::DoNotOptimize(plain.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_RawEvp_InsertGet);

/* ---- validation --------------------------------------------------------------- */

const std::vector<std::pair<std::string, std::string>> k_request = {
    {"u_action", "txnquick"}, {"u_device", "IP:10.0.0.5:12000"}, {"u_devicetype", "ingenico_rba"},
    {"nsf", "yes"},           {"laneid", "3"},                   {"ordernum", "A-100045"},
    {"u_flags", "NOTIP|AVS|CVV"}, {"u_language", "en"},         {"amount", "125.75"},
    {"tax", "10.06"},         {"examount", "0.00"},             {"surchargeamount", "1.50"},
    {"u_foodamount", "maybe"}, {"u_tipeligibleamount", "100.00"}, {"u_rcpt", "yes"},
};

// The caller owns the returned dictionary and must destroy it. The CASECMP flag makes key lookups
// ignore case.
M_hash_dict_t *request_dict()
{
    M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    for (const auto &[k, v] : k_request)
        M_hash_dict_insert(d, k.c_str(), v.c_str());
    return d;
}

// Validator setup and the request dictionary are done once before the loop, so only the
// ac_validate calls are timed.
void BM_Validate_Ours(benchmark::State &state)
{
    ac_validate_init(nullptr, 0);
    M_hash_dict_t *d = request_dict();
    char           err[256];
    for (auto _ : state)
        benchmark::DoNotOptimize(ac_validate(d, err, sizeof(err)));
    M_hash_dict_destroy(d);
}
BENCHMARK(BM_Validate_Ours);

#ifdef HAVE_RE2
// The same checks of Transaction_Quick_v1 written by hand with RE2: the same
// thirteen keys, each with its rule and the keys it needs.
void BM_Validate_Re2(benchmark::State &state)
{
    static const RE2 device("(?is)(HID|USB|SDK)(:.*)?|(SER|MFI|BT|BLE|BLESRV|IP|TLS|IPCLIENT):.+");
    static const RE2 digits("\\d+");
    // Both parts are optional: "125.75", "125.", ".5" and even an empty value match, while "1.234"
    // does not.
    static const RE2 amount("\\d*(\\.\\d{0,2})?");
    static const RE2 tax("(?i)NT|\\d*(\\.\\d{0,2})?");
    // Unlike the amount pattern this one needs a digit before the point, so ".50" and an empty
    // value fail.
    static const RE2 plus_cents("\\d+(\\.\\d{0,2})?");
    static const RE2 food("(?i)maybe|\\d+(\\.\\d{0,2})?");
    static const char *flags[] = {"DEVICEONLY", "GUIONLY",   "KEY",           "AVS",          "CVV",
                                  "GIFTPIN",    "NOEXPDATE", "NOTIP",         "NOCASHBACK",   "NOCONFIRM",
                                  "NOSIGNATURE", "DELAYRESPONSE", "CARDMETA", "NOSTANDIN",   "PERSISTDEVICE",
                                  "EXTERNALSELECT", "DENYLISTQUEUE"};
    M_hash_dict_t *d = request_dict();
    auto           get = [d](const char *k) { return M_hash_dict_get_direct(d, k); };
    for (auto _ : state) {
        bool        ok = true;
        const char *v  = nullptr;
        ok             = ok && M_str_caseeq(get("u_action"), "txnquick");
        // This check and the next one tie the two device keys together: either both are present or
        // neither is.
        if ((v = get("u_device")) != nullptr)
            ok = ok && get("u_devicetype") != nullptr && RE2::FullMatch(v, device);
        if (get("u_devicetype") != nullptr)
            ok = ok && get("u_device") != nullptr;
        if ((v = get("nsf")) != nullptr) {
            bool in = false;
            for (const char *w : {"yes", "no", "y", "t", "true", "1", "n", "f", "false", "0"})
                in = in || M_str_caseeq(v, w);
            ok = ok && in;
        }
        if ((v = get("laneid")) != nullptr)
            ok = ok && RE2::FullMatch(v, digits);
        if ((v = get("ordernum")) != nullptr)
            ok = ok && std::strlen(v) <= 128;
        if ((v = get("u_flags")) != nullptr) {
            std::string all(v);
            size_t      pos = 0;
            // Splits at each bar and looks every piece up in the flag list. "NOTIP|AVS|CVV" gives
            // pieces at positions 0, 6 and 10, and the last one ends the loop because no bar
            // follows. An empty piece, as after a trailing bar, equals no flag and fails the
            // request.
            while (ok) {
                size_t      bar   = all.find('|', pos);
                std::string piece = all.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
                bool        in    = false;
                for (const char *f : flags)
                    in = in || M_str_caseeq(piece.c_str(), f);
                ok = ok && in;
                if (bar == std::string::npos)
                    break;
                pos = bar + 1;
            }
        }
        if ((v = get("u_language")) != nullptr)
            ok = ok && (M_str_caseeq(v, "en") || M_str_caseeq(v, "fr") || M_str_caseeq(v, "es") ||
                        M_str_caseeq(v, "de") || M_str_caseeq(v, "it"));
        if ((v = get("amount")) != nullptr)
            ok = ok && RE2::FullMatch(v, amount);
        // Tax, like the two amounts after it, is valid only next to an amount key, so its presence
        // is tested before the pattern runs.
        if ((v = get("tax")) != nullptr)
            ok = ok && get("amount") != nullptr && RE2::FullMatch(v, tax);
        if ((v = get("examount")) != nullptr)
            ok = ok && get("amount") != nullptr && RE2::FullMatch(v, plus_cents);
        if ((v = get("surchargeamount")) != nullptr)
            ok = ok && get("amount") != nullptr && RE2::FullMatch(v, plus_cents);
        if ((v = get("u_foodamount")) != nullptr)
            ok = ok && RE2::FullMatch(v, food);
        if ((v = get("u_tipeligibleamount")) != nullptr)
            ok = ok && RE2::FullMatch(v, plus_cents);
        benchmark::DoNotOptimize(ok);
    }
    M_hash_dict_destroy(d);
}
BENCHMARK(BM_Validate_Re2);
#endif

} // namespace

BENCHMARK_MAIN();
