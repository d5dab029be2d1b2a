// Amounts a device hands back for the tip and the cash back. Input: the
// first byte picks the field, the rest is lines: the sale "amount", the
// "u_tipeligibleamount" (absent when the line is missing), the device's
// "percent", its "amount" and the merchant's "cashbackmax".
//  - tip: a percentage of the tip-eligible amount (else of the sale), cut
//    to whole cents, or the "amount" chosen; the cents are exact and never
//    wrap: what does not fit in 64 bits (or is not plain money text) gives
//    no tip;
//  - cash back: nothing, the amount typed (above zero, at most the maximum,
//    100.00 when the merchant sets none), or "above the maximum"; a huge
//    amount is above the maximum, never a small wrapped one.
#include "src/flow/txn/flow_txn_int.hpp"
#include "src/u_txn_int.hpp"

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_dict.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using u128 = unsigned __int128;
constexpr u128 k_huge = static_cast<u128>(1) << 100;

// Plain money text (digits, at most one ".", at most two decimals, not
// empty): its cents, saturated at k_huge. False for anything else.
bool money(const std::string &s, u128 *cents)
{
    if (s.empty())
        return false;
    u128 v    = 0;
    int  frac = -1;
    for (char c : s) {
        if (c == '.' && frac < 0) {
            frac = 0;
            continue;
        }
        if (c < '0' || c > '9' || frac >= 2)
            return false;
        v = v >= k_huge ? k_huge : v * 10 + static_cast<unsigned>(c - '0');
        if (frac >= 0)
            frac++;
    }
    for (int i = frac < 0 ? 0 : frac; i < 2; i++)
        v = v >= k_huge ? k_huge : v * 10;
    *cents = v > k_huge ? k_huge : v;
    return true;
}

bool digits(const std::string &s, u128 *v)
{
    *v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        *v = *v >= k_huge ? k_huge : *v * 10 + static_cast<unsigned>(c - '0');
    }
    return !s.empty();
}

void tip(u_txn_st *txn, const std::vector<std::string> &f, bool eligible)
{
    M_hash_dict_t *d = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(d, "percent", f[2].c_str());
    M_hash_dict_insert(d, "amount", f[3].c_str());
    uint64_t   cents = 0;
    const bool ok    = flow::tip_from_result(txn, d, &cents);
    M_hash_dict_destroy(d);

    u128 expect = 0;
    bool fits   = false;
    if (!f[2].empty()) {
        u128       p    = 0;
        u128       base = 0;
        const bool pok  = digits(f[2], &p);
        const bool bok  = money(eligible ? f[1] : f[0], &base);
        if (pok && bok) {
            expect = p * base / 100;
            // Refusing is fine only near what 64 bits hold.
            fits = p < 100000 && base < UINT64_MAX / 100000 && p * base <= UINT64_MAX;
        }
        if (ok && !(pok && bok && p * base <= UINT64_MAX))
            abort();
    } else {
        const bool aok = money(f[3], &expect);
        fits           = aok && expect < UINT64_MAX / 100;
        if (ok && !(aok && expect <= UINT64_MAX))
            abort();
    }
    if (ok && static_cast<u128>(cents) != expect)
        abort();
    if (!ok && fits)
        abort();
}

void cashback(u_txn_st *txn, const std::vector<std::string> &f)
{
    M_hash_dict_insert(txn->merchinfo->merch_amounts, "cashbackmax", f[4].c_str());
    M_hash_dict_t *d = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(d, "amount", f[3].c_str());
    int64_t cents = 0;
    const auto pick = flow::cashback_from_result(txn, d, &cents);
    M_hash_dict_destroy(d);

    int64_t max = M_atofi100(f[4].empty() ? nullptr : f[4].c_str());
    if (max == 0)
        max = 10000;
    if (pick == flow::cashback_pick::AMOUNT) {
        if (cents <= 0 || cents > max || (!f[3].empty() && f[3][0] == '-'))
            abort();
        char text[64];
        std::snprintf(text, sizeof(text), "%lld.%02lld", static_cast<long long>(cents / 100),
                      static_cast<long long>(cents % 100));
        if (M_atofi100(text) != cents)
            abort();
    }
    u128 a = 0;
    u128 m = 0;
    if (money(f[3], &a) && money(f[4], &m)) {
        if (m == 0)
            m = 10000;
        // Amounts beyond 64 bits are taken as the largest one.
        if (m > INT64_MAX)
            m = INT64_MAX;
        if (a > INT64_MAX)
            a = INT64_MAX;
        const auto want = a == 0 ? flow::cashback_pick::NONE
                          : a > m ? flow::cashback_pick::OVER_MAX
                                  : flow::cashback_pick::AMOUNT;
        if (pick != want || (want == flow::cashback_pick::AMOUNT && static_cast<u128>(cents) != a))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<std::string> f(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == '\n')
            f.emplace_back();
        else if (data[i] != '\0')
            f.back() += static_cast<char>(data[i]);
    }
    const bool eligible = f.size() >= 2;
    f.resize(5);

    M_hash_dict_t *req = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(req, "action", "sale");
    M_hash_dict_insert(req, "amount", f[0].c_str());
    if (eligible)
        M_hash_dict_insert(req, "u_tipeligibleamount", f[1].c_str());
    u_txn_st *txn = u_txn_create(nullptr, req, nullptr);
    M_hash_dict_destroy(req);
    if (data[0] & 1)
        cashback(txn, f);
    else
        tip(txn, f, eligible);
    u_txn_destroy(txn);
    return 0;
}
