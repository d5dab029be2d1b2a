// The record of a chip result still owed to a transaction given up, and the
// verdict on a chip result, as every driver family hands them what its
// results carry (devices/lib/qx_owed.h). On the test clock.
#include "devices/lib/qx_owed.h"

#include <quarnix/io.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
};

constexpr uint64_t k_bound = 180000;
constexpr uint32_t S       = QX_OWED_START;
constexpr uint32_t F1      = QX_OWED_FIRST;
constexpr uint32_t F2      = QX_OWED_FINAL;
constexpr uint32_t N       = QX_OWED_NONE;

constexpr QX_owed_kind_t APPROVING = QX_OWED_APPROVING;
constexpr QX_owed_kind_t DECLINING = QX_OWED_DECLINING;
constexpr QX_owed_kind_t FOREIGN   = QX_OWED_FOREIGN;

constexpr QX_owed_verdict_t TAKE   = QX_OWED_TAKE;
constexpr QX_owed_verdict_t PASS   = QX_OWED_PASS;
constexpr QX_owed_verdict_t REFUSE = QX_OWED_REFUSE;

// Sale 1 (10.00) gives up with its result of step `owed` due (N: none, or a
// start that only prompted); sale 2 (amount2) has its first result's
// counter 0032 and number 5A32 known (known) or not, and a result comes in
// its wait for `wait`.
struct verdict_row {
    const char       *name;
    uint32_t          owed;
    uint64_t          amount2;
    bool              known;
    uint32_t          wait;
    QX_owed_kind_t    kind;
    uint32_t          steps; // the steps that can send it (0 any)
    const char       *amount;
    const char       *counter;
    const char       *number;
    QX_owed_verdict_t want;
    bool              stands; // the record after the verdict
    uint64_t          after_ms = 0; // the clock moves on between the two sales
    bool              card     = true; // sale 1's start showed a card
};

TEST(QxOwed, VerdictOnAResult)
{
    const uint32_t any = 0;
    const verdict_row rows[] = {
        // Nothing owed: content alone decides.
        {"nothing owed, untied approval", N, 1000, false, F1, APPROVING, any, "", "", "", TAKE, false},
        {"nothing owed, another amount", N, 1000, false, F1, APPROVING, any, "000000002500", "", "", PASS, false},
        {"nothing owed, another counter", N, 1000, true, F2, APPROVING, any, "", "0031", "", PASS, false},
        {"nothing owed, another number", N, 1000, true, F2, DECLINING, any, "", "", "5A31", PASS, false},
        {"nothing owed, a counter too long to be one", N, 1000, false, F1, APPROVING, any, "",
         "0031003100310031003100310031003100", "", PASS, false},
        {"nothing owed, an amount that is none", N, 1000, false, F1, APPROVING, any, "00000000A000", "", "", PASS,
         false},
        {"nothing owed, a code the exchange never answers with", N, 1000, false, S, FOREIGN, any, "", "", "", PASS,
         false},
        // Tied by content to the transaction given up: passed over, and
        // the result owed came.
        {"owed final, its counter in sale 2's complete", F2, 1100, true, F2, APPROVING, any, "000000001000", "0031",
         "5A31", PASS, false},
        {"owed final, same amount, its counter", F2, 1000, true, F2, APPROVING, any, "000000001000", "0031", "", PASS,
         false},
        {"owed first, its amount before sale 2's first result", F1, 1100, false, F1, APPROVING, any, "000000001000",
         "0031", "", PASS, false},
        // A code the exchange never answers with: passed over; the record
        // clears where the step owed could have sent it.
        {"owed final, an online approval in a start wait", F2, 1000, false, S, FOREIGN, QX_OWED_BIT(F2), "", "", "",
         PASS, false},
        {"owed final, a card read in a complete wait", F2, 1000, true, F2, FOREIGN, QX_OWED_BIT(S), "", "", "", PASS,
         true},
        // Tied by content to this transaction: taken, the record stands.
        {"owed final, sale 2's counter", F2, 1000, true, F2, APPROVING, any, "", "0032", "", TAKE, true},
        {"owed final, sale 2's number", F2, 1000, true, F2, APPROVING, any, "", "", "5A32", TAKE, true},
        {"owed final, sale 2's own amount, not sale 1's", F2, 1100, false, F1, APPROVING, any, "000000001100", "0032",
         "5A32", TAKE, true},
        // Untied while the record stands: an approving one refused, a
        // declining one taken; the record clears either way.
        {"owed final, untied approval", F2, 1000, true, F2, APPROVING, any, "", "", "", REFUSE, false},
        {"owed final, untied decline", F2, 1000, true, F2, DECLINING, any, "", "", "", TAKE, false},
        {"owed final, same amount proves nothing", F2, 1000, false, F1, APPROVING, any, "000000001000", "0032",
         "5A32", REFUSE, false},
        {"owed first, untied go-online", F1, 1000, false, F1, APPROVING, any, "", "", "", REFUSE, false},
        {"owed start, a card read of the same amount", S, 1000, false, S, APPROVING, any, "000000001000", "", "",
         REFUSE, false},
        // A result the step owed could not have sent: taken, the record
        // stands.
        {"owed final, a card read in sale 2's start", F2, 1000, false, S, APPROVING, QX_OWED_BIT(S), "000000001000",
         "", "", TAKE, true},
        // The bound.
        {"owed final, untied approval just inside the bound", F2, 1000, true, F2, APPROVING, any, "", "", "", REFUSE,
         false, k_bound - 1},
        {"owed final, untied approval at the bound", F2, 1000, true, F2, APPROVING, any, "", "", "", TAKE, false,
         k_bound},
        // A start given up while the reader only prompted owes nothing.
        {"start given up at the card prompt", S, 1000, false, S, APPROVING, any, "000000001000", "", "", TAKE, false, 0,
         false},
        {"start given up with a card read", S, 1000, false, S, APPROVING, any, "000000001000", "", "", REFUSE, false, 0,
         true},
    };
    for (const verdict_row &r : rows) {
        SCOPED_TRACE(r.name);
        testclock tc;
        QX_owed_t o;
        QX_owed_init(&o, k_bound, nullptr);

        // Sale 1: 10.00, its first result gave counter 0031, number 5A31.
        QX_owed_txn_begin(&o);
        QX_owed_txn_amount(&o, 1000);
        if (r.owed != N) {
            QX_owed_sent(&o, r.owed);
            QX_owed_card(&o, r.card);
            if (r.owed == F2) {
                QX_owed_result_t first{};
                first.kind    = APPROVING;
                first.counter = "0031";
                first.number  = "5a31";
                first.first   = true;
                QX_owed_sent(&o, F1);
                ASSERT_EQ(QX_owed_judge(nullptr, &o, F1, &first, "sale 1"), TAKE);
                QX_owed_sent(&o, F2);
            }
        }
        const bool set = QX_owed_give_up(nullptr, &o, "test");
        EXPECT_EQ(set, r.owed != N && (r.owed != S || r.card));
        EXPECT_EQ(QX_owed_stands(nullptr, &o), set);
        if (r.after_ms != 0)
            M_event_testclock_advance(r.after_ms);

        // Sale 2.
        QX_owed_txn_begin(&o);
        QX_owed_txn_amount(&o, r.amount2);
        if (r.known) {
            QX_owed_result_t first{};
            first.kind    = DECLINING;
            first.steps   = QX_OWED_BIT(N); // no step owed could have sent it
            first.counter = "0032";
            first.number  = "5A32";
            first.first   = true;
            ASSERT_EQ(QX_owed_judge(nullptr, &o, F1, &first, "sale 2"), TAKE);
        }
        QX_owed_sent(&o, r.wait);
        QX_owed_result_t res{};
        res.kind    = r.kind;
        res.steps   = r.steps;
        res.amount  = r.amount;
        res.counter = r.counter;
        res.number  = r.number;
        res.first   = r.wait != F2;
        EXPECT_EQ(QX_owed_judge(nullptr, &o, r.wait, &res, "sale 2"), r.want);
        EXPECT_EQ(QX_owed_stands(nullptr, &o), r.stands);
        // A result passed over leaves the wait's own result due; one taken
        // or refused settles it.
        EXPECT_EQ(o.due, r.want == PASS ? r.wait : N);
        EXPECT_EQ(o.untied != 0, set && r.after_ms < k_bound && !r.stands && r.want != PASS);
    }
}

// What the record keeps of the transactions given up: the amounts they gave
// the reader, the amounts a reader that went on with one may have taken,
// and those of a record still standing when the next one is given up.
TEST(QxOwed, AmountsGoWithTheRecord)
{
    struct step {
        enum { sale, amount_owed, give_up } what;
        uint64_t amount;
    };
    struct row {
        const char       *name;
        std::vector<step> steps;
        const char       *amount; // the next sale's untied first result carries it
        QX_owed_verdict_t want;
    };
    const row rows[] = {
        {"one sale given up, another amount", {{step::sale, 1000}, {step::give_up, 0}, {step::sale, 1100}},
         "000000001100", TAKE},
        {"one sale given up, the same amount", {{step::sale, 1000}, {step::give_up, 0}, {step::sale, 1000}},
         "000000001000", REFUSE},
        {"the sale given up took the next sale's amount as well",
         {{step::sale, 1000}, {step::give_up, 0}, {step::sale, 1100}, {step::amount_owed, 1100}}, "000000001100",
         REFUSE},
        {"two given up in a row: either result may come",
         {{step::sale, 1000}, {step::give_up, 0}, {step::sale, 1100}, {step::give_up, 0}, {step::sale, 1100}},
         "000000001100", REFUSE},
        {"two given up in a row, a third amount",
         {{step::sale, 1000}, {step::give_up, 0}, {step::sale, 1100}, {step::give_up, 0}, {step::sale, 1200}},
         "000000001200", TAKE},
        {"a sale that gave no amount: amounts prove nothing",
         {{step::sale, 0}, {step::give_up, 0}, {step::sale, 1100}}, "000000001100", REFUSE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        testclock tc;
        QX_owed_t o;
        QX_owed_init(&o, k_bound, nullptr);
        for (const step &s : r.steps) {
            if (s.what == step::sale) {
                QX_owed_txn_begin(&o);
                if (s.amount != 0)
                    QX_owed_txn_amount(&o, s.amount);
                QX_owed_sent(&o, F1);
            } else if (s.what == step::amount_owed) {
                QX_owed_owed_amount(&o, s.amount);
            } else {
                ASSERT_TRUE(QX_owed_give_up(nullptr, &o, "test"));
            }
        }
        QX_owed_result_t res{};
        res.kind   = APPROVING;
        res.amount = r.amount;
        res.first  = true;
        EXPECT_EQ(QX_owed_judge(nullptr, &o, F1, &res, "next sale"), r.want);
    }
}

// A result passed over where no result is awaited (a card wait, a removal
// poll, the ACK wait of another request) clears the record and the result
// due when their step could have sent it.
TEST(QxOwed, PassedOverWhereNoResultIsAwaited)
{
    struct row {
        const char *name;
        uint32_t    due;    // the running transaction's
        uint32_t    owed;   // the record's
        uint32_t    steps;  // the result passed over
        bool        clears; // the record
        uint32_t    due_after;
    };
    const row rows[] = {
        {"any result, record of a final", N, F2, 0, true, N},
        {"a final result, record of a final", N, F2, QX_OWED_BIT(F2), true, N},
        {"a card read, record of a final", N, F2, QX_OWED_BIT(S), false, N},
        {"a final result with one due and no record", F2, N, QX_OWED_BIT(F2), false, N},
        {"a card read with a final due", F2, N, QX_OWED_BIT(S), false, F2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        testclock tc;
        QX_owed_t o;
        QX_owed_init(&o, k_bound, nullptr);
        QX_owed_txn_begin(&o);
        QX_owed_txn_amount(&o, 1000);
        if (r.owed != N) {
            QX_owed_sent(&o, r.owed);
            ASSERT_TRUE(QX_owed_give_up(nullptr, &o, "test"));
        }
        QX_owed_sent(&o, r.due);
        EXPECT_EQ(QX_owed_passed(nullptr, &o, r.steps), r.clears);
        EXPECT_EQ(QX_owed_stands(nullptr, &o), r.owed != N && !r.clears);
        EXPECT_EQ(o.due, r.due_after);
        EXPECT_EQ(QX_owed_any(&o), r.due_after != N || (r.owed != N && !r.clears));
    }
}

} // namespace
