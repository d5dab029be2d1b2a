// TCPX EMV transaction: the kernel dialogue of a contactless start (arming
// the tap), a contact start up to the call-back, the continue up to going
// online, the completion with the host's answer, and their restarts.
#include "devices/drivers/tcpx/qx_tcpx_flow_int.hpp"
#include "quarnix/io/m_io_int.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_names.h>
#include <zorvane/tlv.h>

#include <initializer_list>

using namespace zorvane::tcpx;

namespace {

// Separates the prompt from the application name in the text cs_confirm_req builds. display_safe
// blanks this byte in card text, so a name cannot add a separator of its own.
constexpr char     FS         = 0x1C;
// The wait for the kernel's next message, 150 seconds, armed once a command of the contact start
// or the continue is acknowledged and armed again when a message is ignored or passed over. The
// tap start and the completion use 10 seconds instead.
constexpr uint64_t k_kernel_ms = 150000;

// A missing code reads as 255, the value need_255 accepts, so a caller cannot tell "no code
// stored" from a stored 255.
uint64_t last_rcode(QX_dev_t *dev) { return key_uint_or(dev, QX_TCPX_KEY_LAST_RCODE, 255); }
// The parser stays owned by the driver store, which frees it through free_parser. Callers must not
// destroy it or keep the pointer across a later receive(), which replaces or removes the entry.
M_parser_t *last_data(QX_dev_t *dev) { return key_vp<M_parser_t>(dev, QX_TCPX_KEY_LAST_EMV_DATA); }
void        free_parser(void *p) { M_parser_destroy(static_cast<M_parser_t *>(p)); }
void        free_list_str(void *p) { M_list_str_destroy(static_cast<M_list_str_t *>(p)); }
void        free_list_u64(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }
// Interface 4 is the contactless one. A missing key reads as 0 and so counts as not tapped.
bool        tapped(QX_dev_t *dev) { return key_uint_or(dev, QX_TCPX_KEY_CARD_IFACE, 0) == 4; }
const char *lang_code(int lang) { return lang == 1 ? "fr" : "en"; }

// For a pre hook that wants its sub-machine left out: returning false skips the sub-machine, and
// the status NEXT lets the flow go on to the state the hook put in *next.
bool skip_sub(M_state_machine_status_t *status)
{
    *status = NEXT;
    return false;
}

// Text of the last kernel data (not consumed).
char *last_text(QX_dev_t *dev)
{
    M_parser_t *p = last_data(dev);
    if (p == nullptr || M_parser_len(p) == 0)
        return nullptr;
    // The kernel's bytes carry no terminator, so they are copied with their length before any
    // string function sees them. The caller frees the copy; null means there was no data or it was
    // empty.
    return M_strdup_max(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
}

// Text fit for the display: control bytes shown as blanks.
char *display_safe(const char *text, size_t len)
{
    // The extra zeroed byte is the terminator, so the result is a valid string even for len 0. The
    // caller frees it.
    char *t = static_cast<char *>(M_malloc_zero(len + 1));
    for (size_t i = 0; i < len; i++) {
        // The byte is made unsigned first: where plain char is signed, bytes from 0x80 up would be
        // negative, compare below 0x20 and be blanked. As it stands they pass through unchanged,
        // while a line feed, for example, becomes a blank.
        auto c = static_cast<unsigned char>(text[i]);
        t[i]   = (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
    }
    return t;
}

// One element of card data logged with its value masked where it holds
// card data.
void log_tag(QX_dev_t *dev, const char *label, const char *hex, size_t value_off, size_t value_len)
{
    // Finds how many hex digits the tag takes. When the low five bits of the first byte are all
    // set, a second tag byte follows: 9F02 starts with 0x9F, whose low bits are 0x1F, so four
    // digits are read; 5A gives 0x1A, so two are. value_off and value_len count hex digits, not
    // bytes.
    size_t   tl = 2;
    uint64_t first = 0;
    if (value_off >= 2 && M_str_to_uint64_ex(hex, 2, 16, &first, nullptr) == M_STR_INT_SUCCESS &&
        (first & 0x1F) == 0x1F)
        tl = 4;
    uint64_t tag = 0;
    M_str_to_uint64_ex(hex, tl, 16, &tag, nullptr);
    // Bit 0x20 of the first tag byte marks an element that holds other elements. A two-byte tag is
    // shifted down to reach that byte: FF21 gives 0xFF and is constructed, 9F02 gives 0x9F and is
    // not. The value of a constructed element is masked whole, since card data may be nested in it
    // and only the outer tag is checked here.
    bool     constructed = ((tl == 4 ? tag >> 8 : tag) & 0x20) != 0;
    M_buf_t *b           = M_buf_create();
    M_buf_add_bytes(b, hex, value_off);
    if (M_tlv_tag_masked(static_cast<uint32_t>(tag)) || constructed)
        M_buf_add_fill(b, '*', value_len);
    else
        M_buf_add_bytes(b, hex + value_off, value_len);
    char *t = M_buf_finish_str(b, nullptr);
    QX_dev_log(dev, QX_LOG_DEBUG, "%s - tag: %s", label, t);
    M_free(t);
}

// Every element of the last kernel data into "icc" (merged); false with the
// result set. out, when given, receives the BER hex.
bool tlv_parse(QX_dev_t *dev, const char *label, const char *errtext, bool cless, char **out = nullptr)
{
    // Walks the stored message element by element, converting each to BER hex and gathering them
    // in "all". Nothing is merged until every element has been read, so a malformed message adds
    // no tags to the result.
    M_parser_t *src = last_data(dev);
    M_buf_t    *all = M_buf_create();
    if (src != nullptr) {
        // A second parser over the same bytes does the reading, so the stored one keeps its
        // position and the data can be read again, as tag_hex and tlv_parse both do for one
        // message.
        M_parser_t *p = M_parser_create_const(M_parser_peek(src), M_parser_len(src), M_PARSER_FLAG_NONE);
        while (M_parser_len(p) != 0) {
            M_buf_t *one = M_buf_create();
            size_t   off = 0;
            size_t   vl  = 0;
            // On a malformed element both buffers and the parser are released here and *out is
            // left untouched, so a caller must set its pointer to null beforehand, as cs_callback
            // does.
            if (!QX_vega_read_next_tlv_buf(p, one, &off, &vl)) {
                M_buf_cancel(one);
                M_buf_cancel(all);
                M_parser_destroy(p);
                QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s", errtext);
                return false;
            }
            log_tag(dev, label, M_buf_peek(one), off, vl);
            M_buf_add_bytes(all, M_buf_peek(one), M_buf_len(one));
            M_buf_cancel(one);
        }
        M_parser_destroy(p);
    }
    char *hex = M_buf_finish_str(all, nullptr);
    // With no elements there is nothing to merge, and "icc" keeps what earlier messages put there.
    // The last argument asks for a merge, because the tags of one transaction arrive over several
    // messages.
    if (!M_str_isempty(hex))
        QX_icc_set(dev, hex, true);
    // Ownership of the string passes to the caller when it asked for it; otherwise it is freed
    // here.
    if (out != nullptr)
        *out = hex;
    else
        M_free(hex);
    // A tapped card gets a further step over the gathered data, and a failure there fails the
    // parse even though the tags are already merged.
    if (cless && tapped(dev) && !QX_tcpx_cless_process(dev, nullptr, nullptr))
        return false;
    return true;
}

// A stop's tags merged into the result; the stop's own outcome stands
// whatever they hold (a stop for two cards at once carries no card data).
void tlv_parse_quiet(QX_dev_t *dev, const char *label, const char *errtext, bool cless)
{
    // tlv_parse may set a result and an "error" text of its own, so both are saved before the call
    // and put back after it. The text has to be copied, because the dictionary owns the string and
    // may free it when the entry changes.
    int32_t saved = dev->result;
    char   *err   = dev->result_dict != nullptr ? M_strdup(M_hash_dict_get_direct(dev->result_dict, "error")) : nullptr;
    tlv_parse(dev, label, errtext, cless);
    dev->result = saved;
    if (dev->result_dict != nullptr) {
        // Removed even when there was no earlier text, so that an error written by the parse does
        // not remain; the saved one is then put back if there was one.
        M_hash_dict_remove(dev->result_dict, "error");
        if (err != nullptr)
            M_hash_dict_insert(dev->result_dict, "error", err);
    }
    M_free(err);
}

// ---- the transaction a kernel result belongs to ----
//
// The kernel numbers its messages afresh in each session, and what it sends
// between operations is kept for the next one: a result it sends late, for a
// transaction given up, would be taken by the next one. A result is this
// transaction's when its amount (9F02) is the one sent to the kernel and its
// counter (9F36) and unpredictable number (9F37) are those of the
// transaction's own GO ONLINE; a tag is compared where both carry it.
// Another transaction's result is passed over: this one's is still to come,
// and without it the operation times out and fails. A result that carries
// none of them while the result of a transaction given up may still come
// (the record of devices/lib/qx_owed.h, one per handle, bound
// QX_TCPX_OWED_MS) never approves: GO ONLINE or an approval fails safe
// with DEVICE_ERROR; a decline stays the card's.

// The hex value of a tag of the last kernel data, "" when it carries none.
void tag_hex(QX_dev_t *dev, const char *tag, char *out, size_t out_len)
{
    // Emptied first, so the caller gets "" both when there is no data and when the tag is absent.
    out[0]          = '\0';
    M_parser_t *src = last_data(dev);
    if (src == nullptr)
        return;
    size_t      tl = M_str_len(tag);
    M_parser_t *p  = M_parser_create_const(M_parser_peek(src), M_parser_len(src), M_PARSER_FLAG_NONE);
    while (M_parser_len(p) != 0) {
        M_buf_t *one = M_buf_create();
        size_t   off = 0;
        size_t   vl  = 0;
        bool     ok  = QX_vega_read_next_tlv_buf(p, one, &off, &vl);
        // The element's hex starts with its tag, so comparing the first tl digits is enough:
        // "9F02" is four digits. The value is copied as hex digits, cut to the size of out if it
        // is longer.
        if (ok && M_buf_len(one) >= tl && M_str_caseeq_max(M_buf_peek(one), tag, tl))
            M_snprintf(out, out_len, "%.*s", static_cast<int>(vl), M_buf_peek(one) + off);
        M_buf_cancel(one);
        // The search ends at the first match with a value or at a malformed element. A tag that is
        // present but empty does not end it and reads the same as an absent one.
        if (!ok || out[0] != '\0')
            break;
    }
    M_parser_destroy(p);
}

// The amount the kernel was given.
uint64_t sent_amount(QX_dev_t *dev)
{
    // Takes the same fallback as wt_request: an amount of 0 is replaced by the placeholder.
    // Comparing a result's 9F02 with 0 instead would make this transaction's own result look like
    // another's.
    uint64_t amount = key_uint_or(dev, QX_TCPX_KEY_AMOUNT, 0);
    return amount != 0 ? amount : QX_icc_gen_qc_placeholder_amount(dev);
}

// What the last kernel result is to this transaction (see above): TAKE,
// PASS (another transaction's: the wait goes on, its data dropped) or
// REFUSE (failed safe: the result set). first: the GO ONLINE, whose
// counter and number become this transaction's.
QX_owed_verdict_t judge(QX_dev_t *dev, const char *what, uint32_t step, bool approving, bool first)
{
    char amount[64];
    char atc[64];
    char un[64];
    // All three values are read before the verdict, because a PASS drops the message they come
    // from. A tag the message lacks is handed on as "".
    tag_hex(dev, "9F02", amount, sizeof(amount));
    tag_hex(dev, "9F36", atc, sizeof(atc));
    tag_hex(dev, "9F37", un, sizeof(un));
    QX_owed_t *o = &QX_tcpx_data(dev)->owed;
    QX_owed_txn_amount(o, sent_amount(dev));
    QX_owed_result_t r{};
    r.kind              = approving ? QX_OWED_APPROVING : QX_OWED_DECLINING;
    r.amount            = amount;
    r.counter           = atc;
    r.number            = un;
    r.first             = first;
    QX_owed_verdict_t v = QX_owed_judge(dev, o, step, &r, what);
    if (v == QX_OWED_PASS) {
        // The data goes with the message, so that no later tlv_parse can merge another
        // transaction's tags into this result. The caller must then keep waiting, through
        // pass_over.
        remove_key(dev, QX_TCPX_KEY_LAST_EMV_DATA);
    } else if (v == QX_OWED_REFUSE) {
        // Both marks are withdrawn so that a refused result cannot leave the caller believing
        // there is still a host exchange or a completion to run.
        M_hash_dict_t *rd = result_dict(dev);
        M_hash_dict_remove(rd, "goonline");
        M_hash_dict_remove(rd, "needcomplete");
        // The kernel's transaction is stopped by the operation's cancel cleanup.
        fail(dev, QX_RESULT_DEVICE_ERROR, "EMV result cannot be told from the one still owed to an earlier transaction");
    }
    return v;
}

// The receive states stop their timer before they ask for a verdict, so it has to be started again
// here; without that the wait for this transaction's own result would have no end. Returning WAIT
// keeps the machine in the same receive state.
status_t pass_over(QX_dev_t *dev, uint64_t ms)
{
    QX_dev_start_timeout(dev, ms);
    return WAIT;
}

// ---- the request cycle ----

status_t ack_state(QX_dev_t *dev, const char *name, uint64_t ms)
{
    // Of the codes returned, 5 means nothing has come yet and 1 means acknowledged; anything else
    // fails the flow. The time limit armed on success is for the kernel's reply, which the next
    // state receives, not for the acknowledgement itself.
    int r = QX_vega_receive_ack(dev, name);
    if (r == 5)
        return WAIT;
    if (r != 1)
        return ERROR;
    QX_dev_start_timeout(dev, ms);
    return NEXT;
}

// 1 a message (keys 18 and 19 set), 0 wait, -1 failed.
int receive(QX_dev_t *dev, const char *name, unsigned char *scode, unsigned char *rcode)
{
    // Reads one kernel message and leaves its code and data in the driver store, where the handler
    // states find them through last_rcode and last_data. The service code is only handed back to
    // the caller, which uses it to choose the handler.
    M_parser_t *p = nullptr;
    int         r = QX_vega_receive_emv(dev, name, scode, rcode, &p, nullptr);
    if (r == 5)
        return 0;
    if (r != 1) {
        M_parser_destroy(p);
        return -1;
    }
    // Clears any pause left from an earlier handler, so that the next call of pausing() counts its
    // full time.
    QX_op_delay_reset(dev);
    put_uint(dev, QX_TCPX_KEY_LAST_RCODE, *rcode);
    // The store takes ownership of the parser. A message without data removes the old entry
    // instead, so a handler cannot mistake the previous message's data for this one's.
    if (p != nullptr)
        M_hash_multi_u64_insert_vp(dev->driver_store, QX_TCPX_KEY_LAST_EMV_DATA, p, free_parser);
    else
        remove_key(dev, QX_TCPX_KEY_LAST_EMV_DATA);
    return 1;
}

// Waits out a pause on force_delay_timer: true while it runs. What the
// terminal sends meanwhile is taken off the link and held for the states
// after the pause (kernel messages in the kernel queue, other replies in the
// pending queue); the link's ACKs of the kernel ACKs written directly are
// spent. Left on the link, any of them would have the framework run this
// state again at once, over and over, until the pause ends. false with the
// result set when a held message fails.
bool force_delay_running(QX_dev_t *dev, bool *ok)
{
    *ok               = true;
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p->force_delay_timer == nullptr || !M_event_timer_get_status(p->force_delay_timer))
        return false;
    // Takes messages until none is ready or one fails. The function still returns true after a
    // failure, so a caller must look at *ok before it decides to wait, as wt_logo does.
    bool async = false;
    while (QX_tcpx_get_ack_or_async(dev, ok, &async) == 1 && *ok) {
    }
    return true;
}

// A handler's pause before it answers the kernel.
bool pausing(QX_dev_t *dev, uint64_t ms = 20)
{
    // A state that returns WAIT is run again from its top, so handlers call this before anything
    // with an effect; a step placed ahead of it would be repeated on each pass. The reset once the
    // time is up lets the next handler's pause start afresh.
    if (QX_op_delay(dev, ms))
        return true;
    QX_op_delay_reset(dev);
    return false;
}

bool need_255(QX_dev_t *dev)
{
    // For requests that must carry code 255. Any other code sets DEVICE_ERROR, so the caller has
    // only to return ERROR.
    uint64_t rc = last_rcode(dev);
    if (rc == 255)
        return true;
    QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)", static_cast<unsigned>(rc));
    return false;
}

status_t answer(QX_dev_t *dev, unsigned char scode, unsigned char rcode, const char *text, uint64_t *next, uint64_t ack)
{
    // A null text has length 0 and sends an answer without data. "ack" is the flow's own
    // acknowledgement state, 20 in the contact start and 18 in the continue; the receive state
    // comes after it and picks the next handler, which closes the request cycle.
    size_t n = M_str_len(text);
    if (QX_vega_send_emv(dev, scode, rcode, reinterpret_cast<const unsigned char *>(text), n, 0) != 1)
        return ERROR;
    *next = ack;
    return NEXT;
}

status_t post_end(void *, M_state_machine_status_t sub, uint64_t *)
{
    // Turns the sub-machine's success into the end of the whole flow. Without it the contact start
    // would move on from the swipe to state 20 and wait for an acknowledgement of a command that
    // was not sent. Any other status passes through.
    return sub == DONE || sub == NEXT ? DONE : sub;
}

void set_menu(QX_dev_t *dev, const char *title, M_list_str_t *items, M_list_u64_t *ids)
{
    // The store takes ownership of both lists, so a caller must not free them. Without ids the
    // choice is the row's position, and ids of an earlier menu are removed so that they are not
    // applied to this one. The old choice is removed too: after the menu has run, a missing choice
    // means that the user went back.
    put_str(dev, QX_TCPX_KEY_MENU_TITLE, title);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_TCPX_KEY_MENU_ITEMS, items, free_list_str);
    if (ids != nullptr)
        M_hash_multi_u64_insert_vp(dev->driver_store, QX_TCPX_KEY_MENU_IDS, ids, free_list_u64);
    else
        remove_key(dev, QX_TCPX_KEY_MENU_IDS);
    remove_key(dev, QX_TCPX_KEY_MENU_CHOICE);
}

bool pre_text(QX_dev_t *dev, uint64_t msg)
{
    // Leaves the text where the display sub-machine picks it up. Returning true lets that
    // sub-machine run.
    put_str(dev, QX_TCPX_KEY_DISPLAY_TEXT, M_str_safe(QX_msg_to_string_dev(dev, msg)));
    return true;
}
bool pre_wait_text(void *d, M_state_machine_status_t *, uint64_t *) { return pre_text(dev_of(d), 50); }

// ---- wait for tap ----

status_t wt_request(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Runs again on each pass until earlier writes have left and the 20 ms have gone by. Nothing
    // is built before that, so a repeated pass has no effect.
    if (QX_tcpx_wait_to_flush_writes_delay(dev, 20) != 0)
        return WAIT;
    uint64_t trantype = key_uint_or(dev, QX_TCPX_KEY_TRANTYPE, 0);
    uint64_t amount   = key_uint_or(dev, QX_TCPX_KEY_AMOUNT, 0);
    // The placeholder stands in for an amount of 0. sent_amount repeats this rule for comparing
    // results, so the two must change together.
    if (amount == 0)
        amount = QX_icc_gen_qc_placeholder_amount(dev);
    M_buf_t *b = M_buf_create();
    M_buf_t *v = M_buf_create();
    // Transaction type 2 carries an extra FF21 element and the value 3 in FF04; the other types
    // send FF04 as 0 and no FF21.
    if (trantype == 2) {
        M_buf_add_bytes_hex(v, "012002200320042005200620");
        QX_vega_write_tlv(b, 0xFF21, reinterpret_cast<const unsigned char *>(M_buf_peek(v)), M_buf_len(v), 0);
    }
    unsigned char ff04 = trantype == 2 ? 3 : 0;
    QX_vega_write_tlv(b, 0xFF04, &ff04, 1, 0);
    // The buffer is used again for each value, so it has to be emptied first or the previous value
    // would precede this one.
    M_buf_truncate(v, 0);
    // Six bytes of packed decimal, zero-filled on the left: 1234 goes out as 00 00 00 00 12 34.
    M_buf_add_uintbcd(v, amount, 6);
    QX_vega_write_tlv(b, 0x9F02, reinterpret_cast<const unsigned char *>(M_buf_peek(v)), 6, 0);
    unsigned char zero6[6] = {0, 0, 0, 0, 0, 0};
    QX_vega_write_tlv(b, 0x9F03, zero6, 6, 0);
    // When the tap is armed again after the "see phone" message, the card's AID is taken from the
    // first element of the last kernel data. Brand 16 and brand 256 each add an FF28 value; for
    // any other brand the buffer stays empty and the element is left out.
    if (key_flag(dev, QX_TCPX_KEY_SEE_PHONE)) {
        char       *hex = nullptr;
        M_parser_t *src = last_data(dev);
        if (src != nullptr) {
            M_parser_t *p = M_parser_create_const(M_parser_peek(src), M_parser_len(src), M_PARSER_FLAG_NONE);
            hex           = QX_vega_read_tlv_strdup(p);
            M_parser_destroy(p);
        }
        char aid[40] = {0};
        QX_icc_get_aid(hex, aid, sizeof(aid));
        M_free(hex);
        uint32_t brand = QX_icc_brand(aid);
        M_buf_truncate(v, 0);
        if (brand == 16)
            M_buf_add_bytes_hex(v, "01000000");
        else if (brand == 256)
            M_buf_add_bytes_hex(v, "02000000");
        if (M_buf_len(v) != 0)
            QX_vega_write_tlv(b, 0xFF28, reinterpret_cast<const unsigned char *>(M_buf_peek(v)), M_buf_len(v), 0);
    }
    M_buf_cancel(v);
    QX_tcpx_cless_write_aid_start_tags(b, dev);
    int r = QX_vega_send_emv_buf(dev, 25, 255, b, 0);
    M_buf_cancel(b);
    return r == 1 ? NEXT : ERROR;
}

status_t wt_ack(void *data, uint64_t *) { return ack_state(dev_of(data), "start listening for tap", 10000); }

// Handles the kernel's reply to the request to arm the tap: armed, parameters missing and to be
// loaded, or refused. A refusal does not have to end the operation, since the other interfaces may
// still be usable.
status_t wt_answer(void *data, uint64_t *next)
{
    QX_dev_t     *dev   = dev_of(data);
    unsigned char scode = 0;
    unsigned char rcode = 0;
    int           g     = receive(dev, "start listening for tap", &scode, &rcode);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    QX_dev_stop_timeout(dev);
    // The kernel took the request. EMV_ACTIVE marks a running kernel transaction and is removed
    // when a stop arrives. On a terminal that is not hybrid the 650 ms timer makes wt_logo wait
    // until the contactless logo is up, so that what is shown next is drawn over it and not under
    // it.
    if (scode == 25) {
        put_flag(dev, QX_TCPX_KEY_EMV_ACTIVE, true);
        QX_tcpx_data_t *p = QX_tcpx_data(dev);
        if (!QX_tcpx_is_hybrid(dev) && p->force_delay_timer != nullptr)
            M_event_timer_reset(p->force_delay_timer, 650);
        return NEXT;
    }
    // Code 164 goes to state 6, which loads the EMV parameters; post_back_to_2 then sends the
    // request again.
    if (scode == 17 && rcode == 164) {
        *next = 6;
        return NEXT;
    }
    if (scode == 17) {
        // Clears bit 4, contactless, and keeps the rest: 7 becomes 3, and 4 alone becomes 0. With
        // interfaces left, the session is closed in state 7 and the flow ends without failing.
        // With none left it fails, as it also does for a phone's second tap, which no other
        // interface can serve.
        uint64_t ifs = key_uint_or(dev, QX_TCPX_KEY_IFACES, 0) & ~4ULL;
        put_uint(dev, QX_TCPX_KEY_IFACES, ifs);
        M_hash_dict_insert(result_dict(dev), "interface_disabled", "4");
        if (key_flag(dev, QX_TCPX_KEY_SEE_PHONE))
            return fail(dev, QX_RESULT_FAILURE_CLESS, "failed to reinitialize device for mobile re-tap (rcode = 0x%02X)",
                        rcode);
        if (ifs == 0)
            return fail(dev, QX_RESULT_DEVICE_ERROR,
                        "device claims to support contactless, but activation of contactless reader failed (rcode = "
                        "0x%02X)",
                        rcode);
        QX_dev_log(dev, QX_LOG_WARN,
                   "device claims to support contactless, but activation of contactless reader failed (rcode = 0x%02X)",
                   rcode);
        *next = 7;
        return NEXT;
    }
    return fail(dev, QX_RESULT_DEVICE_ERROR, "unexpected response to START_CONTACTLESS: %s (0x%02X)",
                QX_vega_scode_to_str(scode), scode);
}

status_t wt_logo(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    bool      ok  = true;
    // true is returned even when a held message failed, so ok decides between waiting on and
    // failing.
    if (force_delay_running(dev, &ok))
        return ok ? WAIT : ERROR;
    if (QX_tcpx_wait_to_flush_writes(dev) != 0)
        return WAIT;
    // DONE rather than NEXT, because the states that follow, loading parameters and closing the
    // session, are meant for a refused start and must not run after a successful one.
    return DONE;
}

status_t post_back_to_2(void *, M_state_machine_status_t sub, uint64_t *next)
{
    // Sends the flow back to the request once the parameters are loaded. A failed or waiting
    // sub-machine passes through unchanged, so a failed load does not lead to another try.
    if (sub != DONE && sub != NEXT)
        return sub;
    *next = 2;
    return NEXT;
}

// ---- contact start ----

status_t cs_start(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev, 100))
        return WAIT;
    // Set before the command is sent, so it stands even when the send fails.
    put_flag(dev, QX_TCPX_KEY_EMV_ACTIVE, true);
    // The first byte is 3 for transaction type 2 and 0 for the others, the same choice as FF04 in
    // wt_request; the second is fixed.
    unsigned char d[2] = {static_cast<unsigned char>(key_uint_or(dev, QX_TCPX_KEY_TRANTYPE, 0) == 2 ? 3 : 0), 5};
    if (QX_vega_send_emv(dev, 2, 255, d, 2, 0) != 1)
        return ERROR;
    *next = 20;
    return NEXT;
}

// The card's language taken; "language" set.
void take_language(QX_dev_t *dev, int lang)
{
    // The device is switched only when the language differs, but the result names the language in
    // either case, so the caller learns it without a change too.
    if (lang != QX_tcpx_get_current_language(dev))
        QX_dev_set_current_language(dev, lang);
    M_hash_dict_insert(result_dict(dev), "language", lang_code(lang));
}

// Answers the kernel's language request from one of three sources: a choice made before a restart,
// the card's own preference, or a menu. Only the menu leads on to states 8 and 9; the other two
// answer at once.
status_t cs_language(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev))
        return WAIT;
    if (!need_255(dev))
        return ERROR;
    // Both flags together mean that the user has already been through the language menu and on to
    // the application menu. After a restart from a later step the language is therefore answered
    // as it stands, and the user lands on the application menu instead of choosing the language
    // again.
    if (key_flag(dev, QX_TCPX_KEY_APP_MENU) && key_flag(dev, QX_TCPX_KEY_LANG_MENU))
        return answer(dev, 5, 1, lang_code(QX_tcpx_get_current_language(dev)), next, 20);
    char *t = last_text(dev);
    if (t != nullptr) {
        // Only the first two letters count, in either case: "FRen" selects French, and any other
        // text selects English. LANG_MENU is removed because no menu was shown that the user could
        // go back to.
        take_language(dev, M_str_caseeq_max(t, "fr", 2) ? 1 : 0);
        M_free(t);
        remove_key(dev, QX_TCPX_KEY_LANG_MENU);
        return answer(dev, 5, 1, nullptr, next, 20);
    }
    M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
    M_list_u64_t *ids   = M_list_u64_create(M_LIST_U64_NONE);
    // The ids are the language codes themselves, 0 and 1, which is how cs_language_choice reads
    // the choice.
    for (int l : {0, 1}) {
        M_list_str_insert(items, M_str_safe(QX_lang_to_string_long(l)));
        M_list_u64_insert(ids, static_cast<uint64_t>(l));
    }
    set_menu(dev, M_str_safe(QX_msg_to_string_dev(dev, 72)), items, ids);
    put_flag(dev, QX_TCPX_KEY_LANG_MENU, true);
    QX_emvstatus_update(dev, 4);
    return NEXT;
}

status_t cs_language_choice(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    uint64_t  c   = 0;
    // No choice means that the user went back. There is no earlier menu, so both flags are cleared
    // and the operation ends with CORRECTION, which returns to presenting the card.
    if (!key_uint(dev, QX_TCPX_KEY_MENU_CHOICE, &c)) {
        remove_key(dev, QX_TCPX_KEY_APP_MENU);
        remove_key(dev, QX_TCPX_KEY_LANG_MENU);
        return fail(dev, QX_RESULT_CORRECTION, "user wants to go back to card presentation screen");
    }
    int lang = c == 1 ? 1 : 0;
    take_language(dev, lang);
    QX_emvstatus_update(dev, 0);
    return answer(dev, 5, 1, lang_code(lang), next, 20);
}

// Splits the kernel's list of applications and decides whether the user has to choose. No entry
// fails the card, one is selected without asking, and several go to the menu in state 11.
status_t cs_app_list(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev))
        return WAIT;
    if (!need_255(dev))
        return ERROR;
    M_list_str_t *list = M_list_str_create(M_LIST_STR_NONE);
    M_parser_t   *src  = last_data(dev);
    if (src != nullptr) {
        const unsigned char *d   = M_parser_peek(src);
        size_t               len = M_parser_len(src);
        // The entries follow one another, each behind a length byte. For "ABC", a line feed and a
        // ten-character AID the length byte is 14, so the entry fills bytes 1 to 14 and the next
        // length is read at 15.
        for (size_t at = 0; at < len;) {
            size_t n = d[at++];
            // "at" never exceeds len here, so the subtraction cannot wrap. An entry that claims
            // more bytes than remain fails the whole list rather than being cut short.
            if (n > len - at) {
                M_list_str_destroy(list);
                return fail(dev, QX_RESULT_DEVICE_ERROR, "couldn't parse AID list from VEGA, invalid format");
            }
            // Entries of length 0 are stepped over and do not count, so they can neither appear in
            // the menu nor turn a single application into a choice.
            if (n != 0) {
                char *e = M_strdup_max(reinterpret_cast<const char *>(d + at), n);
                M_list_str_insert(list, e);
                M_free(e);
            }
            at += n;
        }
    }
    size_t count = M_list_str_len(list);
    // The store owns the list from here on, so the error paths below free only the menu items.
    // cs_app_choice reads this same list.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_TCPX_KEY_APP_LIST, list, free_list_str);
    if (count == 0)
        return fail(dev, QX_RESULT_UNSUPPORTEDCARD, "there are no valid AID's shared by card and terminal");
    // The single entry is recorded as choice 0 and goes through state 12 like a user's choice, so
    // its format is checked there. APP_MENU is false because there is no application menu to
    // return to.
    if (count == 1) {
        put_uint(dev, QX_TCPX_KEY_MENU_CHOICE, 0);
        put_flag(dev, QX_TCPX_KEY_APP_MENU, false);
        *next = 12;
        return NEXT;
    }
    M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
    for (size_t i = 0; i < count; i++) {
        // One row is added for each entry, in list order, and no ids are given, so the chosen
        // position is also the index into the stored list. An entry must have a line feed, with
        // the label before it and the AID after.
        const char *e  = M_list_str_at(list, i);
        const char *lf = M_str_chr(e, '\n');
        if (lf == nullptr) {
            M_list_str_destroy(items);
            return fail(dev, QX_RESULT_DEVICE_ERROR, "AID list entry had invalid format (%s)", e);
        }
        // The card's label is shown with its control bytes as blanks.
        char *label = display_safe(e, static_cast<size_t>(lf - e));
        M_list_str_insert(items, label);
        M_free(label);
    }
    set_menu(dev, M_str_safe(QX_msg_to_string_dev(dev, 74)), items, nullptr);
    put_flag(dev, QX_TCPX_KEY_APP_MENU, true);
    QX_emvstatus_update(dev, 5);
    return NEXT;
}

status_t cs_app_choice(void *data, uint64_t *next)
{
    QX_dev_t           *dev  = dev_of(data);
    const M_list_str_t *list = key_vp<M_list_str_t>(dev, QX_TCPX_KEY_APP_LIST);
    if (list == nullptr)
        return fail(dev, QX_RESULT_GENERICFAIL, "aidlist missing");
    uint64_t c = 0;
    // Going back from the application menu leads to the language menu if one was shown: state 3
    // cancels the kernel's transaction and the start is run anew. Both flags are cleared first, so
    // that cs_language does not answer by itself again. Without a language menu the card
    // presentation is next.
    if (!key_uint(dev, QX_TCPX_KEY_MENU_CHOICE, &c)) {
        if (key_flag(dev, QX_TCPX_KEY_LANG_MENU)) {
            remove_key(dev, QX_TCPX_KEY_APP_MENU);
            remove_key(dev, QX_TCPX_KEY_LANG_MENU);
            *next = 3;
            return NEXT;
        }
        return fail(dev, QX_RESULT_CORRECTION, "user wants to go back to card presentation screen");
    }
    if (c >= M_list_str_len(list))
        return fail(dev, QX_RESULT_GENERICFAIL, "index of application selected from menu is invalid");
    const char *e  = M_list_str_at(list, c);
    const char *lf = M_str_chr(e, '\n');
    // The AID after the line feed must have at least ten characters; nine are refused.
    if (lf == nullptr || M_str_len(lf + 1) <= 9)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "AID list entry had invalid format (%s)", e);
    QX_emvstatus_update(dev, 0);
    // Only the AID is kept for later use, while the kernel is sent the whole entry, label and line
    // feed included, just as it listed it.
    put_str(dev, QX_TCPX_KEY_AID, lf + 1);
    QX_dev_log(dev, QX_LOG_INFO, "selected AID \"%s\"", lf + 1);
    return answer(dev, 3, 1, e, next, 20);
}

status_t cs_confirm_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev))
        return WAIT;
    uint64_t rc = last_rcode(dev);
    if (rc != 255)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "unexpected confirmation type (response code 0x%02X)",
                    static_cast<unsigned>(rc));
    M_parser_t *src = last_data(dev);
    if (src == nullptr || M_parser_len(src) == 0)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "VEGA requested confirmation of empty application name");
    // The card's name is blanked of control bytes before it is joined to the prompt, so that it
    // cannot contain the FS byte that separates the two.
    char    *name = display_safe(reinterpret_cast<const char *>(M_parser_peek(src)), M_parser_len(src));
    M_buf_t *b    = M_buf_create();
    M_buf_add_str(b, M_str_safe(QX_msg_to_string_dev(dev, 75)));
    M_buf_add_byte(b, FS);
    M_buf_add_str(b, name);
    M_free(name);
    char *t = M_buf_finish_str(b, nullptr);
    put_str(dev, QX_TCPX_KEY_DISPLAY_TEXT, t);
    M_free(t);
    QX_emvstatus_update(dev, 5);
    return NEXT;
}

status_t cs_confirm_result(void *data, uint64_t *next)
{
    QX_dev_t       *dev = dev_of(data);
    M_hash_dict_t  *rd  = result_dict(dev);
    // Read before it is removed, because it belongs to the dictionary. Removing it keeps the
    // answer out of the caller's result and stops a second confirmation from finding the first
    // one's answer. Anything other than "yes", even a missing value, rejects the application.
    bool            yes = M_str_caseeq(M_hash_dict_get_direct(rd, "confirmed"), "yes");
    M_hash_dict_remove(rd, "confirmed");
    QX_emvstatus_update(dev, 0);
    QX_dev_log(dev, QX_LOG_INFO, "AID %s by user", yes ? "confirmed" : "rejected");
    return answer(dev, 7, yes ? 1 : 3, nullptr, next, 20);
}

status_t cs_amount(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev))
        return WAIT;
    if (QX_vega_send_amount(dev) != 1)
        return ERROR;
    *next = 20;
    return NEXT;
}

// Ends the first stage at the kernel's call-back, which is left unanswered: ct_callback sends that
// answer when the caller goes on, as "needcontinue" asks it to. The tags are also kept in
// CALLBACK_DATA, where pre_pin looks first for the account.
status_t cs_callback(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    uint64_t  rc  = last_rcode(dev);
    if (rc != 3)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "received callback at wrong step (step code 0x%02X)",
                    static_cast<unsigned>(rc));
    if (last_data(dev) == nullptr || M_parser_len(last_data(dev)) == 0)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "EMV start results contain no tags");
    char *hex = nullptr;
    if (!tlv_parse(dev, "emv start", "error parsing TLV tag from EMV start results", false, &hex))
        return ERROR;
    put_str(dev, QX_TCPX_KEY_CALLBACK_DATA, hex);
    M_free(hex);
    M_hash_dict_insert(result_dict(dev), "needcontinue", "yes");
    return DONE;
}

// Follows a stop with code 164. The reply comes back to cs_receive with service code 0, and there
// codes 1, 9 and 10 lead to state 6, which sends the start command again.
status_t cs_reload(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev))
        return WAIT;
    if (QX_vega_send_emv(dev, 0, 8, nullptr, 0, 4000) != 1)
        return ERROR;
    *next = 20;
    return NEXT;
}

// The AID and both menu flags are dropped whatever the cancel's outcome, since they belong to the
// attempt being abandoned. If the cancel succeeded, the start begins again at state 4.
status_t post_cs_cancel(void *data, M_state_machine_status_t sub, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    remove_key(dev, QX_TCPX_KEY_AID);
    remove_key(dev, QX_TCPX_KEY_APP_MENU);
    remove_key(dev, QX_TCPX_KEY_LANG_MENU);
    QX_emvstatus_update(dev, 0);
    if (sub != DONE && sub != NEXT)
        return sub;
    *next = 4;
    return NEXT;
}

status_t cs_ack(void *data, uint64_t *) { return ack_state(dev_of(data), "send during EMV START", k_kernel_ms); }

// The hub of the contact start: each kernel message is received here and sent to the state that
// answers it, and that state returns through the acknowledgement in state 20. A message that needs
// no answer keeps the machine here.
status_t cs_receive(void *data, uint64_t *next)
{
    QX_dev_t     *dev   = dev_of(data);
    unsigned char scode = 0;
    unsigned char rcode = 0;
    int           g     = receive(dev, "receive response in EMV START", &scode, &rcode);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    QX_dev_log(dev, QX_LOG_DEBUG, "Received SCODE = %s", QX_vega_scode_to_str(scode));
    auto go = [&](uint64_t id) {
        QX_dev_stop_timeout(dev);
        *next = id;
        return NEXT;
    };
    auto quiet_parse = [&]() {
        // The answer's own outcome stands whatever its tags hold.
        int32_t saved = dev->result;
        char   *err   = dev->result_dict != nullptr ? M_strdup(M_hash_dict_get_direct(dev->result_dict, "error"))
                                                    : nullptr;
        tlv_parse(dev, "emv start", "error parsing TLV tag from EMV start results", false);
        dev->result = saved;
        if (dev->result_dict != nullptr) {
            M_hash_dict_remove(dev->result_dict, "error");
            if (err != nullptr)
                M_hash_dict_insert(dev->result_dict, "error", err);
        }
        M_free(err);
    };
    // Stopped for every message, so a branch that stays in this state must start it again before
    // it returns WAIT, as those for service codes 2 and 20 do.
    QX_dev_stop_timeout(dev);
    switch (scode) {
        case 0:
            if (rcode == 1 || rcode == 9 || rcode == 10)
                return go(6);
            if (rcode == 161)
                return fail(dev, QX_RESULT_DEVICENOTLOADED, "device not loaded (init file invalid)");
            if (rcode == 164)
                return fail(dev, QX_RESULT_DEVICENOTLOADED, "device not loaded (no init file found)");
            return fail(dev, QX_RESULT_DEVICENOTLOADED, "device not loaded (rcode: 0x%02X)", rcode);
        case 2:
            // Code 1 only reports that the start was accepted, and the first real request is still
            // to come. The other codes of this service end the start, with their tags merged
            // before the failure is set.
            if (rcode == 1) {
                QX_dev_start_timeout(dev, k_kernel_ms);
                return WAIT;
            }
            quiet_parse();
            if (rcode == 156 || rcode == 161)
                return fail(dev, QX_RESULT_FAILURE_ICC, "error communicating with chip");
            if (rcode == 159)
                return fail(dev, QX_RESULT_CARDREMOVED, "chip card removed prematurely");
            if (rcode == 163)
                return fail(dev, QX_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
            return fail(dev, QX_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)", rcode);
        case 3: return go(10);
        case 5: return go(7);
        case 6: return go(16);
        case 7: return go(13);
        case 17:
            remove_key(dev, QX_TCPX_KEY_EMV_ACTIVE);
            // A plain cancel and the missing parameters of code 164 add no tags. Every other stop
            // merges what it carries, including the one that turns into a swipe.
            if (rcode != 0 && rcode != 164)
                quiet_parse();
            switch (rcode) {
                case 0: return fail(dev, QX_RESULT_CANCEL, "canceled");
                case 3: return fail(dev, QX_RESULT_CARDDECLINE, "card declined");
                case 156:
                case 161:
                case 169:
                case 170: return fail(dev, QX_RESULT_FAILURE_ICC, "error communicating with chip");
                case 157:
                    // On a hybrid reader the inserted card can still be read by its stripe. The
                    // card's interface and the allowed ones both become 1, so the rest of the
                    // operation treats the card as swiped, and post_end finishes the flow after
                    // state 19.
                    if (QX_tcpx_is_hybrid(dev)) {
                        QX_dev_log(dev, QX_LOG_INFO, "no matching AID's found, performing swipe instead");
                        put_flag(dev, QX_TCPX_KEY_NO_AID_MATCH, true);
                        put_uint(dev, QX_TCPX_KEY_CARD_IFACE, 1);
                        put_uint(dev, QX_TCPX_KEY_IFACES, 1);
                        return go(19);
                    }
                    return fail(dev, QX_RESULT_UNSUPPORTEDCARD, "no matching AID's found");
                case 159: return fail(dev, QX_RESULT_CARDREMOVED, "chip card removed prematurely");
                case 163:
                case 173: return fail(dev, QX_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
                case 164: return go(18);
                default: return fail(dev, QX_RESULT_DEVICE_ERROR, "EMV start exited early (rcode 0x%02X)", rcode);
            }
        case 18: return go(17);
        case 20:
            QX_dev_log(dev, QX_LOG_INFO, "Receiving CVM list (tag 8E) from VEGA, ignoring it.");
            QX_dev_start_timeout(dev, k_kernel_ms);
            return WAIT;
        default:
            return fail(dev, QX_RESULT_DEVICE_ERROR, "Received message with unexpected service code: %s (0x%02X)",
                        QX_vega_scode_to_str(scode), scode);
    }
}

// ---- continue ----

status_t ct_check(void *data, uint64_t *next)
{
    *next = tapped(dev_of(data)) ? 3 : 4;
    return NEXT;
}

// Leads to the receive state and passes over the acknowledgement in state 18. A tapped card's
// transaction is already running in the kernel, so the continue has sent nothing that is still to
// be acknowledged.
status_t post_to_19(void *, M_state_machine_status_t sub, uint64_t *next)
{
    if (sub != DONE && sub != NEXT)
        return sub;
    *next = 19;
    return NEXT;
}

// Only Interac asks for an account type; for the rest the flow goes straight to the call-back
// answer in state 6. The rows are given without ids, so position 0 is checking and 1 is savings,
// as ct_account reads them.
bool pre_account_menu(void *data, M_state_machine_status_t *status, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (!QX_vega_is_interac(dev)) {
        *next = 6;
        return skip_sub(status);
    }
    M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_insert(items, M_str_safe(QX_msg_to_string_dev(dev, 51)));
    M_list_str_insert(items, M_str_safe(QX_msg_to_string_dev(dev, 52)));
    set_menu(dev, M_str_safe(QX_msg_to_string_dev(dev, 53)), items, nullptr);
    QX_emvstatus_update(dev, 3);
    return true;
}

// Where the start showed a menu, going back restarts the transaction through state 16, so that the
// user can choose again there. Where it showed none, the way back is to present the card again.
status_t go_back_or_restart(QX_dev_t *dev, uint64_t *next)
{
    if (key_flag(dev, QX_TCPX_KEY_APP_MENU) || key_flag(dev, QX_TCPX_KEY_LANG_MENU)) {
        *next = 16;
        return NEXT;
    }
    return fail(dev, QX_RESULT_CORRECTION, "user wants to go back to card presentation screen");
}

status_t ct_account(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    uint64_t  c   = 0;
    if (!key_uint(dev, QX_TCPX_KEY_MENU_CHOICE, &c))
        return go_back_or_restart(dev, next);
    if (c > 1)
        return fail(dev, QX_RESULT_GENERICFAIL, "unhandled account type was selected from menu");
    const char *t = c == 0 ? "checking" : "savings";
    M_hash_dict_insert(result_dict(dev), "accounttype", t);
    QX_dev_log(dev, QX_LOG_INFO, "selected account type \"%s\"", t);
    // Coming from the offline PIN prompt, the call-back has been answered already and the kernel
    // is waiting for the PIN result's answer, so the flow goes to state 12, which gives it. On the
    // first pass it goes on to answer the call-back.
    if (key_flag(dev, QX_TCPX_KEY_PIN_BACK)) {
        QX_emvstatus_update(dev, 1);
        *next = 12;
        return NEXT;
    }
    QX_emvstatus_update(dev, 0);
    return NEXT;
}

status_t ct_callback(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev))
        return WAIT;
    uint64_t tt = key_uint_or(dev, QX_TCPX_KEY_TRANTYPE, 0);
    // A transaction of type 2, or 5 to 8, that is not debit sends an element with the answer: type
    // 5 on a credit card does, type 1 does not, and a debit card never does. The others answer
    // without data.
    if (!key_flag(dev, QX_TCPX_KEY_ISDEBIT) && (tt == 2 || (tt >= 5 && tt <= 8))) {
        if (QX_vega_send_emv_hex(dev, 18, 1, "FF15000103", 0) != 1)
            return ERROR;
        *next = 18;
        return NEXT;
    }
    return answer(dev, 18, 1, nullptr, next, 18);
}

status_t ct_amount(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev))
        return WAIT;
    if (QX_vega_send_amount(dev) != 1)
        return ERROR;
    *next = 18;
    return NEXT;
}

// The kernel's question about an earlier amount is answered with the text "0" whatever the
// transaction.
status_t ct_prev_amount(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev))
        return WAIT;
    if (!need_255(dev))
        return ERROR;
    return answer(dev, 10, 1, "0", next, 18);
}

status_t ct_offline_setup(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev))
        return WAIT;
    if (!need_255(dev))
        return ERROR;
    unsigned char rc = 1;
    // A bypass earlier in the transaction is repeated with code 13, without asking for a PIN
    // again. Otherwise 22 is sent where the user may bypass the PIN and 1 where not, and the
    // status changes because entry is about to begin.
    if (key_flag(dev, QX_TCPX_KEY_PIN_BYPASSED)) {
        rc = 13;
        QX_dev_log(dev, QX_LOG_INFO, "Offline pin bypassed");
    } else {
        rc = QX_vega_pin_bypass_allowed(dev) ? 22 : 1;
        QX_emvstatus_update(dev, 1);
    }
    return answer(dev, 9, rc, lang_code(QX_tcpx_get_current_language(dev)), next, 18);
}

// Sorts the outcome of offline PIN entry: accepted, bypassed, a message to show before entry goes
// on, or the user going back. The kernel waits for an answer with service code 7 throughout, also
// while a message or a menu is on display.
status_t ct_offline_result(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev))
        return WAIT;
    uint64_t rc = last_rcode(dev);
    // For a tapped card, going back is treated as code 165: message 81 is shown and the kernel is
    // answered, since a tap has no menus of the contact start to return to.
    if (rc == 168 && tapped(dev))
        rc = 165;
    switch (rc) {
        case 12:
            QX_dev_log(dev, QX_LOG_INFO, "Offline pin accepted");
            QX_emvstatus_update(dev, 0);
            remove_key(dev, QX_TCPX_KEY_PIN_BACK);
            return answer(dev, 7, 1, nullptr, next, 18);
        case 23:
            QX_dev_log(dev, QX_LOG_INFO, "Offline pin bypassed");
            QX_emvstatus_update(dev, 0);
            remove_key(dev, QX_TCPX_KEY_PIN_BACK);
            // Remembered for the rest of the transaction: ct_offline_setup and
            // ct_online_pin_result both answer 13 from it, so the user is not asked again.
            put_flag(dev, QX_TCPX_KEY_PIN_BYPASSED, true);
            return answer(dev, 7, 13, nullptr, next, 18);
        case 165:
        case 166:
        case 167: {
            // Code 167 shows message 82, the other two message 81. The timer is started here and
            // runs while state 11 draws the text; state 12 answers the kernel once the two seconds
            // are over.
            pre_text(dev, rc == 167 ? 82 : 81);
            QX_tcpx_data_t *p = QX_tcpx_data(dev);
            if (p->force_delay_timer != nullptr)
                M_event_timer_reset(p->force_delay_timer, 2000);
            *next = 11;
            return NEXT;
        }
        case 168:
            // With Interac, going back returns to the account menu while the kernel's transaction
            // stays open; PIN_BACK tells ct_account where to resume. Other cards restart or
            // present the card again.
            if (QX_vega_is_interac(dev)) {
                put_flag(dev, QX_TCPX_KEY_PIN_BACK, true);
                *next = 4;
                return NEXT;
            }
            return go_back_or_restart(dev, next);
        default:
            return fail(dev, QX_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)", static_cast<unsigned>(rc));
    }
}

status_t ct_after_pin_message(void *data, uint64_t *next)
{
    QX_dev_t       *dev = dev_of(data);
    QX_tcpx_data_t *p   = QX_tcpx_data(dev);
    // Waits only while the timer runs. Without a timer, or when the flow arrives from the account
    // menu and no pause is active, the answer goes out at once.
    if (p->force_delay_timer != nullptr && M_event_timer_get_status(p->force_delay_timer))
        return WAIT;
    remove_key(dev, QX_TCPX_KEY_PIN_BACK);
    return answer(dev, 7, 1, nullptr, next, 18);
}

bool pre_pin(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    // The PIN is bound to the account the sale goes with: the card object
    // takes it from the track 2 equivalent data (57) when the card gave
    // one, so the PIN does too; the application PAN (5A) only without 57.
    const char *icc  = key_str(dev, QX_TCPX_KEY_CALLBACK_DATA);
    // CALLBACK_DATA is set by the contact start, so without it the tags merged into the result so
    // far are used instead.
    if (M_str_isempty(icc))
        icc = M_hash_dict_get_direct(result_dict(dev), "icc");
    char           err[64];
    M_hash_dict_t *t = M_tlv_parse_tlv(icc, err, sizeof(err));
    char           digits[64];
    size_t         n = 0;
    // 57 is tried before 5A, and a tag that is missing or does not begin with a digit gives way to
    // the next. The digits end at the first other character: both "1234567D2512" and "1234567F"
    // give 1234567. With neither tag the key is not written.
    for (const char *tag : {"57", "5A"}) {
        if (t == nullptr || !M_tlv_tag_get_data(t, tag, digits, sizeof(digits)))
            continue;
        // The digits up to the separator (57) or the padding (5A).
        while (n < sizeof(digits) - 1 && M_chr_isdigit(digits[n]))
            n++;
        digits[n] = '\0';
        if (n != 0)
            break;
    }
    if (n != 0)
        put_str(dev, QX_TCPX_KEY_PIN_ACCOUNT, digits);
    // The account number is wiped from the stack once it has been stored.
    M_mem_set(digits, 0, sizeof(digits));
    M_hash_dict_destroy(t);
    return true;
}

status_t ct_online_pin_result(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (pausing(dev))
        return WAIT;
    // 161 is the answer when no PIN came about, which includes a tapped card's user going back,
    // since a tap has no menu to return to. A bypass answers 13 and an entered PIN 1, and going
    // back is tested before both.
    unsigned char rc = 161;
    if (key_flag(dev, QX_TCPX_KEY_PIN_BACK)) {
        if (!tapped(dev)) {
            if (QX_vega_is_interac(dev)) {
                *next = 4;
                return NEXT;
            }
            return go_back_or_restart(dev, next);
        }
    } else if (key_flag(dev, QX_TCPX_KEY_PIN_BYPASSED)) {
        rc = 13;
    } else if (!M_str_isempty(M_hash_dict_get_direct(result_dict(dev), "pin"))) {
        rc = 1;
    }
    return answer(dev, 8, rc, nullptr, next, 18);
}

// Clears what the abandoned attempt gathered. Tags are merged into "icc", not replaced, so without
// this the new attempt's result would still hold tags of the old one. The menu flags stay, because
// cs_language needs them to return to the application menu.
bool pre_restart(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t      *dev = dev_of(data);
    M_hash_dict_t *rd  = result_dict(dev);
    M_hash_dict_remove(rd, "icc");
    M_hash_dict_remove(rd, "icc_nonemv");
    M_hash_dict_remove(rd, "accounttype");
    remove_key(dev, QX_TCPX_KEY_PIN_BACK);
    QX_emvstatus_update(dev, 0);
    return true;
}

// The restarted contact start sets "needcontinue" for its caller, but here the continue is already
// running, so the mark is removed, also after a failure. The flow then resumes at the account
// menu.
status_t post_restart(void *data, M_state_machine_status_t sub, uint64_t *next)
{
    M_hash_dict_remove(result_dict(dev_of(data)), "needcontinue");
    if (sub != DONE && sub != NEXT)
        return sub;
    *next = 4;
    return NEXT;
}

// The tags are merged before the decline is looked at, so a declined transaction also returns its
// card data.
status_t ct_end_of_stage(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (QX_tcpx_wait_to_flush_writes(dev) != 0)
        return WAIT;
    if (!tlv_parse(dev, "emv continue", "error parsing TLV tag from EMV continue results", true))
        return ERROR;
    if (key_flag(dev, QX_TCPX_KEY_CARD_DECLINED))
        return fail(dev, QX_RESULT_CARDDECLINE, "card declined");
    return DONE;
}

// Once the kernel has taken a request of the continue (its ACK), the
// transaction's first result is due; once it has taken the host's answer,
// its final one. A request the kernel refused to the last resend (its NAK
// leaves no ACK due) leaves it waiting for that request: no result of the
// transaction is due from it then.
status_t acked_with_result_due(QX_dev_t *dev, const char *name, uint64_t ms, uint32_t step)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    status_t        s = ack_state(dev, name, ms);
    // Step 2 marks the final result as due and any other step the first one, and only while a
    // kernel transaction is active. The amount is noted at the same moment, so a result that comes
    // late can be compared with it. The acknowledgement's own status is returned unchanged.
    if (s == NEXT && key_flag(dev, QX_TCPX_KEY_EMV_ACTIVE)) {
        QX_owed_sent(&p->owed, step == 2 ? QX_OWED_FINAL : QX_OWED_FIRST);
        QX_owed_txn_amount(&p->owed, sent_amount(dev));
    } else if (s == ERROR && p->ack_due == 0) {
        QX_owed_settled(&p->owed);
    }
    return s;
}

status_t ct_ack(void *data, uint64_t *)
{
    return acked_with_result_due(dev_of(data), "send during EMV CONTINUE", k_kernel_ms, 1);
}

// Turns the kernel's stop into an outcome or a next state. Codes 2, 3 and 4 go to state 17, where
// their tags are merged, 19 goes to the second tap in state 15, and the rest fail the operation.
status_t ct_stop(QX_dev_t *dev, unsigned char rcode, uint64_t *next)
{
    remove_key(dev, QX_TCPX_KEY_EMV_ACTIVE);
    // Every other stop fails the transaction: its tags join the result, its
    // own outcome stands.
    if (rcode != 2 && rcode != 3 && rcode != 4 && rcode != 19)
        tlv_parse_quiet(dev, "emv continue", "error parsing TLV tag from EMV continue results", true);
    switch (rcode) {
        case 0: return fail(dev, QX_RESULT_CANCEL, "canceled");
        case 2:
        case 4: *next = 17; return NEXT;
        case 3:
            // The decline is only noted here. ct_end_of_stage merges the tags first and then fails
            // with CARDDECLINE.
            put_flag(dev, QX_TCPX_KEY_CARD_DECLINED, true);
            *next = 17;
            return NEXT;
        case 16:
        case 179:
        case 183: {
            // Names the interface to leave out when the caller tries again, "4" for a tap. The
            // buffer holds the longest 64-bit number, 20 digits, with its terminator.
            uint64_t ci = 0;
            if (key_uint(dev, QX_TCPX_KEY_CARD_IFACE, &ci)) {
                char t[24];
                M_snprintf(t, sizeof(t), "%llu", static_cast<unsigned long long>(ci));
                M_hash_dict_insert(result_dict(dev), "interface_disabled", t);
            }
            return fail(dev, QX_RESULT_UNSUPPORTEDCARD, "can't use cless interface for this card or transaction amount");
        }
        // State 15 cancels, asks the user to look at the phone and arms the tap again; post_to_19
        // then brings the flow back to receiving.
        case 19: *next = 15; return NEXT;
        case 156:
        case 161:
        case 169:
        case 170:
            if (tapped(dev))
                return fail(dev, QX_RESULT_FAILURE_CLESS, "error communicating with tapped chip");
            return fail(dev, QX_RESULT_FAILURE_ICC, "error communicating with inserted chip");
        case 157:
            put_flag(dev, QX_TCPX_KEY_NO_AID_MATCH, true);
            return fail(dev, QX_RESULT_UNSUPPORTEDCARD, "no matching AID's found");
        case 159: return fail(dev, QX_RESULT_CARDREMOVED, "chip card removed prematurely");
        case 160: return fail(dev, QX_RESULT_TIMEOUT, "timeout (offline pin entry)");
        case 163:
        case 173: return fail(dev, QX_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
        case 181: return fail(dev, QX_RESULT_FAILURE_CLESS_2PCARD, "multiple contactless cards presented at once");
        case 190: return fail(dev, QX_RESULT_UNSUPPORTEDCARD, "reader doesn't support this cless device");
        case 191:
            M_hash_dict_insert(result_dict(dev), "offline_decline", "badpin");
            return fail(dev, QX_RESULT_CARDDECLINE, "too many Interac mobile pin entry attempts");
        default: return fail(dev, QX_RESULT_DEVICE_ERROR, "EMV continue exited early (rcode 0x%02X)", rcode);
    }
}

// The hub of the continue: requests for the amount, a PIN or an earlier amount go to their
// handlers, while GO ONLINE and a stop are first put to judge, because either may belong to an
// earlier transaction.
status_t ct_receive(void *data, uint64_t *next)
{
    QX_dev_t     *dev   = dev_of(data);
    unsigned char scode = 0;
    unsigned char rcode = 0;
    int           g     = receive(dev, "receive response in EMV CONTINUE", &scode, &rcode);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    QX_dev_log(dev, QX_LOG_DEBUG, "Received SCODE = (0x%02X) %s", scode, QX_vega_scode_to_str(scode));
    QX_dev_log(dev, QX_LOG_DEBUG, "Received RCODE = (0x%02X) %s", rcode, QX_vega_rcode_to_str(rcode));
    QX_dev_stop_timeout(dev);
    auto go = [&](uint64_t id) {
        *next = id;
        return NEXT;
    };
    switch (scode) {
        case 6: return go(7);
        case 7: return go(10);
        case 8: return go(13);
        case 9: return go(9);
        case 10: return go(8);
        case 14: {
            // Judged before anything is written to the result, so a message passed over leaves no
            // mark. The last argument makes this message's counter and number those of the
            // transaction, against which later results are compared.
            switch (judge(dev, "emv continue (GO ONLINE)", QX_OWED_FIRST, true, true)) {
                case QX_OWED_PASS: return pass_over(dev, k_kernel_ms);
                case QX_OWED_REFUSE: return ERROR;
                case QX_OWED_TAKE: break;
            }
            QX_dev_log(dev, QX_LOG_INFO, "GO ONLINE");
            M_hash_dict_t *rd = result_dict(dev);
            // A transaction marked "rfid" goes online but gets no "needcomplete", so its caller is
            // not asked to bring the host's answer back to the kernel.
            if (!M_str_istrue(M_hash_dict_get_direct(rd, "rfid")))
                M_hash_dict_insert(rd, "needcomplete", "yes");
            M_hash_dict_insert(rd, "goonline", "yes");
            return go(17);
        }
        case 17:
            // Codes 2 and 4 are the approvals and every other code counts as declining. The
            // difference matters when the result cannot be told from an owed one: an approval is
            // then refused, while a decline may stand.
            switch (judge(dev, "emv continue (EMV result)", QX_OWED_FIRST, rcode == 2 || rcode == 4, false)) {
                case QX_OWED_PASS: return pass_over(dev, k_kernel_ms);
                case QX_OWED_REFUSE: return ERROR;
                case QX_OWED_TAKE: break;
            }
            return ct_stop(dev, rcode, next);
        case 20:
            QX_dev_log(dev, QX_LOG_INFO, "Receiving CVM list (tag 8E) from VEGA, ignoring it.");
            QX_dev_start_timeout(dev, k_kernel_ms);
            return WAIT;
        // Needs no answer; the wait for the next message starts afresh.
        case 32: QX_dev_start_timeout(dev, k_kernel_ms); return WAIT;
        default:
            return fail(dev, QX_RESULT_DEVICE_ERROR, "Received message with unexpected service code: %s (0x%02X)",
                        QX_vega_scode_to_str(scode), scode);
    }
}

// ct_offline_result has already stored the text, 81 or 82, so there is nothing to prepare and the
// display just runs.
bool pre_pin_text(void *, M_state_machine_status_t *, uint64_t *) { return true; }

// ---- complete ----

status_t cp_send(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // With this flag set the kernel gets code 162 and no tags in place of a host answer. The final
    // result is then awaited just as after a normal answer.
    if (key_flag(dev, QX_TCPX_KEY_HOST_ICC_FLAG)) {
        if (QX_vega_send_emv(dev, 14, 162, nullptr, 0, 0) != 1)
            return ERROR;
        *next = 4;
        return NEXT;
    }
    const char *host = M_str_safe(key_str(dev, QX_TCPX_KEY_HOST_ICC));
    M_buf_t    *ber  = M_buf_create();
    M_buf_add_str(ber, host);
    // DF16 is added to the host's tags when they hold a usable response code. Otherwise they are
    // sent as they are, which is not an error.
    char dfe[64] = {0};
    if (QX_tcpx_df16(host, dfe, sizeof(dfe)))
        M_buf_add_str(ber, dfe);
    M_buf_t *vega = M_buf_create();
    // The joined BER hex is converted to the kernel's own form before sending. Tags that cannot be
    // read end the completion with GENERICFAIL, and the kernel is sent nothing.
    bool     ok   = QX_vega_convert_tlv_from_std(dev, vega, M_buf_peek(ber), "GO ONLINE response from host");
    M_buf_cancel(ber);
    if (!ok) {
        M_buf_cancel(vega);
        return fail(dev, QX_RESULT_GENERICFAIL, "error reading tags returned in GO ONLINE response from host: %s", host);
    }
    if (QX_vega_send_emv_buf_merge(dev, 14, 1, vega, 0) != 1)
        return ERROR;
    *next = 4;
    return NEXT;
}

status_t cp_end(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (QX_tcpx_wait_to_flush_writes(dev) != 0)
        return WAIT;
    // Merged before the decline is tested, so that the card's final tags reach the caller in
    // either case.
    if (!tlv_parse(dev, "emv complete (card)", "error parsing TLV tag from EMV complete results", false))
        return ERROR;
    if (key_flag(dev, QX_TCPX_KEY_CARD_DECLINED))
        return fail(dev, QX_RESULT_CARDDECLINE, "card declined");
    return DONE;
}

status_t cp_ack(void *data, uint64_t *)
{
    return acked_with_result_due(dev_of(data), "send during EMV COMPLETE", 10000, 2);
}

status_t cp_receive(void *data, uint64_t *next)
{
    QX_dev_t     *dev   = dev_of(data);
    unsigned char scode = 0;
    unsigned char rcode = 0;
    int           g     = receive(dev, "receive response in EMV COMPLETE", &scode, &rcode);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    QX_dev_log(dev, QX_LOG_DEBUG, "Received SCODE = %s", QX_vega_scode_to_str(scode));
    QX_dev_stop_timeout(dev);
    // After the host's answer a stop is the only message expected, so there is no request cycle as
    // in the continue.
    if (scode != 17)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Received message with unexpected service code: %s (0x%02X)",
                    QX_vega_scode_to_str(scode), scode);
    switch (judge(dev, "emv complete (EMV final result)", QX_OWED_FINAL, rcode == 2 || rcode == 4, false)) {
        case QX_OWED_PASS: return pass_over(dev, 10000);
        case QX_OWED_REFUSE: return ERROR;
        case QX_OWED_TAKE: break;
    }
    // Done only once the result is accepted as this transaction's; one passed over leaves the
    // transaction active and the wait running.
    remove_key(dev, QX_TCPX_KEY_EMV_ACTIVE);
    switch (rcode) {
        // A decline is noted and then takes the same way as an approval through state 3, where
        // cp_end merges the tags and fails with CARDDECLINE.
        case 3: put_flag(dev, QX_TCPX_KEY_CARD_DECLINED, true); [[fallthrough]];
        case 2:
        case 4: *next = 3; return NEXT;
        case 156:
        case 161:
        case 169:
        case 170: return fail(dev, QX_RESULT_FAILURE_ICC, "error communicating with chip");
        case 159: return fail(dev, QX_RESULT_CARDREMOVED, "chip card removed prematurely");
        case 0: return fail(dev, QX_RESULT_CANCEL, "canceled");
        default: return fail(dev, QX_RESULT_DEVICE_ERROR, "EMV complete exited early (rcode 0x%02X)", rcode);
    }
}

// ---- restarts ----

bool pre_see_phone(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Read later by wt_request, which may then add FF28, and by wt_answer, which fails instead of
    // going on without contactless.
    put_flag(dev, QX_TCPX_KEY_SEE_PHONE, true);
    return pre_text(dev, 119);
}
bool pre_tap_text(void *data, M_state_machine_status_t *, uint64_t *) { return pre_text(dev_of(data), 115); }

status_t cr_pause(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Leaves the "see phone" text on display for three seconds before the prompt to tap replaces
    // it.
    return pausing(dev, 3000) ? WAIT : NEXT;
}

// Attached to the first state added in the contact start, the continue and the completion, so that
// each can stop the kernel's transaction. It passes true to the cancel flow, while the cancels
// that are ordinary steps of a flow pass false.
M_state_machine_cleanup_t *cancel_cleanup()
{
    return sub_cleanup(1, "cancel EMV txn", QX_tcpx_flow_emv_cancel(true));
}

} // namespace

// Records that the current transaction's result may still come, so that judge can tell it from the
// next one's. Does nothing when the device has no driver data yet.
void QX_tcpx_give_up(QX_dev_t *dev, const char *why)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p != nullptr)
        QX_owed_give_up(dev, &p->owed, why);
}

void QX_tcpx_new_sale(QX_dev_t *dev)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (p == nullptr)
        return;
    // The order matters: what the old transaction still owes is recorded before the new one begins
    // in the same record.
    QX_owed_give_up(dev, &p->owed, "new sale");
    QX_owed_txn_begin(&p->owed);
}

extern "C" {

// Builds the DF16 element, a list of response codes, from the host's code in 8A. Returns false
// with out empty when 8A is missing or is not two characters long.
bool QX_tcpx_df16(const char *host_ber_hex, char *out, size_t out_len)
{
    if (out == nullptr || out_len == 0)
        return false;
    out[0]      = '\0';
    char err[64];
    M_hash_dict_t *t  = M_tlv_parse_tlv(host_ber_hex, err, sizeof(err));
    const char    *a8 = t != nullptr ? M_hash_dict_get_direct(t, "8A") : nullptr;
    if (M_str_len(a8) != 4) {
        M_hash_dict_destroy(t);
        return false;
    }
    M_buf_t *v = M_buf_create();
    M_buf_add_bytes_hex(v, a8);
    char code[3] = {0};
    // Copied to a local buffer, because the string from the dictionary is freed just below while
    // the code is still needed. The hex "3531" becomes "51".
    M_mem_copy(code, M_buf_peek(v), 2);
    M_buf_cancel(v);
    M_hash_dict_destroy(t);
    // The host's code replaces the default of its kind: 00, 10 and 11 are approvals, 01 and 02
    // referrals, and anything else a decline. Codes that begin with Y or Z keep all the defaults,
    // since the list already starts with such codes.
    const char *appr = "00", *decl = "05", *refl = "01";
    if (M_str_eq(code, "00") || M_str_eq(code, "10") || M_str_eq(code, "11"))
        appr = code;
    else if (M_str_eq(code, "01") || M_str_eq(code, "02"))
        refl = code;
    else if (code[0] == 'Y' || code[0] == 'Z')
        ;
    else
        decl = code;
    char text[32];
    // With the host code "51" this gives Y1Z1Y2Z2Y3Z300510104: twelve fixed characters, three
    // codes of two and "04", 20 in all.
    M_snprintf(text, sizeof(text), "Y1Z1Y2Z2Y3Z3%s%s%s04", appr, decl, refl);
    char *hex = M_bincodec_encode_alloc(reinterpret_cast<const unsigned char *>(text), 20, 0, M_BINCODEC_HEX);
    // 20 characters are 0x14, the length byte in DF1614, and become 40 hex digits; with the six of
    // the prefix that makes 46, so out needs room for 47 with the terminator.
    bool  ok  = M_snprintf(out, out_len, "DF1614%s", hex) == 46;
    M_free(hex);
    return ok;
}

M_state_machine_t *QX_tcpx_flow_emv_cless_start(void)
{
    // Arms the tap and ends in state 5 without waiting for a card. States 6 and 7 are entered from
    // wt_answer, to load parameters and try again or to close the session when contactless is
    // refused.
    M_state_machine_t *m = M_state_machine_create(0, "wait for tap", k_flags);
    add_sub(m, 1, "open emv session", QX_tcpx_flow_session_open());
    add(m, 2, "requesting wait for tap", wt_request, sub_cleanup(8, "close emv session", QX_tcpx_flow_session_close()));
    add(m, 3, "waiting for ack", wt_ack);
    add(m, 4, "receiving wait for tap confirmation", wt_answer);
    add(m, 5, "waiting for contactless logo to display, so we can overwrite it", wt_logo);
    add_sub(m, 6, "init emv params", QX_tcpx_flow_emv_init(), nullptr, post_back_to_2);
    add_sub(m, 7, "close emv session", QX_tcpx_flow_session_close());
    return m;
}

M_state_machine_t *QX_tcpx_flow_emv_cless_restart(void)
{
    // The first transaction is cancelled before any text is shown, and the new start comes last,
    // so the kernel listens again only once the prompt to tap has been displayed.
    M_state_machine_t *m = M_state_machine_create(0, "emv contacltess restart", k_flags);
    add_sub(m, 1, "cancel EMV txn", QX_tcpx_flow_emv_cancel(false));
    add_sub(m, 2, "displaying see phone message", QX_tcpx_flow_display_message(), pre_see_phone);
    add(m, 3, "displaying see phone message", cr_pause);
    add_sub(m, 4, "displaying see phone message", QX_tcpx_flow_display_message(), pre_tap_text);
    add_sub(m, 5, "restart EMV txn", QX_tcpx_flow_emv_cless_start());
    return m;
}

M_state_machine_t *QX_tcpx_flow_emv_contact_start(void)
{
    // States 20 and 21 are the request cycle: a handler sends its answer and names 20, and 21
    // picks the next handler. These numbers are written into the handlers' *next, so renumbering a
    // state means changing those too.
    M_state_machine_t *m = M_state_machine_create(0, "emv contact start", k_flags);
    add_sub_cleanup(m, 4, "displaying wait message", QX_tcpx_flow_display_message(), pre_wait_text, nullptr,
                    cancel_cleanup());
    add_sub(m, 5, "open emv session", QX_tcpx_flow_session_open());
    add(m, 6, "sending start emv command", cs_start);
    add(m, 7, "handling VEGA language choice", cs_language);
    add_sub(m, 8, "displaying language menu to user", QX_tcpx_flow_menu());
    add(m, 9, "sending language choice to VEGA", cs_language_choice);
    add(m, 10, "handling VEGA application choice", cs_app_list);
    add_sub(m, 11, "displaying application menu to user", QX_tcpx_flow_menu());
    add(m, 12, "sending application choice to VEGA", cs_app_choice);
    add(m, 13, "handling VEGA application confirmation request", cs_confirm_req);
    add_sub(m, 14, "confirming application with user", QX_tcpx_flow_confirm());
    add(m, 15, "handling result of application confirmation", cs_confirm_result);
    add(m, 16, "getting transaction amount for VEGA", cs_amount);
    add(m, 17, "getting EMV start TLV tags from VEGA", cs_callback);
    add(m, 18, "reloading saved EMV params", cs_reload);
    add_sub(m, 3, "cancel EMV txn", QX_tcpx_flow_emv_cancel(false), nullptr, post_cs_cancel);
    add_sub(m, 19, "do no-aid-match swipe", QX_tcpx_flow_payment_start_swipe_inserted(), nullptr, post_end);
    add(m, 20, "receiving ack to command sent to VEGA", cs_ack);
    add(m, 21, "receiving message from VEGA", cs_receive);
    return m;
}

M_state_machine_t *QX_tcpx_flow_emv_contact_restart(void)
{
    // Runs as a sub-machine of the continue, which then resumes at its own state 4. The old
    // transaction must be cancelled before the start command is sent again.
    M_state_machine_t *m = M_state_machine_create(0, "emv contact restart", k_flags);
    add_sub(m, 2, "cancel EMV txn", QX_tcpx_flow_emv_cancel(false));
    add_sub(m, 3, "restart EMV txn", QX_tcpx_flow_emv_contact_start());
    return m;
}

M_state_machine_t *QX_tcpx_flow_emv_continue(void)
{
    // The request cycle here is states 18 and 19. Contact cards enter through the account menu and
    // the call-back answer, tapped ones go to 19 directly, and both leave through state 17 when
    // the kernel ends the stage or goes online.
    M_state_machine_t *m = M_state_machine_create(0, "emv continue", k_flags);
    add(m, 2, "check if card presented by tap", ct_check, cancel_cleanup());
    add_sub_cleanup(m, 3, "displaying wait message", QX_tcpx_flow_display_message(), pre_wait_text, post_to_19,
                    cancel_cleanup());
    add_sub(m, 4, "displaying account type menu to user", QX_tcpx_flow_menu(), pre_account_menu);
    add(m, 5, "saving chosen account type", ct_account);
    add(m, 6, "sending EMV callback response", ct_callback);
    add(m, 7, "getting transaction amount for VEGA", ct_amount);
    add(m, 8, "getting previous txn amount for VEGA", ct_prev_amount);
    add(m, 9, "handling offline PIN setup", ct_offline_setup);
    add(m, 10, "handling offline PIN result", ct_offline_result);
    add_sub(m, 11, "displaying pin message", QX_tcpx_flow_display_message(), pre_pin_text);
    add(m, 12, "waiting while user reads pin message", ct_after_pin_message);
    add_sub(m, 13, "getting online PIN", QX_tcpx_flow_pin(), pre_pin);
    add(m, 14, "handling online PIN result", ct_online_pin_result);
    add_sub(m, 15, "waiting for re-tap", QX_tcpx_flow_emv_cless_restart(), nullptr, post_to_19);
    add_sub(m, 16, "restarting EMV", QX_tcpx_flow_emv_contact_restart(), pre_restart, post_restart);
    add(m, 17, "handling end of stage tags", ct_end_of_stage);
    add(m, 18, "receiving ack to command sent to VEGA", ct_ack);
    add(m, 19, "receiving message from VEGA", ct_receive);
    return m;
}

M_state_machine_t *QX_tcpx_flow_emv_complete(void)
{
    // State 2 jumps over 3 to the acknowledgement in 4; state 3 is entered from cp_receive once a
    // final result has been accepted, and its DONE ends the flow.
    M_state_machine_t *m = M_state_machine_create(0, "emv complete", k_flags);
    add(m, 2, "sending host response to GO ONLINE", cp_send, cancel_cleanup());
    add(m, 3, "handling end of transaction tags", cp_end);
    add(m, 4, "receiving ack to command sent to VEGA", cp_ack);
    add(m, 5, "receiving message from VEGA", cp_receive);
    return m;
}

} // extern "C"
