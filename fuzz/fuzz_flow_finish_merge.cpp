// A txnfinish merged over the request of the start it names, both from
// arbitrary key=value lines: a refusal always carries a result, an accepted
// finish never keeps an open food amount, carries every key of the finish
// (the "amount" as the computed total, in monetary form when the started
// action needs one) and, for an EBT food card, a food amount.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_str.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Splits on newlines and cuts each line at its first '=', so "a=b=c" gives key "a" and value
// "b=c". Lines without '=' or with nothing before it are dropped. Keys compare without regard to
// case, and the caller destroys the result.
M_hash_dict_t *parse(const std::string &text)
{
    M_hash_dict_t *d   = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    size_t         at  = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t      eq   = line.find('=');
        if (eq != std::string::npos && eq > 0)
            M_hash_dict_insert(d, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
        // After the last line this becomes size() + 1, which ends the loop; empty text still makes
        // one pass and adds nothing.
        at = end + 1;
    }
    return d;
}

// Accepts an optional leading '-', digits, and a dot with exactly two characters after it. "12.34"
// passes; "12.3" and "12" fail.
bool monetary(const char *s)
{
    if (s == nullptr || *s == '\0')
        return false;
    const char *dot = std::strchr(s, '.');
    if (dot == nullptr || std::strlen(dot + 1) != 2)
        return false;
    // Only the first dot is exempt, so "1..2" gets past the length test above but fails here on
    // its second dot.
    for (const char *p = (*s == '-' ? s + 1 : s); *p != '\0'; p++)
        if (p != dot && (*p < '0' || *p > '9'))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    // Byte 0xFF divides the start's lines from the finish's. Without one, all the text goes to the
    // start and the finish has no lines of its own.
    const size_t      split = text.find('\xff');
    M_hash_dict_t    *sreq  = parse(text.substr(0, split));
    M_hash_dict_t    *freq  = parse(split == std::string::npos ? "" : text.substr(split + 1));
    M_hash_dict_insert(sreq, "u_action", "txnstart");
    M_hash_dict_insert(freq, "u_action", "txnfinish");
    u_txn_st *start  = u_txn_create(nullptr, sreq, nullptr);
    u_txn_st *finish = u_txn_create(nullptr, freq, nullptr);
    start->twophase  = 3;
    // The same bit decides below whether a food amount must be present.
    if (data[0] & 1)
        start->cardclass = static_cast<int32_t>(flow::cls::EBTFS);

    M_hash_dict_t *out = nullptr;
    const bool     ok  = flow::finish_request(finish, start, &out);
    if (!ok) {
        // A refusal must leave out null, so this path has no merged dictionary to destroy.
        if (out != nullptr || finish->response == nullptr ||
            M_hash_dict_get_direct(finish->response, "u_errorcode") == nullptr)
            abort();
    } else {
        if (out == nullptr)
            abort();
        const char *food = M_hash_dict_get_direct(out, "u_foodamount");
        if (food != nullptr && M_str_caseeq(food, "maybe"))
            abort();
        if ((data[0] & 1) && food == nullptr)
            abort();
        M_hash_dict_enum_t *e = nullptr;
        const char         *k;
        const char         *v;
        M_hash_dict_enumerate(finish->request, &e);
        while (M_hash_dict_enumerate_next(finish->request, e, &k, &v)) {
            // These two may differ from what the finish sent, so they are checked separately;
            // other values must match exactly, case included.
            if (M_str_caseeq(k, "amount") || M_str_caseeq(k, "u_foodamount"))
                continue;
            if (!M_str_eq(M_hash_dict_get_direct(out, k), v))
                abort();
        }
        M_hash_dict_enumerate_free(e);
        // The started transaction, not the finish, decides whether an amount is needed.
        if (u_txn_amount_required(start) && !monetary(M_hash_dict_get_direct(out, "amount")))
            abort();
        M_hash_dict_destroy(out);
    }
    u_txn_destroy(finish);
    u_txn_destroy(start);
    M_hash_dict_destroy(sreq);
    M_hash_dict_destroy(freq);
    return 0;
}
