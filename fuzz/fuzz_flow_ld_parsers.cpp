// A load identifier's EMV configuration as the payment server might send it,
// read into a device's loading data. The first byte picks the reader, the
// rest is the text:
//  - "capks" CSV: accepted exactly when there is a row and every row has a
//    10-character RID and the other four values; then every key reads back
//    as the last row naming it (RID and index without regard to case) wrote
//    it;
//  - "cardparams" CSV: accepted exactly when there is a row;
//  - serialised "termparams": every terminal value reads back from the
//    global level, and the cashback flag follows bit 0x10 of the first byte
//    of "addltermcaps" ("70" sets it, "60" does not).
#include "src/flow/process/flow_ld_parse.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_csv.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>

namespace {

std::string cell(const M_csv_t *csv, size_t row, const char *col)
{
    const char *v = M_csv_get_cell(csv, row, col);
    return v != nullptr ? v : "";
}

void capks(u_txn_st *txn, QX_load_t *load, const std::string &text)
{
    const bool ok  = zorvane::ld::parse_capks(txn, load, text.c_str());
    M_csv_t   *csv = M_csv_parse(text.c_str(), text.size(), ',', '"', 0);
    const size_t rows = csv != nullptr ? M_csv_get_numrows(csv) : 0;
    bool         want = rows > 0;
    std::map<std::pair<std::string, std::string>, std::tuple<std::string, std::string, std::string>> last;
    for (size_t r = 0; r < rows && want; r++) {
        const std::string rid = cell(csv, r, "rid"), idx = cell(csv, r, "key_index");
        const std::string mod = cell(csv, r, "modulus"), exp = cell(csv, r, "exponent"),
                          sum = cell(csv, r, "checksum");
        want = rid.size() == 10 && !idx.empty() && !mod.empty() && !exp.empty() && !sum.empty();
        // RIDs and key indexes name a key without regard to case.
        std::string urid = rid, uidx = idx;
        for (auto *t : {&urid, &uidx})
            for (char &ch : *t)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        last[{urid, uidx}] = {mod, exp, sum};
    }
    M_csv_destroy(csv);
    if (ok != want)
        abort();
    if (!ok)
        return;
    for (const auto &[key, v] : last) {
        const char *m = QX_load_capk_modulus(load, key.first.c_str(), key.second.c_str());
        const char *e = QX_load_capk_exponent(load, key.first.c_str(), key.second.c_str());
        const char *c = QX_load_capk_checksum(load, key.first.c_str(), key.second.c_str());
        if (m == nullptr || e == nullptr || c == nullptr || std::get<0>(v) != m || std::get<1>(v) != e ||
            std::get<2>(v) != c)
            abort();
    }
}

void cardparams(u_txn_st *txn, QX_load_t *load, const std::string &text)
{
    const bool ok   = zorvane::ld::parse_cardparams(txn, load, text.c_str());
    M_csv_t   *csv  = M_csv_parse(text.c_str(), text.size(), ',', '"', 0);
    const bool rows = csv != nullptr && M_csv_get_numrows(csv) > 0;
    M_csv_destroy(csv);
    if (ok != rows)
        abort();
}

void termparams(u_txn_st *txn, QX_load_t *load, const std::string &text)
{
    const bool     ok = zorvane::ld::parse_termparams(txn, load, text.c_str());
    M_hash_dict_t *d  = u_dict_deserialize(text.c_str());
    if (ok != (d != nullptr))
        abort();
    if (d == nullptr)
        return;
    const std::pair<const char *, uint64_t> keys[] = {{"countrycode", 2}, {"currencycode", 3}, {"currencyexp", 4},
                                                      {"termcaps", 9},    {"addltermcaps", 10}, {"termtype", 8},
                                                      {"loa_id", 30},     {"emv_testmode", 32}};
    for (const auto &[name, field] : keys) {
        const char *v = M_hash_dict_get_direct(d, name);
        if (M_str_isempty(v))
            continue;
        const char *got = QX_load_get_emvfield(load, nullptr, field, 0);
        if (got == nullptr || std::string(got) != v)
            abort();
    }
    const char *addl     = M_hash_dict_get_direct(d, "addltermcaps");
    bool        cashback = false;
    if (M_str_len(addl) >= 2 && M_chr_ishex(addl[0]) && M_chr_ishex(addl[1]))
        cashback = (std::strtoul(std::string(addl, 2).c_str(), nullptr, 16) & 0x10) != 0;
    if ((txn->term_cashback != 0) != cashback)
        abort();
    M_hash_dict_destroy(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = u_txn_init();
    if (!ready)
        abort();
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    text            = text.substr(0, text.find('\0'));
    u_txn_st  *txn  = u_txn_create(nullptr, nullptr, nullptr);
    QX_load_t *load = QX_load_create();
    switch (data[0] % 3) {
        case 0:
            capks(txn, load, text);
            break;
        case 1:
            cardparams(txn, load, text);
            break;
        default:
            termparams(txn, load, text);
            break;
    }
    QX_load_destroy(load);
    u_txn_destroy(txn);
    return 0;
}
