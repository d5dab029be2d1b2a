// Helpers of the RBA and UPP card, PIN, signature and prompt machines.
#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"
#include "quarnix/io/m_io_int.hpp"

#include <zorvane/qx_icc.h>

#include <cstdarg>

namespace zorvane::rba::card {

// Gives the card-side machines one set of helpers over three things kept on the device handle: the
// typed parameter store, the result dictionary and the record of a chip result still owed to a
// transaction given up. Machines fetch terminal messages through next_message or next_response and
// report failure through fail, which picks the RBA or UPP setter. The later half guards chip
// results: note_amount_sent, result_due and give_up feed the owed record, and take_result asks it
// whether an incoming result may be used. new_sale and forget_txn have to run before a new sale or
// card read, or old amounts and identifiers would still count.
uint64_t key_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt)
{
    uint64_t v = 0;
    if (dev->driver_store == nullptr)
        return dflt;
    if (M_hash_multi_u64_get_uint(dev->driver_store, key, &v))
        return v;
    // A value not readable as unsigned is tried as signed, then as boolean. The cast wraps a
    // negative number: -1 would come back as 18446744073709551615.
    int64_t i = 0;
    if (M_hash_multi_u64_get_int(dev->driver_store, key, &i))
        return static_cast<uint64_t>(i);
    bool b = false;
    if (M_hash_multi_u64_get_bool(dev->driver_store, key, &b))
        return b ? 1 : 0;
    return dflt;
}

// Any nonzero number counts as true; a missing key or a missing store counts as false, through the
// default of 0.
bool key_bool(QX_dev_t *dev, uint64_t key)
{
    return key_uint(dev, key, 0) != 0;
}

// A missing store and a missing key look the same to the caller: NULL.
const char *key_str(QX_dev_t *dev, uint64_t key)
{
    const char *s = nullptr;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_str(dev->driver_store, key, &s))
        return nullptr;
    return s;
}

void key_set_uint(QX_dev_t *dev, uint64_t key, uint64_t val)
{
    // The old entry goes first, so a key can change its type between calls. Unlike the getters and
    // key_del, the setters do not test for a store, so one must exist before they are called.
    M_hash_multi_u64_remove(dev->driver_store, key, true);
    M_hash_multi_u64_insert_uint(dev->driver_store, key, val);
}

void key_set_bool(QX_dev_t *dev, uint64_t key, bool val)
{
    M_hash_multi_u64_remove(dev->driver_store, key, true);
    M_hash_multi_u64_insert_bool(dev->driver_store, key, val);
}

void key_set_str(QX_dev_t *dev, uint64_t key, const char *val)
{
    M_hash_multi_u64_remove(dev->driver_store, key, true);
    // NULL is stored as an empty text, so the key exists afterwards either way.
    M_hash_multi_u64_insert_str(dev->driver_store, key, val != nullptr ? val : "");
}

void key_del(QX_dev_t *dev, uint64_t key)
{
    if (dev->driver_store != nullptr)
        M_hash_multi_u64_remove(dev->driver_store, key, true);
}

void res_set(QX_dev_t *dev, const char *key, const char *val)
{
    // The dictionary is created by the first result written; until then res_get answers NULL and
    // res_del does nothing.
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_remove(dev->result_dict, key);
    M_hash_dict_insert(dev->result_dict, key, val);
}

// The pointer belongs to the dictionary: it must not be freed, nor used after the key is set again
// or removed.
const char *res_get(QX_dev_t *dev, const char *key)
{
    return dev->result_dict == nullptr ? nullptr : M_hash_dict_get_direct(dev->result_dict, key);
}

bool res_true(QX_dev_t *dev, const char *key)
{
    const char *v = res_get(dev, key);
    // Words match in any case and "1" exactly; every other value, and a missing key, is false.
    return v != nullptr && (M_str_caseeq(v, "yes") || M_str_caseeq(v, "true") || M_str_eq(v, "1") ||
                            M_str_caseeq(v, "on") || M_str_caseeq(v, "y"));
}

void res_del(QX_dev_t *dev, const char *key)
{
    if (dev->result_dict != nullptr)
        M_hash_dict_remove(dev->result_dict, key);
}

void fail(QX_dev_t *dev, QX_result_t code, const char *fmt, ...)
{
    // Without a format only the code changes: nothing is logged and the result dictionary is left
    // as it was.
    if (fmt == nullptr) {
        dev->result = code;
        return;
    }
    char    text[256];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 255 characters is cut off.
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign that came in with an argument is not
    // read as a format a second time.
    if (is_upp(dev))
        QX_dev_upp_set_result(dev, code, "%s", text);
    else
        QX_dev_rba_set_result(dev, code, "%s", text);
}

void set_result_text(QX_dev_t *dev, QX_result_t code, const char *text)
{
    // An empty text is treated like NULL, so that no empty error text is stored; only the code is
    // set.
    if (text != nullptr && *text != '\0')
        fail(dev, code, "%s", text);
    else
        dev->result = code;
}

void send(QX_dev_t *dev, const char *msg)
{
    // The length runs to the terminating zero, so a message with a zero byte inside has to go
    // through send_buf.
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(msg), M_str_len(msg));
}

void send_buf(QX_dev_t *dev, M_buf_t *buf)
{
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf));
    M_buf_cancel(buf);
}

bool next_message(QX_dev_t *dev, message *m)
{
    // One message object can be reused in a loop: the previous parser is freed here, so a view
    // taken from text() must not be kept across calls.
    M_parser_destroy(m->p);
    m->id = -1;
    m->p  = nullptr;
    for (;;) {
        // NULL can mean an empty queue or a message that was dropped, so the queue is checked
        // below before giving up.
        m->p = get_message(dev, &m->id, nullptr);
        if (m->p != nullptr)
            return true;
        // A message without an id was dropped: look at what follows it.
        if (!QX_messaging_has_read_messages(dev))
            return false;
    }
}

bool next_response(QX_dev_t *dev, int64_t id, message *m)
{
    // As in next_message, the old parser and any view of its text end here. The id stays -1 until
    // a matching message is really held.
    M_parser_destroy(m->p);
    m->id = -1;
    m->p  = get_response(dev, id, nullptr);
    if (m->p == nullptr)
        return false;
    m->id = id;
    return true;
}

// A waiting state calls this again and again: WAIT leaves the timer running, so a terminal that
// never answers still runs into the time-out.
status_t read_selection(QX_dev_t *dev, message *m)
{
    if (!next_response(dev, 24, m))
        return WAIT;
    // Stopped before the answer is parsed, so the timer does not run on after a malformed answer
    // either.
    QX_dev_stop_timeout(dev);
    std::string_view t  = m->text();
    uint64_t         st = 0;
    // The first character is the status and the rest the selection: "0A" selects "A", "2" fails as
    // an invalid response (2), and "0" alone fails below for want of a selection.
    if (!digits_at(t, 0, 1, &st)) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse response");
        return ERROR;
    }
    if (st != 0) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Invalid response (%lld)", static_cast<long long>(st));
        return ERROR;
    }
    if (t.size() < 2) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not determine selection");
        return ERROR;
    }
    return NEXT;
}

bool digits_at(std::string_view s, size_t at, size_t n, uint64_t *out)
{
    // The position is compared with the size before the subtraction, which would otherwise wrap
    // for a position past the end.
    if (n == 0 || at > s.size() || s.size() - at < n)
        return false;
    // There is no overflow check here, so n should stay at 19 or below. For "0123" at position 1
    // with n = 2 the result is 12; *out is written only on success.
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        char c = s[at + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

bool to_uint(std::string_view s, uint64_t *out)
{
    // Nineteen digits always fit: 9999999999999999999 is below 18446744073709551615, while twenty
    // could wrap. Leading zeros count towards the limit.
    if (s.empty() || s.size() > 19)
        return false;
    return digits_at(s, 0, s.size(), out);
}

M_state_machine_t *machine(const char *descr, uint32_t flags)
{
    return M_state_machine_create(0, descr, flags);
}

void add_state(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_state_cb fn,
               M_state_machine_cleanup_t *cleanup)
{
    M_state_machine_insert_state(m, id, 0, descr, fn, cleanup, nullptr);
    // Ownership of the cleanup passes to this function, so one cleanup object must not be given to
    // two states.
    M_state_machine_cleanup_destroy(cleanup);
}

void add_sub(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_t *sub,
             M_state_machine_pre_cb pre, M_state_machine_post_cb post)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, descr, sub, pre, post, nullptr, nullptr);
    M_state_machine_destroy(sub);
}

// Like its neighbours, this treats every variant other than upp as RBA. Each call builds a new
// machine, which add_sub can therefore take over and destroy.
M_state_machine_t *core_set_trantype(variant v)
{
    return v == variant::upp ? QX_dev_upp_flow_set_trantype() : QX_dev_rba_flow_set_trantype();
}
M_state_machine_t *core_set_amount(variant v)
{
    return v == variant::upp ? QX_dev_upp_flow_set_amount() : QX_dev_rba_flow_set_amount();
}
M_state_machine_t *core_set_pole_line(variant v)
{
    return v == variant::upp ? QX_dev_upp_flow_set_pole_line() : QX_dev_rba_flow_set_pole_line();
}
M_state_machine_t *core_set_language(variant v)
{
    return v == variant::upp ? QX_dev_upp_flow_set_lang() : QX_dev_rba_flow_set_lang();
}
M_state_machine_t *core_reset(variant v)
{
    return v == variant::upp ? QX_dev_upp_flow_reset() : QX_dev_rba_flow_reset();
}
M_state_machine_t *core_reset_force(variant v)
{
    return v == variant::upp ? QX_dev_upp_flow_reset_force() : QX_dev_rba_flow_reset_force();
}
M_state_machine_cleanup_t *core_cleanup_emv_state(variant v)
{
    return v == variant::upp ? QX_dev_upp_cleanup_emv_state() : QX_dev_rba_cleanup_emv_state();
}
M_state_machine_cleanup_t *core_cleanup_reset(variant v)
{
    return v == variant::upp ? QX_dev_upp_cleanup_reset() : QX_dev_rba_cleanup_reset();
}

char *type_amount_text(QX_dev_t *dev)
{
    return is_upp(dev) ? QX_dev_upp_gen_type_amount_message(dev) : QX_dev_rba_gen_type_amount_message(dev);
}

bool gen_pole(QX_dev_t *dev)
{
    return is_upp(dev) ? QX_dev_upp_gen_pole_message(dev) : QX_dev_rba_gen_pole_message(dev);
}

bool pole_pre(void *data, status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Returning false skips the nested machine and uses *status instead. A nonzero amount runs the
    // step every time, since the line may have changed; with amount 0 it runs once, and then the
    // flag skips it.
    if (key_uint(dev, QX_RBA_PARAM_AMOUNT) == 0 && key_bool(dev, QX_RBA_PARAM_POLE_SET)) {
        *status = NEXT;
        return false;
    }
    // The return value is not needed: on a model without a pole display the nested machine finds
    // that out itself and ends at once.
    gen_pole(dev);
    key_set_bool(dev, QX_RBA_PARAM_POLE_SET, true);
    return true;
}

bool language_pre(void *data, status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!key_bool(dev, QX_RBA_PARAM_LANG_CHANGED)) {
        *status = NEXT;
        return false;
    }
    // Cleared before the nested machine starts, so one language change leads to one run, even if
    // that run fails.
    key_del(dev, QX_RBA_PARAM_LANG_CHANGED);
    return true;
}

namespace {

// The data of the field "<kind><tag>:" in a tag list (fields apart by FS; a
// field is the kind, "T" for an EMV tag or "D" for one of the terminal's
// own, the tag, ":", its length, ":", the type, then the data).
std::string_view tag_value(std::string_view tags, std::string_view tag, char kind = 'T')
{
    // Example: in "T9F27:1:h80" the tag ends at index 4, the second colon is at 7, and the data
    // starts two further on, giving "80".
    size_t at = 0;
    while (at < tags.size()) {
        size_t           end = tags.find(static_cast<char>(FS), at);
        std::string_view f   = tags.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // The position moves on before the field is tested, so the continue below cannot loop on
        // the same field.
        at                   = end == std::string_view::npos ? tags.size() : end + 1;
        // The size test comes first because it makes the indexing valid. The colon right after the
        // tag keeps a short tag from matching a longer one that starts with it.
        if (f.size() < tag.size() + 2 || f[0] != kind || f.substr(1, tag.size()) != tag || f[tag.size() + 1] != ':')
            continue;
        size_t c = f.find(':', tag.size() + 2);
        // The first matching field decides, even when its data is empty. A field that ends before
        // its type character also gives an empty value.
        return c == std::string_view::npos || c + 2 > f.size() ? std::string_view() : f.substr(c + 2);
    }
    return {};
}

// Whether the tag field is in the list at all (its data may be empty).
bool has_field(std::string_view tags, std::string_view tag, char kind)
{
    size_t at = 0;
    while (at < tags.size()) {
        size_t           end = tags.find(static_cast<char>(FS), at);
        std::string_view f   = tags.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at                   = end == std::string_view::npos ? tags.size() : end + 1;
        // Length and type are not looked at, so a bare "D1010:" already counts as present;
        // tag_value could not tell that from a missing field.
        if (f.size() >= tag.size() + 2 && f[0] == kind && f.substr(1, tag.size()) == tag && f[tag.size() + 1] == ':')
            return true;
    }
    return false;
}

// Static lifetime lets the owed record refer to these names after the call that set it up.
const char *const k_step_names[] = {"chip", "card read", "first", "final"};

// The decimal amount of a message field (at most 18 digits).
bool amount_of(std::string_view v, uint64_t *out)
{
    // Eighteen digits cannot overflow 64 bits, so the loop needs no check. Leading zeros are fine:
    // "000000001000" gives 1000. An empty value is refused rather than read as 0.
    if (v.empty() || v.size() > 18)
        return false;
    uint64_t a = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        a = a * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = a;
    return true;
}

// A tag's value as text for the record (too long for one: cut, so that it
// ties to nothing).
struct tag_text {
    char v[80] = {0};
    explicit tag_text(std::string_view s)
    {
        // At most 79 characters are kept, leaving room for the terminator; a missing tag becomes
        // an empty text.
        size_t n = s.size() < sizeof(v) - 1 ? s.size() : sizeof(v) - 1;
        M_mem_copy(v, s.data(), n);
        v[n] = '\0';
    }
};

} // namespace

QX_owed_t *owed_of(QX_dev_t *dev)
{
    QX_dev_rba_t *p = priv(dev);
    if (p == nullptr)
        return nullptr;
    // A bound of 0 marks a record not yet set up, so driver data has to start out zeroed. Every
    // access goes through here, which makes the setup happen on first use.
    if (p->owed.bound_ms == 0)
        QX_owed_init(&p->owed, k_result_owed_ms, k_step_names);
    return &p->owed;
}

void note_amount_sent(QX_dev_t *dev, uint64_t amount)
{
    QX_owed_t *o = owed_of(dev);
    // The amount always goes to the running sale; the condition below decides whether the owed
    // transaction gets it too.
    QX_owed_txn_amount(o, amount);
    // Before this sale's card read, the chip transaction given up may still
    // be open on the terminal (left without a cancel or a reset) and take
    // this amount as its own: its result may carry it too.
    if (o != nullptr && priv(dev)->owed_open != 0 && !key_bool(dev, QX_RBA_PARAM_EMV_ACTIVE))
        QX_owed_owed_amount(o, amount);
}

void note_amount_message(QX_dev_t *dev, std::string_view msg)
{
    // "13." then a '-' for some returns, then the amount.
    if (msg.substr(0, 3) != "13.")
        return;
    // "13.1000" and "13.-1000" both note 1000, because the chip's amount field carries no sign.
    msg.remove_prefix(3);
    if (!msg.empty() && msg[0] == '-')
        msg.remove_prefix(1);
    uint64_t a = 0;
    if (amount_of(msg, &a))
        note_amount_sent(dev, a);
}

void forget_txn(QX_dev_t *dev)
{
    // Only the identifiers go; the sale's amounts stay, because they are what ties a result before
    // the first one has supplied a counter and number.
    QX_owed_txn_forget_ids(owed_of(dev));
    // A stop sent for the previous transaction must not count for the new one, or give_up would
    // take it as already ended on the terminal.
    priv(dev)->stop_sent = 0;
}

void new_sale(QX_dev_t *dev)
{
    QX_owed_txn_begin(owed_of(dev));
}

void stop_sent(QX_dev_t *dev)
{
    QX_dev_rba_t *p = priv(dev);
    if (p == nullptr)
        return;
    p->stop_sent = 1;
    // With its chip transaction ended, the terminal can no longer apply a new sale's amount to the
    // old one, so note_amount_sent stops adding to the owed record.
    p->owed_open = 0;
}

void result_due(QX_dev_t *dev, uint32_t step)
{
    // Only step 2 means the final result; every other value is recorded as the first.
    QX_owed_sent(owed_of(dev), step == 2 ? QX_OWED_FINAL : QX_OWED_FIRST);
}

void result_settled(QX_dev_t *dev)
{
    QX_owed_settled(owed_of(dev));
}

void give_up(QX_dev_t *dev, const char *why)
{
    QX_owed_t *o = owed_of(dev);
    if (o == nullptr)
        return;
    QX_dev_rba_t *p        = priv(dev);
    // Read before QX_owed_give_up, which may replace the record this depends on.
    const bool    was_open = QX_owed_stands(dev, o) && p->owed_open != 0;
    // The flag ends as 1 if an earlier owed transaction was still open or no stop was sent for
    // this one. With nothing open before and a stop sent, it becomes 0.
    if (QX_owed_give_up(dev, o, why))
        p->owed_open = was_open || p->stop_sent == 0 ? 1 : 0;
}

bool owed_result(QX_dev_t *dev)
{
    return QX_owed_stands(dev, owed_of(dev));
}

bool chip_result(std::string_view t)
{
    return t.size() >= 3 && t[0] == '0' && (t[1] == '3' || t[1] == '5') && t[2] == '.';
}

void passed_over(QX_dev_t *dev, std::string_view t)
{
    // Callers may pass any "33." text; other kinds leave the record alone, and the log line below
    // relies on t[1] existing.
    if (!chip_result(t))
        return;
    QX_dev_log(dev, QX_LOG_INFO, "Chip result (33.%c) of an earlier transaction passed over", t[1]);
    QX_owed_passed(dev, owed_of(dev), 0);
}

// Any one of three signs is enough. A result with none of them, including one with unreadable
// fields, counts as approving and so gets the stricter handling.
bool result_declines(std::string_view tags)
{
    std::string_view d = tag_value(tags, "1003", 'D');
    if (!d.empty() && d[0] == 'D')
        return true;
    // The mere presence of this field counts, even with empty data.
    if (has_field(tags, "1010", 'D'))
        return true;
    // 9F27, the cryptogram information: its top two bits 00 are an AAC.
    std::string_view cid = tag_value(tags, "9F27");
    if (cid.size() != 2)
        return false;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    int hi = hex(cid[0]);
    // Both characters must be hex digits. "80" and "40" have one of the top two bits set and are
    // no decline; "00" and "08" have neither and are.
    return hi >= 0 && hex(cid[1]) >= 0 && (hi & 0xC) == 0;
}

void fail_safe(QX_dev_t *dev, const char *where, char *icc_before)
{
    QX_dev_log(dev, QX_LOG_ERROR, "%s - result cannot be told from the one still owed to an earlier transaction",
               where);
    // Both entries go, so that no later step continues online or to completion on the strength of
    // this result.
    res_del(dev, "goonline");
    res_del(dev, "needcomplete");
    if (icc_before != nullptr)
        QX_icc_set(dev, icc_before, false);
    M_free(icc_before);
    fail(dev, QX_RESULT_DEVICE_ERROR, "Chip result cannot be told from the one still owed to an earlier transaction");
}

// The terminal sends a chip result without a request of ours to tie it to,
// so a late result of a transaction given up (timed out or cancelled) can
// come in while the next one runs. What the result carries ties it (see
// devices/lib/qx_owed.h): the card's transaction counter (9F36) and the
// unpredictable number (9F37) to the ones the first result of this
// transaction gave; its amount (9F02) to one this sale gave the terminal
// ("13." or the 9F02 of "33.09": the quick-chip placeholder or the "13."
// amount where the sale's is 0), which ties the results that come before the
// first one of this transaction.
taken take_result(QX_dev_t *dev, std::string_view d, bool first, const char *where, std::string_view *tags, tie *k)
{
    *tags = d.size() > 5 ? d.substr(5) : std::string_view();
    *k    = tie::own;
    // These three objects hold the characters that r points to, so they must live until the
    // judgement is made. A message no longer than its header gives an empty tag list, hence empty
    // texts and an approving kind.
    tag_text         amount(tag_value(*tags, "9F02"));
    tag_text         atc(tag_value(*tags, "9F36"));
    tag_text         un(tag_value(*tags, "9F37"));
    QX_owed_result_t r{};
    r.kind              = result_declines(*tags) ? QX_OWED_DECLINING : QX_OWED_APPROVING;
    r.steps             = 0;
    r.amount            = amount.v;
    r.counter           = atc.v;
    r.number            = un.v;
    r.first             = first;
    QX_owed_t        *o = owed_of(dev);
    switch (QX_owed_judge(dev, o, first ? QX_OWED_FIRST : QX_OWED_FINAL, &r, where)) {
        case QX_OWED_PASS: return taken::passed;
        // At this point nothing has been merged into the card data, so there is no earlier copy to
        // put back.
        case QX_OWED_REFUSE: fail_safe(dev, where, nullptr); return taken::failed;
        case QX_OWED_TAKE: break;
    }
    // Read after the judgement. The result is used all the same, but the caller learns that
    // nothing proved it to be its own.
    if (o != nullptr && o->untied != 0)
        *k = tie::unsure;
    return taken::used;
}

} // namespace zorvane::rba::card
