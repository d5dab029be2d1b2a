/* A chip result still owed to a transaction given up, and what a chip
 * result is to the transaction that reads it. Internal to the drivers.
 *
 * A reader sends the results of a chip transaction (the card read of the
 * start, the first cryptogram that goes online, the final one after the
 * host's answer) without anything of the request that asked for them, so
 * the result of a transaction the host gave up (a time-out, a cancel, a
 * failure) may still come while the next one waits for its own. What a
 * result carries ties it: its amount (9F02) against the amounts the
 * transaction gave the reader, the card's transaction counter (9F36) and
 * the unpredictable number (9F37) against the ones this transaction's first
 * result gave. A result that carries none of them cannot be told from the
 * one still owed, so one record per handle keeps that one: the step whose
 * result is owed, since when, and what the transaction given up gave the
 * reader.
 *
 * The verdict (QX_owed_judge), for every family alike:
 *  - tied by content to another transaction: PASS, the wait goes on for
 *    its own result, and the record clears (the result owed came);
 *  - a code the awaited exchange never answers with: PASS, and the record
 *    clears when the step owed could have sent it;
 *  - tied by content to this transaction (its counter or unpredictable
 *    number, or an amount this transaction gave and the one given up never
 *    did): TAKE;
 *  - untied while the record stands and the step owed could have sent it:
 *    an approving result (an approval, a go-online, a card read) REFUSE,
 *    a declining one TAKE; either way the record clears (one result came:
 *    nothing more is taken to be owed);
 *  - otherwise TAKE.
 * The record is set only by QX_owed_give_up, when a transaction ends with
 * its own result due and not taken: never by a resend or a lost ACK of the
 * transaction's own request, whose result is owed to that transaction. It
 * clears when a result it may be is passed over anywhere (QX_owed_passed),
 * on the verdicts above, and once its bound passed (QX_owed_stands). It is
 * in memory: a new process or handle knows nothing of it. */
#ifndef ZORVANE_DEVICES_LIB_QX_OWED_H
#define ZORVANE_DEVICES_LIB_QX_OWED_H

#include <zorvane/qx_dev.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The steps of a chip transaction that end with a result of the reader. */
typedef enum {
    QX_OWED_NONE  = 0,
    QX_OWED_START = 1, /* the card read that opens it */
    QX_OWED_FIRST = 2, /* the first cryptogram (go online, an offline outcome) */
    QX_OWED_FINAL = 3  /* the final cryptogram, after the host's answer */
} QX_owed_step_t;

/* The bit of a step in QX_owed_result_t.steps. */
#define QX_OWED_BIT(step) (1u << (step))
#define QX_OWED_ANY_STEP  (QX_OWED_BIT(QX_OWED_START) | QX_OWED_BIT(QX_OWED_FIRST) | QX_OWED_BIT(QX_OWED_FINAL))

/* What a result is to the exchange that reads it (the family reads its
 * code). */
typedef enum {
    QX_OWED_APPROVING = 0, /* approves, goes online or carries a card read */
    QX_OWED_DECLINING = 1, /* a decline or a failure: safe whichever transaction it is */
    QX_OWED_FOREIGN   = 2  /* a code the awaited exchange never answers with */
} QX_owed_kind_t;

typedef enum {
    QX_OWED_TAKE   = 0, /* the step uses it */
    QX_OWED_PASS   = 1, /* another transaction's: passed over, the wait goes on */
    QX_OWED_REFUSE = 2  /* cannot be told from the result owed, and would approve: the step fails safe */
} QX_owed_verdict_t;

#define QX_OWED_AMOUNTS 8
#define QX_OWED_ID_LEN  33

/* What ties results to one transaction: the amounts (9F02) it gave the
 * reader, and the counter (9F36) and unpredictable number (9F37) of its
 * first result (upper-case hex, "" unknown). unknown: amounts were given
 * that are not kept (none known, or more than fit): amounts prove nothing
 * against it. */
typedef struct {
    uint64_t amount[QX_OWED_AMOUNTS];
    uint32_t num_amounts;
    uint32_t unknown;
    char     counter[QX_OWED_ID_LEN];
    char     number[QX_OWED_ID_LEN];
} QX_owed_tie_t;

/* A result as the family read it. Values as the result carries them (9F02
 * decimal digits, 9F36 and 9F37 hex), NULL or "" where it carries none;
 * masked or encrypted values are left out. steps: the steps that can have
 * sent it (QX_OWED_BIT each; 0 any). first: a first result, whose counter
 * and number become this transaction's when it is taken. label: how the
 * logs name it (its code, say; NULL "result"). */
typedef struct {
    QX_owed_kind_t kind;
    uint32_t       steps;
    const char    *amount;
    const char    *counter;
    const char    *number;
    bool           first;
    const char    *label;
} QX_owed_result_t;

/* One per handle. due: the step of the running transaction whose result is
 * due and not taken yet; card: the reader showed a card in the start due (a
 * start given up while the reader only prompted owes nothing); txn: what
 * ties the running transaction. step, since_ms, owed: the record (step 0:
 * none). bound_ms: how long a result owed is awaited. names: the family's
 * name of each step for its logs (NULL: start, first, final). untied: the
 * last result taken could not be told from the one owed (a declining one:
 * whatever it holds approves nothing). */
typedef struct {
    uint32_t           due;
    uint32_t           card;
    QX_owed_tie_t      txn;
    uint32_t           step;
    uint64_t           since_ms;
    uint64_t           bound_ms;
    QX_owed_tie_t      owed;
    const char *const *names;
    uint32_t           untied;
} QX_owed_t;

M_API void QX_owed_init(QX_owed_t *o, uint64_t bound_ms, const char *const *names);
/* A new transaction: nothing ties to it yet. */
M_API void QX_owed_txn_begin(QX_owed_t *o);
/* An amount the transaction gave the reader. */
M_API void QX_owed_txn_amount(QX_owed_t *o, uint64_t amount);
/* An amount the transaction given up may have taken as well (a reader that
 * went on with it): its result may carry that one too. */
M_API void QX_owed_owed_amount(QX_owed_t *o, uint64_t amount);
/* The counter and number of the running transaction are forgotten (a new
 * card read), its amounts kept. */
M_API void QX_owed_txn_forget_ids(QX_owed_t *o);
/* The request of a step went: its result is due. */
M_API void QX_owed_sent(QX_owed_t *o, uint32_t step);
/* Whether the reader showed a card in the start (due, or about to be sent). */
M_API void QX_owed_card(QX_owed_t *o, bool seen);
/* The result due came and was taken (or refused, or the card left). */
M_API void QX_owed_settled(QX_owed_t *o);
/* The transaction ends with its result still due: the record is set (a
 * standing record keeps its amounts too: either result may come). False
 * when nothing was due, or only a start that never showed a card. */
M_API bool QX_owed_give_up(QX_dev_t *dev, QX_owed_t *o, const char *why);
/* Whether the record stands; one past its bound is cleared here. */
M_API bool QX_owed_stands(QX_dev_t *dev, QX_owed_t *o);
/* Whether a result is due or a record stands. */
M_API bool QX_owed_any(const QX_owed_t *o);
/* A result that steps (QX_OWED_BIT each, 0 any) can have sent was passed
 * over where no result is awaited: the record clears when its step could
 * have sent it, and so does the result due. True when the record cleared. */
M_API bool QX_owed_passed(QX_dev_t *dev, QX_owed_t *o, uint32_t steps);
/* The verdict for a result read in the wait of step (see above), logged
 * with where (never the values). Taking or refusing settles the result due;
 * a first result taken teaches the transaction its counter and number. */
M_API QX_owed_verdict_t QX_owed_judge(QX_dev_t *dev, QX_owed_t *o, uint32_t step, const QX_owed_result_t *res,
                                      const char *where);

#ifdef __cplusplus
}
#endif

#endif
