// The record of a chip result still owed to a transaction given up, and
// the verdict on a chip result: one rule for every driver family (see
// qx_owed.h).
#include "devices/lib/qx_owed.h"

#include <quarnix/base.h>
#include <quarnix/io.h>

namespace {

const char *step_name(const QX_owed_t *o, uint32_t step)
{
    static const char *const k_names[] = {"chip", "start", "first", "final"};
    if (step > QX_OWED_FINAL)
        step = QX_OWED_NONE;
    if (o->names != nullptr && o->names[step] != nullptr)
        return o->names[step];
    return k_names[step];
}

// The decimal amount of a 9F02 value (at most 18 digits); false when it is
// none.
bool amount_of(const char *v, uint64_t *out)
{
    size_t n = M_str_len(v);
    if (n == 0 || n > 18)
        return false;
    uint64_t a = 0;
    for (size_t i = 0; i < n; i++) {
        if (v[i] < '0' || v[i] > '9')
            return false;
        a = a * 10 + static_cast<uint64_t>(v[i] - '0');
    }
    *out = a;
    return true;
}

bool has_amount(const QX_owed_tie_t &t, uint64_t a)
{
    for (uint32_t i = 0; i < t.num_amounts; i++)
        if (t.amount[i] == a)
            return true;
    return false;
}

void add_amount(QX_owed_tie_t &t, uint64_t a)
{
    if (has_amount(t, a))
        return;
    if (t.num_amounts == QX_OWED_AMOUNTS) {
        t.unknown = 1;
        return;
    }
    t.amount[t.num_amounts++] = a;
}

// A counter or number equal to a kept one (both known).
bool same_id(const char *kept, const char *v)
{
    return !M_str_isempty(kept) && !M_str_isempty(v) && M_str_caseeq(kept, v);
}

// A counter or number not the kept one (both known), or too long to be one.
bool other_id(const char *kept, const char *v)
{
    if (M_str_isempty(v))
        return false;
    if (M_str_len(v) >= QX_OWED_ID_LEN)
        return true;
    return !M_str_isempty(kept) && !M_str_caseeq(kept, v);
}

void keep_id(char *kept, const char *v)
{
    if (kept[0] != '\0' || M_str_isempty(v) || M_str_len(v) >= QX_OWED_ID_LEN)
        return;
    size_t n = 0;
    for (; v[n] != '\0'; n++)
        kept[n] = static_cast<char>(v[n] >= 'a' && v[n] <= 'f' ? v[n] - 'a' + 'A' : v[n]);
    kept[n] = '\0';
}

// What of the result is not this transaction's (nullptr: nothing).
const char *not_this_ones(const QX_owed_t *o, const QX_owed_result_t *r)
{
    if (!M_str_isempty(r->amount)) {
        uint64_t a = 0;
        if (!amount_of(r->amount, &a))
            return "amount";
        if (o->txn.num_amounts != 0 && o->txn.unknown == 0 && !has_amount(o->txn, a))
            return "amount";
    }
    if (other_id(o->txn.counter, r->counter))
        return "transaction counter";
    if (other_id(o->txn.number, r->number))
        return "unpredictable number";
    return nullptr;
}

// Tied to this transaction rather than to the one given up: its counter or
// unpredictable number is this one's, or its amount is one this transaction
// gave the reader and the one given up never did. Two transactions of the
// same amount carry the same, so that amount alone proves nothing.
bool proven_own(const QX_owed_t *o, const QX_owed_result_t *r)
{
    if (same_id(o->txn.counter, r->counter) || same_id(o->txn.number, r->number))
        return true;
    uint64_t a = 0;
    if (!amount_of(r->amount, &a) || !has_amount(o->txn, a))
        return false;
    return o->owed.unknown == 0 && o->owed.num_amounts != 0 && !has_amount(o->owed, a);
}

bool may_be(uint32_t step, uint32_t steps)
{
    return step != QX_OWED_NONE && (steps == 0 || (steps & QX_OWED_BIT(step)) != 0);
}

void clear_record(QX_owed_t *o)
{
    o->step     = QX_OWED_NONE;
    o->since_ms = 0;
    M_mem_set(&o->owed, 0, sizeof(o->owed));
}

void came(QX_dev_t *dev, QX_owed_t *o)
{
    if (o->step == QX_OWED_NONE)
        return;
    QX_dev_log(dev, QX_LOG_INFO, "The %s result owed to an earlier transaction came", step_name(o, o->step));
    clear_record(o);
}

} // namespace

extern "C" {

void QX_owed_init(QX_owed_t *o, uint64_t bound_ms, const char *const *names)
{
    if (o == nullptr)
        return;
    M_mem_set(o, 0, sizeof(*o));
    o->bound_ms = bound_ms;
    o->names    = names;
}

void QX_owed_txn_begin(QX_owed_t *o)
{
    if (o != nullptr)
        M_mem_set(&o->txn, 0, sizeof(o->txn));
}

void QX_owed_txn_amount(QX_owed_t *o, uint64_t amount)
{
    if (o != nullptr)
        add_amount(o->txn, amount);
}

void QX_owed_owed_amount(QX_owed_t *o, uint64_t amount)
{
    if (o != nullptr && o->step != QX_OWED_NONE)
        add_amount(o->owed, amount);
}

void QX_owed_txn_forget_ids(QX_owed_t *o)
{
    if (o == nullptr)
        return;
    o->txn.counter[0] = '\0';
    o->txn.number[0]  = '\0';
}

void QX_owed_sent(QX_owed_t *o, uint32_t step)
{
    if (o != nullptr)
        o->due = step;
}

void QX_owed_card(QX_owed_t *o, bool seen)
{
    if (o != nullptr)
        o->card = seen ? 1 : 0;
}

void QX_owed_settled(QX_owed_t *o)
{
    if (o != nullptr)
        o->due = QX_OWED_NONE;
}

bool QX_owed_give_up(QX_dev_t *dev, QX_owed_t *o, const char *why)
{
    if (o == nullptr || o->due == QX_OWED_NONE)
        return false;
    const uint32_t due = o->due;
    o->due             = QX_OWED_NONE;
    if (due == QX_OWED_START && o->card == 0) {
        // The reader was still prompting: its cancel leaves no card read to
        // come.
        QX_dev_log(dev, QX_LOG_INFO, "Chip transaction given up (%s) while the reader only prompted for a card: nothing owed",
                   M_str_safe(why));
        return false;
    }
    // What it gave the reader goes with the record; a record still standing
    // keeps its own too (either result may come).
    QX_owed_tie_t kept = o->txn;
    if (kept.num_amounts == 0)
        kept.unknown = 1;
    if (QX_owed_stands(dev, o)) {
        for (uint32_t i = 0; i < o->owed.num_amounts; i++)
            add_amount(kept, o->owed.amount[i]);
        if (o->owed.unknown != 0)
            kept.unknown = 1;
    }
    o->owed     = kept;
    o->step     = due;
    o->since_ms = M_event_testclock_now_ms();
    QX_dev_log(dev, QX_LOG_INFO,
               "Chip transaction given up (%s) while its %s result was due: it is still owed, and a result "
               "nothing ties is not used for an approval until it comes",
               M_str_safe(why), step_name(o, due));
    return true;
}

bool QX_owed_stands(QX_dev_t *dev, QX_owed_t *o)
{
    if (o == nullptr || o->step == QX_OWED_NONE)
        return false;
    // A clock behind the give-up (a test clock set back) counts as no time
    // passed.
    const uint64_t now = M_event_testclock_now_ms();
    if (now < o->since_ms || now - o->since_ms < o->bound_ms)
        return true;
    QX_dev_log(dev, QX_LOG_INFO, "The %s result owed to an earlier transaction is no longer awaited (%llu ms)",
               step_name(o, o->step), static_cast<unsigned long long>(now - o->since_ms));
    clear_record(o);
    return false;
}

bool QX_owed_any(const QX_owed_t *o)
{
    return o != nullptr && (o->due != QX_OWED_NONE || o->step != QX_OWED_NONE);
}

bool QX_owed_passed(QX_dev_t *dev, QX_owed_t *o, uint32_t steps)
{
    if (o == nullptr)
        return false;
    if (may_be(o->due, steps))
        o->due = QX_OWED_NONE;
    if (!may_be(o->step, steps))
        return false;
    came(dev, o);
    return true;
}

QX_owed_verdict_t QX_owed_judge(QX_dev_t *dev, QX_owed_t *o, uint32_t step, const QX_owed_result_t *res,
                                const char *where)
{
    if (o == nullptr || res == nullptr)
        return QX_OWED_TAKE;
    where             = M_str_safe(where);
    const char *label = res->label != nullptr ? res->label : "result";
    if (const char *what = not_this_ones(o, res)) {
        // Which one differs, not the values.
        QX_dev_log(dev, QX_LOG_WARN, "%s: %s of another transaction passed over (its %s is not this one's)", where,
                   label, what);
        came(dev, o);
        return QX_OWED_PASS;
    }
    if (res->kind == QX_OWED_FOREIGN) {
        QX_dev_log(dev, QX_LOG_WARN, "%s: %s of an earlier transaction passed over (no %s result)", where, label,
                   step_name(o, step));
        if (may_be(o->step, res->steps))
            came(dev, o);
        return QX_OWED_PASS;
    }
    o->due           = QX_OWED_NONE;
    o->untied        = 0;
    const bool proof = proven_own(o, res);
    if (!proof && may_be(o->step, res->steps) && QX_owed_stands(dev, o)) {
        // One result came: nothing more is taken to be owed.
        clear_record(o);
        o->untied = 1;
        if (res->kind == QX_OWED_APPROVING) {
            QX_dev_log(dev, QX_LOG_WARN,
                       "%s - %s: result cannot be told from the one still owed to an earlier transaction, not used",
                       where, label);
            return QX_OWED_REFUSE;
        }
        QX_dev_log(dev, QX_LOG_WARN,
                   "%s - %s: result cannot be told from the one still owed to an earlier transaction; it approves "
                   "nothing and is taken",
                   where, label);
    }
    if (res->first) {
        keep_id(o->txn.counter, res->counter);
        keep_id(o->txn.number, res->number);
    }
    return QX_OWED_TAKE;
}

} // extern "C"
