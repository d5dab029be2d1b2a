// The answer end of "Card send": how a payment-server answer of each class
// becomes the transaction's outcome, its response and its retry kind.
#include "src/flow/txn/flow_txn_int.hpp"

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using kv = std::map<std::string, std::string>;

// The first three fields are the input and the others the state expected after
// cardsend_take_answer.
struct row {
    const char *what;
    int         server_class;
    kv          answer; // empty: no key/value data
    int         status;
    // A value of -1 means that the result is not compared.
    int         result;
    int         u_code;
    int         retry_kind;    // -1: not looked at
    // The class can change on the way: an answer of class 3 without key/value data ends as 5, the
    // class of a request never answered.
    int         class_after;
    bool        authamount_in_response;
};

TEST(FlowCardsendAnswer, AnswerClassesOutcomes)
{
    // Run before the first transaction is created.
    u_txn_init();
    const int DONE  = M_STATE_MACHINE_STATUS_DONE;
    const int ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
    const row rows[] = {
        {"approved", 1, {{"code", "AUTH"}, {"verbiage", "APPROVED"}}, DONE, flow::res::SUCCESS, 2, 1, 1, false},
        {"approved for less", 1, {{"code", "AUTH"}, {"authamount", "15.00"}}, DONE, flow::res::SUCCESS, 2, 1, 1, true},
        {"declined", 3, {{"code", "DENY"}, {"verbiage", "DECLINED"}}, ERROR, flow::res::PELLORN_AUTH_ERROR, 1, 1, 3,
         false},
        {"send again", 3, {{"code", "DENY"}, {"phard_code", "RETRY"}}, ERROR, flow::res::PELLORN_AUTH_ERROR, 1, 3, 3,
         false},
        {"no key/value data", 3, {}, ERROR, flow::res::PELLORN_DATA_MISMATCH, 3, -1, 5, false},
        {"never answered", 5, {{"code", "AUTH"}}, ERROR, -1, 3, -1, 5, false},
        // An "authamount" equal to the total is dropped from the response;
        // when it was the answer's only key the server still answered.
        {"approved, only the full authamount", 1, {{"authamount", "20.00"}}, DONE, flow::res::SUCCESS, 1, 1, 1, false},
        {"declined, only the full authamount", 3, {{"authamount", "20.00"}}, ERROR, flow::res::PELLORN_AUTH_ERROR, 1,
         1, 3, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        M_hash_dict_t *req = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
        M_hash_dict_insert(req, "action", "sale");
        // The total that an answer's authamount is compared with: 15.00 differs and stays in the
        // response, 20.00 is equal and is dropped.
        M_hash_dict_insert(req, "amount", "20.00");
        u_txn_st *txn = u_txn_create(nullptr, req, nullptr);
        M_hash_dict_destroy(req);
        txn->func_caller  = 1;
        txn->server_class = r.server_class;
        txn->cardclass    = flow::cls::CREDIT;
        // Without data the pointer is left unset instead of pointing to an empty dictionary, which
        // is how the "no key/value data" row differs from an answer whose only key is dropped.
        if (!r.answer.empty()) {
            // Belongs to the transaction from here on; the test frees only the request dictionary.
            txn->server_response = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
            for (const auto &p : r.answer)
                M_hash_dict_insert(txn->server_response, p.first.c_str(), p.second.c_str());
        }
        const int st = flow::cardsend_take_answer(txn);
        EXPECT_EQ(st, r.status);
        if (r.result >= 0) {
            EXPECT_EQ(txn->result, r.result);
        }
        EXPECT_EQ(txn->u_code, r.u_code);
        if (r.retry_kind >= 0) {
            EXPECT_EQ(txn->retry_kind, r.retry_kind);
        }
        EXPECT_EQ(txn->server_class, r.class_after);
        // The lookup gives NULL for a missing key, so this compares presence, not the amount.
        EXPECT_EQ(M_hash_dict_get_direct(txn->response, "authamount") != nullptr, r.authamount_in_response);
        // Dropping the only key can leave nothing of the answer, and that must not be reported as
        // if no answer had come. The default "" keeps the comparison valid when there is no
        // verbiage.
        if (r.result == flow::res::PELLORN_AUTH_ERROR || r.result == flow::res::SUCCESS) {
            EXPECT_STRNE(M_hash_dict_get_direct_default(txn->response, "verbiage", ""),
                         "Key value response not received");
        }
        u_txn_destroy(txn);
    }
}

} // namespace
