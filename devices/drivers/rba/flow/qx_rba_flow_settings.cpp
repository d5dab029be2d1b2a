// RBA and UPP "Configure device settings": reads the terminal variables the
// drivers keep at fixed values, and writes them all back when any differs
// or is missing.
#include "devices/drivers/rba/flow/qx_rba_flow_load.hpp"

#include <quarnix/base.h>

namespace zorvane::rba::flow::load {

namespace {

using verify_fn = QX_result_t (*)(QX_dev_t *dev, int32_t group, int32_t index, const char *text, int64_t value,
                                  char *err, size_t err_len, bool *need_write);
using set_fn    = void (*)(QX_dev_t *dev, int32_t group, int32_t index, M_buf_t *buf);

// Runs a five-step state machine over two tables of rows, one per driver. s_request asks for the
// rows that apply to the device and stores their number in the driver store; s_parse checks the
// answers against the same rows and either ends the machine or goes on to s_write, whose answer
// s_write_reply checks. A row holds a fixed value, or a verify and set pair where the value is not
// a plain constant. The request, parse and write steps select rows through table and applies, so
// they agree as long as model, firmware and connection stay the same.
struct setting_row {
    int32_t   group;
    int32_t   index;
    // With -1 and no verify hook nothing is compared. A checked row with -1 needs a set hook, or
    // s_write would send "-1" to the terminal.
    int32_t   value;
    // Only rows with 1 are compared and written by the table loops; a row with 0 is still
    // requested and counted.
    int32_t   check;
    verify_fn verify;
    set_fn    set;
    // Bit mask of models; 0 admits every model.
    uint32_t  models;
    // Lowest firmware that has the row; a negative number means no limit.
    int64_t   min_firmware;
    uint32_t  conns;
};

const char *k_debit      = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1";
const char *k_credit_rba = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0";
// Differs from the RBA text only in the last digit, so verify_credit and set_credit must pick by
// the same is_upp test.
const char *k_credit_upp = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 1";

void warn(QX_dev_t *dev, const char *fmt, ...) M_PRINTF(2, 3);
void warn(QX_dev_t *dev, const char *fmt, ...)
{
    char    text[256];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in it is not read as a format again.
    QX_dev_log(dev, QX_LOG_WARN, "%s", text);
}

constexpr const char *k_nw = "Setting need write";

// RBA firmware below 170006 needs 1, and everything else needs 0: 170005 expects 1, 170006 expects
// 0. set_admsg repeats the condition, and the two must stay equal or each run would write again.
QX_result_t verify_admsg(QX_dev_t *dev, int32_t, int32_t, const char *, int64_t v, char *, size_t, bool *nw)
{
    bool old = !is_upp(dev) && priv(dev)->firmware < 170006;
    if (old && v != 1) {
        warn(dev, "%s: admsg got %lld, expected 1", k_nw, static_cast<long long>(v));
        *nw = true;
    } else if (!old && v != 0) {
        warn(dev, "%s: admsg got %lld, expected 0", k_nw, static_cast<long long>(v));
        *nw = true;
    }
    return QX_RESULT_SUCCESS;
}

void set_admsg(QX_dev_t *dev, int32_t, int32_t, M_buf_t *b)
{
    M_buf_add_str(b, !is_upp(dev) && priv(dev)->firmware < 170006 ? "1" : "0");
}

// Any time other than 0 is accepted, because set_reboot_time picks at random and there is no
// single value to compare with.
QX_result_t verify_reboot_time(QX_dev_t *, int32_t, int32_t, const char *, int64_t v, char *, size_t, bool *nw)
{
    if (v == 0)
        *nw = true;
    return QX_RESULT_SUCCESS;
}

// A nightly reboot between 03:30 and 04:30, so that terminals do not all
// restart at once.
void set_reboot_time(QX_dev_t *dev, int32_t, int32_t, M_buf_t *b)
{
    // Seed 0 lets the library choose the seed, so terminals do not all draw the same time.
    M_rand_t *r    = M_rand_create(0);
    uint64_t  hour = M_rand_range(r, 3, 5);
    // The upper bound is exclusive: hour 3 takes minutes 30 to 59, hour 4 takes 0 to 30.
    uint64_t  min  = hour == 3 ? M_rand_range(r, 30, 60) : M_rand_range(r, 0, 31);
    M_rand_destroy(r);
    // The terminal gets four digits without a colon, while the result dictionary gets the readable
    // form: 4 and 7 become "0407" and "04:07".
    M_buf_add_uint_just(b, hour, 2);
    M_buf_add_uint_just(b, min, 2);
    char text[8];
    M_snprintf(text, sizeof(text), "%02llu:%02llu", static_cast<unsigned long long>(hour),
               static_cast<unsigned long long>(min));
    if (dev->info != nullptr)
        M_hash_dict_insert(dev->info, "device_reboot_time", text);
}

// Ignores case but not spacing, so the runs of blanks in the configuration texts count. A
// difference only sets the write flag; the return value stays success so that parsing goes on.
QX_result_t verify_text(QX_dev_t *dev, const char *text, const char *want, const char *what, bool *nw)
{
    if (!M_str_caseeq(text, want)) {
        warn(dev, "%s: %s", k_nw, what);
        *nw = true;
    }
    return QX_RESULT_SUCCESS;
}

QX_result_t verify_debit(QX_dev_t *dev, int32_t, int32_t, const char *t, int64_t, char *, size_t, bool *nw)
{
    return verify_text(dev, t, k_debit, "Debit config does not match", nw);
}
void set_debit(QX_dev_t *, int32_t, int32_t, M_buf_t *b) { M_buf_add_str(b, k_debit); }

QX_result_t verify_credit(QX_dev_t *dev, int32_t, int32_t, const char *t, int64_t, char *, size_t, bool *nw)
{
    return verify_text(dev, t, is_upp(dev) ? k_credit_upp : k_credit_rba, "Credit config does not match", nw);
}
void set_credit(QX_dev_t *dev, int32_t, int32_t, M_buf_t *b)
{
    M_buf_add_str(b, is_upp(dev) ? k_credit_upp : k_credit_rba);
}

QX_result_t verify_appselection(QX_dev_t *dev, int32_t, int32_t, const char *, int64_t v, char *, size_t, bool *nw)
{
    int64_t want = is_upp(dev) ? 0 : 1;
    if (v != want) {
        warn(dev, "%s: application selection: got %lld, expected %lld ", k_nw, static_cast<long long>(v),
             static_cast<long long>(want));
        *nw = true;
    }
    return QX_RESULT_SUCCESS;
}
void set_appselection(QX_dev_t *dev, int32_t, int32_t, M_buf_t *b) { M_buf_add_str(b, is_upp(dev) ? "0" : "1"); }

QX_result_t verify_oqc_steps(QX_dev_t *dev, int32_t, int32_t, const char *t, int64_t, char *, size_t, bool *nw)
{
    return verify_text(dev, t, "NOPU", "Optimized Quick Chip Step List does not match", nw);
}
void set_oqc_steps(QX_dev_t *, int32_t, int32_t, M_buf_t *b) { M_buf_add_str(b, "NOPU"); }

// Only a silent terminal triggers a write, so another volume is kept while the other settings
// match. Once anything causes a write, s_write sends 75 here too.
QX_result_t verify_remove_card_volume(QX_dev_t *dev, int32_t, int32_t, const char *, int64_t v, char *, size_t,
                                      bool *nw)
{
    if (v == 0) {
        warn(dev, "%s: Remove card beep is silenced", k_nw);
        *nw = true;
    }
    return QX_RESULT_SUCCESS;
}
void set_remove_card_volume(QX_dev_t *, int32_t, int32_t, M_buf_t *b) { M_buf_add_str(b, "75"); }

// Used together with k_bt in the rows for 7.34 and 7.35, which apply only to these models and only
// over Bluetooth.
constexpr uint32_t k_mobile = 64 | 128 | 256 | 512 | 2048;
constexpr uint32_t k_bt     = QX_CONN_BLUETOOTH;

#define PLAIN(g, i, v) {g, i, v, 1, nullptr, nullptr, 0, -1, 0}
// The value -1 is a filler: s_parse calls the verify hook and s_write the set hook before either
// would look at it.
#define HOOKS(g, i, vf, sf) {g, i, -1, 1, vf, sf, 0, -1, 0}

// The row with group -1 ends the table and must stay last, since the loops have no other bound.
// Row 10.11 has check 0: it is read and counted here, but s_write adds it by hand.
const setting_row k_rba[] = {
    PLAIN(10, 1, 1), PLAIN(10, 2, 0), PLAIN(10, 3, 2), PLAIN(7, 1, 0), PLAIN(7, 15, 1),
    HOOKS(7, 22, verify_admsg, set_admsg), PLAIN(7, 28, 1), PLAIN(7, 45, 1),
    HOOKS(7, 46, verify_reboot_time, set_reboot_time), PLAIN(13, 11, 1), PLAIN(13, 14, 1), PLAIN(9, 2, 1),
    PLAIN(9, 15, 1), PLAIN(22, 1, 1), PLAIN(22, 2, 1), PLAIN(22, 3, 1), PLAIN(22, 4, 1), PLAIN(22, 5, 1),
    PLAIN(22, 6, 1), HOOKS(11, 1, verify_debit, set_debit), HOOKS(11, 2, verify_credit, set_credit),
    PLAIN(19, 1, 1), PLAIN(19, 2, 1), HOOKS(19, 3, verify_appselection, set_appselection),
    {19, 13, 0, 1, nullptr, nullptr, 0, 170000, 0}, {8, 22, 0, 1, nullptr, nullptr, 0, 230000, 0},
    {7, 34, 10, 1, nullptr, nullptr, k_mobile, -1, k_bt}, {7, 35, 0, 1, nullptr, nullptr, k_mobile, -1, k_bt},
    {10, 11, -1, 0, nullptr, nullptr, 0, -1, 0}, {-1, -1, -1, 0, nullptr, nullptr, 0, -1, 0},
};

const setting_row k_upp[] = {
    PLAIN(10, 1, 1), PLAIN(7, 1, 0), PLAIN(7, 15, 1), HOOKS(7, 22, verify_admsg, set_admsg), PLAIN(7, 28, 1),
    PLAIN(7, 45, 1), HOOKS(7, 46, verify_reboot_time, set_reboot_time), PLAIN(13, 11, 1), PLAIN(13, 14, 1),
    PLAIN(9, 2, 1), PLAIN(9, 15, 1), PLAIN(22, 1, 1), PLAIN(22, 2, 1), PLAIN(22, 3, 1), PLAIN(22, 4, 1),
    PLAIN(22, 5, 1), PLAIN(22, 6, 1), HOOKS(11, 1, verify_debit, set_debit), HOOKS(11, 2, verify_credit, set_credit),
    PLAIN(19, 1, 1), PLAIN(19, 2, 1), HOOKS(19, 3, verify_appselection, set_appselection), PLAIN(19, 9, 1),
    PLAIN(19, 13, 0), PLAIN(19, 21, 0), {19, 22, -1, 1, verify_oqc_steps, set_oqc_steps, 0, 66000, 0},
    {8, 24, 0, 1, nullptr, nullptr, 0, 66000, 0}, HOOKS(7, 14, verify_remove_card_volume, set_remove_card_volume),
    {10, 11, -1, 0, nullptr, nullptr, 0, -1, 0}, {-1, -1, -1, 0, nullptr, nullptr, 0, -1, 0},
};

#undef PLAIN
#undef HOOKS

const setting_row *table(QX_dev_t *dev) { return is_upp(dev) ? k_upp : k_rba; }

// All three limits must hold. For example, an RBA terminal with firmware 180000 that is not a
// k_mobile model gets 26 of the 29 rows: 19.13 applies, while 8.22, 7.34 and 7.35 do not.
bool applies(QX_dev_t *dev, const setting_row &r)
{
    QX_dev_rba_t *p = priv(dev);
    if (r.models != 0 && (r.models & static_cast<uint32_t>(p->model)) == 0)
        return false;
    if (r.conns != 0 && (r.conns & static_cast<uint32_t>(dev->conn_type)) == 0)
        return false;
    return r.min_firmware < 0 || static_cast<int64_t>(p->firmware) >= r.min_firmware;
}

status_t s_start(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Clears the count an earlier run may have left.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_SETTING_ROW, 0);
    if (flag(dev, QX_RBA_PARAM_FULL))
        *next = 4;
    return NEXT;
}

status_t s_request(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    uint64_t  n   = 0;
    M_buf_add_str(b, "61.");
    for (const setting_row *r = table(dev); r->group != -1; r++) {
        if (!applies(dev, *r))
            continue;
        // The separator goes before each row but the first, so the message does not end in FS:
        // "61.10", GS, "1", FS, "10", GS, "2" and so on.
        if (n++ != 0)
            M_buf_add_byte(b, FS);
        M_buf_add_int(b, r->group);
        M_buf_add_byte(b, GS);
        M_buf_add_int(b, r->index);
    }
    // s_parse compares this number with the rows it saw answered.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_SETTING_ROW, n);
    send_len(dev, M_buf_peek(b), M_buf_len(b), 5000);
    M_buf_cancel(b);
    return NEXT;
}

// Refuses empty text and numbers out of range, so a damaged group or index is not taken for 0.
bool read_int(const char *s, int64_t *out)
{
    return !M_str_isempty(s) && M_str_to_int64_ex(s, M_str_len(s), 10, out, nullptr) == M_STR_INT_SUCCESS;
}

status_t s_parse(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 61);
    if (p == nullptr)
        return WAIT;
    unsigned long long st = 0;
    bool               ok = first_digit(p, &st);
    // Status 2 is the only success; an unreadable status fails as well and is logged as 0.
    if (!ok || st != 2) {
        M_parser_destroy(p);
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Device settings read failure: %llu", st);
    }
    M_parser_consume(p, 1);
    char *rest = M_parser_read_strdup(p, M_parser_len(p));
    M_parser_destroy(p);
    size_t nparts = 0;
    char **parts  = M_str_isempty(rest) ? nullptr : M_str_explode_str(FS, rest, &nparts);
    M_free(rest);
    if (nparts == 0) {
        M_str_explode_free(parts, nparts);
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Settings parse failed: No data.");
    }
    bool     need_write = false;
    uint64_t seen       = 0;
    status_t result     = NEXT;
    for (size_t i = 0; i < nparts && result == NEXT; i++) {
        size_t npc = 0;
        char **pc  = M_str_explode_str(GS, parts[i], &npc);
        int64_t g  = 0;
        int64_t x  = 0;
        // A piece that is not group, index and value is skipped without an error. Its row then
        // stays uncounted, which leads to a write below.
        if (npc == 3 && read_int(pc[0], &g) && read_int(pc[1], &x)) {
            for (const setting_row *r = table(dev); r->group != -1 && result == NEXT; r++) {
                if (r->group != g || r->index != x || !applies(dev, *r))
                    continue;
                // Counted before the check test, because s_request also counted the rows that are
                // only read.
                seen++;
                if (r->check != 1)
                    continue;
                const char *text = pc[2];
                int64_t     v    = M_str_to_int64(text);
                if (M_str_len(text) > 255) {
                    result = fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse config value (%lld:%lld)",
                                  static_cast<long long>(g), static_cast<long long>(x));
                    break;
                }
                if (r->verify != nullptr) {
                    // The hooks report a wrong value through need_write; a result other than
                    // success would end the whole operation with the text in err.
                    char        err[256] = {0};
                    QX_result_t res      = r->verify(dev, r->group, r->index, text, v, err, sizeof(err), &need_write);
                    if (res != QX_RESULT_SUCCESS)
                        result = fail(dev, res, "%s", err);
                } else if (r->value != -1 && v != r->value) {
                    QX_dev_log(dev, QX_LOG_WARN, "%s: %d.%d: got %d, expected %d", k_nw, r->group, r->index,
                               static_cast<int>(v), r->value);
                    need_write = true;
                }
            }
        }
        // Also reached after a failure, since the loops stop through result instead of returning,
        // so both lists are freed on each path.
        M_str_explode_free(pc, npc);
    }
    M_str_explode_free(parts, nparts);
    if (result != NEXT)
        return result;
    if (!need_write) {
        uint64_t asked = 0;
        // Catches variables the terminal left out: 26 asked and 25 seen forces a write even if all
        // 25 match.
        if (!M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_SETTING_ROW, &asked) || asked != seen) {
            QX_dev_log(dev, QX_LOG_WARN, "%s: Not all settings seen", k_nw);
            need_write = true;
        }
    }
    // DONE ends the machine here, so a terminal that already matches is not written to.
    return need_write ? NEXT : DONE;
}

status_t s_write(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_str(b, "60.");
    for (const setting_row *r = table(dev); r->group != -1; r++) {
        if (!applies(dev, *r) || r->check != 1)
            continue;
        M_buf_add_int(b, r->group);
        M_buf_add_byte(b, GS);
        M_buf_add_int(b, r->index);
        M_buf_add_byte(b, GS);
        if (r->set != nullptr)
            r->set(dev, r->group, r->index, b);
        else
            M_buf_add_int(b, r->value);
        // Each row ends with FS, unlike in s_request, because the 10.11 entry follows the loop and
        // closes the message.
        M_buf_add_byte(b, FS);
    }
    char idle[16];
    // Pads or cuts the name to exactly 14 characters, so the fields after it keep their columns;
    // the 8 characters here get 6 blanks.
    M_snprintf(idle, sizeof(idle), "%-14.14s", "QFAD.K3Z");
    M_bprintf(b, "10%c11%c%s50 1111111 00:00 24:00 101", GS, GS, idle);
    send_len(dev, M_buf_peek(b), M_buf_len(b), 5000);
    M_buf_cancel(b);
    return NEXT;
}

status_t s_write_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 60);
    if (p == nullptr)
        return WAIT;
    unsigned long long st = 0;
    bool               ok = first_digit(p, &st);
    M_parser_destroy(p);
    if (!ok || st != 2)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Device settings write failure: %llu", st);
    return NEXT;
}

// The upp argument only selects the reset_always variant for the write step; the steps find their
// table and values from the device itself.
M_state_machine_t *build_settings(bool upp)
{
    M_state_machine_t *m =
        M_state_machine_create(0, "Configure device settings", k_flags | M_STATE_MACHINE_DONE_CLEANUP);
    st(m, 1, "Starting device settings configuration", s_start);
    st(m, 2, "Requesting device settings", s_request);
    st(m, 3, "Parsing response", s_parse);
    st(m, 4, "Writing device settings", s_write, reset_always(upp));
    st(m, 5, "Parsing response", s_write_reply);
    return m;
}

} // namespace

} // namespace zorvane::rba::flow::load

using namespace zorvane::rba::flow::load;

extern "C" {
M_state_machine_t *QX_dev_rba_flow_configure_settings(void) { return build_settings(false); }
M_state_machine_t *QX_dev_upp_flow_configure_settings(void) { return build_settings(true); }
}
