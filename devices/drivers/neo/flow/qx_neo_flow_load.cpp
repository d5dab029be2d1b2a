// "Device load": writes the handle's EMV configuration into a NEO reader.
// It clears what the reader holds, then loads either the magnetic-stripe
// settings alone (no configuration level set) or the terminal data, the CA
// public keys, the contact AIDs and the contactless groups and AIDs. The
// load identifier (9F4E) goes with the last record only, and is kept in the
// device information once the reader has taken it: a load cut short leaves
// the old identifier everywhere.
#include "devices/drivers/neo/flow/qx_neo_flow_int.hpp"

#include <zorvane/qx_load.h>

#include <initializer_list>

using namespace zorvane::neo;
using namespace zorvane::neo::flow;

namespace {

// In milliseconds, so 16 seconds. It applies to the 0x0409 clear of the contactless configuration
// alone, which is why that state calls neo_send itself instead of going through request.
constexpr uint64_t k_clear_cless_timeout_ms = 16000;

// Decides what a receive state does when no full reply could be read. Bytes still in the read
// parser mean another frame may already be there, so the state self is run again at once; with an
// empty parser the machine waits for more data. Because a re-run is also reported as NEXT, callers
// with work to do after a reply must compare *next with their own id before going on.
status_t again(QX_dev_t *dev, uint64_t *next, uint64_t self)
{
    if (dev->read_parser != nullptr && M_parser_len(dev->read_parser) != 0) {
        *next = self;
        return NEXT;
    }
    return WAIT;
}

// A strict receive of one command's reply.
status_t strict(QX_dev_t *dev, uint8_t expected, const char *desc, uint64_t *next, uint64_t self)
{
    status_t st = neo_receive_strict(dev, expected, nullptr, desc);
    // The time-out keeps running while the reply is incomplete, so re-runs and waits share the
    // limit that was started with the send.
    if (st == WAIT)
        return again(dev, next, self);
    // Reached on success and on failure alike: once the receive has ended, a late time-out must
    // not hit the next command.
    QX_dev_stop_timeout(dev);
    return st;
}

// A receive whose listed statuses count as success; others fail with
// result (or the status's own when result is NONE) and "fmt: status".
status_t lenient(QX_dev_t *dev, uint8_t expected, const char *desc, std::initializer_list<uint8_t> ok_statuses,
                 QX_result_t result, const char *fail_text, uint64_t *next, uint64_t self)
{
    // The plain receive hands back the command and status instead of judging them, which lets the
    // tests below accept chosen statuses that a strict receive might refuse.
    uint8_t  cmd  = 0;
    uint8_t  stat = 0;
    status_t st   = neo_receive(dev, expected, &cmd, &stat, nullptr, desc);
    if (st == WAIT)
        return again(dev, next, self);
    QX_dev_stop_timeout(dev);
    // A receive that failed has no status worth judging, so its result goes back unchanged and
    // nothing more is logged here.
    if (st != NEXT)
        return st;
    if (neo_stat_to_result(cmd, stat) == QX_RESULT_SUCCESS)
        return NEXT;
    // Statuses the caller treats as harmless for its command. For the CAPK clears these are 0x4B
    // and 0x60, so a reader answering 0x4B there moves the load on just like a plain success.
    for (uint8_t s : ok_statuses)
        if (s == stat)
            return NEXT;
    // A fixed result hides the reader's own code from the caller, though the message still names
    // the status. Clearing the contact AIDs passes QX_RESULT_NONE and so reports the result mapped
    // from the status.
    neo_log_error(dev, result != QX_RESULT_NONE ? result : neo_stat_to_result(cmd, stat), "%s: %s", fail_text,
                  neo_stat_to_string(dev, cmd, stat));
    return ERROR;
}

// True for a contactless-only reader. The contact steps are skipped on it, whether through the pre
// callbacks or, for the magnetic-stripe settings, inside st_msr_contact.
bool kiosk(QX_dev_t *dev) { return neo_is_cless_only(dev); }
bool ar3(QX_dev_t *dev) { return neo_protocol(dev) == NEO_PROTOCOL_AR3; }
// True for the NEO1 and NEO2 protocols. It gates poll on demand and both CAPK loads, so a reader
// with another protocol goes through this flow without them.
bool neo12(QX_dev_t *dev)
{
    int p = neo_protocol(dev);
    return p == NEO_PROTOCOL_NEO1 || p == NEO_PROTOCOL_NEO2;
}

// Field 30 read with no AID, so it is a setting of the whole terminal. Empty selects the
// magnetic-stripe load in pre_msr; otherwise its first character picks the configuration in
// st_set_loa.
const char *loa_id(QX_dev_t *dev) { return QX_load_get_emvfield(dev->load, nullptr, 30, 0); }

// The queue of hex records waiting to be sent, created on first use. It returns a reference to the
// pointer in the driver data so that clear_list can replace the stored list. The CAPK, contact
// AID, group and contactless AID stages each refill it in turn, so a stage has to drain or clear
// it before the next one builds.
M_list_str_t *&work(QX_dev_t *dev)
{
    neo_data_t *d = neo_data(dev);
    if (d->work_list == nullptr)
        d->work_list = M_list_str_create(M_LIST_STR_NONE);
    return d->work_list;
}

// The contactless AIDs being handled, kept apart from the work list because both are needed at
// once: groups and AID records are built from this list into the other. While clearing it holds
// the AIDs still to be disabled; while loading it holds those to be enabled.
M_list_str_t *&aids(QX_dev_t *dev)
{
    neo_data_t *d = neo_data(dev);
    if (d->aid_list == nullptr)
        d->aid_list = M_list_str_create(M_LIST_STR_NONE);
    return d->aid_list;
}

// Destroys the list and puts a new empty one in the same field. Strings obtained from the old list
// with M_list_str_at are invalid afterwards, so none may be held across this call.
void clear_list(M_list_str_t *&l)
{
    M_list_str_destroy(l);
    l = M_list_str_create(M_LIST_STR_NONE);
}

// Sends one table (optionally with the contact form's count first).
status_t send_table(QX_dev_t *dev, uint16_t command, int type, bool counted, const char *desc, const char *fail_text,
                    uint64_t timeout_ms = NEO_REQUEST_TIMEOUT_MS)
{
    size_t         len   = 0;
    size_t         count = 0;
    char           err[256];
    // No AID and group 0 ask for a table of the whole terminal. The type picks which: 1 and 2 are
    // the magnetic-stripe settings for contact and contactless, 3 and 5 the default configurations
    // for the same two.
    unsigned char *tlvs = neo_load_table(dev, nullptr, 0, type, &len, &count, err, sizeof(err));
    if (tlvs == nullptr) {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "%s: %s", fail_text, err);
        return ERROR;
    }
    M_buf_t *b = M_buf_create();
    // The contact commands want the count ahead of the data, low byte first. A count of 18 goes
    // out as 12 00, and 300 (0x012C) as 2C 01. The contactless tables go out without it.
    if (counted) {
        M_buf_add_byte(b, static_cast<unsigned char>(count & 0xFF));
        M_buf_add_byte(b, static_cast<unsigned char>((count >> 8) & 0xFF));
    }
    M_buf_add_bytes(b, tlvs, len);
    M_free(tlvs);
    // Started before the send, so the wait for the reply is already limited when the receive state
    // is entered.
    QX_dev_start_timeout(dev, timeout_ms);
    status_t st = neo_send(dev, command, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b), desc);
    // The buffer belongs to this function and is released whatever neo_send returned.
    M_buf_cancel(b);
    return st;
}

// Sends the first record of the work list (hex text).
status_t send_first(QX_dev_t *dev, uint16_t command, const char *what, const char *desc)
{
    // The record is only looked at here. It stays at the head of the list until next_record
    // removes it after a good reply, so the list must not be empty when this runs; the build and
    // check states end their machine early when there is nothing to send.
    const char *rec = M_list_str_at(work(dev), 0);
    QX_dev_log(dev, QX_LOG_DEBUG, "Loading %s: %s", what, M_str_safe(rec));
    QX_dev_start_timeout(dev, NEO_REQUEST_TIMEOUT_MS);
    return neo_send_hex(dev, command, rec, desc);
}

// After a record's reply: the next one, or on.
status_t next_record(QX_dev_t *dev, uint64_t *next, uint64_t send_state)
{
    // Drops the record just acknowledged. If others remain, *next points back to the send state;
    // otherwise *next is left alone and the machine goes on to its following state, or ends if
    // there is none. Three records therefore give three send and receive rounds, with two jumps
    // back.
    M_list_str_remove_at(work(dev), 0);
    if (M_list_str_len(work(dev)) != 0)
        *next = send_state;
    return NEXT;
}

bool pre_skip_if(bool skip, M_state_machine_status_t *status)
{
    *status = NEXT;
    // A pre callback that returns false keeps the sub-machine from running, and the NEXT set above
    // moves the parent to its following state. Skipping is thus a normal outcome and not an error.
    return !skip;
}

// ---- enable poll ----

bool pre_enable_poll(void *data, M_state_machine_status_t *status, uint64_t *)
{
    // Besides choosing whether to set the poll mode, this prepares the whole load. It is done in
    // the pre callback because that runs even on readers where the sub-machine itself is skipped.
    QX_dev_t   *dev = dev_of(data);
    neo_data_t *d   = neo_data(dev);
    // Holds the load identifier back from the tables built from now on. pre_msr or pre_loadid
    // lifts this just before the stage that ends the load.
    d->omit_loadid  = 1;
    // Both lists live in the driver data and outlast a flow, so records left by an earlier load
    // that stopped half way would otherwise still be queued.
    clear_list(work(dev));
    clear_list(aids(dev));
    return pre_skip_if(!neo12(dev), status);
}

// In this flow the high byte of a command is what its receive state expects back: 0x0101 is
// answered under 0x01, 0x6005 under 0x60 and 0xD005 under 0xD0.
status_t st_poll(void *data, uint64_t *)
{
    const unsigned char on = 0x01;
    return request(dev_of(data), 0x0101, &on, 1, "set poll mode");
}

// The 3 is this state's id in the machine built by neo_flow_load. Receive states name their own id
// so that again can re-enter them, so renumbering a state means changing its callback too.
status_t st_poll_recv(void *data, uint64_t *next) { return strict(dev_of(data), 0x01, "set poll mode", next, 3); }

// ---- clearing ----

status_t st_clear_cless(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_dev_start_timeout(dev, k_clear_cless_timeout_ms);
    return neo_send(dev, 0x0409, nullptr, 0, "clear contactless config");
}

status_t st_clear_cless_recv(void *data, uint64_t *next)
{
    return strict(dev_of(data), 0x04, "clear contactless config", next, 3);
}

// Guards the contact configuration, both when it is cleared and when it is loaded:
// contactless-only and AR3 readers skip it. The contact CAPK clear and the contact AIDs use
// pre_contact, which still lets AR3 through.
bool pre_contact_not_ar3(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    return pre_skip_if(kiosk(dev) || ar3(dev), status);
}

bool pre_contact(void *data, M_state_machine_status_t *status, uint64_t *)
{
    return pre_skip_if(kiosk(dev_of(data)), status);
}

status_t st_clear_contact(void *data, uint64_t *)
{
    return request(dev_of(data), 0x6005, nullptr, 0, "clear contact config");
}

status_t st_clear_contact_recv(void *data, uint64_t *next)
{
    return lenient(dev_of(data), 0x60, "clear contact config", {0x60}, QX_RESULT_GENERICFAIL,
                   "Failed to clear contact config", next, 6);
}

status_t st_clear_cless_capks(void *data, uint64_t *)
{
    // AR3 has its own command for this, 0xD025 instead of 0xD005. Both are answered under 0xD0, so
    // one receive state serves them.
    QX_dev_t *dev = dev_of(data);
    return request(dev, ar3(dev) ? 0xD025 : 0xD005, nullptr, 0, "clear contactless CAPKs");
}

status_t st_clear_cless_capks_recv(void *data, uint64_t *next)
{
    // Statuses 0x4B and 0x60 are accepted as well as success, so the load is not stopped by them;
    // other failures are reported as a generic failure.
    return lenient(dev_of(data), 0xD0, "clear contactless CAPKs", {0x4B, 0x60}, QX_RESULT_GENERICFAIL,
                   "Failed to clear contactless CAPKs", next, 9);
}

status_t st_clear_contact_capks(void *data, uint64_t *)
{
    return request(dev_of(data), 0x6009, nullptr, 0, "clear contact CAPKs");
}

status_t st_clear_contact_capks_recv(void *data, uint64_t *next)
{
    return lenient(dev_of(data), 0x60, "clear contact CAPKs", {0x4B, 0x60}, QX_RESULT_GENERICFAIL,
                   "Failed to clear contact CAPKs", next, 12);
}

// Shared by two machines. The clearing stage asks for the list in order to disable what is on it,
// and the AID stage asks again to learn which AIDs the reader supports.
status_t st_list_aids(void *data, uint64_t *)
{
    return request(dev_of(data), 0x0305, nullptr, 0, "get contactless AIDs");
}

// Reads the reader's AID list into out; ERROR, WAIT or NEXT.
status_t read_aid_list(QX_dev_t *dev, M_list_str_t *out, uint64_t *next, uint64_t self)
{
    // body is set by a successful receive and is owned here from then on, so each path below
    // destroys it.
    M_parser_t *body = nullptr;
    status_t    st   = neo_receive_strict(dev, 0x03, &body, "get contactless AIDs");
    if (st == WAIT)
        return again(dev, next, self);
    QX_dev_stop_timeout(dev);
    if (st != NEXT)
        return st;
    // A reply without data counts as a device error. That differs from a readable reply that holds
    // no AID, which succeeds and adds nothing to out.
    if (M_parser_len(body) == 0) {
        M_parser_destroy(body);
        neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to receive list of contactless AIDs");
        return ERROR;
    }
    M_hash_dict_t *card = nullptr;
    M_hash_dict_t *rdr  = nullptr;
    char           err[256];
    bool ok = neo_tlv_read_tlvs(dev, M_parser_peek(body), M_parser_len(body), &card, &rdr, err, sizeof(err));
    M_parser_destroy(body);
    if (!ok) {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to get contactless AIDs: %s", err);
        return ERROR;
    }
    // Tag 9F06 carries an AID and may occur many times, hence the multi-value lookup. Entries are
    // appended to out in the reader's order, and out is not emptied first: that is up to the
    // caller. The strings are copied into the list, so the dictionaries can be destroyed right
    // after.
    size_t n = 0;
    if (M_hash_dict_multi_len(card, "9F06", &n)) {
        for (size_t i = 0; i < n; i++)
            M_list_str_insert(out, M_hash_dict_multi_get_direct(card, "9F06", i));
    }
    M_hash_dict_destroy(card);
    M_hash_dict_destroy(rdr);
    return NEXT;
}

status_t st_list_aids_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Emptied on each entry, so a re-run of this state starts from a clean list and cannot collect
    // an AID twice.
    clear_list(aids(dev));
    status_t st = read_aid_list(dev, aids(dev), next, 15);
    // NEXT with *next still at 15 is a request to run again, not a finished list. Without the
    // second test the empty list would look like a reader with no AIDs and the disabling would be
    // skipped.
    if (st != NEXT || *next == 15)
        return st;
    size_t n = M_list_str_len(aids(dev));
    for (size_t i = 0; i < n; i++)
        QX_dev_log(dev, QX_LOG_DEBUG, "  %s: disable", M_list_str_at(aids(dev), i));
    QX_dev_log(dev, QX_LOG_DEBUG, "Disabling %zu contactless AIDs", n);
    // DONE ends this sub-machine at once. Going on would enter the disable state with no AID to
    // name.
    return n == 0 ? DONE : NEXT;
}

status_t st_disable_aid(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    // Takes the head of the list, which st_disable_aid_recv removes once the reader has agreed.
    // The two states alternate until the list is empty.
    const char *aid = M_list_str_at(aids(dev), 0);
    QX_dev_log(dev, QX_LOG_DEBUG, "Disabling contactless AID: %s", M_str_safe(aid));
    size_t         n = 0;
    char           err[256];
    // The command's data is a single TLV: tag 9F06 with the AID decoded from hex. The buffer is
    // allocated for the caller and freed below after the send.
    unsigned char *tlv = neo_tlv_build_tlv_hex("9F06", M_str_safe(aid), &n, err, sizeof(err));
    if (tlv == nullptr) {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to disable contactless AID: %s", err);
        return ERROR;
    }
    status_t st = request(dev, 0x0404, tlv, n, "disable contactless AID");
    M_free(tlv);
    return st;
}

status_t st_disable_aid_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = strict(dev, 0x04, "disable contactless AID", next, 17);
    // The AID may be removed only after a real reply. On a re-run nothing has been confirmed yet,
    // and removing it would drop an AID that may still be enabled.
    if (st != NEXT || *next == 17)
        return st;
    M_list_str_remove_at(aids(dev), 0);
    // With AIDs left, *next goes back to 16 to disable the following one. Otherwise 17 is the
    // machine's last state and NEXT ends it.
    if (M_list_str_len(aids(dev)) != 0)
        *next = 16;
    return NEXT;
}

status_t st_clear_contact_aids(void *data, uint64_t *)
{
    return request(dev_of(data), 0x6002, nullptr, 0, "clear contact AIDs");
}

status_t st_clear_contact_aids_recv(void *data, uint64_t *next)
{
    // Statuses 0x0A and 0x60 pass as success here. With no fixed result given, another failure is
    // reported with the result that belongs to its own status.
    return lenient(dev_of(data), 0x60, "clear contact AIDs", {0x0A, 0x60}, QX_RESULT_NONE,
                   "Failed to clear contact AIDs", next, 20);
}

// ---- the load identifier, once the reader holds it ----

void keep_loadid(QX_dev_t *dev)
{
    const char *id  = QX_load_get_emvfield(dev->load, nullptr, 31, 0);
    // Without device information old is null, which differs from the non-empty id, so the
    // identifier is then stored. An id equal to the stored one returns early, which avoids a
    // needless write and log line.
    const char *old = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "loadid") : nullptr;
    if (M_str_isempty(id) || M_str_eq(id, old))
        return;
    QX_dev_log(dev, QX_LOG_INFO, "Caching new loadid: %s", id);
    M_hash_dict_insert(info_dict(dev), "loadid", id);
}

// ---- magnetic-stripe only ----

bool pre_msr(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    const char *loa = loa_id(dev);
    *status         = NEXT;
    // This is the fork of the whole load. Returning true runs the magnetic-stripe machine, after
    // which post_msr ends the flow; returning false skips it and goes on to the terminal data,
    // CAPKs and AIDs.
    if (M_str_isempty(loa)) {
        QX_dev_log(dev, QX_LOG_INFO, "No LOA ID found. Not loading EMV data.");
        // Its contact part is the load's last record.
        neo_data(dev)->omit_loadid = 0;
        return true;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "Found LAO ID %s. Beginning terminal load.", loa);
    return false;
}

M_state_machine_status_t post_msr(void *data, M_state_machine_status_t sub, uint64_t *)
{
    // Errors and waits pass through untouched, so the identifier is kept only after the
    // sub-machine has finished.
    if (sub != M_STATE_MACHINE_STATUS_DONE)
        return sub;
    QX_dev_t *dev = dev_of(data);
    // A contactless-only reader was not sent the contact part, the record that carries the
    // identifier, so nothing may be noted as loaded for it.
    if (!kiosk(dev))
        keep_loadid(dev);
    // DONE, where a skipped stage would give NEXT, ends the parent machine as well. The stages for
    // the full EMV load are not entered.
    return DONE;
}

status_t st_msr_cless(void *data, uint64_t *)
{
    return send_table(dev_of(data), 0x0400, 2, false, "set msr config (contactless data)",
                      "Failed to set msr config (contactless data)");
}

status_t st_msr_cless_recv(void *data, uint64_t *next)
{
    return strict(dev_of(data), 0x04, "set msr config (contactless data)", next, 7);
}

status_t st_msr_contact(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // DONE finishes the magnetic-stripe machine early and successfully, leaving the contactless
    // settings as the whole load on such a reader.
    if (kiosk(dev))
        return DONE;
    return send_table(dev, 0x6006, 1, true, "set msr config (contact data)", "Failed to set msr config (contact data)");
}

status_t st_msr_contact_recv(void *data, uint64_t *next)
{
    return strict(dev_of(data), 0x60, "set msr config (contact data)", next, 9);
}

// ---- terminal data ----

status_t st_cless_config(void *data, uint64_t *)
{
    return send_table(dev_of(data), 0x0400, 5, false, "set contactless config", "Failed to set contactless config");
}

status_t st_cless_config_recv(void *data, uint64_t *next)
{
    return strict(dev_of(data), 0x04, "set contactless config", next, 3);
}

status_t st_set_loa(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    const char *loa = loa_id(dev);
    if (M_str_isempty(loa)) {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Missing LOA ID - Cannot not load config");
        return ERROR;
    }
    // The first character alone names the configuration and has to be 1 to 4. The check also
    // guarantees that the subtraction below gives a number in that range, so the default branch of
    // the switch can only mean 4.
    if (loa[0] < '1' || loa[0] > '4') {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Invalid terminal config (%cC)", loa[0]);
        return ERROR;
    }
    // Field 9 holds the terminal capabilities as exactly six hex digits, three bytes. A missing
    // value has length 0 and is refused here, before anything is sent.
    const char   *tc = QX_load_get_emvfield(dev->load, nullptr, 9, 0);
    unsigned char caps[3];
    if (M_str_len(tc) != 6 || M_bincodec_decode(caps, 3, tc, 6, M_BINCODEC_HEX) != 3) {
        QX_dev_log(dev, QX_LOG_DEBUG, "encoded term caps: %s", M_str_safe(tc));
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to validate term caps (formatting error)");
        return ERROR;
    }
    // The second byte lists the cardholder verification methods. 0xD0 covers the three PIN bits
    // (0x80, 0x40, 0x10) and 0x20 is signature. For E0F8C8 the byte is F8: F8 & D0 is D0, so all
    // PIN methods are on, and F8 & 20 is set, so signature is on too. That fits configuration 1.
    const unsigned char cvm      = caps[1];
    const bool          all_pin  = (cvm & 0xD0) == 0xD0;
    const bool          any_pin  = (cvm & 0xD0) != 0;
    const bool          sig      = (cvm & 0x20) != 0;
    const char         *refusal  = nullptr;
    const char         *need_pin = "Device requires PIN CVM. Please enable Online/Offline PIN in merchant EMV settings";
    const char         *no_pin   = "Device cannot support PIN CVM. Please disable Online/Offline PIN in merchant EMV settings";
    const char         *need_sig = "Device requires signature CVM. Please enable Signature in merchant EMV settings";
    const char         *no_sig   = "Device cannot support signature CVM. Please disable Signature in merchant EMV settings";
    unsigned            n        = static_cast<unsigned>(loa[0] - '0');
    // Each configuration fixes both choices: 1 is PIN and signature, 2 signature without PIN, 3
    // PIN without signature, 4 neither. PIN has to be all or nothing: a byte of 0x60 has just one
    // PIN bit, so all_pin is false and any_pin true, and all four configurations refuse it. PIN is
    // tested first, so if both are wrong the message is about PIN.
    switch (n) {
        case 1:
            refusal = !all_pin ? need_pin : !sig ? need_sig : nullptr;
            break;
        case 2:
            refusal = any_pin ? no_pin : !sig ? need_sig : nullptr;
            break;
        case 3:
            refusal = !all_pin ? need_pin : sig ? no_sig : nullptr;
            break;
        default:
            refusal = any_pin ? no_pin : sig ? no_sig : nullptr;
            break;
    }
    if (refusal != nullptr) {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "%s", refusal);
        return ERROR;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "Loading config %uC", n);
    // The reader gets the configuration as one binary byte, 1 to 4, and not as the digit's
    // character.
    const unsigned char b = static_cast<unsigned char>(n);
    return request(dev, 0x6016, &b, 1, "set LOA ID");
}

status_t st_set_loa_recv(void *data, uint64_t *next) { return strict(dev_of(data), 0x60, "set LOA ID", next, 6); }

// Used twice in a full load. In the terminal stage the table is built with the identifier held
// back; in the last stage pre_loadid has lifted that, and the same table goes out again with it.
status_t st_contact_config(void *data, uint64_t *)
{
    return send_table(dev_of(data), 0x6006, 3, true, "set contact config", "Failed to set contact config");
}

status_t st_contact_config_recv(void *data, uint64_t *next)
{
    return strict(dev_of(data), 0x60, "set contact config", next, 8);
}

// ---- CAPKs ----

bool gen_capks(QX_dev_t *dev, bool cless)
{
    const char   *kind = cless ? "contactless" : "contact";
    // A reference to the stored pointer, so list still names the right list after clear_list has
    // replaced it.
    M_list_str_t *&list = work(dev);
    clear_list(list);
    M_list_str_t *rids = QX_load_capks_rids(dev->load);
    size_t        nr   = M_list_str_len(rids);
    bool          ok   = true;
    for (size_t ri = 0; ri < nr && ok; ri++) {
        const char *rid = M_list_str_at(rids, ri);
        // A RID counts only if the load uses it on the interface being built, so a key may end up
        // in one list, in both or in neither.
        if (!QX_load_has_raid(dev->load, rid, cless ? QX_LOAD_IFACE_CONTACTLESS : QX_LOAD_IFACE_CONTACT))
            continue;
        M_list_str_t *idx = QX_loaddata_capk_key_indexes(dev->load, rid);
        size_t        ni  = M_list_str_len(idx);
        for (size_t ki = 0; ki < ni && ok; ki++) {
            const char *index = M_list_str_at(idx, ki);
            const char *hash  = QX_load_capk_checksum(dev->load, rid, index);
            const char *exp   = QX_load_capk_exponent(dev->load, rid, index);
            const char *mod   = QX_load_capk_modulus(dev->load, rid, index);
            const char *bad = nullptr;
            // Rid, index and hash have fixed places in the record, so a wrong length would shift
            // all that follows. The exponent may be shorter than 8 digits because it is padded
            // below. The modulus limit of 131071 digits halves to at most 65535 bytes, the largest
            // value its two-byte length can hold.
            if (M_str_len(rid) != 10) {
                QX_dev_log(dev, QX_LOG_DETAIL, "Invalid RID length. Expected 10 hex characters, received %zu",
                           M_str_len(rid));
                bad = "RID length";
            } else if (M_str_len(index) != 2) {
                QX_dev_log(dev, QX_LOG_DETAIL, "Invalid index length. Expected 2 hex characters, received %zu",
                           M_str_len(index));
                bad = "index length";
            } else if (M_str_len(hash) != 40) {
                QX_dev_log(dev, QX_LOG_DETAIL, "Invalid hash length. Expected 40 hex characters, received %zu",
                           M_str_len(hash));
                bad = "hash length";
            } else if (M_str_len(exp) > 8) {
                QX_dev_log(dev, QX_LOG_DETAIL, "Invalid exponent length. Expected 8 hex characters, received %zu",
                           M_str_len(exp));
                bad = "exponent length";
            } else if (M_str_len(mod) > 131071) {
                QX_dev_log(dev, QX_LOG_DETAIL, "Invalid modulus length (%zu). Cannot exceed 65535 characters",
                           M_str_len(mod));
                bad = "modulus length";
            }
            if (bad != nullptr) {
                neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to build CAPK: Invalid %s (RID %zu, Index %zu)", bad,
                              ri, ki);
                // Stops both loops through ok, while the break leaves the inner one directly so
                // that idx and rids are still freed. Keys already added stay in the list, but the
                // caller returns ERROR and they are not sent.
                ok = false;
                break;
            }
            size_t   mlen = M_str_len(mod) / 2;
            M_buf_t *b    = M_buf_create();
            if (ar3(dev))
                M_buf_add_str(b, "03");
            // The record is laid out as RID, index, 0101, hash, exponent, modulus length and
            // modulus, all as hex text that send_first later has converted by neo_send_hex.
            M_buf_add_str(b, rid);
            M_buf_add_str(b, index);
            M_buf_add_str(b, "0101");
            M_buf_add_str(b, hash);
            // Pads the exponent on the left to four bytes: 03 becomes 00000003 and 010001 becomes
            // 00010001.
            for (size_t p = M_str_len(exp); p < 8; p++)
                M_buf_add_byte(b, '0');
            M_buf_add_str(b, M_str_safe(exp));
            // The two interfaces want the modulus length in opposite byte order. For a modulus of
            // 248 bytes (0x00F8) the contactless record has 00F8 and the contact record F800.
            if (cless)
                M_bprintf(b, "%02X%02X", static_cast<unsigned>((mlen >> 8) & 0xFF), static_cast<unsigned>(mlen & 0xFF));
            else
                M_bprintf(b, "%02X%02X", static_cast<unsigned>(mlen & 0xFF), static_cast<unsigned>((mlen >> 8) & 0xFF));
            M_buf_add_str(b, M_str_safe(mod));
            char *rec = M_buf_finish_str(b, nullptr);
            QX_dev_log(dev, QX_LOG_DEBUG,
                       "Generated %s CAPK (%zu, %zu):\n    rid  : %s\n    index: %s\n    hash : %s\n    exp  : %s\n    mod  : %s\n",
                       kind, ri, ki, rid, index, hash, M_str_safe(exp), M_str_safe(mod));
            M_list_str_insert(list, rec);
            M_free(rec);
            QX_dev_log(dev, QX_LOG_DEBUG, "RID %zu, Index %zu: added to %s CAPK list", ri, ki, kind);
        }
        M_list_str_destroy(idx);
    }
    M_list_str_destroy(rids);
    return ok;
}

bool pre_contact_capks(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    return pre_skip_if(kiosk(dev) || !neo12(dev), status);
}

status_t st_gen_contact_capks(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!gen_capks(dev, false))
        return ERROR;
    // An empty list is not an error. DONE leaves the sub-machine before the send state, which
    // needs a record at the head of the list.
    if (M_list_str_len(work(dev)) == 0) {
        QX_dev_log(dev, QX_LOG_DEBUG, "No contact CAPKs to load");
        return DONE;
    }
    return NEXT;
}

status_t st_contact_capk(void *data, uint64_t *)
{
    return send_first(dev_of(data), 0x600A, "contact CAPK", "load contact CAPK");
}

status_t st_contact_capk_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev  = dev_of(data);
    uint8_t   cmd  = 0;
    uint8_t   stat = 0;
    // Uses the plain receive because the status itself is needed below to give the two known
    // refusals their own messages.
    status_t  st   = neo_receive(dev, 0x60, &cmd, &stat, nullptr, "load contact CAPK");
    if (st == WAIT)
        return again(dev, next, 4);
    QX_dev_stop_timeout(dev);
    if (st != NEXT)
        return st;
    // Stricter than the result mapping: just status 0x00 is a loaded key. If another status maps
    // to success, the result is changed to a generic failure so that an error is not reported with
    // a success code.
    if (stat != 0x00) {
        QX_result_t res = neo_stat_to_result(cmd, stat);
        if (res == QX_RESULT_SUCCESS)
            res = QX_RESULT_GENERICFAIL;
        if (stat == 0x61)
            neo_log_error(dev, res, "Slots are full for RID");
        else if (stat == 0x17)
            neo_log_error(dev, res, "Contact CAPK hash data error");
        else
            neo_log_error(dev, res, "Contact CAPK: %s", neo_stat_to_string(dev, cmd, stat));
        return ERROR;
    }
    return next_record(dev, next, 3);
}

bool pre_cless_capks(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Also skipped when the load holds nothing for contactless, in which case the reader keeps the
    // empty key store that the clearing stage left.
    return pre_skip_if(!neo12(dev) || !QX_load_has_cless(dev->load, nullptr), status);
}

status_t st_gen_cless_capks(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!gen_capks(dev, true))
        return ERROR;
    if (M_list_str_len(work(dev)) == 0) {
        QX_dev_log(dev, QX_LOG_DEBUG, "No contactless CAPKs to load");
        return DONE;
    }
    return NEXT;
}

status_t st_cless_capk(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    return send_first(dev, ar3(dev) ? 0xD023 : 0xD003, "cless CAPK", "load contactless CAPK");
}

status_t st_cless_capk_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = strict(dev, 0xD0, "load contactless CAPK", next, 8);
    // On a re-run the key has not been acknowledged, so it must stay at the head of the list. The
    // contact AID, group and contactless AID receive states follow the same pattern.
    if (st != NEXT || *next == 8)
        return st;
    return next_record(dev, next, 7);
}

// ---- contact AIDs ----

status_t st_build_contact_aids(void *data, uint64_t *)
{
    QX_dev_t      *dev  = dev_of(data);
    M_list_str_t *&list = work(dev);
    clear_list(list);
    QX_dev_log(dev, QX_LOG_DEBUG, "Contact AIDs:");
    M_list_str_t *rids = QX_load_get_rids(dev->load);
    bool          ok   = true;
    for (size_t ri = 0; ri < M_list_str_len(rids) && ok; ri++) {
        const char *rid = M_list_str_at(rids, ri);
        QX_dev_log(dev, QX_LOG_DEBUG, "RID %u (%s)", static_cast<unsigned>(ri), rid);
        // Only AIDs set up for the contact interface are taken; a RID without any adds no record.
        M_list_str_t *list_aids = QX_load_get_aids(dev->load, rid, QX_LOAD_IFACE_CONTACT);
        for (size_t ai = 0; ai < M_list_str_len(list_aids) && ok; ai++) {
            const char *aid = M_list_str_at(list_aids, ai);
            QX_dev_log(dev, QX_LOG_DEBUG, "  AID %u (%s)", static_cast<unsigned>(ai), aid);
            size_t         len   = 0;
            size_t         count = 0;
            char           err[256];
            // Type 4 is the contact table of one AID. count comes back beside the bytes because
            // the record has to state it.
            unsigned char *tlvs = neo_load_table(dev, aid, 0, 4, &len, &count, err, sizeof(err));
            // One AID that cannot be built fails the whole stage, and since sending starts in a
            // later state, no contact AID has gone to the reader by then.
            if (tlvs == nullptr) {
                neo_log_error(dev, QX_RESULT_GENERICFAIL, "AID %s: %s", aid, err);
                ok = false;
                break;
            }
            // Two hex digits make a byte. For A0000000031010 the 14 digits give 7, and with a
            // count of 5 the record reads 0700, the AID, 0500 and then the table. Both numbers
            // have the low byte first.
            size_t   alen = M_str_len(aid) / 2;
            M_buf_t *b    = M_buf_create();
            M_bprintf(b, "%02X%02X", static_cast<unsigned>(alen & 0xFF), static_cast<unsigned>((alen >> 8) & 0xFF));
            M_buf_add_str(b, aid);
            M_bprintf(b, "%02X%02X", static_cast<unsigned>(count & 0xFF), static_cast<unsigned>((count >> 8) & 0xFF));
            M_buf_add_str_hex(b, tlvs, len);
            M_free(tlvs);
            char *rec = M_buf_finish_str(b, nullptr);
            // Brings the AID's own digits and the generated ones to the same case.
            for (char *c = rec; *c != '\0'; c++)
                *c = M_chr_toupper(*c);
            M_list_str_insert(list, rec);
            M_free(rec);
        }
        M_list_str_destroy(list_aids);
    }
    M_list_str_destroy(rids);
    return ok ? NEXT : ERROR;
}

status_t st_check_contact_aids(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    size_t    n   = M_list_str_len(work(dev));
    // Ends the machine before the send state when the load has no contact AID. The reader then
    // stays without any, as they were cleared before.
    if (n == 0) {
        QX_dev_log(dev, QX_LOG_DEBUG, "No contact AIDs to load");
        return DONE;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "Enabling %zu contact AIDs", n);
    return NEXT;
}

status_t st_contact_aid(void *data, uint64_t *)
{
    return send_first(dev_of(data), 0x6003, "contact AID", "load contact AID");
}

status_t st_contact_aid_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = strict(dev, 0x60, "load contact AID", next, 7);
    if (st != NEXT || *next == 7)
        return st;
    return next_record(dev, next, 6);
}

// ---- contactless groups and AIDs ----

status_t st_cless_list_recv(void *data, uint64_t *next)
{
    QX_dev_t     *dev       = dev_of(data);
    // A local list, not the shared one, because it is used up by the matching below. It has to be
    // destroyed on the early return too, since a re-run creates a new one.
    M_list_str_t *supported = M_list_str_create(M_LIST_STR_NONE);
    status_t      st        = read_aid_list(dev, supported, next, 9);
    if (st != NEXT || *next == 9) {
        M_list_str_destroy(supported);
        return st;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "Contactless AIDs supported on device:");
    for (size_t i = 0; i < M_list_str_len(supported); i++)
        QX_dev_log(dev, QX_LOG_DEBUG, "  %s", M_list_str_at(supported, i));
    // The list was last used for the AIDs to disable. From here on it holds the AIDs to enable,
    // and their order decides the group numbers.
    clear_list(aids(dev));
    QX_dev_log(dev, QX_LOG_DEBUG, "Zorvane contactless AIDs:");
    M_list_str_t *rids = QX_load_get_rids(dev->load);
    for (size_t ri = 0; ri < M_list_str_len(rids); ri++) {
        M_list_str_t *l = QX_load_get_aids(dev->load, M_list_str_at(rids, ri), QX_LOAD_IFACE_CONTACTLESS);
        for (size_t ai = 0; ai < M_list_str_len(l); ai++) {
            const char *aid   = M_list_str_at(l, ai);
            size_t      found = 0;
            bool        has   = false;
            for (size_t si = 0; si < M_list_str_len(supported) && !has; si++) {
                // Compared without regard to case, as the load and the reader may write hex digits
                // differently. The load's own spelling is the one kept.
                if (M_str_caseeq(M_list_str_at(supported, si), aid)) {
                    has   = true;
                    found = si;
                }
            }
            if (has) {
                QX_dev_log(dev, QX_LOG_DEBUG, "  %s: enable", aid);
                M_list_str_insert(aids(dev), aid);
                // Taking out each match leaves the AIDs that the load does not use. If the reader
                // lists A, B and C and the load has B and D, then B is enabled, D is ignored, and
                // A and C stay disabled from the clearing stage.
                M_list_str_remove_at(supported, found);
            } else {
                QX_dev_log(dev, QX_LOG_DEBUG, "  %s: ignore", aid);
            }
        }
        M_list_str_destroy(l);
    }
    M_list_str_destroy(rids);
    for (size_t i = 0; i < M_list_str_len(supported); i++)
        QX_dev_log(dev, QX_LOG_DEBUG, "  %s: leave disabled", M_list_str_at(supported, i));
    M_list_str_destroy(supported);
    return NEXT;
}

status_t st_check_cless_aids(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    size_t    n   = M_list_str_len(aids(dev));
    // Without a common AID there are no groups to build either, so the contactless sub-machine
    // ends here.
    if (n == 0) {
        QX_dev_log(dev, QX_LOG_DEBUG, "No contactless AIDs to load");
        return DONE;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "Enabling %zu contactless AIDs", n);
    return NEXT;
}

// Picks the table type for a group from the RID, the first ten hex digits of the AID.
// A0000000041010 starts with A000000004 and gives 6, while A0000000031010 matches none of the
// tests and gets 5, the type also used for the default contactless configuration.
int group_type(const char *aid)
{
    if (M_str_caseeq_max(aid, "A000000004", 10))
        return 6;
    if (M_str_caseeq_max(aid, "A000000152", 10) || M_str_caseeq_max(aid, "A000000324", 10))
        return 8;
    if (M_str_caseeq_max(aid, "A000000025", 10))
        return 7;
    return 5;
}

// Builds one group or AID table and queues it as upper-case hex in the work list. tac is handed on
// to the table builder; null means that no value is imposed. A failure is logged here, so callers
// just return ERROR.
bool add_hex_record(QX_dev_t *dev, const char *aid, uint8_t group, int type, const char *tac, const char *what,
                    const char *label)
{
    size_t         len = 0;
    char           err[256];
    unsigned char *tlvs = neo_load_table_ex(dev, aid, group, type, tac, &len, nullptr, err, sizeof(err));
    if (tlvs == nullptr) {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to build %s: %s (%s)", what, err, aid);
        return false;
    }
    M_buf_t *b = M_buf_create();
    M_buf_add_str_hex(b, tlvs, len);
    M_free(tlvs);
    char *hex = M_buf_finish_str(b, nullptr);
    for (char *c = hex; *c != '\0'; c++)
        *c = M_chr_toupper(*c);
    QX_dev_log(dev, QX_LOG_DEBUG, "%s:", aid);
    QX_dev_log(dev, QX_LOG_DEBUG, "  %s: %s", label, hex);
    M_list_str_insert(work(dev), hex);
    M_free(hex);
    return true;
}

status_t st_build_groups(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    clear_list(work(dev));
    QX_dev_log(dev, QX_LOG_DEBUG, "Building AID groups:");
    // Each AID gets a group of its own, numbered from 0xE0 by its place in the list: the first is
    // 0xE0, the third 0xE2. st_build_cless_aids works the numbers out again from the same list, so
    // the list must not change between the two states.
    size_t      n       = M_list_str_len(aids(dev));
    const char *last_mc = nullptr;
    for (size_t i = 0; i < n; i++) {
        const char *aid  = M_list_str_at(aids(dev), i);
        int         type = group_type(aid);
        // Points into the aids list, which this function does not alter, so it stays valid until
        // the extra group is built.
        if (type == 6)
            last_mc = aid;
        if (!add_hex_record(dev, aid, static_cast<uint8_t>(0xE0 + i), type, nullptr, "AID group", "Group"))
            return ERROR;
    }
    // The final Mastercard group denies nothing but the card's own decline.
    if (last_mc != nullptr &&
        !add_hex_record(dev, last_mc, static_cast<uint8_t>(0xE0 + n), 6, "0000008000", "AID group", "Group"))
        return ERROR;
    return NEXT;
}

status_t st_group(void *data, uint64_t *)
{
    return send_first(dev_of(data), 0x0403, "contactless AID group", "set contactless AID group");
}

status_t st_group_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = strict(dev, 0x04, "set contactless AID group", next, 16);
    if (st != NEXT || *next == 16)
        return st;
    // Goes back to 15 while groups remain, then on to 17. All groups are therefore in the reader
    // before the first AID that names one is sent.
    return next_record(dev, next, 15);
}

status_t st_build_cless_aids(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    clear_list(work(dev));
    QX_dev_log(dev, QX_LOG_DEBUG, "Building AID data:");
    for (size_t i = 0; i < M_list_str_len(aids(dev)); i++) {
        // Type 9 ties the AID to its group. The number must be the same 0xE0 + i that
        // st_build_groups used, or the AID would be bound to another AID's settings.
        if (!add_hex_record(dev, M_list_str_at(aids(dev), i), static_cast<uint8_t>(0xE0 + i), 9, nullptr, "AID",
                            "  Data: %s"))
            return ERROR;
    }
    return NEXT;
}

status_t st_cless_aid(void *data, uint64_t *)
{
    return send_first(dev_of(data), 0x0402, "contactless AID", "set contactless AID");
}

status_t st_cless_aid_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = strict(dev, 0x04, "set contactless AID", next, 19);
    if (st != NEXT || *next == 19)
        return st;
    return next_record(dev, next, 18);
}

bool pre_reboot(void *data, M_state_machine_status_t *status, uint64_t *)
{
    // Only AR3 reboots at the end of the AID stage. The reboot is marked as automatic before the
    // sub-machine starts, and other readers go straight on.
    QX_dev_t *dev = dev_of(data);
    *status       = NEXT;
    if (!ar3(dev))
        return false;
    QX_mark_auto_reboot(dev, nullptr, nullptr);
    return true;
}

// ---- the load identifier with the last record ----

bool pre_loadid(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev              = dev_of(data);
    // From here the tables may carry the identifier. The flag is reset even if the stage is then
    // skipped, so it does not stay set after the load.
    neo_data(dev)->omit_loadid = 0;
    // The identifier travels in the contact default configuration. Contactless-only and AR3
    // readers do not take that table in this flow, and without field 31 there is nothing to send.
    return pre_skip_if(kiosk(dev) || ar3(dev) || M_str_isempty(QX_load_get_emvfield(dev->load, nullptr, 31, 0)),
                       status);
}

M_state_machine_status_t post_loadid(void *data, M_state_machine_status_t sub, uint64_t *)
{
    // DONE means the reader has acknowledged the table with the identifier. On any other status
    // the stored one is left as it was, so a failed load does not look like a finished one.
    if (sub == M_STATE_MACHINE_STATUS_DONE)
        keep_loadid(dev_of(data));
    return sub;
}

// ---- machines ----

M_state_machine_t *machine(const char *name) { return M_state_machine_create(0, name, k_flags); }

// Like add_sub but with a post callback, which sees the sub-machine's final status and can turn it
// into the parent's. The sub-machine is destroyed here once it is inserted, so the caller hands it
// over and must not use it again.
void add_sub_post(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_t *sub,
                  M_state_machine_pre_cb pre, M_state_machine_post_cb post)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, descr, sub, pre, post, nullptr, nullptr);
    M_state_machine_destroy(sub);
}

// The sub-machines run in id order and each is skipped or run by its own pre callback. State ids
// are repeated as numbers in the receive callbacks, so the two must be changed together.
M_state_machine_t *clear_machine()
{
    M_state_machine_t *m = machine("Clear device load");

    M_state_machine_t *s = machine("Clear contactless loading data");
    add_state(s, 2, "Clear contactless configuration", st_clear_cless);
    add_state(s, 3, "Receive clear contactless configuration response", st_clear_cless_recv);
    add_sub(m, 1, "Clear cless loading data", s, nullptr);

    s = machine("Clear contact loading data");
    add_state(s, 5, "Clear contact configuration", st_clear_contact);
    add_state(s, 6, "Receive clear contact configuration response", st_clear_contact_recv);
    add_sub(m, 4, "Clear contact loading data", s, pre_contact_not_ar3);

    s = machine("Clear contactless CAPKs");
    add_state(s, 8, "Clear contactless CAPKs", st_clear_cless_capks);
    add_state(s, 9, "Receive clear response", st_clear_cless_capks_recv);
    add_sub(m, 7, "Clear cless capks", s, nullptr);

    s = machine("Clear contact CAPKs");
    add_state(s, 11, "Clear contact CAPKs", st_clear_contact_capks);
    add_state(s, 12, "Receive clear response", st_clear_contact_capks_recv);
    add_sub(m, 10, "Clear contact capks", s, pre_contact);

    // Contactless AIDs are disabled one by one: 14 and 15 fetch the list, then 16 and 17 repeat
    // for each entry. The contact AIDs below need just a single command.
    s = machine("Clear contactless AIDs");
    add_state(s, 14, "Request list of contactless AIDs", st_list_aids);
    add_state(s, 15, "Receive list", st_list_aids_recv);
    add_state(s, 16, "Disable contactless AID", st_disable_aid);
    add_state(s, 17, "Receive disable response", st_disable_aid_recv);
    add_sub(m, 13, "Clear cless aids", s, nullptr);

    s = machine("Clear contact AIDs");
    add_state(s, 19, "Clear contact AIDs", st_clear_contact_aids);
    add_state(s, 20, "Receive clear response", st_clear_contact_aids_recv);
    add_sub(m, 18, "Clear contact aids", s, pre_contact);
    return m;
}

// Contactless settings go first and contact settings last, because the contact part is the one
// that may carry the identifier.
M_state_machine_t *msr_machine()
{
    M_state_machine_t *m = machine("Load MSR Config");
    add_state(m, 6, "Set MSR configuration (contactless data)", st_msr_cless);
    add_state(m, 7, "Receive set MSR configuration (contactless data) response", st_msr_cless_recv);
    add_state(m, 8, "Set MSR configuration (contact data)", st_msr_contact);
    add_state(m, 9, "Receive set MSR configuration (contact data) response", st_msr_contact_recv);
    return m;
}

M_state_machine_t *terminal_machine()
{
    M_state_machine_t *m = machine("Terminal data load");
    M_state_machine_t *s = machine("Contactless terminal data load");
    add_state(s, 2, "Set contactless default configuration", st_cless_config);
    add_state(s, 3, "Receive set contactless default configuration response", st_cless_config_recv);
    add_sub(m, 1, "Load contactless config", s, nullptr);

    // LOA ID and contact defaults share one guard, so readers that skip the contact configuration
    // are not subjected to the PIN and signature checks of st_set_loa.
    s = machine("Contact terminal data load");
    add_state(s, 5, "Set LOA ID", st_set_loa);
    add_state(s, 6, "Receive set response", st_set_loa_recv);
    add_state(s, 7, "Set contact default configuration", st_contact_config);
    add_state(s, 8, "Receive set default contact configuration response", st_contact_config_recv);
    add_sub(m, 4, "Load contact config", s, pre_contact_not_ar3);
    return m;
}

// Both halves use the same work list. This works because the contact half has emptied it, or was
// skipped, before gen_capks clears and refills it for contactless.
M_state_machine_t *capks_machine()
{
    M_state_machine_t *m = machine("CAPKs load");
    M_state_machine_t *s = machine("Contact CAPKs set");
    add_state(s, 2, "Generate contact CAPKs", st_gen_contact_capks);
    add_state(s, 3, "Load contact CAPK", st_contact_capk);
    add_state(s, 4, "Receive load response", st_contact_capk_recv);
    add_sub(m, 1, "Set contact CAPKs", s, pre_contact_capks);

    s = machine("Contactless CAPKs set");
    add_state(s, 6, "Generate contactless CAPKs", st_gen_cless_capks);
    add_state(s, 7, "Load contactless CAPK", st_cless_capk);
    add_state(s, 8, "Receive load response", st_cless_capk_recv);
    add_sub(m, 5, "Set contactless CAPKs", s, pre_cless_capks);
    return m;
}

M_state_machine_t *aids_machine()
{
    M_state_machine_t *m = machine("AIDs load");
    M_state_machine_t *s = machine("Contact AIDs set");
    add_state(s, 4, "Build contact AIDs", st_build_contact_aids);
    add_state(s, 5, "Check contact AIDs to enable", st_check_contact_aids);
    add_state(s, 6, "Set contact AID", st_contact_aid);
    add_state(s, 7, "Receive set response", st_contact_aid_recv);
    add_sub(m, 1, "Set contact AIDs", s, pre_contact);

    // The order matters: the reader's list decides which AIDs are enabled, these fix the group
    // numbers, and groups are sent before the AIDs. The gap between 9 and 13 is harmless, as the
    // machine goes on to the next id present.
    s = machine("Contactless AIDs set");
    add_state(s, 8, "Request list of contactless AIDs", st_list_aids);
    add_state(s, 9, "Receive list", st_cless_list_recv);
    add_state(s, 13, "Check contactless AIDs to enable", st_check_cless_aids);
    add_state(s, 14, "Build contactless AID groups", st_build_groups);
    add_state(s, 15, "Set configurable group", st_group);
    add_state(s, 16, "Receive set response", st_group_recv);
    add_state(s, 17, "Build contactless AIDs", st_build_cless_aids);
    add_state(s, 18, "Set contactless AID", st_cless_aid);
    add_state(s, 19, "Receive set response", st_cless_aid_recv);
    add_sub(m, 2, "Set contactless AIDs", s, nullptr);

    // Runs after both AID loads, and also when either ended early for lack of AIDs, since that
    // ends just the sub-machine.
    add_sub(m, 3, "Reboot device", neo_flow_reboot(), pre_reboot);
    return m;
}

// Sends the contact default configuration a second time, reusing the states of the terminal stage.
// What differs is the flag cleared by pre_loadid, which lets the identifier into the table.
M_state_machine_t *loadid_machine()
{
    M_state_machine_t *m = machine("Load identifier");
    add_state(m, 1, "Set contact default configuration", st_contact_config);
    add_state(m, 2, "Receive set default contact configuration response", st_contact_config_recv);
    return m;
}

} // namespace

extern "C" M_state_machine_t *neo_flow_load(void)
{
    // The caller owns the returned machine. Clearing has to come before any loading, and the
    // identifier stage must stay last: its success is what marks the load as complete.
    M_state_machine_t *m = machine("Device load");
    M_state_machine_t *p = machine("Enable Poll on Demand");
    add_state(p, 2, "Enable Poll on Demand", st_poll);
    add_state(p, 3, "Receive enable response", st_poll_recv);
    add_sub(m, 1, "Enable Poll", p, pre_enable_poll);
    add_sub(m, 4, "Clear load", clear_machine(), nullptr);
    add_sub_post(m, 5, "Load MSR", msr_machine(), pre_msr, post_msr);
    add_sub(m, 10, "Load terminal data", terminal_machine(), nullptr);
    add_sub(m, 11, "Load CAPKs", capks_machine(), nullptr);
    add_sub(m, 12, "Load AIDs", aids_machine(), nullptr);
    add_sub_post(m, 13, "Load identifier", loadid_machine(), pre_loadid, post_loadid);
    return m;
}
