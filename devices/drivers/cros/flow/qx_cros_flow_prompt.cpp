// Cardholder prompts of the CrOS reader outside the card flow: a text on
// the display (optionally confirmed by the cardholder), an amount entry and
// the choice of one of three tip percentages.
#include "devices/drivers/cros/qx_cros_int.hpp"

#include <zorvane/tlv.h>

namespace zorvane::cros {
namespace {

// The first element of each wanted tag in the message data.
struct elements {
    // Set by whatever element the message holds, wanted or not, so callers can tell an empty
    // message from one that merely lacks their tags.
    bool          any = false;
    bool          has[4]{};
    unsigned char val[4][8]{};
    // Length as received, which may exceed the 8 bytes kept in val. Anyone reading val must bound
    // the index by both; bcd_amount does so by refusing lengths above 6.
    size_t        len[4]{};
};

// Walks the message once and fills slot i for tags[i]; a null entry leaves its slot unused. When a
// tag occurs twice, the later one is ignored. A null p gives the same result as a message without
// elements. The caller still owns p afterwards.
elements read_elements(M_parser_t *p, const char *const tags[4])
{
    elements e;
    if (p == nullptr)
        return e;
    // A second parser over the same bytes, so the walk does not move the read position of p. It
    // refers to p's data, hence p must stay alive until walk is destroyed.
    M_parser_t *walk = M_parser_create_const(M_parser_peek(p), M_parser_len(p), 0);
    for (;;) {
        char        tag[16];
        M_parser_t *v = M_tlv_parser_read_tag(walk, tag, sizeof(tag));
        if (v == nullptr)
            break;
        e.any = true;
        for (int i = 0; i < 4; i++) {
            if (tags[i] == nullptr || e.has[i] || !M_str_caseeq(tag, tags[i]))
                continue;
            e.has[i] = true;
            e.len[i] = M_parser_len(v);
            // Longer values are cut to the 8 bytes of the slot, while len keeps the full length.
            M_mem_copy(e.val[i], M_parser_peek(v), e.len[i] < sizeof(e.val[i]) ? e.len[i] : sizeof(e.val[i]));
        }
        M_parser_destroy(v);
    }
    M_parser_destroy(walk);
    return e;
}

// A BCD amount of at most six bytes; false for another length or a nibble
// above 9 (no amount is made up from such a value).
bool bcd_amount(const unsigned char *b, size_t n, uint64_t *out)
{
    // This check comes before the first read of b, so a value that was cut in read_elements is
    // refused rather than read past its slot.
    if (n == 0 || n > 6)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned hi = b[i] >> 4;
        unsigned lo = b[i] & 0x0F;
        if (hi > 9 || lo > 9)
            return false;
        // Each byte adds two decimal digits. For 00 00 00 01 25 00, v goes 0, 0, 0, 1, 125, 12500.
        // Six bytes give at most 999999999999, which fits easily in 64 bits. On failure *out is
        // left untouched.
        v = v * 100 + hi * 10 + lo;
    }
    *out = v;
    return true;
}

// Writes the low twelve decimal digits of v, two per byte and right aligned; higher digits are
// dropped. Example: 1234 becomes 00 00 00 00 12 34, the last byte being filled first with lo = 4
// and hi = 3.
void bcd6(uint64_t v, unsigned char out[6])
{
    for (int i = 5; i >= 0; i--) {
        unsigned lo = static_cast<unsigned>(v % 10);
        v /= 10;
        unsigned hi = static_cast<unsigned>(v % 10);
        v /= 10;
        out[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
}

// Stores the number as decimal text, since the result dictionary holds strings. The largest 64-bit
// value has 20 digits, so 32 bytes are enough.
void set_result_u64(QX_dev_t *dev, const char *key, uint64_t v)
{
    char s[32];
    M_snprintf(s, sizeof(s), "%llu", static_cast<unsigned long long>(v));
    M_hash_dict_insert(result_dict(dev), key, s);
}

// ---- display message ----

// Reader requests (even codes without bit 15: the host acknowledges them)
// other than the display's own confirmation, waiting in the read parser:
// they belong to the transaction the reader is in, not to the display. They
// are taken out and kept, in order, until the display ends (the driver's
// operation-done slot hands them back); everything else stays where it is.
// Stops at the first message that is not whole or not sound (the receive
// step judges it).
void set_aside_requests(QX_dev_t *dev)
{
    QX_cros_data_t *d = static_cast<QX_cros_data_t *>(dev->driver_data);
    if (d == nullptr || dev->read_parser == nullptr)
        return;
    const unsigned char *p    = M_parser_peek(dev->read_parser);
    size_t               have = M_parser_len(dev->read_parser);
    size_t               off  = 0;
    M_buf_t             *kept = nullptr;
    // The smallest message is 6 bytes: two command bytes, one more byte, two length bytes and the
    // checksum. The subtraction cannot wrap, because off grows only by lengths already checked
    // against have.
    while (have - off >= 6) {
        const unsigned char *m   = p + off;
        // The length is big endian and counts the payload alone. With m[3] = 0x00 and m[4] = 0x0A
        // the payload is 10 bytes, the whole message 16, and the checksum over the first 15 bytes
        // sits at index 15.
        size_t               len = (static_cast<size_t>(m[3]) << 8) | m[4];
        if (have - off < 6 + len || QX_cros_crc8(m, 5 + len) != m[5 + len])
            break;
        auto cmd     = static_cast<uint16_t>((m[0] << 8) | m[1]);
        // For example 0x0135 is odd and stays, and 0x0136 is even but is what dm_confirm waits
        // for, so it is excluded by name. A further even code that the display flow must receive
        // itself has to be added to this exclusion.
        bool request = (cmd & 0x8000) == 0 && (cmd & 1) == 0 && cmd != 0x0136 && cmd != QX_CROS_CMD_UNNAMED_030A;
        // Created at the first sound message, so a null kept after the loop means nothing was
        // examined to the end and the parser can stay as it is.
        if (kept == nullptr)
            kept = M_buf_create();
        if (request) {
            // The held buffer lives in the driver data and is appended to, so requests from
            // several calls, in dm_ack and dm_confirm, collect in arrival order.
            if (d->held == nullptr)
                d->held = M_buf_create();
            M_buf_add_bytes(d->held, m, 6 + len);
            QX_dev_log(dev, QX_LOG_DEBUG, "Reader request 0x%04X (%s) left for its transaction", cmd,
                       QX_cros_command_name(cmd));
        } else {
            M_buf_add_bytes(kept, m, 6 + len);
        }
        off += 6 + len;
    }
    if (kept == nullptr)
        return;
    // The unexamined tail, such as a half-received message, goes behind the kept messages so that
    // later bytes still join on to it. This must happen before the consume below, because p points
    // into the read parser's own data.
    M_buf_add_bytes(kept, p + off, have - off);
    M_parser_consume(dev->read_parser, have);
    M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(M_buf_peek(kept)), M_buf_len(kept));
    M_buf_cancel(kept);
}

// The flow runs in the order of these numbers. dm_ack bridges the gap from 2 to 5 by naming
// D_CONFIRM in *next.
enum : uint64_t { D_SHOW = 1, D_ACK = 2, D_CONFIRM = 5, D_CONFIRM_ACK = 6, D_RESET = 7 };

// Sends the text together with a flag saying whether the cardholder must confirm it. The
// empty-text check comes before the buffer is created, so that error exit has nothing to free.
status_t dm_show(void *data, uint64_t *next)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *text = key_str(dev, QX_CROS_KEY_TEXT);
    if (M_str_isempty(text)) {
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Missing message to display");
        return ERROR;
    }
    bool     confirm = key_bool(dev, QX_CROS_KEY_CONFIRM);
    M_buf_t *b       = M_buf_create();
    M_tlv_add(b, "DF8522", reinterpret_cast<const unsigned char *>(text), M_str_len(text));
    M_tlv_add_byte(b, "DF8523", confirm ? 1 : 0);
    M_tlv_add_hex(b, "DF8521", confirm ? "0150" : "0002");
    // Registered before sending, with the same code as the request, so that a cancel during the
    // prompt refers to this command. The D_RESET state at the end of the machine undoes it.
    QX_cros_set_cancel_cmd(dev, 0x8134);
    return QX_cros_send_buf_merge(dev, next, 0x8134, b, 5000, "display message");
}

// Waits for the reader's acknowledgement of the text. Anything other than a status byte of 0 ends
// the flow with CANNOTRUN, including a missing or empty DE element, which counts as 1.
status_t dm_ack(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    // Has to run before the receive, which expects one particular code; a transaction request
    // queued ahead of the acknowledgement would otherwise be the first message it meets.
    set_aside_requests(dev);
    status_t    st  = QX_cros_receive_expected(dev, next, 0x0135, &p, "Host Request Display Message ACK");
    if (st == WAIT)
        return WAIT;
    if (st == NEXT) {
        static const char *const tags[4] = {"DE", nullptr, nullptr, nullptr};
        elements                 e       = read_elements(p, tags);
        M_parser_destroy(p);
        unsigned status = e.has[0] && e.len[0] >= 1 ? e.val[0][0] : 1;
        if (e.any && status == 0) {
            // Covers the wait in dm_confirm, much longer when a cardholder has to answer.
            // dm_confirm_ack stops it.
            timer_start(dev, timer::overall, key_bool(dev, QX_CROS_KEY_CONFIRM) ? 153000 : 5000);
            *next = D_CONFIRM;
            return NEXT;
        }
        QX_cros_log_error(dev, QX_RESULT_CANNOTRUN, "display failed, bad request");
    }
    // Reached both after a bad status and when the receive itself failed. The assignment replaces
    // whatever result was set before, so every failure of this step reports the same code.
    QX_dev_log(dev, QX_LOG_DEBUG, "Changing result code to CANNOT RUN");
    dev->result = QX_RESULT_CANNOTRUN;
    return ERROR;
}

// Turns the reader's closing message into the "confirmed" result. This state also runs for texts
// that need no confirmation, since dm_ack always leads here.
status_t dm_confirm(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    set_aside_requests(dev);
    status_t    st  = QX_cros_receive_expected_ex(dev, next, 0x0136, 1, &p, "Device Return Confirmation");
    if (st != NEXT)
        return st;
    static const char *const tags[4] = {"DE", "DF8524", nullptr, nullptr};
    elements                 e       = read_elements(p, tags);
    M_parser_destroy(p);
    unsigned status = e.has[0] && e.len[0] >= 1 ? e.val[0][0] : 1;
    // A missing answer counts as 1 and is recorded as "no", so silence is never taken for consent.
    unsigned answer = e.has[1] && e.len[1] >= 1 ? e.val[1][0] : 1;
    if (!e.any || status != 0) {
        QX_cros_log_error(dev, QX_RESULT_CANNOTRUN, "confirmation failed, bad response");
        return ERROR;
    }
    switch (answer) {
        case 0:
            M_hash_dict_insert(result_dict(dev), "confirmed", "yes");
            break;
        case 1:
            M_hash_dict_insert(result_dict(dev), "confirmed", "no");
            break;
        // Accepted as a normal end, but no "confirmed" entry is written; readers of the result
        // must cope with its absence.
        case 3:
            break;
        case 2:
            QX_cros_log_error(dev, QX_RESULT_CANNOTRUN, "Timeout waiting for input");
            return ERROR;
        default:
            QX_cros_log_error(dev, QX_RESULT_CANNOTRUN, "Unknown input");
            return ERROR;
    }
    *next = D_CONFIRM_ACK;
    return NEXT;
}

// Ends the wait begun in dm_ack and acknowledges the reader's confirmation message.
status_t dm_confirm_ack(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    timer_stop(dev, timer::overall);
    return QX_cros_send(dev, next, 0x8137, nullptr, 0, 0);
}

// ---- input amount and select amount ----

enum : uint64_t { I_CLEAR = 1, I_CLEAR_RX = 2, I_REQUEST = 3, I_ACK = 4, I_INPUT = 5, I_RESET = 6 };

// Clears the display before a new prompt. The last two bytes are the command code 0x8134 that
// dm_show sends. in_clear_rx then takes the reply before the request goes out.
status_t in_clear(void *data, uint64_t *next)
{
    const unsigned char d[] = {0xDF, 0x59, 0x02, 0x81, 0x34};
    return QX_cros_send(dev_of(data), next, QX_CROS_CMD_CANCEL, d, sizeof(d), 5000);
}

status_t in_clear_rx(void *data, uint64_t *next)
{
    // Filled by the receive but not looked at; the returned status alone decides whether the flow
    // goes on.
    uint16_t cmd = 0;
    return QX_cros_receive(dev_of(data), next, &cmd, nullptr, true, "Cancel Process Response");
}

// Asks for an amount entry. The input type must be present and be 4 or 6, and both checks precede
// the buffer's creation. Type 4 is sent as 0x00 and type 6 as 0x03 in DF851E; sa_request uses 0x05
// there.
status_t in_request(void *data, uint64_t *next)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  type = 0;
    if (!M_hash_multi_u64_get_uint(dev->driver_store, QX_CROS_KEY_INPUT_TYPE, &type)) {
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Missing input type");
        return ERROR;
    }
    if (type != 4 && type != 6) {
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Invalid input type");
        return ERROR;
    }
    M_buf_t *b = M_buf_create();
    M_tlv_add_byte(b, "DF851E", type == 4 ? 0x00 : 0x03);
    M_tlv_add_byte(b, "5F36", 0x02);
    M_tlv_add_hex(b, "5F2A", "0840");
    M_tlv_add_hex(b, "DF65", "0150");
    QX_cros_set_cancel_cmd(dev, 0x8202);
    return QX_cros_send_buf_merge(dev, next, 0x8202, b, 5000, "Host Request Input");
}

// Shared by in_ack and sa_ack, which differ just in their log texts. On success it starts the
// overall timer, which in_input or sa_select stops once the answer has arrived.
status_t ack_common(QX_dev_t *dev, uint64_t *next, const char *name, const char *fail)
{
    M_parser_t *p  = nullptr;
    status_t    st = QX_cros_receive_expected_ex(dev, next, 0x0203, 1, &p, name);
    if (st != NEXT)
        return st;
    static const char *const tags[4] = {"DE", nullptr, nullptr, nullptr};
    elements                 e       = read_elements(p, tags);
    M_parser_destroy(p);
    if (e.has[0] && e.len[0] >= 1 && e.val[0][0] == 0) {
        timer_start(dev, timer::overall, 153000);
        return NEXT;
    }
    QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "%s", fail);
    return ERROR;
}

status_t in_ack(void *data, uint64_t *next)
{
    return ack_common(dev_of(data), next, "Host Request Input ACK", "input request failed, bad request");
}

// Takes the entered amount. The reader's message is acknowledged with 0x8205 before its content is
// judged, so a canceled or malformed answer is acknowledged too.
status_t in_input(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = QX_cros_receive_expected_ex(dev, next, 0x0204, 1, &p, "Device Return Input");
    if (st != NEXT)
        return st;
    timer_stop(dev, timer::overall);
    st = QX_cros_send(dev, next, 0x8205, nullptr, 0, 0);
    if (st != NEXT) {
        // The message is already ours at this point, so it must be released on this early exit as
        // well.
        M_parser_destroy(p);
        return st;
    }
    static const char *const tags[4] = {"9F02", "DF861F", "DF53", nullptr};
    elements                 e       = read_elements(p, tags);
    M_parser_destroy(p);
    if (!e.any) {
        QX_cros_log_error(dev, QX_RESULT_CANCEL, "Canceled");
        return ERROR;
    }
    // 9F02 is preferred over DF861F when both are present, and -1 means neither came. A present
    // but malformed 9F02 fails the step; there is no fallback to DF861F.
    int amt = e.has[0] ? 0 : (e.has[1] ? 1 : -1);
    if (amt >= 0) {
        uint64_t v = 0;
        if (!bcd_amount(e.val[amt], e.len[amt], &v)) {
            QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "input failed, bad response");
            return ERROR;
        }
        set_result_u64(dev, "input", v);
    }
    // Without DF53 the result counts as 1, so the entry is treated as canceled even if an amount
    // was sent.
    unsigned result = e.has[2] && e.len[2] >= 1 ? e.val[2][0] : 1;
    switch (result) {
        case 0:
            break;
        case 1:
            QX_cros_log_error(dev, QX_RESULT_CANCEL, "Canceled");
            return ERROR;
        case 2:
            QX_cros_log_error(dev, QX_RESULT_TIMEOUT, "Timeout");
            return ERROR;
        default:
            QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "input failed, bad response");
            return ERROR;
    }
    // With this key set, the caller finds the amount under "amount" instead of "input".
    if (key_bool(dev, QX_CROS_KEY_INPUT_AMOUNT)) {
        M_hash_dict_t *r = result_dict(dev);
        const char    *v = M_hash_dict_get_direct(r, "input");
        if (v != nullptr) {
            // v points into the dictionary that is about to be changed, so the insert and the
            // remove work from a private copy.
            char *c = M_strdup(v);
            M_hash_dict_insert(r, "amount", c);
            M_free(c);
            M_hash_dict_remove(r, "input");
        }
    }
    return NEXT;
}

// The tip options (key 38); NULL when absent.
const M_list_u64_t *tips(QX_dev_t *dev)
{
    void *p = nullptr;
    if (!M_hash_multi_u64_get_vp(dev->driver_store, QX_CROS_KEY_TIPS, &p))
        return nullptr;
    return static_cast<const M_list_u64_t *>(p);
}

// Offers three tip percentages on top of the given amount. The validity check also guarantees that
// t is not null and has three entries, which the loop below relies on.
status_t sa_request(void *data, uint64_t *next)
{
    QX_dev_t           *dev = dev_of(data);
    const M_list_u64_t *t   = tips(dev);
    if (!QX_cros_tip_options_valid(dev, t))
        return ERROR;
    M_buf_t      *b = M_buf_create();
    unsigned char v[6];
    M_tlv_add_byte(b, "DF851E", 0x05);
    bcd6(key_uint(dev, QX_CROS_KEY_AMOUNT, 0) % 1000000000000ULL, v);
    M_tlv_add(b, "9F02", v, 6);
    const char *tags[3] = {"DF8542", "DF8543", "DF8544"};
    for (size_t i = 0; i < 3; i++) {
        // Percentages are sent in hundredths: 15 becomes 1500, encoded as 00 00 00 00 15 00.
        bcd6(M_list_u64_at(t, i) * 100, v);
        M_tlv_add(b, tags[i], v, 6);
    }
    M_tlv_add_byte(b, "5F36", 0x02);
    M_tlv_add_hex(b, "5F2A", "0840");
    M_tlv_add_hex(b, "DF65", "0096");
    QX_cros_set_cancel_cmd(dev, 0x8202);
    return QX_cros_send_buf_merge(dev, next, 0x8202, b, 5000, "Host Request Selection");
}

status_t sa_ack(void *data, uint64_t *next)
{
    return ack_common(dev_of(data), next, "Host Request Selection ACK", "selection request failed, bad request");
}

status_t sa_select(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = QX_cros_receive_expected_ex(dev, next, 0x0204, 1, &p, "Device Return Selection");
    if (st != NEXT)
        return st;
    timer_stop(dev, timer::overall);
    st = QX_cros_send(dev, next, 0x8205, nullptr, 0, 0);
    if (st != NEXT) {
        M_parser_destroy(p);
        return st;
    }
    static const char *const tags[4] = {"DF861F", "DF53", nullptr, nullptr};
    elements                 e       = read_elements(p, tags);
    M_parser_destroy(p);
    // Unlike in in_input, a missing DF53 becomes 255 and is reported as a bad response, not as a
    // cancel.
    unsigned result = e.has[1] && e.len[1] >= 1 ? e.val[1][0] : 255;
    if (!e.any || (result != 1 && result != 2 && result != 0)) {
        QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "selection failed, bad response");
        return ERROR;
    }
    if (result == 1) {
        QX_cros_log_error(dev, QX_RESULT_CANCEL, "Canceled");
        return ERROR;
    }
    if (result == 2) {
        QX_cros_log_error(dev, QX_RESULT_TIMEOUT, "Timeout");
        return ERROR;
    }
    // A successful result without DF861F still ends well, but leaves no "amount" from this step in
    // the result.
    if (e.has[0]) {
        uint64_t v = 0;
        if (!bcd_amount(e.val[0], e.len[0], &v)) {
            QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "selection failed, bad response");
            return ERROR;
        }
        set_result_u64(dev, "amount", v);
    }
    return NEXT;
}

// Builds the machine for both amount flows. They share the clearing, the state numbers and the
// final reset, and differ in the request, acknowledgement and answer callbacks. The reset comes
// last because the request step registers 0x8202 as the cancel command.
M_state_machine_t *amount_machine(const char *name, const char *req, M_state_machine_state_cb request,
                                  const char *ack, M_state_machine_state_cb ackf, const char *rx,
                                  M_state_machine_state_cb rxf)
{
    M_state_machine_t *m = M_state_machine_create(0, name, k_flags);
    M_state_machine_insert_state(m, I_CLEAR, 0, "clearing display", in_clear, nullptr, nullptr);
    M_state_machine_insert_state(m, I_CLEAR_RX, 0, "receiving clear", in_clear_rx, nullptr, nullptr);
    M_state_machine_insert_state(m, I_REQUEST, 0, req, request, nullptr, nullptr);
    M_state_machine_insert_state(m, I_ACK, 0, ack, ackf, nullptr, nullptr);
    M_state_machine_insert_state(m, I_INPUT, 0, rx, rxf, nullptr, nullptr);
    M_state_machine_insert_state(m, I_RESET, 0, "reset cancel command", QX_cros_state_reset_cancel, nullptr, nullptr);
    return m;
}

} // namespace
} // namespace zorvane::cros

using namespace zorvane::cros;

extern "C" {

// Requires exactly three percentages from 1 to 99. A null list counts as empty and is refused with
// "have 0", so callers may pass the result of a failed lookup directly.
bool QX_cros_tip_options_valid(QX_dev_t *dev, const M_list_u64_t *presets)
{
    size_t n = presets != nullptr ? M_list_u64_len(presets) : 0;
    if (n != 3) {
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Must specify 3 tip options (have %zu)", n);
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        uint64_t v = M_list_u64_at(presets, i);
        if (v < 1 || v > 99) {
            QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Options must be between 1%% and 99%%");
            return false;
        }
    }
    return true;
}

// Runs show, acknowledgement, confirmation, confirmation acknowledgement and reset. Each call
// creates a new machine, which passes to the caller.
M_state_machine_t *QX_cros_flow_display_msg(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "display message", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(m, D_SHOW, 0, "displaying message", dm_show, nullptr, nullptr);
    M_state_machine_insert_state(m, D_ACK, 0, "receiving display ack", dm_ack, nullptr, nullptr);
    M_state_machine_insert_state(m, D_CONFIRM, 0, "receiving confirmation", dm_confirm, nullptr, nullptr);
    M_state_machine_insert_state(m, D_CONFIRM_ACK, 0, "sending confirmation ack", dm_confirm_ack, nullptr, nullptr);
    M_state_machine_insert_state(m, D_RESET, 0, "reset cancel command", QX_cros_state_reset_cancel, nullptr, nullptr);
    return m;
}

M_state_machine_t *QX_cros_flow_input_amount(void)
{
    return amount_machine("input amount", "requesting input", in_request, "receiving input ACK", in_ack,
                          "receiving input", in_input);
}

M_state_machine_t *QX_cros_flow_select_amount(void)
{
    return amount_machine("select amount", "requesting select", sa_request, "receiving select ACK", sa_ack,
                          "receiving select", sa_select);
}

} // extern "C"
