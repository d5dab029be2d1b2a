// RBA and UPP device load, the shared file-upload machine, the upload-file
// operation and the load id (read and store).
#include "devices/drivers/rba/flow/qx_rba_flow_load.hpp"

#include "quarnix/io/m_io_int.hpp"

#include <quarnix/base.h>

namespace zorvane::rba::flow::load {

// Builds the state machines that load a terminal: a chunked file upload, a named-file operation
// around it, reading and storing a load id, and the full device load that strings these and other
// machines together. The exported functions at the end return a new machine on each call, and the
// UPP or RBA variant is picked either while building or from the device at run time. States share
// data through the device's driver_store: the upload takes its bytes and file name from there and
// keeps its deadline there. The upload alternates between sending a chunk and waiting for its ACK,
// then waits for the terminal's verdict. Replies are parsers that the receiving state must
// destroy.
bool reply_number(M_parser_t *p, uint64_t *out)
{
    *out             = 0;
    const char *d    = reinterpret_cast<const char *>(M_parser_peek(p));
    size_t      len  = M_parser_len(p);
    size_t      i    = 0;
    uint64_t    v    = 0;
    // Stopping at 18 digits keeps v below 10^18, so it cannot overflow 64 bits. A reply "0042x"
    // gives 42, and a 20-digit run gives its first 18 digits.
    for (; i < len && i < 18 && M_chr_isdigit(d[i]); i++)
        v = v * 10 + static_cast<uint64_t>(d[i] - '0');
    if (i == 0)
        return false;
    *out = v;
    return true;
}

// On failure *out is 0, so a caller may print it without testing the result first; sl_reply does
// this in its error text. The byte is peeked, so it stays in the parser.
bool first_digit(M_parser_t *p, unsigned long long *out)
{
    unsigned char c = 0;
    *out            = 0;
    if (M_parser_len(p) == 0 || !M_parser_peek_byte(p, &c) || !M_chr_isdigit(static_cast<char>(c)))
        return false;
    *out = c - '0';
    return true;
}

namespace {

// ---- "Upload file" (shared) ----

uint64_t now_ms() { return static_cast<uint64_t>(quarnix::io::mono_us() / 1000); }

// Milliseconds allowed between the last chunk and the verdict: 15 s for ordinary files, and for
// files flagged OGZ 200 s on RBA or 600 s on UPP. up_send uses the value for both the timer and
// the stored deadline, so the two agree.
uint64_t final_wait_ms(QX_dev_t *dev)
{
    if (!flag(dev, QX_RBA_PARAM_FILE_OGZ))
        return 15000;
    return is_upp(dev) ? 600000 : 200000;
}

const char *upload_name(QX_dev_t *dev) { return M_str_safe(get_str(dev, QX_RBA_PARAM_UPLOAD_NAME)); }

status_t up_verify(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    void     *p   = nullptr;
    if (!M_hash_multi_u64_get_vp(dev->driver_store, QX_RBA_PARAM_DATA, &p) || p == nullptr ||
        M_parser_len(static_cast<M_parser_t *>(p)) == 0) {
        // Missing or empty data is no error: the key is dropped and DONE ends the upload with
        // nothing sent.
        M_hash_multi_u64_remove(dev->driver_store, QX_RBA_PARAM_DATA, true);
        return DONE;
    }
    // The name goes out with the first chunk; keep it for the texts.
    M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_UPLOAD_NAME,
                                M_str_safe(get_str(dev, QX_RBA_PARAM_FILENAME)));
    return NEXT;
}

// Sends one chunk and chooses the next state from the driver's return value. Zero means more
// chunks follow, so state 3 waits up to 5 s for the ACK and comes back here; anything else leads
// to the final wait in state 4.
status_t up_send(void *data, uint64_t *next)
{
    QX_dev_t *dev  = dev_of(data);
    int       last = is_upp(dev) ? QX_dev_upp_add_file_upload_message(dev) : QX_dev_rba_add_file_upload_message(dev);
    if (last == 0) {
        QX_dev_start_timeout(dev, 5000);
        *next = 3;
        return NEXT;
    }
    uint64_t wait = final_wait_ms(dev);
    QX_dev_start_timeout(dev, wait);
    // The deadline is stored as an absolute time because up_final stops the timer once the last
    // chunk is ACKed, yet must still know how much of the wait is left.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_UPLOAD_END, now_ms() + wait);
    *next = 4;
    return NEXT;
}

// Jumps back to state 2 after each ACK. Without the explicit target the machine would run on into
// state 4 after the first chunk.
status_t up_fast(void *data, uint64_t *next)
{
    if (!ack(dev_of(data)))
        return WAIT;
    *next = 2;
    return NEXT;
}

struct verdict_row {
    char        c;
    const char *text;
};
// Verdict characters with a known text. "0" is handled before this table is searched, and a
// character not listed here gets the generic message in verdict().
constexpr verdict_row k_verdicts[] = {
    {'1', "Request out of order"},
    {'2', "File input/output error"},
    {'3', "Data error"},
    {'4', "Software activation error. The .OGZ package loaded, but it could not be activated due to an internal "
          "error"},
    {'7', "Disallowed while performing transaction"},
    {'8', "Error unzipping file"},
    {'9', "Abort current file"},
};

// Takes ownership of p, so the caller must not touch it afterwards; the byte is copied out before
// the parser is freed. The operation delay is reset because up_final may have left one pending. An
// unlisted "5" gives "Failed to upload file - 5", while an empty or unprintable verdict shows "?".
status_t verdict(QX_dev_t *dev, M_parser_t *p)
{
    unsigned char c = 0;
    bool          have = M_parser_len(p) != 0 && M_parser_peek_byte(p, &c);
    M_parser_destroy(p);
    QX_op_delay_reset(dev);
    if (have && c == '0')
        return DONE;
    for (const auto &v : k_verdicts) {
        if (have && c == static_cast<unsigned char>(v.c))
            return fail(dev, QX_RESULT_DEVICE_ERROR, "%s", v.text);
    }
    return fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to upload file - %c", have && c >= 0x20 && c < 0x7F ? c : '?');
}

// Only the terminal's verdict "0" accepts the file: a message of another id
// is logged and the wait goes on to its end; no verdict within the final
// wait is a time-out.
status_t up_final(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    for (;;) {
        int64_t     id    = -1;
        bool        acked = false;
        M_parser_t *p     = get_message(dev, &id, &acked);
        // This timer guards the ACK of the last chunk. Once it is stopped, the check below the
        // loop lets the stored deadline take over.
        if (acked)
            QX_dev_stop_timeout(dev);
        if (p == nullptr) {
            // No message does not mean nothing is left: an ACK may have been read on its own, or
            // more input may be queued. The loop ends when neither holds.
            if (acked || QX_messaging_fan_has_read_messages(dev))
                continue;
            break;
        }
        if (id == 62) {
            QX_dev_stop_timeout(dev);
            return verdict(dev, p);
        }
        log_unexpected(dev, id, M_parser_len(p), false);
        M_parser_destroy(p);
    }
    if (dev->timeout_timer != nullptr && M_event_timer_get_status(dev->timeout_timer))
        return WAIT; // the last chunk's ACK has not come yet
    uint64_t end = get_uint(dev, QX_RBA_PARAM_UPLOAD_END);
    for (;;) {
        uint64_t now = now_ms();
        // Testing this first keeps the unsigned end - now below from wrapping round. With a 15000
        // ms wait and an ACK after 200 ms, the delay asked for is about 14800 ms.
        if (now >= end) {
            QX_op_delay_reset(dev);
            return fail(dev, QX_RESULT_TIMEOUT, "No upload result from the device for %s", upload_name(dev));
        }
        if (QX_op_delay(dev, end - now))
            return WAIT;
        // Expired or interrupted: measure what is left of the final wait.
        QX_op_delay_reset(dev);
    }
}

// States 2 and 3 form the chunk loop, and state 4 is entered by the jump in up_send. The caller
// owns the returned machine.
M_state_machine_t *build_upload()
{
    M_state_machine_t *m = M_state_machine_create(0, "Upload file", k_flags);
    st(m, 1, "Verifying data", up_verify);
    st(m, 2, "Sending data", up_send);
    st(m, 3, "Parsing fast response", up_fast);
    st(m, 4, "Parsing final response", up_final);
    return m;
}

// ---- "Upload file" (operation) ----

bool ends_ci(const char *s, const char *suffix)
{
    size_t a = M_str_len(s);
    size_t b = M_str_len(suffix);
    // The length test comes first so that s + a - b cannot point before the start of s.
    return a >= b && M_str_caseeq(s + a - b, suffix);
}

// Checks the name before anything is sent. The first dot splits it: at most 12 characters before
// and exactly 3 after, so "a.b.ogz" fails because "b.ogz" has 5.
status_t uf_start(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *name = M_str_safe(get_str(dev, QX_RBA_PARAM_FILENAME));
    const char *dot  = M_str_chr(name, '.');
    if (dot == nullptr)
        return fail(dev, QX_RESULT_INVALIDUSE, "Filename is missing extension");
    if (dot - name > 12)
        return fail(dev, QX_RESULT_INVALIDUSE, "Filename cannot exceed 12 characters");
    if (M_str_len(dot + 1) != 3)
        return fail(dev, QX_RESULT_INVALIDUSE, "Filename extension must be 3 characters");
    if (ends_ci(name, ".ogz") || M_str_caseeq(name, "comm.ini")) {
        // Clearing opened makes the next "Device open" run as a first one: it reads the device
        // information, leaves out the swap check and goes on to settings and forms. This happens
        // before the upload starts, so it holds even if the upload then fails.
        priv(dev)->opened = 0;
        QX_mark_auto_reboot(dev, nullptr, nullptr);
    }
    return NEXT;
}

// Puts the text where the display machine will look for it. Returning true lets that machine run.
bool pre_wait_text(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_TEXT, M_str_safe(QX_msg_to_string_dev(dev, 50)));
    return true;
}

// False skips the reboot state, so the explicit reboot follows an upload flagged TGZ and no other.
bool pre_tgz(void *data, M_state_machine_status_t *, uint64_t *) { return flag(dev_of(data), QX_RBA_PARAM_FILE_TGZ); }

M_state_machine_t *build_upload_file(bool upp)
{
    M_state_machine_t *m = M_state_machine_create(0, "Upload file", k_flags);
    st(m, 1, "Starting file upload", uf_start);
    sub(m, 2, "Display wait message", pick(upp, QX_dev_rba_flow_display_string, QX_dev_upp_flow_display_string),
        pre_wait_text);
    sub(m, 3, "Uploading", build_upload());
    sub(m, 4, "Rebooting", pick(upp, QX_dev_rba_flow_reboot, QX_dev_upp_flow_reboot), pre_tgz);
    return m;
}

// ---- "Get loadid" ----

status_t gl_send(void *data, uint64_t *)
{
    // Asks for the same 14/3 entry that sl_send writes with its "60." message.
    sendf(dev_of(data), 5000, "61.14%c3%c", GS, FS);
    return NEXT;
}

status_t gl_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 61);
    if (p == nullptr)
        return WAIT;
    static constexpr char k_head[] = {'2', '1', '4', GS, '3', GS};
    const char           *d        = reinterpret_cast<const char *>(M_parser_peek(p));
    size_t                len      = M_parser_len(p);
    char                 *id       = nullptr;
    // The length is tested before the compare so that a short reply is not read past its end. A
    // reply of "214", GS, "3", GS, "ABC", FS gives "ABC"; without FS the rest of the reply is
    // taken.
    if (len >= sizeof(k_head) && M_mem_eq(d, k_head, sizeof(k_head))) {
        d += sizeof(k_head);
        len -= sizeof(k_head);
        size_t n = 0;
        while (n < len && d[n] != FS)
            n++;
        // The bytes belong to the parser and carry no terminator, so they are copied into a string
        // of their own while the parser is still alive.
        id = M_strdup_max(d, n);
    }
    // A reply with another head leaves id null and is reported as an empty load id, not as an
    // error.
    M_hash_dict_insert(result_dict(dev), "loadid", M_str_safe(id));
    M_free(id);
    M_parser_destroy(p);
    return NEXT;
}

M_state_machine_t *build_get_loadid()
{
    M_state_machine_t *m = M_state_machine_create(0, "Get loadid", k_flags);
    st(m, 1, "Sending request", gl_send);
    st(m, 2, "Processing response", gl_reply);
    return m;
}

// ---- "Store loadid" ----

status_t sl_send(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    // A load without an id is treated as having empty text.
    const char *id  = M_str_safe(QX_load_get_emvfield(dev->load, nullptr, QX_LOAD_EMV_LOADID, 0));
    // The id goes inside the frame: a framing or separator byte would end
    // it and send the rest as commands.
    if (!QX_dev_rba_text_is_safe(id))
        return fail(dev, QX_RESULT_INVALIDUSE, "Load id holds a control character");
    sendf(dev, 5000, "60.14%c3%c%s", GS, GS, id);
    return NEXT;
}

status_t sl_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 60);
    if (p == nullptr)
        return WAIT;
    unsigned long long first = 0;
    // The status must be 2. A reply that does not begin with a digit fails as well, and the text
    // then shows 0.
    bool               ok    = first_digit(p, &first);
    M_parser_destroy(p);
    if (!ok || first != 2)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Storing load id failure: %llu", first);
    return NEXT;
}

M_state_machine_t *build_set_loadid(bool upp)
{
    // DONE_CLEANUP makes the cleanup of state 2 run on success too, so the terminal is reset after
    // the id is stored and not just after an error.
    M_state_machine_t *m = M_state_machine_create(0, "Store loadid", k_flags | M_STATE_MACHINE_DONE_CLEANUP);
    st(m, 1, "Sending request", sl_send);
    st(m, 2, "Processing response", sl_reply, reset_always(upp));
    return m;
}

// ---- "Device load" ----

bool pre_full(void *data, M_state_machine_status_t *, uint64_t *) { return flag(dev_of(data), QX_RBA_PARAM_FULL); }

bool pre_loading_text(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_TEXT, M_str_safe(QX_msg_to_string_dev(dev, 64)));
    return true;
}

// DONE ends the load here when it is not a full one, so the forms are left out. pre_full drops the
// settings step by the same flag, while the EMV and load id steps run either way.
status_t ld_check_full(void *data, uint64_t *) { return flag(dev_of(data), QX_RBA_PARAM_FULL) ? NEXT : DONE; }

// The order matters: the load id is stored after the EMV and contactless steps, so a failure in
// one of them ends the machine before the new id is written.
M_state_machine_t *build_load(bool upp)
{
    M_state_machine_t *m  = M_state_machine_create(0, "Device load", k_flags);
    // Ids are counted up because UPP has one more state in front: the settings step is 1 on RBA
    // and 2 on UPP, and the later ones shift with it.
    uint64_t           id = 1;
    if (upp)
        sub(m, id++, "Checking for inserted card", QX_dev_upp_flow_remove_card());
    sub(m, id++, "Configuring device settings",
        pick(upp, QX_dev_rba_flow_configure_settings, QX_dev_upp_flow_configure_settings), pre_full);
    sub(m, id++, "Display wait message", pick(upp, QX_dev_rba_flow_display_string, QX_dev_upp_flow_display_string),
        pre_loading_text);
    sub(m, id++, "Configuring EMV AID processing",
        pick(upp, QX_dev_rba_flow_configure_emv_aid_processing, QX_dev_upp_flow_configure_emv_aid_processing));
    sub(m, id++, "Uploading EMV contact configuration",
        pick(upp, QX_dev_rba_flow_upload_emv_contact, QX_dev_upp_flow_upload_emv_contact));
    sub(m, id++, "Uploading EMV contactless configuration",
        pick(upp, QX_dev_rba_flow_upload_emv_cless, QX_dev_upp_flow_upload_emv_cless));
    sub(m, id++, "Configuring contactless", pick(upp, QX_dev_rba_flow_configure_cless, QX_dev_upp_flow_configure_cless));
    sub(m, id++, "Storing Loadid", build_set_loadid(upp));
    st(m, id++, "Checking if the device needs full load", ld_check_full);
    sub(m, id++, "Uploading forms", pick(upp, QX_dev_rba_flow_upload_forms, QX_dev_upp_flow_upload_forms));
    return m;
}

} // namespace

} // namespace zorvane::rba::flow::load

using namespace zorvane::rba::flow::load;

extern "C" {

// Both drivers share one upload machine, since up_send and final_wait_ms ask the device which
// variant it is at run time.
M_state_machine_t *QX_dev_rba_flow_upload(void) { return build_upload(); }
M_state_machine_t *QX_dev_upp_flow_upload(void) { return build_upload(); }
M_state_machine_t *QX_dev_rba_flow_upload_file(void) { return build_upload_file(false); }
M_state_machine_t *QX_dev_upp_flow_upload_file(void) { return build_upload_file(true); }
M_state_machine_t *QX_dev_rba_flow_get_loadid(void) { return build_get_loadid(); }
M_state_machine_t *QX_dev_upp_flow_get_loadid(void) { return build_get_loadid(); }
M_state_machine_t *QX_dev_rba_flow_set_loadid(void) { return build_set_loadid(false); }
M_state_machine_t *QX_dev_upp_flow_set_loadid(void) { return build_set_loadid(true); }
M_state_machine_t *QX_dev_rba_flow_load(void) { return build_load(false); }
M_state_machine_t *QX_dev_upp_flow_load(void) { return build_load(true); }

} // extern "C"
