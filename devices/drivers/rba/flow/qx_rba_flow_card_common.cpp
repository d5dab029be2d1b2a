// Helpers of the RBA and UPP card, PIN, signature and prompt machines.
#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"
#include "quarnix/io/m_io_int.hpp"

#include <zorvane/qx_icc.h>

#include <cstdarg>

namespace zorvane::rba::card {

uint64_t key_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt)
{
    uint64_t v = 0;
    if (dev->driver_store == nullptr)
        return dflt;
    if (M_hash_multi_u64_get_uint(dev->driver_store, key, &v))
        return v;
    int64_t i = 0;
    if (M_hash_multi_u64_get_int(dev->driver_store, key, &i))
        return static_cast<uint64_t>(i);
    bool b = false;
    if (M_hash_multi_u64_get_bool(dev->driver_store, key, &b))
        return b ? 1 : 0;
    return dflt;
}

bool key_bool(QX_dev_t *dev, uint64_t key)
{
    return key_uint(dev, key, 0) != 0;
}

const char *key_str(QX_dev_t *dev, uint64_t key)
{
    const char *s = nullptr;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_str(dev->driver_store, key, &s))
        return nullptr;
    return s;
}

void key_set_uint(QX_dev_t *dev, uint64_t key, uint64_t val)
{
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
    M_hash_multi_u64_insert_str(dev->driver_store, key, val != nullptr ? val : "");
}

void key_del(QX_dev_t *dev, uint64_t key)
{
    if (dev->driver_store != nullptr)
        M_hash_multi_u64_remove(dev->driver_store, key, true);
}

void res_set(QX_dev_t *dev, const char *key, const char *val)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_remove(dev->result_dict, key);
    M_hash_dict_insert(dev->result_dict, key, val);
}

const char *res_get(QX_dev_t *dev, const char *key)
{
    return dev->result_dict == nullptr ? nullptr : M_hash_dict_get_direct(dev->result_dict, key);
}

bool res_true(QX_dev_t *dev, const char *key)
{
    const char *v = res_get(dev, key);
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
    if (fmt == nullptr) {
        dev->result = code;
        return;
    }
    char    text[256];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (is_upp(dev))
        QX_dev_upp_set_result(dev, code, "%s", text);
    else
        QX_dev_rba_set_result(dev, code, "%s", text);
}

void set_result_text(QX_dev_t *dev, QX_result_t code, const char *text)
{
    if (text != nullptr && *text != '\0')
        fail(dev, code, "%s", text);
    else
        dev->result = code;
}

void send(QX_dev_t *dev, const char *msg)
{
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(msg), M_str_len(msg));
}

void send_buf(QX_dev_t *dev, M_buf_t *buf)
{
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf));
    M_buf_cancel(buf);
}

bool next_message(QX_dev_t *dev, message *m)
{
    M_parser_destroy(m->p);
    m->id = -1;
    m->p  = nullptr;
    for (;;) {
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
    M_parser_destroy(m->p);
    m->id = -1;
    m->p  = get_response(dev, id, nullptr);
    if (m->p == nullptr)
        return false;
    m->id = id;
    return true;
}

status_t read_selection(QX_dev_t *dev, message *m)
{
    if (!next_response(dev, 24, m))
        return WAIT;
    QX_dev_stop_timeout(dev);
    std::string_view t  = m->text();
    uint64_t         st = 0;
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
    if (n == 0 || at > s.size() || s.size() - at < n)
        return false;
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
    M_state_machine_cleanup_destroy(cleanup);
}

void add_sub(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_t *sub,
             M_state_machine_pre_cb pre, M_state_machine_post_cb post)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, descr, sub, pre, post, nullptr, nullptr);
    M_state_machine_destroy(sub);
}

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
    if (key_uint(dev, QX_RBA_PARAM_AMOUNT) == 0 && key_bool(dev, QX_RBA_PARAM_POLE_SET)) {
        *status = NEXT;
        return false;
    }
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
    key_del(dev, QX_RBA_PARAM_LANG_CHANGED);
    return true;
}

namespace {

// The data of the field "<kind><tag>:" in a tag list (fields apart by FS; a
// field is the kind, "T" for an EMV tag or "D" for one of the terminal's
// own, the tag, ":", its length, ":", the type, then the data).
std::string_view tag_value(std::string_view tags, std::string_view tag, char kind = 'T')
{
    size_t at = 0;
    while (at < tags.size()) {
        size_t           end = tags.find(static_cast<char>(FS), at);
        std::string_view f   = tags.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at                   = end == std::string_view::npos ? tags.size() : end + 1;
        if (f.size() < tag.size() + 2 || f[0] != kind || f.substr(1, tag.size()) != tag || f[tag.size() + 1] != ':')
            continue;
        size_t c = f.find(':', tag.size() + 2);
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
        if (f.size() >= tag.size() + 2 && f[0] == kind && f.substr(1, tag.size()) == tag && f[tag.size() + 1] == ':')
            return true;
    }
    return false;
}

// Whether a kept value of this transaction (9F36 or 9F37 of its first
// result) is there and the result carries the same.
bool proves(QX_dev_t *dev, uint64_t key, std::string_view v)
{
    const char *kept = key_str(dev, key);
    if (v.empty() || kept == nullptr || *kept == '\0' || v.size() != M_str_len(kept))
        return false;
    return M_str_caseeq_max(kept, v.data(), v.size());
}

uint64_t now_ms()
{
    return static_cast<uint64_t>(quarnix::io::mono_us() / 1000);
}

const char *step_name(uint32_t step)
{
    return step == 2 ? "final" : "first";
}

// The first value of a tag this transaction read is kept; later ones must
// be the same.
bool same_as_kept(QX_dev_t *dev, uint64_t key, std::string_view v, bool keep)
{
    if (v.empty())
        return true;
    // A counter or unpredictable number is a few bytes; anything longer is
    // no value of this transaction.
    char val[65];
    if (v.size() >= sizeof(val))
        return false;
    M_mem_copy(val, v.data(), v.size());
    val[v.size()] = '\0';
    const char *kept = key_str(dev, key);
    if (kept == nullptr || *kept == '\0') {
        if (keep)
            key_set_str(dev, key, val);
        return true;
    }
    return M_str_caseeq(kept, val);
}

// The amount of a tag or message field: its decimal digits (at most 18).
bool amount_of(std::string_view v, uint64_t *out)
{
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

// A result's amount (9F02) is one the sale gave the terminal. A result
// without it, or a sale that gave none, is not tied by the amount.
bool amount_was_sent(QX_dev_t *dev, std::string_view v)
{
    const char *sent = key_str(dev, QX_RBA_PARAM_TXN_AMOUNTS);
    if (v.empty() || sent == nullptr || *sent == '\0')
        return true;
    uint64_t a = 0;
    if (!amount_of(v, &a))
        return false;
    char item[32];
    M_snprintf(item, sizeof(item), ",%llu,", static_cast<unsigned long long>(a));
    return M_str_str(sent, item) != nullptr;
}

// Whether an amount list (",<amount>," each) holds the amount of a tag.
bool in_amounts(const char *list, std::string_view v)
{
    uint64_t a = 0;
    if (list == nullptr || *list == '\0' || !amount_of(v, &a))
        return false;
    char item[32];
    M_snprintf(item, sizeof(item), ",%llu,", static_cast<unsigned long long>(a));
    return M_str_str(list, item) != nullptr;
}

// A result's amount (9F02) proves it this sale's against the one owed when
// this sale gave the terminal that amount and the transaction given up gave
// it none of its own: the owed result carries one of those. Two sales of the
// same amount (or a given-up one whose amounts are not known) prove nothing.
bool amount_proves(QX_dev_t *dev, std::string_view v)
{
    const char *owed = key_str(dev, QX_RBA_PARAM_OWED_AMOUNTS);
    return in_amounts(key_str(dev, QX_RBA_PARAM_TXN_AMOUNTS), v) && owed != nullptr && *owed != '\0' &&
           !in_amounts(owed, v);
}

} // namespace

namespace {

void add_amount(QX_dev_t *dev, uint64_t key, uint64_t amount)
{
    const char *sent = key_str(dev, key);
    char        item[32];
    M_snprintf(item, sizeof(item), ",%llu,", static_cast<unsigned long long>(amount));
    if (sent != nullptr && M_str_str(sent, item) != nullptr)
        return;
    M_buf_t *all = M_buf_create();
    M_buf_add_str(all, sent != nullptr && *sent != '\0' ? sent : ",");
    M_buf_add_str(all, item + 1);
    char *text = M_buf_finish_str(all, nullptr);
    key_set_str(dev, key, text);
    M_free(text);
}

} // namespace

void note_amount_sent(QX_dev_t *dev, uint64_t amount)
{
    add_amount(dev, QX_RBA_PARAM_TXN_AMOUNTS, amount);
    // Before this sale's card read, the chip transaction given up may still
    // be open on the terminal (left without a cancel or a reset) and take
    // this amount as its own: its result may carry it too.
    const QX_dev_rba_t *p    = priv(dev);
    const char         *owed = key_str(dev, QX_RBA_PARAM_OWED_AMOUNTS);
    if (p->owed_step != 0 && p->owed_open != 0 && !key_bool(dev, QX_RBA_PARAM_EMV_ACTIVE) && owed != nullptr &&
        *owed != '\0')
        add_amount(dev, QX_RBA_PARAM_OWED_AMOUNTS, amount);
}

void note_amount_message(QX_dev_t *dev, std::string_view msg)
{
    // "13." then a '-' for some returns, then the amount.
    if (msg.substr(0, 3) != "13.")
        return;
    msg.remove_prefix(3);
    if (!msg.empty() && msg[0] == '-')
        msg.remove_prefix(1);
    uint64_t a = 0;
    if (amount_of(msg, &a))
        note_amount_sent(dev, a);
}

// The terminal sends a chip result without a request of its own to tie it
// to, so a late result of a transaction given up (timed out or cancelled)
// can come in while the next one runs. What the result carries ties it:
// the card's transaction counter (9F36) and the unpredictable number (9F37)
// to the ones the first result of this transaction gave; and its amount
// (9F02) to one this sale gave the terminal ("13." or the 9F02 of "33.09":
// the quick-chip placeholder or the "13." amount where the sale's is 0),
// which ties the results that come before the first one of this
// transaction. A result that does not tie never decides this one.
//
// While a transaction given up may still send its result (owed_result), the
// counter or unpredictable number this transaction's first result gave proves
// a result this transaction's; so does an amount this sale gave the terminal
// that the one given up did not (amount_proves). Two sales of the same amount
// carry the same, so that amount alone proves nothing. A result that nothing
// proves to be this transaction's is unsure; it settles the record either
// way (one result came, so nothing more is assumed owed).
tie tie_result(QX_dev_t *dev, std::string_view tags, bool first)
{
    std::string_view atc    = tag_value(tags, "9F36");
    std::string_view un     = tag_value(tags, "9F37");
    std::string_view amount = tag_value(tags, "9F02");
    // Checked before the first result keeps its values.
    const bool proven = proves(dev, QX_RBA_PARAM_TXN_ATC, atc) || proves(dev, QX_RBA_PARAM_TXN_UN, un) ||
                        amount_proves(dev, amount);
    if (!amount_was_sent(dev, amount) || !same_as_kept(dev, QX_RBA_PARAM_TXN_ATC, atc, first) ||
        !same_as_kept(dev, QX_RBA_PARAM_TXN_UN, un, first)) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Chip result belongs to another transaction");
        // The late result came: nothing more is assumed owed.
        priv(dev)->owed_step = 0;
        return tie::other;
    }
    if (proven || !owed_result(dev))
        return tie::own;
    priv(dev)->owed_step = 0;
    return tie::unsure;
}

void forget_txn(QX_dev_t *dev)
{
    key_del(dev, QX_RBA_PARAM_TXN_ATC);
    key_del(dev, QX_RBA_PARAM_TXN_UN);
    priv(dev)->stop_sent = 0;
}

void stop_sent(QX_dev_t *dev)
{
    QX_dev_rba_t *p = priv(dev);
    if (p == nullptr)
        return;
    p->stop_sent = 1;
    p->owed_open = 0;
}

void result_due(QX_dev_t *dev, uint32_t step)
{
    priv(dev)->result_due = step;
}

void result_settled(QX_dev_t *dev)
{
    priv(dev)->result_due = 0;
}

void give_up(QX_dev_t *dev, const char *why)
{
    QX_dev_rba_t *p = priv(dev);
    if (p == nullptr || p->result_due == 0)
        return;
    // The amounts it gave the terminal go with the record; a record still
    // standing keeps its own too (either result may come).
    const char *sent  = key_str(dev, QX_RBA_PARAM_TXN_AMOUNTS);
    const char *owed  = owed_result(dev) ? key_str(dev, QX_RBA_PARAM_OWED_AMOUNTS) : nullptr;
    M_buf_t    *kept  = M_buf_create();
    const bool  known = sent != nullptr && *sent != '\0' && (p->owed_step == 0 || (owed != nullptr && *owed != '\0'));
    if (known) {
        M_buf_add_str(kept, sent);
        if (owed != nullptr)
            M_buf_add_str(kept, owed + 1);
    }
    char *text = M_buf_finish_str(kept, nullptr);
    key_set_str(dev, QX_RBA_PARAM_OWED_AMOUNTS, text);
    M_free(text);
    p->owed_open     = (p->owed_step != 0 && p->owed_open != 0) || p->stop_sent == 0 ? 1 : 0;
    p->owed_step     = p->result_due;
    p->owed_since_ms = now_ms();
    p->result_due    = 0;
    QX_dev_log(dev, QX_LOG_INFO, "Chip transaction given up (%s) while its %s result was due: it is still owed", why,
               step_name(p->owed_step));
}

bool owed_result(QX_dev_t *dev)
{
    QX_dev_rba_t *p = priv(dev);
    if (p->owed_step == 0)
        return false;
    // A clock behind the give-up (the tests' virtual clock set back) counts
    // as no time passed.
    const uint64_t now = now_ms();
    if (now < p->owed_since_ms || now - p->owed_since_ms < k_result_owed_ms)
        return true;
    QX_dev_log(dev, QX_LOG_INFO, "The %s result owed to an earlier transaction is no longer awaited",
               step_name(p->owed_step));
    p->owed_step = 0;
    return false;
}

bool chip_result(std::string_view t)
{
    return t.size() >= 3 && t[0] == '0' && (t[1] == '3' || t[1] == '5') && t[2] == '.';
}

void passed_over(QX_dev_t *dev, std::string_view t)
{
    if (!chip_result(t))
        return;
    QX_dev_log(dev, QX_LOG_INFO, "Chip result (33.%c) of an earlier transaction passed over", t[1]);
    priv(dev)->owed_step = 0;
}

bool result_declines(std::string_view tags)
{
    std::string_view d = tag_value(tags, "1003", 'D');
    if (!d.empty() && d[0] == 'D')
        return true;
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
    return hi >= 0 && hex(cid[1]) >= 0 && (hi & 0xC) == 0;
}

void fail_safe(QX_dev_t *dev, const char *where, char *icc_before)
{
    QX_dev_log(dev, QX_LOG_ERROR, "%s - result cannot be told from the one still owed to an earlier transaction",
               where);
    res_del(dev, "goonline");
    res_del(dev, "needcomplete");
    if (icc_before != nullptr)
        QX_icc_set(dev, icc_before, false);
    M_free(icc_before);
    fail(dev, QX_RESULT_DEVICE_ERROR, "Chip result cannot be told from the one still owed to an earlier transaction");
}

bool take_result(QX_dev_t *dev, std::string_view d, bool first, const char *where, std::string_view *tags, tie *k)
{
    *tags = d.size() > 5 ? d.substr(5) : std::string_view();
    *k    = tie_result(dev, *tags, first);
    if (*k == tie::other)
        return false;
    result_settled(dev);
    if (*k == tie::unsure && !result_declines(*tags)) {
        fail_safe(dev, where, nullptr);
        return false;
    }
    return true;
}

} // namespace zorvane::rba::card
