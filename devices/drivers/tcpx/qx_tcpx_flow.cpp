// TCPX device machines: open and identification, the kernel session, close,
// reboot, date and time, display, confirmation, input, menus (card class and
// amount selection on top), the load identifier, the cancels of a pending
// prompt or card-reader request, and the kernel's EMV cancel.
#include "devices/drivers/tcpx/qx_tcpx_drv.h"

#include <quarnix/base.h>
#include <zorvane/qx_icc.h>
#include <zorvane/tlv.h>

namespace {

using status_t              = M_state_machine_status_t;
// NEXT moves on to the state with the next higher id, or to the id a callback wrote to its last
// argument. WAIT leaves the machine in the same state, whose callback runs again on the next
// event, so a receiving state must be able to run more than once.
constexpr status_t NEXT     = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t ERROR    = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t WAIT     = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t DONE     = M_STATE_MACHINE_STATUS_DONE;
// With a linear end, NEXT from the last state finishes the machine as done, so the last callbacks
// can return NEXT like the others. DONE is for leaving early, as when img_recv skips the idle
// message.
constexpr uint32_t k_flags  = M_STATE_MACHINE_LINEAR_END;

// RS ends each field and each menu entry in the menu request. FS stands inside an entry, between
// its text and its tag.
constexpr char RS = 0x1E;
constexpr char FS = 0x1C;

QX_dev_t       *dev_of(void *d) { return static_cast<QX_dev_t *>(d); }
QX_tcpx_data_t *priv(QX_dev_t *dev) { return QX_tcpx_data(dev); }

// ---- state store ----

bool key_flag(QX_dev_t *dev, uint64_t k)
{
    bool v = false;
    return M_hash_multi_u64_get_bool(dev->driver_store, k, &v) && v;
}
bool key_uint(QX_dev_t *dev, uint64_t k, uint64_t *v) { return M_hash_multi_u64_get_uint(dev->driver_store, k, v); }
// Null when the key is absent. The text belongs to the store: callers must not free it, nor keep
// it past a change to the same key.
const char *key_str(QX_dev_t *dev, uint64_t k)
{
    const char *v = nullptr;
    return M_hash_multi_u64_get_str(dev->driver_store, k, &v) ? v : nullptr;
}
void put_flag(QX_dev_t *dev, uint64_t k, bool v) { M_hash_multi_u64_insert_bool(dev->driver_store, k, v); }
void put_uint(QX_dev_t *dev, uint64_t k, uint64_t v) { M_hash_multi_u64_insert_uint(dev->driver_store, k, v); }
// A null text is stored as an empty one, so after put_str the key exists. Code that needs key_str
// to return null has to call remove_key, as pre_no_text does.
void put_str(QX_dev_t *dev, uint64_t k, const char *v)
{
    M_hash_multi_u64_insert_str(dev->driver_store, k, v != nullptr ? v : "");
}
void remove_key(QX_dev_t *dev, uint64_t k) { M_hash_multi_u64_remove(dev->driver_store, k, true); }
// The cast is unchecked: T has to be the type that was stored under this key. The menu items are a
// string list, while the menu tags and the amount presets are integer lists. The store keeps
// ownership of what is returned.
template <typename T> T *key_vp(QX_dev_t *dev, uint64_t k)
{
    void *v = nullptr;
    return M_hash_multi_u64_get_vp(dev->driver_store, k, &v) ? static_cast<T *>(v) : nullptr;
}
// Destructors handed to the store along with a list, so that replacing or removing the key frees
// the list.
void free_list_str(void *p) { M_list_str_destroy(static_cast<M_list_str_t *>(p)); }
void free_list_u64(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }

// Created on first use, so code that inserts can call this without a check. Code that must not
// create an empty dictionary tests dev->result_dict itself, as pre_suppress does.
M_hash_dict_t *result_dict(QX_dev_t *dev)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    return dev->result_dict;
}
// Facts about the terminal that outlast one operation, such as the serial number the next open
// compares with. Results of the running operation go to result_dict instead.
M_hash_dict_t *info_dict(QX_dev_t *dev)
{
    if (dev->info == nullptr)
        dev->info = M_hash_dict_create(8, 75, 0);
    return dev->info;
}

status_t fail(QX_dev_t *dev, QX_result_t code, const char *fmt, ...) M_PRINTF(3, 4);
// Sets the result and its error text, then returns ERROR so that a callback can write "return
// fail(...)". Text beyond 511 characters is cut off.
status_t fail(QX_dev_t *dev, QX_result_t code, const char *fmt, ...)
{
    char    text[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" because it may hold characters sent by the terminal. A
    // percent sign among them would otherwise be taken as a format directive.
    QX_tcpx_log_error(dev, code, "%s", text);
    return ERROR;
}

// ---- command pattern ----

void send(QX_dev_t *dev, const char *id, const char *data, uint64_t ms = QX_TCPX_CMD_TIMEOUT_MS)
{
    QX_tcpx_add_message_str(dev, id, data);
    QX_dev_start_timeout(dev, ms);
}

// As send, for data built in a buffer. The buffer stays the caller's, and the senders here cancel
// it right after the call.
void send_buf(QX_dev_t *dev, const char *id, const M_buf_t *b, uint64_t ms = QX_TCPX_CMD_TIMEOUT_MS)
{
    QX_tcpx_add_message_buf(dev, id, b);
    QX_dev_start_timeout(dev, ms);
}

// One generic reply: the id, the status character and the rest as text.
struct reply {
    char          id[3]  = {0, 0, 0};
    unsigned char status = 0;
    char         *data   = nullptr;
    size_t        len    = 0;
    ~reply() { M_free(data); }
    bool is(const char *want) const { return M_str_caseeq(id, want); }
};

// 1 a reply came (timer stopped), 0 wait, -1 failed (result set).
int get_reply(QX_dev_t *dev, const char *name, reply *r, bool skip_others = false)
{
    bool          ok = true;
    char         *id = nullptr;
    unsigned char st = 0;
    M_parser_t   *p  = QX_tcpx_get_basic_message_ex(dev, &id, &st, &ok, skip_others, name);
    // On failure the result has already been set by the message layer. The callers therefore
    // return a bare ERROR instead of calling fail, which would replace that more exact error.
    if (!ok) {
        M_free(id);
        M_parser_destroy(p);
        return -1;
    }
    if (p == nullptr) {
        M_free(id);
        return 0;
    }
    M_str_cpy(r->id, sizeof(r->id), id);
    M_free(id);
    r->status = st;
    r->len    = M_parser_len(p);
    r->data   = M_parser_read_strdup(p, r->len);
    // An answer without data must still leave a valid string, as callers search and copy data
    // without testing for null. They use len to tell how much really came.
    if (r->data == nullptr)
        r->data = M_strdup("");
    M_parser_destroy(p);
    QX_dev_stop_timeout(dev);
    return 1;
}

// A reply that must be id with status '0'; anything else fails with text.
status_t expect_ok(QX_dev_t *dev, const char *name, const char *id, const char *failtext)
{
    reply r;
    int   g = get_reply(dev, name, &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    if (!r.is(id) || r.status != '0')
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s", failtext);
    return NEXT;
}

// ---- building ----

void add(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_state_cb fn,
         M_state_machine_cleanup_t *cleanup = nullptr)
{
    M_state_machine_insert_state(m, id, 0, name, fn, cleanup, nullptr);
    M_state_machine_cleanup_destroy(cleanup);
}

// Takes over sub in the same way, which is why callers build the sub-machine within the argument
// list. The optional pre callback prepares the store before the sub-machine starts, and post can
// turn its outcome into another status or next state.
void add_sub(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_t *sub,
             M_state_machine_pre_cb pre = nullptr, M_state_machine_post_cb post = nullptr,
             M_list_u64_t *next_ids = nullptr)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, name, sub, pre, post, nullptr, next_ids);
    M_state_machine_destroy(sub);
}

// A cleanup machine of one state running the cancel of a pending prompt.
M_state_machine_cleanup_t *cancel_cleanup(uint64_t id)
{
    M_state_machine_cleanup_t *c   = M_state_machine_cleanup_create(0, "cleanup", k_flags);
    M_state_machine_t         *sub = QX_tcpx_flow_cancel_input_noerr();
    M_state_machine_cleanup_insert_sub_state_machine(c, id, 0, "cancel", sub, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_destroy(sub);
    return c;
}

// ---- cancel ----

status_t cancel_send(void *data, uint64_t *)
{
    send(dev_of(data), "50", "");
    return NEXT;
}

// Has two modes. Plainly run, the first answer must be "50" with status '0'. With errors
// suppressed, a late answer to the cancelled prompt may come first, so answers with other ids are
// dropped and a "50" is taken whatever its status.
status_t cancel_recv(void *data, uint64_t *)
{
    QX_dev_t *dev  = dev_of(data);
    bool      skip = key_flag(dev, QX_TCPX_KEY_SUPPRESS_ERRORS);
    // Loops instead of returning WAIT after a dropped answer, because the wanted one may already
    // be queued and no further event would then announce it. The reply is declared inside the loop
    // so that each pass starts with an empty one.
    for (;;) {
        reply r;
        int   g = get_reply(dev, "cancel request", &r, skip);
        if (g == 0)
            return WAIT;
        if (g < 0)
            return ERROR;
        if (skip) {
            if (!r.is("50")) {
                QX_dev_log(dev, QX_LOG_INFO, "cancel request: ignoring response with wrong command id");
                // get_reply stopped the time-out when the dropped answer came. Without this
                // restart a terminal that never sends the "50" would leave the machine waiting
                // with no limit.
                QX_dev_start_timeout(dev, QX_TCPX_CMD_TIMEOUT_MS);
                continue;
            }
            return NEXT;
        }
        if (!r.is("50") || r.status != '0')
            return fail(dev, QX_RESULT_DEVICE_ERROR, "cancel request failed");
        return NEXT;
    }
}

// Saves the operation's result and error text, then raises the flag that cancel_recv reads.
// post_suppress puts them back, so the two callbacks belong on the same sub-machine.
bool pre_suppress(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t       *dev = dev_of(data);
    QX_tcpx_data_t *p   = priv(dev);
    put_flag(dev, QX_TCPX_KEY_SUPPRESS_ERRORS, true);
    // The operation's own outcome (a cancel also runs as the cleanup of a
    // failed prompt) stays what it was, whatever the cancel meets.
    p->kept_result = dev->result;
    M_free(p->kept_error);
    p->kept_error = dev->result_dict != nullptr ? M_strdup(M_hash_dict_get_direct(dev->result_dict, "error")) : nullptr;
    return true;
}

// Ignores how the cancel ended and returns NEXT, so a failed cancel does not fail the machine
// around it. The flag is dropped first, so that a later plain cancel is strict again.
status_t post_suppress(void *data, M_state_machine_status_t, uint64_t *)
{
    QX_dev_t       *dev = dev_of(data);
    QX_tcpx_data_t *p   = priv(dev);
    remove_key(dev, QX_TCPX_KEY_SUPPRESS_ERRORS);
    dev->result = p->kept_result;
    // Whatever error the cancel stored is removed before the kept one is put back. If there was no
    // error before the cancel, there is none after it either.
    if (dev->result_dict != nullptr)
        M_hash_dict_remove(dev->result_dict, "error");
    if (p->kept_error != nullptr)
        M_hash_dict_insert(result_dict(dev), "error", p->kept_error);
    M_free(p->kept_error);
    p->kept_error = nullptr;
    return NEXT;
}

// ---- card-reader cancels ----

status_t cins_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (QX_tcpx_is_hybrid(dev))
        return DONE;
    QX_tcpx_add_card_message(dev, 7, 18, nullptr, 0);
    QX_dev_start_timeout(dev, QX_TCPX_CMD_TIMEOUT_MS);
    return NEXT;
}

// Shared by both reader cancels: want is the reader number the request was sent to, 7 or 5. The
// status of a card-reader answer is compared with the number 0, not with the character '0' of the
// plain commands. The time-out is stopped here because this path does not go through get_reply.
status_t card_cancel_recv(QX_dev_t *dev, unsigned char want, const char *name, const char *failtext)
{
    bool          ok     = true;
    unsigned char reader = 0;
    unsigned char st     = 0;
    M_parser_t   *p      = QX_tcpx_get_card_message(dev, &reader, &st, &ok, name);
    if (!ok)
        return ERROR;
    if (p == nullptr)
        return WAIT;
    M_parser_destroy(p);
    QX_dev_stop_timeout(dev);
    if (reader != want || st != 0)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s", failtext);
    return NEXT;
}

status_t cins_recv(void *data, uint64_t *)
{
    return card_cancel_recv(dev_of(data), 7, "cancel insert", "cancel insert failed");
}

// The counterpart of cins_send: it ends at once unless the reader is hybrid, and addresses reader
// 5 instead of 7 with the same command number.
status_t chyb_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!QX_tcpx_is_hybrid(dev))
        return DONE;
    QX_tcpx_add_card_message(dev, 5, 18, nullptr, 0);
    QX_dev_start_timeout(dev, QX_TCPX_CMD_TIMEOUT_MS);
    return NEXT;
}

status_t chyb_recv(void *data, uint64_t *)
{
    return card_cancel_recv(dev_of(data), 5, "cancel hybrid swipe/insert", "cancel hybrid swipe/insert failed");
}

// ---- display ----

status_t disp_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_str(b, "0040");
    // Text with STX or ETX is refused before anything is sent, since those bytes mark the borders
    // of a message on the link. The buffer has to be dropped on this path too.
    if (!QX_tcpx_add_display_message(dev, b, key_str(dev, QX_TCPX_KEY_DISPLAY_TEXT), 4)) {
        M_buf_cancel(b);
        return fail(dev, QX_RESULT_INVALIDUSE, "display text holds control characters");
    }
    send_buf(dev, "58", b);
    M_buf_cancel(b);
    return NEXT;
}

status_t disp_recv(void *data, uint64_t *)
{
    return expect_ok(dev_of(data), "display message", "58", "display message failed");
}

// Removes the text rather than storing an empty one, so disp_send gets null for the blank display.
bool pre_no_text(void *data, M_state_machine_status_t *, uint64_t *)
{
    remove_key(dev_of(data), QX_TCPX_KEY_DISPLAY_TEXT);
    return true;
}

// Looks the message up by number for this device and stores it for disp_send. A missing message
// becomes an empty text.
bool pre_text(QX_dev_t *dev, uint64_t msg)
{
    put_str(dev, QX_TCPX_KEY_DISPLAY_TEXT, M_str_safe(QX_msg_to_string_dev(dev, msg)));
    return true;
}
bool pre_text_reboot(void *data, M_state_machine_status_t *, uint64_t *) { return pre_text(dev_of(data), 66); }
bool pre_text_idle(void *data, M_state_machine_status_t *, uint64_t *) { return pre_text(dev_of(data), 120); }

// ---- display image ----

status_t img_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    uint64_t  n   = 0;
    if (!key_uint(dev, QX_TCPX_KEY_IMAGE, &n))
        return fail(dev, QX_RESULT_INVALIDUSE, "no bitmap id was given");
    // The id goes out as two hex digits, so 255 ("FF") is the largest that fits.
    if (n >= 256)
        return fail(dev, QX_RESULT_INVALIDUSE, "invalid bitmap id (%d), exceeds max value (%d)", static_cast<int>(n),
                    255);
    char text[16];
    // An id of 10 gives "00A0000": the leading "0", the id as "0A", then "0000".
    M_snprintf(text, sizeof(text), "0%02X0000", static_cast<unsigned>(n));
    send(dev, "6U", text);
    return NEXT;
}

// DONE for a shown image ends the machine before its idle-message state. Status '3', a file that
// is not on the terminal, is no error: NEXT leads to that state, so the display still gets
// something to show. Other answers fail.
status_t img_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    reply     r;
    int       g = get_reply(dev, "display image", &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    uint64_t n = 0;
    key_uint(dev, QX_TCPX_KEY_IMAGE, &n);
    if (r.is("6U") && r.status == '0')
        return DONE;
    if (r.is("6U") && r.status == '3') {
        QX_dev_log(dev, QX_LOG_WARN, "skipped image display: file 'bitmap%02X.bmp' not found on device",
                   static_cast<unsigned>(n));
        return NEXT;
    }
    return fail(dev, QX_RESULT_DEVICE_ERROR, "image display failed for file 'bitmap%02X.bmp'",
                static_cast<unsigned>(n));
}

bool pre_image0(void *data, M_state_machine_status_t *, uint64_t *)
{
    put_uint(dev_of(data), QX_TCPX_KEY_IMAGE, 0);
    return true;
}

// ---- set date and time ----

status_t dt_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    int64_t   ts  = 0;
    // A time of 0 is refused like a missing one, so a forgotten value does not set the terminal's
    // clock to the epoch.
    if (!M_hash_multi_u64_get_int(dev->driver_store, QX_TCPX_KEY_DATETIME, &ts) || ts == 0)
        return fail(dev, QX_RESULT_INVALIDUSE, "timestamp is invalid");
    M_time_tm_t lt;
    M_mem_set(&lt, 0, sizeof(lt));
    // The terminal gets local time of the host, not UTC. The text is "1" followed by 14 digits:
    // four for the year and two each for month, day, hour, minute and second.
    M_time_tolocal(ts, &lt, nullptr);
    char text[32];
    M_snprintf(text, sizeof(text), "1%04lld%02lld%02lld%02lld%02lld%02lld", static_cast<long long>(lt.year),
               static_cast<long long>(lt.month), static_cast<long long>(lt.day), static_cast<long long>(lt.hour),
               static_cast<long long>(lt.min), static_cast<long long>(lt.sec));
    send(dev, "6T", text);
    return NEXT;
}

status_t dt_recv(void *data, uint64_t *)
{
    return expect_ok(dev_of(data), "set date/time", "6T", "set date/time failed");
}

// ---- reboot ----

status_t rb_send(void *data, uint64_t *)
{
    send(dev_of(data), "ER", "");
    return NEXT;
}

status_t rb_recv(void *data, uint64_t *) { return expect_ok(dev_of(data), "reboot", "ER", "reboot failed"); }

// ---- confirm ----

status_t cf_send(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *text = key_str(dev, QX_TCPX_KEY_DISPLAY_TEXT);
    // Unlike disp_send, which accepts an absent text as a blank display, a confirmation without a
    // question is refused.
    if (M_str_isempty(text))
        return fail(dev, QX_RESULT_INVALIDUSE, "No confirmation prompt specified");
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "A040");
    if (!QX_tcpx_add_display_message(dev, b, text, 4)) {
        M_buf_cancel(b);
        return fail(dev, QX_RESULT_INVALIDUSE, "confirmation prompt holds control characters");
    }
    // The customer has ten minutes to answer, against the ten seconds of plain commands. Each pass
    // through this state starts this wait.
    send_buf(dev, "58", b, 600000);
    M_buf_cancel(b);
    return NEXT;
}

status_t cf_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    reply     r;
    int       g = get_reply(dev, "confirm", &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    // The key pressed is the first data character, so an answer without data fails here before
    // data[0] is read.
    if (!r.is("58") || r.status != '0' || r.len < 1)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "confirmation failed");
    switch (r.data[0]) {
        case 'F':
            M_hash_dict_insert(result_dict(dev), "confirmed", "yes");
            return NEXT;
        case 'D':
            M_hash_dict_insert(result_dict(dev), "confirmed", "no");
            return NEXT;
        // Going back is reported as a correction, a result of its own, so that the caller can tell
        // it from a "no", which is a successful answer.
        case 'E':
            return fail(dev, QX_RESULT_CORRECTION, "user wants to go back a screen");
        default:
            // Another key: the prompt again; the time-out keeps running.
            *next = 1;
            return NEXT;
    }
}

// ---- input ----

status_t in_register(void *data, uint64_t *)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  type = 0;
    if (!key_uint(dev, QX_TCPX_KEY_INPUT_TYPE, &type) || type == 0)
        return fail(dev, QX_RESULT_INVALIDUSE, "no input type given to user input flow");
    uint64_t msg = 0;
    switch (type) {
        case 1: msg = 87; break;
        case 2: msg = 90; break;
        case 3: msg = 85; break;
        default: return fail(dev, QX_RESULT_FUNCNOTSUPPORTED, "user input flow given unsupported input type");
    }
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "00");
    QX_tcpx_add_display_message(dev, b, M_str_safe(QX_msg_to_string_dev(dev, msg)), 2);
    M_buf_add_str(b, "00000000");
    send_buf(dev, "56", b);
    M_buf_cancel(b);
    return NEXT;
}

status_t in_register_recv(void *data, uint64_t *)
{
    return expect_ok(dev_of(data), "prompt register", "56", "prompt register failed (incorrect MAC, probably)");
}

// Asks for the entry against the prompt registered just before, so the "56" exchange must have
// succeeded first. The wait is 150 seconds, as a person has to type.
status_t in_request(void *data, uint64_t *)
{
    send(dev_of(data), "68", "35000", 150000);
    return NEXT;
}

status_t in_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    reply     r;
    int       g = get_reply(dev, "user input", &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    if (!r.is("68"))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "user input failed: received response to wrong command");
    switch (r.status) {
        case '0':
            // An empty entry is not accepted as input. State 3 of the input machine, in_request,
            // asks again with a new time-out, and the prompt need not be registered a second time.
            if (r.len == 0) {
                *next = 3;
                return NEXT;
            }
            M_hash_dict_insert(result_dict(dev), "input", r.data);
            return NEXT;
        case '1': return fail(dev, QX_RESULT_GENERICFAIL, "user input failed: %s", "invalid entry");
        case '2': return fail(dev, QX_RESULT_DEVICE_ERROR, "user input failed: %s", "promptMAC doesn't match/not loaded");
        case '3': return fail(dev, QX_RESULT_DEVICE_ERROR, "user input failed: %s", "invalid prompt index");
        // Cancel and going back get results of their own, so the caller can tell the customer's
        // choice from a device failure.
        case '4': return fail(dev, QX_RESULT_CANCEL, "user input failed: %s", "user cancelled");
        case '6':
            return fail(dev, QX_RESULT_CORRECTION, "user input failed: %s",
                        "user requests to go back to previous screen");
        default: return fail(dev, QX_RESULT_DEVICE_ERROR, "user input failed: %s", "unrecognized response code");
    }
}

// ---- menu ----

status_t menu_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Holds the menu back for 100 ms, with WAIT until the delay is over. The reset makes the delay
    // start from the beginning the next time a state uses it.
    if (QX_op_delay(dev, 100))
        return WAIT;
    QX_op_delay_reset(dev);
    // The choice of an earlier menu must go before this one is shown, because a missing choice is
    // how menu_recv tells its callers that the customer went back.
    remove_key(dev, QX_TCPX_KEY_MENU_CHOICE);
    const char         *title = key_str(dev, QX_TCPX_KEY_MENU_TITLE);
    const M_list_str_t *items = key_vp<M_list_str_t>(dev, QX_TCPX_KEY_MENU_ITEMS);
    const M_list_u64_t *tags  = key_vp<M_list_u64_t>(dev, QX_TCPX_KEY_MENU_IDS);
    size_t              n     = M_list_str_len(items);
    size_t              nt    = M_list_u64_len(tags);
    if (n == 0)
        return fail(dev, QX_RESULT_INVALIDUSE, "Menu called with no entries given.");
    if (n > 20)
        return fail(dev, QX_RESULT_INVALIDUSE, "Menu called with two many entries, max is 20 (given %llu).",
                    static_cast<unsigned long long>(n));
    // Tags belong to items by position, so there is one for each item or none at all. Without tags
    // the result is the item's index.
    if (nt != 0 && nt != n)
        return fail(dev, QX_RESULT_INVALIDUSE, "Menu called with %llu entries, but %llu tags - these must match.",
                    static_cast<unsigned long long>(n), static_cast<unsigned long long>(nt));
    // A tag is sent as four hex digits, and menu_recv reads back exactly four, so 65535 is the
    // largest value that survives the round trip.
    for (size_t i = 0; i < nt; i++) {
        if (M_list_u64_at(tags, i) > 65535)
            return fail(dev, QX_RESULT_INVALIDUSE, "Tag %d in menu (%llu) exceeds max value of %d (M_UINT16_MAX)",
                        static_cast<int>(i), static_cast<unsigned long long>(M_list_u64_at(tags, i)), 65535);
    }
    if (!QX_tcpx_text_is_safe(title))
        return fail(dev, QX_RESULT_INVALIDUSE, "menu text holds control characters");
    // Every text is checked before the message is built, so one bad item refuses the whole menu
    // instead of sending part of it.
    for (size_t i = 0; i < n; i++) {
        if (!QX_tcpx_text_is_safe(M_list_str_at(items, i)))
            return fail(dev, QX_RESULT_INVALIDUSE, "menu text holds control characters");
    }
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "0");
    M_buf_add_str(b, QX_tcpx_is_hybrid(dev) ? "21" : "31");
    M_buf_add_str(b, "10101");
    M_buf_add_str(b, title);
    for (int i = 0; i < 4; i++)
        M_buf_add_byte(b, RS);
    // Each entry ends with RS, the last one included. An item "Debit" with tag 2 becomes "Debit",
    // FS, "0002", RS, and without tags just "Debit", RS.
    for (size_t i = 0; i < n; i++) {
        M_buf_add_str(b, M_list_str_at(items, i));
        if (nt != 0) {
            M_buf_add_byte(b, FS);
            M_buf_add_uinthex(b, M_list_u64_at(tags, i), true, 4);
        }
        M_buf_add_byte(b, RS);
    }
    send_buf(dev, "6C", b, 150000);
    M_buf_cancel(b);
    return NEXT;
}

// Leaves the outcome in the store for the state after the menu: the chosen tag, or the index when
// the menu had no tags, or no value at all when the customer went back.
status_t menu_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    reply     r;
    int       g = get_reply(dev, "menu selection", &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    if (!r.is("6C"))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "menu selection failed, received response to wrong command");
    switch (r.status) {
        case '0': break;
        case '3': return fail(dev, QX_RESULT_CANCEL, "canceled");
        // Going back succeeds here with no choice stored. The callers, cc_result and sa_result,
        // turn the missing choice into a correction.
        case '4': remove_key(dev, QX_TCPX_KEY_MENU_CHOICE); return NEXT;
        case '5': return fail(dev, QX_RESULT_TIMEOUT, "timeout");
        case '1':
        case '2': return fail(dev, QX_RESULT_INVALIDUSE, "menu selection failed - invalid command");
        default: return fail(dev, QX_RESULT_DEVICE_ERROR, "menu selection failed - unknown error (%c)", r.status);
    }
    // The item list must stay in the store until the answer has come, because the position is
    // checked against its length.
    size_t   n   = M_list_str_len(key_vp<M_list_str_t>(dev, QX_TCPX_KEY_MENU_ITEMS));
    uint64_t pos = 0;
    // The first two digits are the position, in decimal and counted from 1. Zero and anything past
    // the last item are refused, so the index stored below stays within the list.
    if (r.len < 2 || M_str_to_uint64_ex(r.data, 2, 10, &pos, nullptr) != M_STR_INT_SUCCESS || pos < 1 || pos > n)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "menu selection failed - invalid selection");
    // The test on the length at the top of this check keeps the subtraction from wrapping. With
    // four or more characters left a tag follows: "020010" is position 2 with tag 0x0010, so 16 is
    // stored. A bare "02" stores index 1.
    if (r.len - 2 > 3) {
        uint64_t tag = 0;
        if (M_str_to_uint64_ex(r.data + 2, 4, 16, &tag, nullptr) != M_STR_INT_SUCCESS)
            return fail(dev, QX_RESULT_DEVICE_ERROR, "menu selection failed - invalid selection");
        put_uint(dev, QX_TCPX_KEY_MENU_CHOICE, tag);
    } else {
        put_uint(dev, QX_TCPX_KEY_MENU_CHOICE, pos - 1);
    }
    return NEXT;
}

// Takes over both lists, which the store frees when they are replaced or removed. The title is
// copied as text into the store by put_str.
void set_menu(QX_dev_t *dev, const char *title, M_list_str_t *items, M_list_u64_t *tags)
{
    put_str(dev, QX_TCPX_KEY_MENU_TITLE, title);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_TCPX_KEY_MENU_ITEMS, items, free_list_str);
    // Tags left from an earlier menu have to be removed when this one has none. Otherwise
    // menu_send would refuse the menu for a different count, or send the old tags with the new
    // items.
    if (tags != nullptr)
        M_hash_multi_u64_insert_vp(dev->driver_store, QX_TCPX_KEY_MENU_IDS, tags, free_list_u64);
    else
        remove_key(dev, QX_TCPX_KEY_MENU_IDS);
}

// ---- card class ----

status_t cc_setup(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    uint64_t  cc  = 0;
    if (!key_uint(dev, QX_TCPX_KEY_CARDCLASSES, &cc) || cc == 0)
        return fail(dev, QX_RESULT_INVALIDUSE, "no card classes specified");
    if (cc >= 65536)
        return fail(dev, QX_RESULT_INVALIDUSE, "too many cardclasses to fit, can only pick 16");
    // Clearing the lowest set bit leaves 0 just when one bit was set. For 4, 4 & 3 is 0 and the
    // class is returned at once. For 6, 6 & 5 is 4, so a menu is built. DONE skips both the menu
    // and cc_result.
    if ((cc & (cc - 1)) == 0) {
        char t[24];
        M_snprintf(t, sizeof(t), "%llu", static_cast<unsigned long long>(cc));
        M_hash_dict_insert(result_dict(dev), "cardclass", t);
        QX_dev_log(dev, QX_LOG_INFO, "selected cardclass: %s", t);
        return DONE;
    }
    static constexpr struct {
        uint64_t bit;
        uint64_t msg;
    } k_rows[] = {{1, 29}, {2, 30}, {4, 35}, {8, 33}, {16, 31}};
    M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
    M_list_u64_t *tags  = M_list_u64_create(M_LIST_U64_NONE);
    // The rows give the order of the entries on the display as well as their texts. Bits without a
    // row add no entry, and if none matches, menu_send refuses the empty menu.
    for (const auto &row : k_rows) {
        if ((cc & row.bit) == 0)
            continue;
        const char *t = M_str_safe(QX_msg_to_string_dev(dev, row.msg));
        QX_dev_log(dev, QX_LOG_DEBUG, "Adding cardclass menu entry '%s'", t);
        M_list_str_insert(items, t);
        M_list_u64_insert(tags, row.bit);
    }
    set_menu(dev, M_str_safe(QX_msg_to_string_dev(dev, 46)), items, tags);
    return NEXT;
}

// Turns the tag of the chosen entry into the "cardclass" result, in the same decimal form cc_setup
// uses for a single class.
status_t cc_result(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    uint64_t  v   = 0;
    if (!key_uint(dev, QX_TCPX_KEY_MENU_CHOICE, &v))
        return fail(dev, QX_RESULT_CORRECTION, "user wants to go back to previous screen");
    if (v < 1 || v > 31)
        return fail(dev, QX_RESULT_GENERICFAIL, "final menu selection value invalid");
    char t[24];
    M_snprintf(t, sizeof(t), "%llu", static_cast<unsigned long long>(v));
    M_hash_dict_insert(result_dict(dev), "cardclass", t);
    QX_dev_log(dev, QX_LOG_INFO, "selected cardclass: %s", t);
    return NEXT;
}

// ---- select amount ----

status_t sa_setup(void *data, uint64_t *)
{
    QX_dev_t           *dev     = dev_of(data);
    uint64_t            kind    = 0;
    const M_list_u64_t *presets = key_vp<M_list_u64_t>(dev, QX_TCPX_KEY_SELAMT_PRESETS);
    if (!key_uint(dev, QX_TCPX_KEY_SELAMT_KIND, &kind))
        return fail(dev, QX_RESULT_INVALIDUSE, "no amount selection type specified");
    if (M_list_u64_len(presets) == 0)
        return fail(dev, QX_RESULT_INVALIDUSE, "no list of amounts given for selection");
    if (kind != 1 && kind != 2)
        return fail(dev, QX_RESULT_FUNCNOTSUPPORTED, "Invalid amount selection type (cashback or tip only allowed)");
    bool          cashback = kind == 2;
    M_list_str_t *items    = M_list_str_create(M_LIST_STR_NONE);
    for (size_t i = 0; i < M_list_u64_len(presets); i++) {
        char t[32];
        // Cashback presets are shown as whole currency amounts and tips as percentages: a preset
        // of 20 reads "$20" or "20 %".
        if (cashback)
            M_snprintf(t, sizeof(t), "$%llu", static_cast<unsigned long long>(M_list_u64_at(presets, i)));
        else
            M_snprintf(t, sizeof(t), "%llu %%", static_cast<unsigned long long>(M_list_u64_at(presets, i)));
        QX_dev_log(dev, QX_LOG_DEBUG, "Adding %s selection menu entry '%s'", cashback ? "cashback" : "tip", t);
        M_list_str_insert(items, t);
    }
    set_menu(dev, M_str_safe(QX_msg_to_string_dev(dev, cashback ? 20 : 18)), items, nullptr);
    return NEXT;
}

// Maps the index back to the preset's number rather than reading the displayed text. For presets
// 10, 15 and 20 the answer "03" was stored as index 2, which gives 20. The result key depends on
// the kind: "amount" for cashback, "percent" for a tip.
status_t sa_result(void *data, uint64_t *)
{
    QX_dev_t           *dev     = dev_of(data);
    uint64_t            pos     = 0;
    uint64_t            kind    = 0;
    const M_list_u64_t *presets = key_vp<M_list_u64_t>(dev, QX_TCPX_KEY_SELAMT_PRESETS);
    if (!key_uint(dev, QX_TCPX_KEY_MENU_CHOICE, &pos))
        return fail(dev, QX_RESULT_CORRECTION, "user wants to go back to previous screen");
    if (!key_uint(dev, QX_TCPX_KEY_SELAMT_KIND, &kind))
        return fail(dev, QX_RESULT_INVALIDUSE, "amount selection type missing for selection result");
    if (presets == nullptr)
        return fail(dev, QX_RESULT_INVALIDUSE, "list of amounts missing for selection result");
    if (pos >= M_list_u64_len(presets))
        return fail(dev, QX_RESULT_GENERICFAIL, "amount selection value invalid (out of bounds)");
    char t[32];
    M_snprintf(t, sizeof(t), "%llu", static_cast<unsigned long long>(M_list_u64_at(presets, pos)));
    if (kind == 2) {
        M_hash_dict_insert(result_dict(dev), "amount", t);
        QX_dev_log(dev, QX_LOG_INFO, "selected cashback: $%s", t);
    } else {
        M_hash_dict_insert(result_dict(dev), "percent", t);
        QX_dev_log(dev, QX_LOG_INFO, "selected tip: %s %%", t);
    }
    return NEXT;
}

// ---- load identifier ----

status_t lid_send(void *data, uint64_t *)
{
    send(dev_of(data), "60", "0");
    return NEXT;
}

// Statuses '0' and '2' must bring the full record of 300 characters. Another status is not an
// error: the identifier stays empty and is stored so, which also replaces one known from before.
status_t lid_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    reply     r;
    int       g = get_reply(dev, "loadid check", &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    if (!r.is("60"))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "loadid check response was invalid");
    // The record holds the identifier (up to 300 characters) and 0x00
    // padding: the identifier is everything before the first 0x00.
    char id[301] = {0};
    if (r.status == '0' || r.status == '2') {
        if (r.len < 300)
            return fail(dev, QX_RESULT_DEVICE_ERROR, "loadid check response didn't have correct amount of data in it");
        // The copy ends at the first 0x00 or after 300 characters, whichever comes first, and the
        // array has one more place for the end of the string.
        M_str_cpy_max(id, sizeof(id), r.data, 300);
    }
    QX_dev_log(dev, QX_LOG_INFO, "Retreived loadid from device: %s", id);
    M_hash_dict_insert(info_dict(dev), "loadid", id);
    return NEXT;
}

// ---- session ----

status_t so_send(void *data, uint64_t *)
{
    QX_vega_send_sync_message(dev_of(data), QX_VEGA_TYPE_OPEN_SESSION);
    return NEXT;
}

// Status 0 is a new session and ends the machine. Status 7 means one is already open: the first
// time, NEXT leads to the close state, after which so_post_reopen returns to the open request.
status_t so_recv(void *data, uint64_t *)
{
    QX_dev_t     *dev = dev_of(data);
    unsigned char st  = 0;
    int           r   = QX_vega_receive_sync_response(dev, QX_VEGA_TYPE_OPEN_SESSION, "open session", &st);
    if (r == 5)
        return WAIT;
    if (r != 1)
        return ERROR;
    if (st == 0) {
        // Both sequence counters start again with the new session, and what refers to the old
        // numbering is dropped with them: the request still without ACK, the early acknowledged
        // one and the queued messages. Kept, they could be matched with new messages that carry
        // the same ids.
        QX_tcpx_data_t *p = priv(dev);
        p->seq.in_seq_id  = 0;
        p->seq.out_seq_id = 127;
        p->ack_due        = 0;
        p->acked_early    = 0;
        QX_tcpx_clear_async_queue(dev);
        remove_key(dev, QX_TCPX_KEY_SESSION_REOPEN);
        return DONE;
    }
    if (st == 7) {
        if (!key_flag(dev, QX_TCPX_KEY_SESSION_REOPEN)) {
            // Allows one close and reopen. If status 7 comes back with the flag set, the open
            // session is used with its counters as they are, so the two states cannot repeat
            // without end.
            put_flag(dev, QX_TCPX_KEY_SESSION_REOPEN, true);
            return NEXT;
        }
        QX_dev_log(dev, QX_LOG_WARN, "EMV session already open, and reopen failed. Using existing session");
        return DONE;
    }
    return fail(dev, QX_RESULT_DEVICE_ERROR, "open session failed");
}

// A close that failed ends the opening with its status. Otherwise the open request is sent again
// from state 1.
status_t so_post_reopen(void *, M_state_machine_status_t sub, uint64_t *next)
{
    if (sub != DONE && sub != NEXT)
        return sub;
    *next = 1;
    return NEXT;
}

status_t sc_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Waits 20 ms before the close request, returning WAIT until the time is over.
    if (QX_op_delay(dev, 20))
        return WAIT;
    QX_op_delay_reset(dev);
    QX_vega_send_sync_message(dev, QX_VEGA_TYPE_CLOSE_SESSION);
    return NEXT;
}

// A refused close does not fail the operation. Status 3 means no session was open, which is what
// the caller wanted, and other statuses are logged so that the steps after the close still run.
status_t sc_recv(void *data, uint64_t *)
{
    QX_dev_t     *dev = dev_of(data);
    unsigned char st  = 0;
    int           r   = QX_vega_receive_sync_response(dev, QX_VEGA_TYPE_CLOSE_SESSION, "close session", &st);
    if (r == 5)
        return WAIT;
    if (r != 1)
        return ERROR;
    if (st == 3)
        QX_dev_log(dev, QX_LOG_DEBUG, "EMV session isn't open, skipping session close");
    else if (st != 0)
        QX_dev_log(dev, QX_LOG_WARN, "close session failed, session will remain open");
    return NEXT;
}

// Logs one element of the kernel's final tags, card data masked.
void log_close_tag(QX_dev_t *dev, const char *hex, size_t value_off, size_t value_len)
{
    M_buf_t *b = M_buf_create();
    M_buf_add_bytes(b, hex, value_off);
    char tag_text[8] = {0};
    size_t tl = 2;
    if (value_off >= 2 && (M_str_to_uint64_ex(hex, 2, 16, nullptr, nullptr) == M_STR_INT_SUCCESS)) {
        uint64_t first = 0;
        M_str_to_uint64_ex(hex, 2, 16, &first, nullptr);
        // In BER a first tag byte with its five low bits set is continued in the next byte. "9F26"
        // starts with 0x9F, so four digits are taken as tag. For "5A", 0x5A & 0x1F is 0x1A, so two
        // are enough.
        if ((first & 0x1F) == 0x1F)
            tl = 4;
    }
    M_str_cpy_max(tag_text, sizeof(tag_text), hex, tl);
    uint64_t tag = 0;
    M_str_to_uint64_ex(tag_text, tl, 16, &tag, nullptr);
    if (M_tlv_tag_masked(static_cast<uint32_t>(tag)))
        M_buf_add_fill(b, '*', value_len);
    else
        M_buf_add_bytes(b, hex + value_off, value_len);
    char *t = M_buf_finish_str(b, nullptr);
    QX_dev_log(dev, QX_LOG_DEBUG, "close session - tag: %s", t);
    M_free(t);
}

// Collects the tags the kernel may send when the session closes. They are optional, so nothing
// received yet means NEXT, not WAIT: the machine does not wait for a message that may not come.
status_t sc_tags(void *data, uint64_t *)
{
    QX_dev_t     *dev    = dev_of(data);
    unsigned char scode  = 0;
    unsigned char rcode  = 0;
    bool          closed = false;
    M_parser_t   *p      = nullptr;
    int           r      = QX_vega_receive_emv(dev, "final tags at session close", &scode, &rcode, &p, &closed);
    if (r == 5)
        return NEXT;
    if (r != 1)
        return ERROR;
    // The tag dump is recognised by service and response code 255 together. Another message, or
    // one without data, is released and the close goes on.
    if (scode != 255 || rcode != 255 || p == nullptr) {
        M_parser_destroy(p);
        return NEXT;
    }
    M_buf_t *all = M_buf_create();
    // Reads element by element instead of taking the data whole, so that each can be logged with
    // its own masking and a broken one is noticed. On an error none of the elements read so far
    // are kept.
    while (M_parser_len(p) != 0) {
        M_buf_t *one = M_buf_create();
        size_t   off = 0;
        size_t   vl  = 0;
        if (!QX_vega_read_next_tlv_buf(p, one, &off, &vl)) {
            M_buf_cancel(one);
            M_buf_cancel(all);
            M_parser_destroy(p);
            return fail(dev, QX_RESULT_DEVICE_ERROR, "error parsing TLV tag from session close tag dump");
        }
        log_close_tag(dev, M_buf_peek(one), off, vl);
        M_buf_add_bytes(all, M_buf_peek(one), M_buf_len(one));
        M_buf_cancel(one);
    }
    M_parser_destroy(p);
    char *hex = M_buf_finish_str(all, nullptr);
    // Tags already stored as non-EMV data take precedence over the dump, and an empty dump does
    // not overwrite anything.
    if (M_hash_dict_get_direct(result_dict(dev), "icc_nonemv") == nullptr && !M_str_isempty(hex))
        QX_icc_set(dev, hex, true);
    M_free(hex);
    return NEXT;
}

// ---- EMV cancel ----

status_t ec_send(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (!key_flag(dev, QX_TCPX_KEY_EMV_ACTIVE)) {
        *next = 3;
        return NEXT;
    }
    // The flag is dropped before sending, so a second cancel after a failed one goes straight to
    // closing the session.
    remove_key(dev, QX_TCPX_KEY_EMV_ACTIVE);
    if (QX_vega_send_emv(dev, 17, 0, nullptr, 0, 4000) != 1)
        return ERROR;
    return NEXT;
}

// Requests the kernel had sent before it saw the stop are skipped, as nobody will answer them any
// more. Without that, one of them would fail the cancel.
status_t ec_ack(void *data, uint64_t *)
{
    int r = QX_vega_receive_ack_ex(dev_of(data), "EMV cancel (stop transaction)", true);
    return r == 1 ? NEXT : r == 5 ? WAIT : ERROR;
}

// Gives late messages 20 ms to arrive and then drops them, so that the card removal that follows
// does not read an answer meant for the transaction.
status_t ec_pause(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (QX_op_delay(dev, 20))
        return WAIT;
    QX_op_delay_reset(dev);
    QX_messaging_clear_pending_messages(dev);
    return NEXT;
}

// Makes ec_send issue the stop although this side knows of no transaction. Used at opening, when
// the kernel may still be busy with one from before.
bool pre_emv_active(void *data, M_state_machine_status_t *, uint64_t *)
{
    put_flag(dev_of(data), QX_TCPX_KEY_EMV_ACTIVE, true);
    return true;
}

// ---- open ----

status_t op_flush(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_tcpx_flush_reads(dev);
    QX_messaging_fan_write_ack_nak(dev, true);
    return NEXT;
}

status_t op_keymode_send(void *data, uint64_t *)
{
    send(dev_of(data), "5D", "0");
    return NEXT;
}

// Reads two facts from one answer: the version text, which is optional, and the key type, which
// decides whether the open may go on. An unsupported key type ends the opening before any further
// query.
status_t op_keymode_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    reply     r;
    int       g = get_reply(dev, "key management type request", &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    // The key type is the character at index 26, so at least 27 characters are needed.
    if (!r.is("5D") || r.status != '0' || r.len <= 26)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "key management type request failed");
    const char *tpx = M_str_str(r.data, "TPX/");
    if (tpx != nullptr) {
        tpx += 4;
        const char *end = M_str_chr(tpx, '/');
        // The version runs from behind "TPX/" to the next slash, or to the end if there is none:
        // "TPX/1.2/x" gives "1.2".
        size_t      n   = end != nullptr ? static_cast<size_t>(end - tpx) : M_str_len(tpx);
        char       *ver = M_strdup_max(tpx, n);
        M_hash_dict_insert(info_dict(dev), "device_appver", ver);
        QX_dev_log(dev, QX_LOG_INFO, "device_appver: TCPX %s", ver);
        M_free(ver);
    }
    char k = r.data[26];
    switch (k) {
        case 'M': priv(dev)->key_mode = 0; return NEXT;
        case 'S': priv(dev)->key_mode = 1; return NEXT;
        case '2':
        case '3':
            return fail(dev, QX_RESULT_DEVICE_UNSUPPORTED,
                        "injected key is unsupported: Master/Session Triple Layer ('%c')", k);
        case 'U': return fail(dev, QX_RESULT_DEVICE_UNSUPPORTED, "injected key is unsupported: DUKPT ('U')");
        default:
            return fail(dev, QX_RESULT_DEVICE_ERROR, "key management type request failed: unrecognized key type '%c'",
                        k);
    }
}

status_t op_serial_send(void *data, uint64_t *)
{
    send(dev_of(data), "51", "S");
    return NEXT;
}

// Normalises the serial number and compares it with the one known from an earlier open, to notice
// a different terminal on the same connection.
status_t op_serial_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    reply     r;
    int       g = get_reply(dev, "serial number request", &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    if (!r.is("51") || r.status != '0' || r.len <= 16)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "serial number request failed");
    char raw[17];
    // The first data character is not part of the number. The 16 after it are, with padding that
    // the trim removes, hence the demand for at least 17 characters.
    M_str_cpy_max(raw, sizeof(raw), r.data + 1, 16);
    M_str_trim(raw);
    char serial[17];
    M_str_cpy(serial, sizeof(serial), raw);
    if (M_str_chr(raw, ' ') != nullptr) {
        // A spaced number of 15 characters is six characters, a space, six zeros and two more. The
        // last two are put in front of the first six: "123456 00000078" becomes "78123456". A
        // space in any other layout is refused.
        if (M_str_len(raw) == 15 && M_str_eq_max(raw + 6, " 000000", 7)) {
            QX_dev_log(dev, QX_LOG_INFO, "Tessaly serial number found: '%s', normalizing to standard format", raw);
            M_snprintf(serial, sizeof(serial), "%.2s%.6s", raw + 13, raw);
        } else {
            return fail(dev, QX_RESULT_DEVICE_ERROR, "invalid serial number format (given: '%s')", raw);
        }
    }
    // This check has to stand before the comparison below, or such an answer would be stored as
    // the serial number or reported as a swapped terminal.
    if (M_str_caseeq(serial, "Ingenico00000000"))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Device reports disconnected component(s)");
    const char *old = M_hash_dict_get_direct(info_dict(dev), "serialnum");
    // An empty stored number means there is nothing to compare with. On a mismatch both numbers go
    // to the result, and the stored one stays, so a repeated open reports the swap again.
    if (!M_str_isempty(old) && !M_str_eq(old, serial)) {
        M_hash_dict_insert(result_dict(dev), "serialnum_previous", old);
        M_hash_dict_insert(result_dict(dev), "serialnum", serial);
        return fail(dev, QX_RESULT_DEVICE_SWAPPED, "Device swapped!");
    }
    M_hash_dict_insert(info_dict(dev), "serialnum", serial);
    QX_dev_log(dev, QX_LOG_INFO, "serialnum: '%s'", serial);
    return NEXT;
}

status_t op_cless_send(void *data, uint64_t *)
{
    send(dev_of(data), "5D", "5");
    return NEXT;
}

status_t op_cless_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    reply     r;
    int       g = get_reply(dev, "contactless check", &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    // A status of 0, not the character '0', means the answer had no status at all, which is an
    // error. Other statuses are taken as no contactless support, and the open continues.
    if (!r.is("5D") || r.status == 0)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "response to contactless check was invalid");
    bool cless = false;
    if (r.status == '0') {
        if (r.len != 2)
            return fail(dev, QX_RESULT_DEVICE_ERROR, "couldn't read contactless status byte");
        // The second of exactly two data characters decides: 'C' means contactless is present. The
        // finding is kept both for the driver and in the device information.
        cless = r.data[1] == 'C';
    }
    priv(dev)->has_cless = cless ? 1 : 0;
    M_hash_dict_insert(info_dict(dev), "device_has_contactless", cless ? "true" : "false");
    QX_dev_log(dev, QX_LOG_INFO, "device_has_contactless: %s", cless ? "true" : "false");
    return NEXT;
}

status_t op_model_send(void *data, uint64_t *)
{
    send(dev_of(data), "5D", "3");
    return NEXT;
}

status_t op_model_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    reply     r;
    int       g = get_reply(dev, "device model request", &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    if (!r.is("5D") || r.status != '0')
        return fail(dev, QX_RESULT_DEVICE_ERROR, "device model request failed");
    // The model name starts after the first data character. An answer without data gives an empty
    // name instead of a failure.
    const char *model = r.len >= 1 ? r.data + 1 : "";
    M_hash_dict_t *info = info_dict(dev);
    M_hash_dict_insert(info, "device_model", model);
    M_hash_dict_insert(info, "device_manuf", "Ingenico");
    M_hash_dict_insert(info, "device_app", "TCPX");
    QX_dev_log(dev, QX_LOG_INFO, "device_model: '%s'\ndevice_manuf: Ingenico\ndevice_app: TCPX", model);
    return NEXT;
}

// Unlike the queries before it, this goes to the EMV kernel and needs an open session. The kernel
// first acknowledges the request and then answers in a message of its own, hence three states
// instead of two.
status_t op_version_send(void *data, uint64_t *)
{
    return QX_vega_send_emv(dev_of(data), 19, 255, nullptr, 0, 0) == 1 ? NEXT : ERROR;
}

status_t op_version_ack(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    int       r   = QX_vega_receive_ack(dev, "emv version request");
    if (r == 5)
        return WAIT;
    if (r != 1)
        return ERROR;
    // The ACK does not bring the answer, so the wait for it gets its own time-out, which
    // op_version_recv stops.
    QX_dev_start_timeout(dev, QX_TCPX_CMD_TIMEOUT_MS);
    return NEXT;
}

status_t op_version_recv(void *data, uint64_t *)
{
    QX_dev_t     *dev   = dev_of(data);
    const char   *name  = "emv version request";
    unsigned char scode = 0;
    unsigned char rcode = 0;
    M_parser_t   *p     = nullptr;
    int           r     = QX_vega_receive_emv(dev, name, &scode, &rcode, &p, nullptr);
    if (r == 5)
        return WAIT;
    if (r != 1)
        return ERROR;
    QX_dev_stop_timeout(dev);
    if (scode != 19) {
        M_parser_destroy(p);
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s failed, response had wrong service code: %s (0x%02X)", name,
                    QX_vega_scode_to_str(scode), scode);
    }
    // The parser may be null for a message without data. It belongs to this function and is
    // destroyed on each way out.
    if (p == nullptr || M_parser_len(p) <= 13) {
        M_parser_destroy(p);
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s failed, response empty or truncated", name);
    }
    char major[3] = {0};
    char minor[4] = {0};
    M_parser_read_str(p, 2, major, sizeof(major));
    M_parser_read_str(p, 3, minor, sizeof(minor));
    M_parser_destroy(p);
    char ver[32];
    // The first of the three minor digits is skipped: "05" and "026" give "05.26".
    M_snprintf(ver, sizeof(ver), "%s.%s", major, minor + 1);
    // Leading zeros of the major number are not part of the version.
    const char *mj = ver;
    // Stops before the point, so one digit of the major number remains: "05.26" becomes "5.26" and
    // "00.12" becomes "0.12". Code that compares kernel versions relies on this form.
    while (mj[0] == '0' && mj[1] != '.')
        mj++;
    QX_tcpx_data_t *pd = priv(dev);
    if (!M_str_eq(pd->fw_version, mj))
        M_str_cpy(pd->fw_version, sizeof(pd->fw_version), mj);
    M_hash_dict_insert(info_dict(dev), "device_kernver", mj);
    QX_dev_log(dev, QX_LOG_INFO, "device_kernver: EMV DC Kernel %s", mj);
    return NEXT;
}

// Appends seven states with ids from first to first + 6, so a caller must leave these free. The
// first open and the forced stop clear away a transaction from before; that stop also closes the
// session, so a new one is opened to ask for the version. The session is closed at the end.
void add_session_tail(M_state_machine_t *m, uint64_t first)
{
    add_sub(m, first, "Opening session", QX_tcpx_flow_session_open());
    add_sub(m, first + 1, "Cancelling any hanging EMV transactions and closing session", QX_tcpx_flow_emv_cancel(false),
            pre_emv_active);
    add_sub(m, first + 2, "Reopening session", QX_tcpx_flow_session_open());
    add(m, first + 3, "Requesting version numbers", op_version_send);
    add(m, first + 4, "Receiving ack", op_version_ack);
    add(m, first + 5, "Receiving version numbers", op_version_recv);
    add_sub(m, first + 6, "Closing session", QX_tcpx_flow_session_close());
}

// Drops queued messages before the close, so that the answers read next belong to the close
// request.
bool pre_close_clear(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_messaging_clear_pending_messages(dev_of(data));
    return true;
}

} // namespace

extern "C" {

M_state_machine_t *QX_tcpx_flow_cancel_input(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "cancel", k_flags);
    add(m, 1, "Requesting cancel of user input or MSR request", cancel_send);
    add(m, 2, "Receiving cancel ack", cancel_recv);
    return m;
}

// For callers that do not care whether a prompt was pending, and for cleanups. The cancel runs as
// a sub-machine so that the pre and post callbacks can enclose both of its states.
M_state_machine_t *QX_tcpx_flow_cancel_input_noerr(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "cancel (ignore errors)", k_flags);
    add_sub(m, 7, "Running cancel with error responses suppressed", QX_tcpx_flow_cancel_input(), pre_suppress,
            post_suppress);
    return m;
}

M_state_machine_t *QX_tcpx_flow_cancel_insert(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "stop waiting for card insert", k_flags);
    add(m, 3, "Requesting card insert cancel", cins_send);
    add(m, 4, "Receiving card insert cancel ack", cins_recv);
    return m;
}

// Complements the insert cancel above: on a given terminal one of the two ends without sending
// anything.
M_state_machine_t *QX_tcpx_flow_cancel_swipe_insert(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "stop waiting for hybrid card swipe/insert", k_flags);
    add(m, 5, "Request hybrid card swipe/insert cancel", chyb_send);
    add(m, 6, "Recieve hybrid card swipe/insert cancel ack", chyb_recv);
    return m;
}

M_state_machine_t *QX_tcpx_flow_display_message(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "display message", k_flags);
    add(m, 1, "Requesting display message", disp_send);
    add(m, 2, "Receiving display message ack", disp_recv);
    return m;
}

// Reuses the display machine with the text removed, so a blank display is sent and acknowledged
// like any other message.
M_state_machine_t *QX_tcpx_flow_clear_screen(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "clear screen", k_flags);
    add_sub(m, 3, "sending blank display message", QX_tcpx_flow_display_message(), pre_no_text);
    return m;
}

M_state_machine_t *QX_tcpx_flow_display_image(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "display image", k_flags);
    add(m, 1, "Requesting display image", img_send);
    add(m, 2, "Receiving display image ack", img_recv);
    // Reached when the image file is missing on the terminal. A shown image ends the machine
    // before it.
    add_sub(m, 3, "Displayng idle message", QX_tcpx_flow_display_message(), pre_text_idle);
    return m;
}

M_state_machine_t *QX_tcpx_flow_set_datetime(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "set date and time", k_flags);
    add(m, 1, "Setting date and time", dt_send);
    add(m, 2, "Checking result of set date/time request", dt_recv);
    return m;
}

M_state_machine_t *QX_tcpx_flow_reboot(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "reboot", k_flags);
    // The message goes first, because the terminal stops serving commands soon after it has
    // acknowledged the reboot.
    add_sub(m, 1, "Displaying reboot message", QX_tcpx_flow_display_message(), pre_text_reboot);
    add(m, 2, "Requesting device reboot", rb_send);
    add(m, 3, "Receiving reboot ack, about to go down", rb_recv);
    return m;
}

M_state_machine_t *QX_tcpx_flow_confirm(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "confirm", k_flags);
    // cf_recv goes back to id 1 for an unexpected key, so this number must not change without that
    // callback. The cleanup hangs on the sending state, since from there on a prompt may be open.
    add(m, 1, "Requesting user confirmation", cf_send, cancel_cleanup(3));
    add(m, 2, "Receiving user confirmation", cf_recv);
    return m;
}

M_state_machine_t *QX_tcpx_flow_input(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "get user input", k_flags);
    add(m, 1, "registering prompt", in_register);
    add(m, 2, "receiving registration result", in_register_recv);
    // in_recv returns here by id 3 after an empty entry. The cleanup is on this state and not on
    // the registration, which does not yet open a prompt.
    add(m, 3, "requesting input from user", in_request, cancel_cleanup(5));
    add(m, 4, "receiving input from user", in_recv);
    return m;
}

M_state_machine_t *QX_tcpx_flow_menu(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "menu", k_flags);
    add(m, 1, "Requesting user menu selection", menu_send, cancel_cleanup(3));
    add(m, 2, "Receiving user menu selection", menu_recv);
    return m;
}

M_state_machine_t *QX_tcpx_flow_cardclass(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "request user card class selection", k_flags);
    add(m, 1, "setting up menu", cc_setup);
    // A failure within the menu ends this machine with the menu's own result. Going back does not:
    // it passes as success and is sorted out in state 3.
    add_sub(m, 2, "display menu and get user selection", QX_tcpx_flow_menu());
    add(m, 3, "handle user cardclass selection result", cc_result);
    return m;
}

M_state_machine_t *QX_tcpx_flow_select_amount(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "request amount selection by user", k_flags);
    add(m, 1, "setting up menu", sa_setup);
    add_sub(m, 2, "display menu and get user selection", QX_tcpx_flow_menu());
    add(m, 3, "handle amount selection result", sa_result);
    return m;
}

M_state_machine_t *QX_tcpx_flow_get_loadid(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "get loadid", k_flags);
    add(m, 1, "Requesting saved loadid from device data", lid_send);
    add(m, 2, "Receiving saved loadid from device data", lid_recv);
    return m;
}

// Tags sent at the close are looked for after the close answer, so both the request and its answer
// must come first.
M_state_machine_t *QX_tcpx_flow_session_close(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "session close", k_flags);
    add(m, 4, "Close VEGA EMV session", sc_send);
    add(m, 5, "Receiving VEGA EMV close session ack", sc_recv);
    add(m, 6, "Saving any tags dumped at close of session", sc_tags);
    return m;
}

M_state_machine_t *QX_tcpx_flow_session_open(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "session open", k_flags);
    add(m, 1, "Open VEGA EMV session", so_send);
    add(m, 2, "Receiving VEGA EMV open session ack", so_recv);
    // Entered from so_recv when a session is already open. The post callback sends the machine
    // back to id 1 instead of letting it end here.
    add_sub(m, 3, "Closing existing session before calling open again", QX_tcpx_flow_session_close(), nullptr,
            so_post_reopen);
    return m;
}

// ec_send jumps to id 3 when no transaction is active, so the session close has to keep that
// number. The session is closed in either case.
M_state_machine_t *QX_tcpx_flow_emv_cancel(bool with_removal)
{
    M_state_machine_t *m = M_state_machine_create(0, "emv cancel", k_flags);
    add(m, 1, "requesting EMV cancel", ec_send);
    add(m, 2, "receiving EMV cancel ACK", ec_ack);
    add_sub(m, 3, "close EMV session", QX_tcpx_flow_session_close());
    // Waiting for the card is optional because it depends on the customer. The open uses the
    // machine without it, so that a card left in the reader does not hold up the opening.
    if (with_removal) {
        add(m, 4, "delay to let async stuff finish", ec_pause);
        add_sub(m, 5, "remove card", QX_tcpx_flow_remove_card());
    }
    return m;
}

M_state_machine_t *QX_tcpx_flow_close(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "close", k_flags);
    add_sub(m, 1, "closing session", QX_tcpx_flow_session_close(), pre_close_clear);
    add_sub(m, 2, "remove card", QX_tcpx_flow_remove_card());
    add_sub(m, 3, "clear screen", QX_tcpx_flow_clear_screen());
    // Image 0 is the logo. Where it is not loaded, the image machine shows the idle text, so the
    // terminal does not stay blank after the close.
    add_sub(m, 4, "displaying logo image from file (if loaded)", QX_tcpx_flow_display_image(), pre_image0);
    return m;
}

M_state_machine_t *QX_tcpx_flow_open(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "open", k_flags);
    add(m, 1, "Clearing any old leftover reads", op_flush);
    // Comes before the queries because a prompt left open would compete with them for the answers.
    // Errors are suppressed, as there is often nothing to cancel.
    add_sub(m, 2, "Close any hanging input or MSR commands", QX_tcpx_flow_cancel_input_noerr());
    add(m, 3, "Requesting key management mode", op_keymode_send);
    add(m, 4, "Receiving key management mode", op_keymode_recv);
    add(m, 5, "Requesting serial number", op_serial_send);
    add(m, 6, "Receiving serial number", op_serial_recv);
    add(m, 7, "Checking for contactless support", op_cless_send);
    add(m, 8, "Receiving contactless support status", op_cless_recv);
    add_sub(m, 9, "Retrieving loadid from device (if any)", QX_tcpx_flow_get_loadid());
    add(m, 10, "Requesting device model", op_model_send);
    add(m, 11, "Receiving device model", op_model_recv);
    // The session states take the ids 12 to 18, directly after the eleven states above. A state
    // added before them means moving this number in step.
    add_session_tail(m, 12);
    return m;
}

// Repeats just the session part of the open: a leftover transaction is stopped and the kernel
// version read again. Key mode, serial number, model and load identifier are not asked for here,
// so what is known of them stays as it was.
M_state_machine_t *QX_tcpx_flow_open_reboot(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "open - reboot", k_flags);
    add_session_tail(m, 12);
    return m;
}

} // extern "C"
