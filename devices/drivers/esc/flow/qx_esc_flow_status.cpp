// Receipt printer flows: status query, drawer status, print, cash drawer
// and the Star barcode reader.
#include "devices/drivers/esc/qx_esc_int.hpp"

#include "quarnix/io/m_io_int.hpp"

#include <quarnix/base.h>

namespace {

using st_t = M_state_machine_status_t;

constexpr st_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr st_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

QX_dev_t *D(void *d) { return static_cast<QX_dev_t *>(d); }

// Bit 0 is the lowest: bit(0x08, 3) is true.
bool bit(unsigned char b, int n) { return ((b >> n) & 1) != 0; }

// Steps run in the order they are added. The ids only name jump targets, which is why a check can
// begin with id 29 and the Epson paper steps 8 and 9 can stand before 4.
void add(M_state_machine_t *sm, uint64_t id, const char *descr, M_state_machine_state_cb fn)
{
    M_state_machine_insert_state(sm, id, 0, descr, fn, nullptr, nullptr);
}

st_t discard(void *d, uint64_t *) { return esc_read_discard(D(d)); }

// ---- status commands ----

struct cmd {
    unsigned char bytes[3];
    const char   *descr;
    const char   *item;
};
// The requests are constants with static storage because they serve as template arguments of req
// and rcv, and because the driver data keeps pointers to their texts until the check ends.
constexpr cmd k_epson_drawer  = {{0x10, 0x04, 0x01}, "Cash drawer status request", "printer status"};
constexpr cmd k_epson_paper   = {{0x10, 0x04, 0x04}, "Paper status request", "paper status"};
constexpr cmd k_epson_offline = {{0x10, 0x04, 0x02}, "Offline status request", "offline status"};
constexpr cmd k_epson_error   = {{0x10, 0x04, 0x03}, "Error status request", "error status"};
constexpr cmd k_star_status   = {{0x1B, 0x06, 0x01}, "Status request", ""};
constexpr cmd k_seiko_int     = {{0x1D, 0x72, 0x00}, "Internal error status request", "internal error status"};
constexpr cmd k_seiko_ext     = {{0x1D, 0x72, 0x01}, "External error status request", "external error status"};
constexpr cmd k_seiko_printer = {{0x1D, 0x72, 0x02}, "Printer status request", "printer status"};
constexpr cmd k_seiko_drawer  = {{0x1D, 0x72, 0x03}, "Cash drawer status request", "drawer status"};
constexpr cmd k_seiko_offline = {{0x1D, 0x72, 0x08}, "Offline status request", "offline status"};
constexpr cmd k_seiko_cutter  = {{0x1D, 0x72, 0x09}, "Cutter status request", "cutter status"};

// ---- one status check ----
//
// Status replies carry nothing of the request they answer. A reply taken at
// once (a lone status, the line quiet behind it) may yet be a stale status
// the printer sent unasked, with the answer still to come; that is seen only
// later, when the printer turns out to send status unasked. So the check
// ends by asking its last request again: the same answer, from a printer
// not seen sending status unasked while the check took its replies at once,
// confirms the check. Otherwise the check runs again from its start (each
// reply let settle once the printer was seen sending status unasked), with
// what the result held when it began; a check that
// cannot be confirmed in ESC_CHECK_RUNS runs fails. A failure a reply
// reports is held until the check is confirmed: it may be another request's
// answer.

constexpr uint64_t k_check_again_req = 27;
// The three ids lie above 1 to 26, which the family steps use, so they can be added to the full
// check and to the drawer check alike.
constexpr uint64_t k_check_again_rcv = 28;
constexpr uint64_t k_check_begin     = 29;

// Returns a copy the caller must free, or null when the key or the whole dictionary is absent. A
// copy is needed because the steps of the check change the entry afterwards.
char *dict_dup(QX_dev_t *dev, const char *key)
{
    const char *v = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, key) : nullptr;
    return v != nullptr ? M_strdup(v) : nullptr;
}

// Sets the key to v, or removes it when v is null. Together with dict_dup this restores an entry
// exactly, including its absence.
void dict_put(QX_dev_t *dev, const char *key, const char *v)
{
    if (dev->result_dict == nullptr) {
        // Removing from a dictionary that does not exist needs no work, so none is created for it.
        if (v == nullptr)
            return;
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    }
    M_hash_dict_remove(dev->result_dict, key);
    if (v != nullptr)
        M_hash_dict_insert(dev->result_dict, key, v);
}

// Frees the saved values and clears the pointers, so a second call does no harm.
void check_forget(esc_data_t *p)
{
    M_free(p->check_printer);
    M_free(p->check_drawer);
    M_free(p->check_error);
    p->check_printer = nullptr;
    p->check_drawer  = nullptr;
    p->check_error   = nullptr;
}

// Saves the result and the three entries a check may change, then resets the counters.
// check_again_rcv puts these values back before another run. It runs once per check and is not
// part of the loop: repeating it would set check_runs back to 1 and the limit would not be
// reached.
st_t check_begin(void *d, uint64_t *)
{
    QX_dev_t   *dev = D(d);
    esc_data_t *p   = esc_priv(dev);
    // Copies can be left over from a check that ended in a failed read, as that path does not free
    // them.
    check_forget(p);
    p->check_runs      = 1;
    p->check_fast      = 0;
    p->check_unsure    = 0;
    p->check_failed    = 0;
    p->check_reply_len = 0;
    p->check_result    = dev->result;
    p->check_printer   = dict_dup(dev, "printer");
    p->check_drawer    = dict_dup(dev, "cashdrawer");
    p->check_error     = dict_dup(dev, "error");
    return NEXT;
}

// The first request state of the check of the machine being built.
uint64_t check_first(QX_dev_t *dev, bool drawer_only)
{
    // The ids must match the ones added in esc_condition and esc_drawer_condition. The full check
    // of Epson and Seiko restarts at 1, so that the default state is set again; the Star one
    // starts at 13, whose receive step sets the default itself.
    esc_data_t *p = esc_priv(dev);
    if (p->family == ESC_FAMILY_STAR)
        return drawer_only ? 11 : 13;
    if (drawer_only)
        return p->family == ESC_FAMILY_EPSON ? 2 : 21;
    return 1;
}

// Sends again what the last req step recorded. After a complete Epson check that is the error
// status request; after a failure it is the request whose reply reported it.
template <bool DrawerOnly> st_t check_again_req(void *d, uint64_t *)
{
    QX_dev_t   *dev = D(d);
    esc_data_t *p   = esc_priv(dev);
    esc_drop_stale(dev, p->check_descr);
    return esc_send_cmd(dev, p->check_cmd, 3, p->check_descr);
}

// Ends the check or sends it back to its start. DrawerOnly decides which start, as the full and
// the drawer check share this code but not their first step.
template <bool DrawerOnly> st_t check_again_rcv(void *d, uint64_t *next)
{
    QX_dev_t     *dev = D(d);
    esc_data_t   *p   = esc_priv(dev);
    unsigned char m[15];
    // Star answers with a line of several bytes and sets n itself; the other families answer with
    // one byte, so n is set to 1 before the read.
    size_t        n  = 0;
    st_t          st = p->family == ESC_FAMILY_STAR ? star_line_read_status(dev, m, &n)
                                                    : (n = 1, esc_read_status(dev, m, p->check_item));
    // A wait comes back here later with nothing changed; a failed read ends the machine without
    // another run.
    if (st != NEXT)
        return st;
    // The length is compared first, so that a shorter reply with the same beginning does not count
    // as the same.
    const bool same = n == p->check_reply_len && M_mem_eq(m, p->check_reply, n);
    // Three things must hold: the same answer twice, no reply marked as unsure, and no reply taken
    // at once from a printer known to send status unasked. p->stray is not reset between runs, so
    // what was learned in one run applies to the next.
    if (same && !p->check_unsure && !(p->stray && p->check_fast)) {
        check_forget(p);
        // A failure held back by took is reported now; its error text was set when the reply was
        // read.
        return p->check_failed ? ERROR : NEXT;
    }
    // check_runs starts at 1 and counts the run that just ended: with a limit of 3, the third
    // unconfirmed run fails.
    if (p->check_runs >= ESC_CHECK_RUNS) {
        QX_dev_log(dev, QX_LOG_INFO, "Status replies not told apart in %d checks", p->check_runs);
        esc_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to receive %s",
                  M_str_isempty(p->check_item) ? "printer status" : p->check_item);
        check_forget(p);
        return ERROR;
    }
    // A state that changed between the two asks (a drawer opening) runs the
    // check again as it ran; replies taken at once before the printer was
    // seen sending status unasked are read again, each let settle.
    QX_dev_log(dev, QX_LOG_INFO, "%s: the status check runs again",
               !same             ? "The last status asked again answered otherwise"
               : p->check_unsure ? "A reply could not be told apart"
                                 : "Replies taken before the printer was seen sending status unasked");
    p->check_runs++;
    p->check_fast      = 0;
    p->check_unsure    = 0;
    p->check_failed    = 0;
    p->check_reply_len = 0;
    // The unconfirmed run may have set an error or a status from a reply that was not its own.
    // These go back to the saved values, otherwise they would remain even if the next run finds
    // nothing wrong.
    dev->result        = p->check_result;
    dict_put(dev, "printer", p->check_printer);
    dict_put(dev, "cashdrawer", p->check_drawer);
    dict_put(dev, "error", p->check_error);
    *next = check_first(dev, DrawerOnly);
    return NEXT;
}

// A status request. What is still buffered came before it (an answer the
// printer sent again, automatic status) and is not its answer: taken as the
// answer, it would put the checks one answer or more behind the printer.
template <const cmd &C> st_t req(void *d, uint64_t *)
{
    QX_dev_t   *dev = D(d);
    esc_data_t *p   = esc_priv(dev);
    // Recorded before sending, so that check_again_req can repeat it. Each request of a check
    // overwrites the one before.
    M_mem_copy(p->check_cmd, C.bytes, 3);
    p->check_descr = C.descr;
    p->check_item  = C.item;
    esc_drop_stale(dev, C.descr);
    return esc_send_cmd(dev, C.bytes, 3, C.descr);
}

// A reply taken: kept for the check's end; a failure it reports waits for
// the check to be confirmed.
st_t took(QX_dev_t *dev, const unsigned char *m, size_t n, st_t st, uint64_t *next)
{
    esc_data_t *p = esc_priv(dev);
    // Keeps the copy within the buffer; the stored length is the shortened one.
    if (n > sizeof(p->check_reply))
        n = sizeof(p->check_reply);
    M_mem_copy(p->check_reply, m, n);
    p->check_reply_len = n;
    if (st != ERROR)
        return st;
    // The failure becomes a jump: the remaining requests are skipped and the one that failed is
    // asked again. An Epson offline reply with bit 6 set goes from step 5 to 27, and the check
    // fails at 28 if the same answer comes back.
    p->check_failed = 1;
    *next           = k_check_again_req;
    return NEXT;
}

// Reads the status byte of C and hands it to F.
template <const cmd &C, st_t (*F)(QX_dev_t *, unsigned char)> st_t rcv(void *d, uint64_t *next)
{
    unsigned char b  = 0;
    st_t          st = esc_read_status(D(d), &b, C.item);
    // F sees the byte only when a reply is complete. A wait or a failed read passes through
    // unchanged and is not held back like a failure reported by the printer.
    return st != NEXT ? st : took(D(d), &b, 1, F(D(d), b), next);
}

// Set before the first request, so that a check in which no reply reports anything ends as idle.
st_t set_default(void *d, uint64_t *)
{
    esc_set_status(D(d), "idle");
    return NEXT;
}

// Stands for the whole check on a Star handheld: nothing is sent, and both entries say that there
// is no state to tell.
st_t set_handheld_default(void *d, uint64_t *)
{
    esc_set_status(D(d), "na");
    esc_set_drawer(D(d), "na");
    return NEXT;
}

// ---- Epson ----

st_t epson_drawer(QX_dev_t *dev, unsigned char b)
{
    if (!bit(b, 2)) {
        esc_set_drawer(dev, "open");
        QX_dev_log(dev, QX_LOG_DEBUG, "Epson printer status: cash drawer is open");
    } else {
        esc_set_drawer(dev, "closed");
        QX_dev_log(dev, QX_LOG_DEBUG, "Epson printer status: cash drawer is closed");
    }
    if (bit(b, 3) || bit(b, 5))
        esc_set_status(dev, "offline");
    return NEXT;
}

// Both bits of a pair must be set, and paper out wins over paper low: 0x72 is out, 0x1E is low,
// and 0x7E, with both pairs set, is out.
st_t epson_paper(QX_dev_t *dev, unsigned char b)
{
    if (bit(b, 5) && bit(b, 6))
        esc_set_status(dev, "paper_out");
    else if (bit(b, 2) && bit(b, 3))
        esc_set_status(dev, "paper_low");
    return NEXT;
}

// Cover and paper are tested independently and only set the status. Bit 6 fails the check, after
// the status was set, so the cause is kept beside the error.
st_t epson_offline(QX_dev_t *dev, unsigned char b)
{
    if (bit(b, 2))
        esc_set_status(dev, "cover_open");
    if (bit(b, 5))
        esc_set_status(dev, "paper_out");
    if (bit(b, 6)) {
        esc_error(dev, QX_RESULT_DEVICE_ERROR, "Printer reported general offline error");
        return ERROR;
    }
    return NEXT;
}

// A paper jam alone is a status, not a failure. The failures are tested from the gravest down and
// the first one ends the step: with bits 2, 5 and 6 set, the unrecoverable error is reported.
st_t epson_error(QX_dev_t *dev, unsigned char b)
{
    if (bit(b, 3))
        esc_set_status(dev, "paper_jam");
    if (bit(b, 5)) {
        esc_error(dev, QX_RESULT_DEVICE_ERROR, "Printer reported unrecoverable error and needs to be restarted");
        return ERROR;
    }
    if (bit(b, 2)) {
        esc_error(dev, QX_RESULT_DEVICE_ERROR, "Printer reported recoverable error and needs to be restarted");
        return ERROR;
    }
    if (bit(b, 6)) {
        esc_error(dev, QX_RESULT_GENERICFAIL, "Printer is fixing error. Please retry.");
        return ERROR;
    }
    return NEXT;
}

// ---- Star ----

struct star_bit {
    // Index into the whole reply, counted from 0, and the bit within that byte.
    int         byte;
    int         bit;
    const char *status; // or NULL for an error
    const char *error;
};
// Read from top to bottom by star_printer_bits, which stops at the first error. The order
// therefore decides which of several errors is reported and which status entries are still applied
// before it.
constexpr star_bit k_star_bits[] = {
    {2, 6, "offline", nullptr},
    {2, 5, "cover_open", nullptr},
    {2, 3, "offline", nullptr},
    {3, 6, nullptr, "Printer reported high printer head temperature"},
    {3, 5, nullptr, "Printer reported non-recoverable error"},
    {3, 3, "paper_jam", nullptr},
    {3, 2, nullptr, "Printer reported error with head thermistor"},
    {4, 1, nullptr, "Printer reported voltage error"},
    {5, 3, "paper_out", nullptr},
    {9, 6, nullptr, "Printer stopped due to high PCB temperature"},
    {9, 5, nullptr, "Printer reported cash drawer function error"},
    {9, 3, nullptr, "Printer reported FLASH access error"},
    {9, 2, nullptr, "Printer reported EEPROM access error"},
    {9, 1, nullptr, "Printer reported SRAM access error"},
    {10, 6, nullptr, "Printer reported PCB thermistor error"},
    {10, 5, nullptr, "Printer reported Sensor adjustment error"},
    {10, 3, "cover_open", nullptr},
};

// Here a set bit means open, the reverse of the Epson and Seiko bytes. m must hold at least three
// bytes, as no length is passed.
void star_drawer_bits(QX_dev_t *dev, const unsigned char *m)
{
    esc_set_drawer(dev, bit(m[2], 2) ? "open" : "closed");
}

// Sends the same request as the full Star check but looks at the drawer bit alone, so an error bit
// in the reply does not fail a drawer query.
st_t star_rcv_drawer(void *d, uint64_t *next)
{
    unsigned char m[15];
    size_t        n  = 0;
    st_t          st = star_line_read_status(D(d), m, &n);
    if (st != NEXT)
        return st;
    star_drawer_bits(D(d), m);
    return took(D(d), m, n, NEXT, next);
}

// Turns one reply into drawer state, printer status and perhaps an error. One request is enough
// for this family, so idle is set here and not in a step of its own.
st_t star_printer_bits(QX_dev_t *dev, const unsigned char *m, size_t n)
{
    star_drawer_bits(dev, m);
    esc_set_status(dev, "idle");
    for (const star_bit &r : k_star_bits) {
        // A reply may be shorter than the table expects; rows beyond its end count as not set.
        // With n = 9, the rows for bytes 9 and 10 are skipped.
        if (static_cast<size_t>(r.byte) >= n || !bit(m[r.byte], r.bit))
            continue;
        if (r.status != nullptr) {
            esc_set_status(dev, r.status);
        } else {
            esc_error(dev, QX_RESULT_DEVICE_ERROR, "%s", r.error);
            return ERROR;
        }
    }
    return NEXT;
}

// The bits are evaluated before took stores the reply, so an error they report is already set when
// took holds it back for confirmation.
st_t star_rcv_printer(void *d, uint64_t *next)
{
    QX_dev_t     *dev = D(d);
    unsigned char m[15];
    size_t        n  = 0;
    st_t          st = star_line_read_status(dev, m, &n);
    if (st != NEXT)
        return st;
    return took(dev, m, n, star_printer_bits(dev, m, n), next);
}

// ---- Seiko ----

st_t seiko_int(QX_dev_t *dev, unsigned char b)
{
    if (bit(b, 3))
        esc_set_status(dev, "paper_jam");
    const char *err = bit(b, 0)   ? "Printer reported voltage error"
                      : bit(b, 1) ? "Printer reported hardware error"
                      : bit(b, 2) ? "Printer reported head temperature error"
                                  : nullptr;
    if (err != nullptr) {
        esc_error(dev, QX_RESULT_DEVICE_ERROR, "%s", err);
        return ERROR;
    }
    return NEXT;
}

// Paper out hides an open cover when both bits are set, as in 0x09.
st_t seiko_ext(QX_dev_t *dev, unsigned char b)
{
    if (bit(b, 0))
        esc_set_status(dev, "paper_out");
    else if (bit(b, 3))
        esc_set_status(dev, "cover_open");
    return NEXT;
}

// Bits 0, 2 and 3 each count as printing; bit 1 is not looked at.
st_t seiko_printer(QX_dev_t *dev, unsigned char b)
{
    if (bit(b, 0) || bit(b, 2) || bit(b, 3))
        esc_set_status(dev, "printing");
    return NEXT;
}

// Inverted like the Epson drawer bit: 0x00 is open, 0x08 closed.
st_t seiko_drawer(QX_dev_t *dev, unsigned char b)
{
    bool open = !bit(b, 3);
    esc_set_drawer(dev, open ? "open" : "closed");
    QX_dev_log(dev, QX_LOG_DEBUG, "Seiko printer status: cash drawer is %s", open ? "open" : "closed");
    return NEXT;
}

// Paper out is tested first although its bit is the higher one, so 0x03 gives paper_out, the same
// preference as in seiko_ext.
st_t seiko_offline(QX_dev_t *dev, unsigned char b)
{
    if (bit(b, 1))
        esc_set_status(dev, "paper_out");
    else if (bit(b, 0))
        esc_set_status(dev, "cover_open");
    return NEXT;
}

// Either cutter bit is reported as a paper jam, which post_print turns into a failed print.
st_t seiko_cutter(QX_dev_t *dev, unsigned char b)
{
    if (bit(b, 0) || bit(b, 1))
        esc_set_status(dev, "paper_jam");
    return NEXT;
}

// ---- print ----

const unsigned char k_mode_epson[] = {0x1B, 0x53};
const unsigned char k_mode_star[]  = {0x1B, 0x1D, 0x50, 0x31};

// Selects the print mode where the printer takes such a command. Seiko shares the Epson bytes.
st_t req_mode(void *d, uint64_t *next)
{
    QX_dev_t   *dev = D(d);
    esc_data_t *p   = esc_priv(dev);
    // The range test relies on the family constants being in a row, from Epson to Seiko with Star
    // between them.
    if (p->model_id == 5 || p->model_id == 9 || esc_is_handheld(p->model_id) || p->family < ESC_FAMILY_EPSON ||
        p->family > ESC_FAMILY_SEIKO) {
        *next = 4;
        return NEXT;
    }
    if (p->family == ESC_FAMILY_STAR)
        return esc_send_cmd(dev, k_mode_star, sizeof(k_mode_star), "Select mode");
    return esc_send_cmd(dev, k_mode_epson, sizeof(k_mode_epson), "Select mode");
}

// Puts the text and the closing commands into one buffer, so that they go out as one send. Without
// a text only the closing commands are sent.
st_t req_print(void *d, uint64_t *)
{
    QX_dev_t   *dev = D(d);
    esc_data_t *p   = esc_priv(dev);
    M_buf_t    *buf = M_buf_create();
    if (p->print_text != nullptr)
        M_buf_add_str(buf, p->print_text);
    bool hh = esc_is_handheld(p->model_id);
    if (p->family == ESC_FAMILY_STAR) {
        static const unsigned char feed_hh[] = {0x1B, 0x4A, 0x65};
        static const unsigned char align[]   = {0x1B, 0x61, 0x03};
        static const unsigned char feed[]    = {0x1B, 0x64, 0x03};
        // Both arrays are three bytes long, which the shared length relies on.
        M_buf_add_bytes(buf, hh ? feed_hh : align, 3);
        M_buf_add_bytes(buf, feed, 3);
    } else {
        static const unsigned char feed[] = {0x1B, 0x64, 0x05};
        static const unsigned char cut[]  = {0x1D, 0x56, 0x01};
        M_buf_add_bytes(buf, feed, 3);
        // A handheld gets the feed but no cut command.
        if (!hh)
            M_buf_add_bytes(buf, cut, 3);
    }
    // The buffer is handed over here and is not freed or used afterwards.
    return esc_send_buf(dev, buf, "Print");
}

// Before the text goes out: a printer whose status already says that it
// cannot print (paper out, cover open) is not sent the text. It would wait
// in the printer and come out after paper is loaded, and a reprint after the
// failure would print it twice.
st_t pre_print(void *d, M_state_machine_status_t sub, uint64_t *)
{
    QX_dev_t *dev = D(d);
    if (sub != M_STATE_MACHINE_STATUS_DONE)
        return sub == M_STATE_MACHINE_STATUS_NEXT ? NEXT : ERROR;
    // The check leaves its finding in the result dictionary, which may not exist. A status such as
    // paper_low does not stop the text.
    const char *s = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "printer") : nullptr;
    if (M_str_eq(s, "paper_out")) {
        esc_error(dev, QX_RESULT_NOPAPER, nullptr);
        QX_dev_log(dev, QX_LOG_INFO, "Paper out: the text is not sent");
        // DONE ends the whole print at once, so neither the mode command nor the second check
        // runs. The failure is carried by the result set just above, not by the state machine.
        return M_STATE_MACHINE_STATUS_DONE;
    }
    if (M_str_eq(s, "cover_open")) {
        esc_error(dev, QX_RESULT_DEVICE_ERROR, "Printer cover open");
        QX_dev_log(dev, QX_LOG_INFO, "Cover open: the text is not sent");
        return M_STATE_MACHINE_STATUS_DONE;
    }
    return NEXT;
}

// After the text went out: a printer that cannot have printed it is a
// failure, never a success (paper out and paper jam have their own codes;
// a cover found open or the printer found offline fail the print too).
st_t post_print(void *d, M_state_machine_status_t sub, uint64_t *)
{
    QX_dev_t *dev = D(d);
    if (sub != M_STATE_MACHINE_STATUS_DONE)
        return sub == M_STATE_MACHINE_STATUS_NEXT ? NEXT : ERROR;
    const char *s = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "printer") : nullptr;
    if (M_str_eq(s, "paper_out"))
        esc_error(dev, QX_RESULT_NOPAPER, nullptr);
    else if (M_str_eq(s, "paper_jam"))
        esc_error(dev, QX_RESULT_PAPERJAM, nullptr);
    else if (M_str_eq(s, "cover_open"))
        esc_error(dev, QX_RESULT_DEVICE_ERROR, "Printer cover open");
    else if (M_str_eq(s, "offline"))
        esc_error(dev, QX_RESULT_DEVICE_ERROR, "Printer offline");
    // Also returned after a failure was set: this is the last step, so the machine ends normally
    // and the caller learns of the failure from the device result.
    return NEXT;
}

// ---- drawer ----

const unsigned char k_kick_pulse[] = {0x10, 0x14, 0x01, 0x00, 0x02};
const unsigned char k_kick_bel[]   = {0x07};

// The open command carries no proof that the drawer moved; that is what the check in step 4 is
// for.
st_t req_kick(void *d, uint64_t *)
{
    QX_dev_t *dev = D(d);
    if (esc_priv(dev)->family == ESC_FAMILY_STAR)
        return esc_send_cmd(dev, k_kick_bel, 1, "Cash drawer open request");
    return esc_send_cmd(dev, k_kick_pulse, sizeof(k_kick_pulse), "Cash drawer open request");
}

// Reads what the last drawer check stored. A missing dictionary or entry counts as not open.
bool drawer_open(QX_dev_t *dev)
{
    return dev->result_dict != nullptr && M_str_eq(M_hash_dict_get_direct(dev->result_dict, "cashdrawer"), "open");
}

// A drawer already open does not stop the flow. The result is noted and the open command is still
// sent; post_open keeps that result if its first check finds the drawer open.
st_t pre_open(void *d, M_state_machine_status_t sub, uint64_t *)
{
    QX_dev_t *dev = D(d);
    if (sub != M_STATE_MACHINE_STATUS_DONE)
        return ERROR;
    if (drawer_open(dev)) {
        dev->result = QX_RESULT_ALREADYOPEN;
        QX_dev_log(dev, QX_LOG_INFO, "Cash drawer appears to be already open");
    }
    return NEXT;
}

// Runs after each drawer check that follows the open command. Steps 4 and 5 form a loop: check,
// pause, check again, until the drawer is open or the window has passed.
st_t post_open(void *d, M_state_machine_status_t sub, uint64_t *next)
{
    QX_dev_t   *dev = D(d);
    esc_data_t *p   = esc_priv(dev);
    if (sub != M_STATE_MACHINE_STATUS_DONE)
        return ERROR;
    if (drawer_open(dev)) {
        // Only a miss noted by an earlier round is turned into success. A first check that finds
        // the drawer open leaves the result alone, so ALREADYOPEN from pre_open survives.
        if (dev->result == QX_RESULT_NOTOPEN)
            dev->result = QX_RESULT_SUCCESS;
        p->drawer_active = 0;
        // DONE and not NEXT, because the pause step is added after this one and NEXT would lead
        // into it.
        return M_STATE_MACHINE_STATUS_DONE;
    }
    // Set on each miss, so the right result stands whenever the window ends. The next check saves
    // it in check_begin and restores it if it has to run again.
    dev->result = QX_RESULT_NOTOPEN;
    int64_t now = quarnix::io::mono_us();
    // The first miss opens the window. The time counts from this check, not from the open command.
    if (!p->drawer_active) {
        p->drawer_active   = 1;
        p->drawer_start_us = now;
        p->drawer_checks   = 1;
        QX_dev_log(dev, QX_LOG_INFO, "Checking drawer status for 1s");
        *next = 5;
        return NEXT;
    }
    // The window is logged once, at its start and its end: a check every
    // pause, not one line per check.
    auto elapsed = static_cast<unsigned long long>((now - p->drawer_start_us) / 1000);
    if (elapsed < ESC_DRAWER_RECHECK_MS) {
        p->drawer_checks++;
        *next = 5;
        return NEXT;
    }
    QX_dev_log(dev, QX_LOG_INFO, "Cash drawer still shut after %llu ms (%u checks)", elapsed, p->drawer_checks);
    p->drawer_active = 0;
    return M_STATE_MACHINE_STATUS_DONE;
}

// The pause between two drawer checks of the re-check window.
st_t drawer_pause(void *d, uint64_t *next)
{
    // While the pause runs, the step waits and is called again; then it returns to the drawer
    // check in step 4. Without it the printer would be asked without a break for the whole window.
    if (esc_pause(D(d), ESC_DRAWER_RECHECK_PAUSE_MS))
        return M_STATE_MACHINE_STATUS_WAIT;
    *next = 4;
    return NEXT;
}

// ---- barcode ----

const unsigned char k_bc_status[]   = {0x1B, 0x1D, 0x42, 0x31};
const unsigned char k_bc_clear[]    = {0x1B, 0x1D, 0x42, 0x33};
const unsigned char k_bc_get[]      = {0x1B, 0x1D, 0x42, 0x32};

st_t bc_req_status(void *d, uint64_t *) { return esc_send_cmd(D(d), k_bc_status, 4, "Query reader status"); }

// The answer begins with the same four bytes as the request, which serve as its header; buf[0] is
// the first byte behind them.
st_t bc_rcv_status(void *d, uint64_t *)
{
    char buf[16];
    st_t st = esc_read_msg(D(d), buf, sizeof(buf), 1, k_bc_status, sizeof(k_bc_status), nullptr, 0);
    if (st != NEXT)
        return st;
    // Bit 1 must be set for a connected reader. If it is clear, the flow ends here, before it
    // starts to poll for a barcode.
    if ((static_cast<unsigned char>(buf[0]) & 0x02) == 0) {
        esc_error(D(d), QX_RESULT_INVALIDUSE, "Barcode reader not connected");
        return ERROR;
    }
    return NEXT;
}

st_t bc_req_clear(void *d, uint64_t *) { return esc_send_cmd(D(d), k_bc_clear, 4, "Clear buffer"); }

// Asks for a barcode, after a pause if the last answer was empty. The flag stays set while the
// pause runs, so a repeated call goes on waiting, and is cleared just before sending.
st_t bc_req_get(void *d, uint64_t *)
{
    QX_dev_t   *dev = D(d);
    esc_data_t *p   = esc_priv(dev);
    if (p->poll_pause) {
        if (esc_pause(dev, ESC_BARCODE_POLL_PAUSE_MS))
            return M_STATE_MACHINE_STATUS_WAIT;
        p->poll_pause = 0;
    }
    return esc_send_cmd(dev, k_bc_get, 4, "Get barcode");
}

// Judges the buffered bytes without taking them out, so that an incomplete reply is still whole
// when more bytes arrive.
st_t bc_rcv_get(void *d, uint64_t *next)
{
    QX_dev_t     *dev = D(d);
    char          text[256];
    esc_barcode_t r   = esc_barcode_reply(M_parser_peek(dev->read_parser), M_parser_len(dev->read_parser), text,
                                          sizeof(text));
    if (r == ESC_BARCODE_WAIT)
        return M_STATE_MACHINE_STATUS_WAIT;
    esc_stop_timer(dev);
    // The whole buffer is consumed, so that no rest of this reply is read as part of the next.
    M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser));
    if (r == ESC_BARCODE_EMPTY) {
        // No barcode yet: back to step 5, this time with a pause. This step sets no limit on the
        // number of rounds.
        esc_priv(dev)->poll_pause = 1;
        *next                     = 5;
        return NEXT;
    }
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    // Reached with a barcode in text. Removing the key first leaves a single entry for it.
    M_hash_dict_remove(dev->result_dict, "barcode");
    M_hash_dict_insert(dev->result_dict, "barcode", text);
    return NEXT;
}

} // namespace

// Builds the full status check: begin, the family's requests, then the repeat of the last one. It
// is used alone and, by esc_print, as a part of the print flow. model_id must be known by now, as
// it decides which steps a handheld gets.
M_state_machine_t *esc_condition(QX_dev_t *dev)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return nullptr;
    M_state_machine_t *sm = M_state_machine_create(0, "Query status", M_STATE_MACHINE_LINEAR_END);
    bool               hh = esc_is_handheld(p->model_id);
    // The same condition guards the closing steps below and the two must stay alike: the repeat
    // needs the values saved here, and without the repeat a failure held back by took would not be
    // reported.
    if (p->family >= ESC_FAMILY_EPSON && p->family <= ESC_FAMILY_SEIKO && !(p->family == ESC_FAMILY_STAR && hh))
        add(sm, k_check_begin, "Begin status check", check_begin);
    switch (p->family) {
        case ESC_FAMILY_EPSON:
            // Step 1 comes after the begin step, so the saved values are those from before the
            // default was set, and a restart at 1 sets the default again.
            add(sm, 1, "Set default state", set_default);
            add(sm, 2, "Request cash drawer status", req<k_epson_drawer>);
            add(sm, 3, "Receive cash drawer status", rcv<k_epson_drawer, epson_drawer>);
            add(sm, 8, "Request paper status", req<k_epson_paper>);
            add(sm, 9, "Receive paper status", rcv<k_epson_paper, epson_paper>);
            add(sm, 4, "Request offline status", req<k_epson_offline>);
            add(sm, 5, "Receive offline status", rcv<k_epson_offline, epson_offline>);
            add(sm, 6, "Request error status", req<k_epson_error>);
            add(sm, 7, "Receive error status", rcv<k_epson_error, epson_error>);
            break;
        case ESC_FAMILY_STAR:
            // The Star handheld sends no request, so it has nothing to confirm and gets neither
            // the begin nor the repeat steps.
            if (hh) {
                add(sm, 10, "Set handheld default state", set_handheld_default);
            } else {
                add(sm, 13, "Request printer status", req<k_star_status>);
                add(sm, 14, "Receive printer status", star_rcv_printer);
            }
            break;
        case ESC_FAMILY_SEIKO:
            add(sm, 1, "Set default state", set_default);
            add(sm, 15, "Request internal error status", req<k_seiko_int>);
            add(sm, 16, "Receive internal error status", rcv<k_seiko_int, seiko_int>);
            add(sm, 17, "Request external error status", req<k_seiko_ext>);
            add(sm, 18, "Receive external error status", rcv<k_seiko_ext, seiko_ext>);
            add(sm, 19, "Request printer status", req<k_seiko_printer>);
            add(sm, 20, "Receive printer status", rcv<k_seiko_printer, seiko_printer>);
            // A handheld is not asked about a drawer or a cutter.
            if (!hh) {
                add(sm, 21, "Request cash drawer status", req<k_seiko_drawer>);
                add(sm, 22, "Receive cash drawer status", rcv<k_seiko_drawer, seiko_drawer>);
            }
            add(sm, 23, "Request offline status", req<k_seiko_offline>);
            add(sm, 24, "Receive offline status", rcv<k_seiko_offline, seiko_offline>);
            if (!hh) {
                add(sm, 25, "Request cutter status", req<k_seiko_cutter>);
                add(sm, 26, "Receive cutter status", rcv<k_seiko_cutter, seiko_cutter>);
            }
            break;
        default:
            break;
    }
    if (p->family >= ESC_FAMILY_EPSON && p->family <= ESC_FAMILY_SEIKO && !(p->family == ESC_FAMILY_STAR && hh)) {
        // Added last, so they follow the last family step; took also jumps here directly when a
        // reply reports a failure.
        add(sm, k_check_again_req, "Request the last status again", check_again_req<false>);
        add(sm, k_check_again_rcv, "Receive the last status again", check_again_rcv<false>);
    }
    return sm;
}

// A shorter check with only the drawer request. It sets no default printer status. Returns null
// for a handheld as well as for a device without driver data, so the caller must test for that.
M_state_machine_t *esc_drawer_condition(QX_dev_t *dev)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr || esc_is_handheld(p->model_id))
        return nullptr;
    M_state_machine_t *sm = M_state_machine_create(0, "Query cash drawer status", M_STATE_MACHINE_LINEAR_END);
    const bool         known = p->family >= ESC_FAMILY_EPSON && p->family <= ESC_FAMILY_SEIKO;
    if (known)
        add(sm, k_check_begin, "Begin status check", check_begin);
    switch (p->family) {
        case ESC_FAMILY_EPSON:
            add(sm, 2, "Request cash drawer status", req<k_epson_drawer>);
            add(sm, 3, "Receive cash drawer status", rcv<k_epson_drawer, epson_drawer>);
            break;
        case ESC_FAMILY_STAR:
            // Star uses ids of its own here, because the same request is followed by a different
            // receive step than in the full check.
            add(sm, 11, "Request cash drawer status", req<k_star_status>);
            add(sm, 12, "Receive cash drawer status", star_rcv_drawer);
            break;
        case ESC_FAMILY_SEIKO:
            add(sm, 21, "Request cash drawer status", req<k_seiko_drawer>);
            add(sm, 22, "Receive cash drawer status", rcv<k_seiko_drawer, seiko_drawer>);
            break;
        default:
            break;
    }
    if (known) {
        // The true variant restarts at the drawer request. The false one would jump to step 1 or
        // 13, which this machine does not have.
        add(sm, k_check_again_req, "Request the last status again", check_again_req<true>);
        add(sm, k_check_again_rcv, "Receive the last status again", check_again_rcv<true>);
    }
    return sm;
}

// Check, mode, text, check again. The same status check stands before and after the text;
// pre_print and post_print give it its two meanings.
M_state_machine_t *esc_print(QX_dev_t *dev)
{
    if (esc_priv(dev) == nullptr)
        return nullptr;
    M_state_machine_t *cond = esc_condition(dev);
    M_state_machine_t *sm   = M_state_machine_create(0, "Print", M_STATE_MACHINE_LINEAR_END);
    // The steps of the inner machine have their own ids, so its step 1 and the step 1 here do not
    // clash, and a jump inside the check stays inside it.
    M_state_machine_insert_sub_state_machine(sm, 1, 0, "Check printer status", cond, nullptr, pre_print, nullptr,
                                             nullptr);
    add(sm, 2, "Request mode", req_mode);
    add(sm, 3, "Receive mode", discard);
    add(sm, 4, "Request print", req_print);
    add(sm, 5, "Receive print", discard);
    M_state_machine_insert_sub_state_machine(sm, 6, 0, "Check paper status", cond, nullptr, post_print, nullptr,
                                             nullptr);
    // cond is inserted twice and destroyed before the machine is returned, so this relies on the
    // inserts keeping copies of their own.
    M_state_machine_destroy(cond);
    return sm;
}

// Check, open command, then the check and pause loop of post_open and drawer_pause. pre_open and
// post_open share one drawer check.
M_state_machine_t *esc_open_cashdrawer(QX_dev_t *dev)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return nullptr;
    // The window state lives in the driver data and outlasts a machine. A window left open by an
    // aborted run would otherwise count its time from back then.
    p->drawer_active   = 0;
    p->drawer_start_us = 0;
    M_state_machine_t *sm = M_state_machine_create(0, "Open Cash Drawer",
                                                   M_STATE_MACHINE_LINEAR_END | M_STATE_MACHINE_SELF_CALL);
    M_state_machine_t *dc = esc_drawer_condition(dev);
    M_state_machine_insert_sub_state_machine(sm, 1, 0, "Check pre-open drawer status", dc, nullptr, pre_open, nullptr,
                                             nullptr);
    add(sm, 2, "Request open cash drawer", req_kick);
    add(sm, 3, "Receive open cash drawer", discard);
    M_state_machine_insert_sub_state_machine(sm, 4, 0, "Check post-open drawer status", dc, nullptr, post_open,
                                             nullptr, nullptr);
    // Null for a handheld: there is then no loop to pause in and nothing to free.
    if (dc != nullptr) {
        // Added after step 4 but reached only by a jump from post_open, which otherwise ends the
        // machine itself.
        add(sm, 5, "Pause before the next drawer check", drawer_pause);
        M_state_machine_destroy(dc);
    }
    return sm;
}

// Reader status, clear, poll until a barcode comes, clear again. The first clear keeps a barcode
// scanned earlier from being taken as the answer; the last one empties the reader's buffer after
// the read.
M_state_machine_t *esc_read_barcode(QX_dev_t *dev)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return nullptr;
    // The first request goes out without a pause, even if an earlier run stopped between two
    // polls.
    p->poll_pause         = 0;
    M_state_machine_t *sm = M_state_machine_create(0, "Read barcode", M_STATE_MACHINE_LINEAR_END);
    // Other families get a machine without steps.
    if (p->family != ESC_FAMILY_STAR)
        return sm;
    add(sm, 1, "Request reader status", bc_req_status);
    add(sm, 2, "Receive reader status", bc_rcv_status);
    add(sm, 3, "Request pre clear buffer", bc_req_clear);
    add(sm, 4, "Receive pre clear buffer", discard);
    // Steps 5 and 6 are the poll loop: bc_rcv_get jumps back to 5 after an empty answer and moves
    // on to 7 once it has a barcode.
    add(sm, 5, "Request barcode", bc_req_get);
    add(sm, 6, "Receive barcode", bc_rcv_get);
    add(sm, 7, "Request post clear buffer", bc_req_clear);
    add(sm, 8, "Receive post clear buffer", discard);
    return sm;
}
