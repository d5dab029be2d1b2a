// PIN entry and signature capture of the RBA and UPP drivers.
#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"

#include <zorvane/bilevel.h>

namespace zorvane::rba::card {

namespace {

// ---- PIN ------------------------------------------------------------------------

bool digits_only(const char *s)
{
    // Both an empty string and a null count as not digits, so a caller that allows a missing
    // account has to test for that first, as pin_start does.
    if (s == nullptr || *s == '\0')
        return false;
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

// Checks the parameters and picks the branch before anything is sent: type 3 goes to state 3, the
// unencrypted machine, and the other accepted requests go to state 2. The numbers written to next
// are the state ids given in pin().
status_t pin_start(void *data, uint64_t *next)
{
    QX_dev_t   *dev  = dev_of(data);
    uint64_t    type = key_uint(dev, QX_RBA_PARAM_PIN_TYPE);
    const char *acct = key_str(dev, QX_RBA_PARAM_PIN_ACCOUNT);
    if (type == 0) {
        fail(dev, QX_RESULT_INVALIDUSE, "Could not determine type of pin to request");
        return ERROR;
    }
    if (type == 3) {
        *next = 3;
        return NEXT;
    }
    // Types 1 and 2 cannot go on without an account. Type 3 has left by now, so its account is
    // neither required nor checked.
    if ((type == 1 || type == 2) && (acct == nullptr || *acct == '\0')) {
        fail(dev, QX_RESULT_INVALIDUSE, "Account required for this pin type");
        return ERROR;
    }
    // The account goes inside the request: only digits are an account.
    if (acct != nullptr && *acct != '\0' && !digits_only(acct)) {
        fail(dev, QX_RESULT_INVALIDUSE, "Account must be digits");
        return ERROR;
    }
    *next = 2;
    return NEXT;
}

// A finished branch reports NEXT, which in the outer machine would lead from state 2 on into state
// 3 and ask for a second PIN. Turning it into DONE ends the outer machine after one branch; errors
// and waits pass through unchanged.
status_t pin_post(void *, status_t sub, uint64_t *)
{
    return sub == NEXT ? DONE : sub;
}

// The key letter is D for type 1 and M otherwise. pin_enc_end makes the same test on the type to
// decide whether a KSN is expected, so the two must change together.
status_t pin_enc_send(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *acct = key_str(dev, QX_RBA_PARAM_PIN_ACCOUNT);
    M_buf_t    *msg  = M_buf_create();
    M_buf_add_str(msg, "31.");
    M_buf_add_byte(msg, key_uint(dev, QX_RBA_PARAM_PIN_TYPE) == 1 ? 'D' : 'M');
    M_buf_add_str(msg, "*14");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, acct != nullptr ? acct : "");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "PIN.K3Z");
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 150000);
    return NEXT;
}

// Returns WAIT until message 31 is there, leaving the timer of pin_enc_send running. The first
// character is the status; for status 0 the rest is the PIN data, followed for type 1 by the KSN.
status_t pin_enc_end(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    if (!next_response(dev, 31, &m))
        return WAIT;
    QX_dev_stop_timeout(dev);
    std::string_view t  = m.text();
    uint64_t         st = 0;
    if (!digits_at(t, 0, 1, &st)) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse response");
        return ERROR;
    }
    switch (st) {
        case 0: {
            std::string_view rest  = t.substr(1);
            bool             dukpt = key_uint(dev, QX_RBA_PARAM_PIN_TYPE) == 1;
            std::string_view ksn;
            if (dukpt) {
                // The KSN is the last 20 characters, so the PIN data is whatever stands before it:
                // with 36 characters after the status, cut is 16. With 20 or fewer, cut is 0, rest
                // becomes empty and the next check refuses the reply.
                size_t cut = rest.size() >= 20 ? rest.size() - 20 : 0;
                ksn        = rest.substr(cut);
                rest       = rest.substr(0, cut);
            }
            // The limit of 31 leaves room for the terminator in the 32 byte buffer below.
            if (rest.empty() || rest.size() > 31) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse pin");
                return ERROR;
            }
            if (dukpt && (ksn.empty() || ksn.size() > 31)) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse ksn");
                return ERROR;
            }
            char buf[32];
            M_str_cpy_max(buf, sizeof(buf), rest.data(), rest.size());
            res_set(dev, "pin", buf);
            // The same buffer takes the KSN next, so the PIN is cleared out of it first. This
            // needs res_set to be done with buf when it returns.
            M_mem_set(buf, 0, sizeof(buf));
            if (dukpt) {
                // A leading FFFF is dropped from the KSN in either letter case, so 20 characters
                // become 16. A KSN that starts otherwise is stored whole.
                if (ksn.size() >= 4 && M_str_caseeq_max(ksn.data(), "FFFF", 4))
                    ksn = ksn.substr(4);
                M_str_cpy_max(buf, sizeof(buf), ksn.data(), ksn.size());
                res_set(dev, "ksn", buf);
            }
            return NEXT;
        }
        case 1: fail(dev, QX_RESULT_CANCEL, "Canceled"); return ERROR;
        case 3: fail(dev, QX_RESULT_GENERICFAIL, "PIN key not loaded"); return ERROR;
        case 7: fail(dev, QX_RESULT_DEVICE_ERROR, "Account mismatch"); return ERROR;
        default: fail(dev, QX_RESULT_DEVICE_ERROR, "Bad response (%lld)", static_cast<long long>(st)); return ERROR;
    }
}

status_t pin_unenc_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *msg = M_buf_create();
    // The digits follow the layout input_start builds for message 21: minimum 01, maximum 20,
    // prompt 233. The maximum matches the limit of 20 that pin_unenc_end puts on the reply.
    M_buf_add_str(msg, "21.00120233");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "%z%m1%M20");
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 150000);
    return NEXT;
}

// Waits for message 21 and reads its first character as the status: 0 is an entry, 1 a cancel, and
// the others are device errors. The PIN is the text after it.
status_t pin_unenc_end(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    if (!next_response(dev, 21, &m))
        return WAIT;
    QX_dev_stop_timeout(dev);
    std::string_view t = m.text();
    if (t.empty()) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse response");
        return ERROR;
    }
    if (t[0] == '1') {
        fail(dev, QX_RESULT_CANCEL, "Canceled");
        return ERROR;
    }
    if (t[0] != '0') {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Bad response (%c)", t[0]);
        return ERROR;
    }
    // Kept exactly as typed: leading zeros and all 20 digits count.
    std::string_view code = t.substr(1);
    uint64_t         dummy = 0;
    bool             ok    = !code.empty() && code.size() <= 20;
    // Each character is tested alone and its value thrown away. Reading the PIN as one number
    // would lose leading zeros, and 20 nines do not fit in 64 bits.
    for (size_t i = 0; ok && i < code.size(); i++)
        ok = digits_at(code, i, 1, &dummy);
    if (!ok) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not determine pin");
        return ERROR;
    }
    char buf[32];
    M_str_cpy_max(buf, sizeof(buf), code.data(), code.size());
    res_set(dev, "pin", buf);
    M_mem_set(buf, 0, sizeof(buf));
    return NEXT;
}

// Both variants get the same machine. The outer ids 2 and 3 are the ones pin_start jumps to, and
// both branches need pin_post so that only one of them runs.
M_state_machine_t *pin(variant)
{
    M_state_machine_t *enc = machine("PIN - encrypted", F_LINEAR);
    add_state(enc, 1, "Sending request", pin_enc_send);
    add_state(enc, 2, "Processing response", pin_enc_end);
    M_state_machine_t *unenc = machine("PIN - unencrypted", F_LINEAR);
    add_state(unenc, 1, "Sending request", pin_unenc_send);
    add_state(unenc, 2, "Processing response", pin_unenc_end);
    M_state_machine_t *m = machine("PIN", F_LINEAR);
    add_state(m, 1, "Determining PIN type", pin_start);
    add_sub(m, 2, "Encrypted PIN", enc, nullptr, pin_post);
    add_sub(m, 3, "Unencrypted PIN", unenc, nullptr, pin_post);
    return m;
}

// ---- signature --------------------------------------------------------------------

void buf_free(void *p)
{
    // Destructor handed to the driver store together with the signature buffer, so that removing
    // the entry also frees the collected data.
    M_buf_cancel(static_cast<M_buf_t *>(p));
}

// Borrowed pointer: the driver store keeps ownership, and the pointer is dead once
// QX_RBA_PARAM_SIG_DATA is deleted. The result is null when no buffer is stored.
M_buf_t *sig_data(QX_dev_t *dev)
{
    void *p = nullptr;
    M_hash_multi_u64_get_vp(dev->driver_store, QX_RBA_PARAM_SIG_DATA, &p);
    return static_cast<M_buf_t *>(p);
}

// Resets the block count, the block index and the data buffer before asking, since sig_block_wait
// appends to the buffer and counts on from the stored index. Leftovers of an earlier run would
// otherwise end up in the new image.
status_t sig_entry_start(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    key_set_uint(dev, QX_RBA_PARAM_SIG_BLOCKS, 0);
    key_set_uint(dev, QX_RBA_PARAM_SIG_BLOCK, 0);
    key_del(dev, QX_RBA_PARAM_SIG_DATA);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_RBA_PARAM_SIG_DATA, M_buf_create(), buf_free);
    M_buf_t *msg = M_buf_create();
    M_buf_add_str(msg, "20.");
    M_buf_add_str(msg, QX_msg_to_string_dev(dev, 96));
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 150000);
    return NEXT;
}

status_t sig_entry_wait(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    if (!next_response(dev, 20, &m))
        return WAIT;
    QX_dev_stop_timeout(dev);
    std::string_view t = m.text();
    if (t.empty()) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Status not returned");
        return ERROR;
    }
    if (t[0] == '0')
        return NEXT;
    if (t[0] == '1')
        fail(dev, QX_RESULT_CANCEL, "Canceled");
    else
        fail(dev, QX_RESULT_DEVICE_ERROR, "Device error");
    return ERROR;
}

// The reply repeats the digits after the leading 1 of this request behind a 2, which is why
// sig_count_wait looks for 20000712.
status_t sig_count_start(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    send(dev, "29.10000712");
    QX_dev_start_timeout(dev, 5000);
    return NEXT;
}

const char *const k_no_count = "signature capture failed: could not determine number of signature blocks";
const char *const k_empty    = "signature capture failed: empty (no sig data)";

status_t sig_count_wait(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    if (!next_response(dev, 29, &m))
        return WAIT;
    QX_dev_stop_timeout(dev);
    std::string_view t     = m.text();
    uint64_t         count = 0;
    // No image can follow without a count: that is a failure, not a
    // success without "image".
    if (t.size() <= 8 || t.substr(0, 8) != "20000712" || !to_uint(t.substr(8), &count) || count == 0) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "%s", k_no_count);
        return ERROR;
    }
    // Block indexes start at 0 and are printed as the last digit of the block request. Ten blocks
    // use 0 to 9; an eleventh would need two digits and change the length of the request.
    if (count > 10) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Invalid number of blocks returned");
        return ERROR;
    }
    QX_dev_log(dev, QX_LOG_INFO, "signature capture has %lld total blocks", static_cast<long long>(count));
    key_set_uint(dev, QX_RBA_PARAM_SIG_BLOCKS, count);
    return NEXT;
}

// Runs once per block, with the index left by sig_block_wait. The log counts from 1, so index 0 is
// logged as block 1.
status_t sig_block_start(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    uint64_t  idx = key_uint(dev, QX_RBA_PARAM_SIG_BLOCK);
    M_buf_t  *msg = M_buf_create();
    M_bprintf(msg, "29.1000070%llu", static_cast<unsigned long long>(idx));
    send_buf(dev, msg);
    QX_dev_log(dev, QX_LOG_INFO, "signature capture requesting block %llu", static_cast<unsigned long long>(idx + 1));
    QX_dev_start_timeout(dev, 5000);
    return NEXT;
}

// Collects one block per visit and steers the loop: it returns to state 5 while blocks remain and
// otherwise falls through to state 7. A reply for another index is skipped, and the loop then
// looks for a further queued message before it waits.
status_t sig_block_wait(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    while (next_response(dev, 29, &m)) {
        QX_dev_stop_timeout(dev);
        std::string_view t = m.text();
        if (t.empty()) {
            fail(dev, QX_RESULT_DEVICE_ERROR, "Error reading response");
            return ERROR;
        }
        if (t[0] == '6') {
            fail(dev, QX_RESULT_DEVICE_ERROR, "%s", k_empty);
            return ERROR;
        }
        if (t[0] != '2') {
            fail(dev, QX_RESULT_DEVICE_ERROR, "Error getting signature data");
            return ERROR;
        }
        uint64_t idx = key_uint(dev, QX_RBA_PARAM_SIG_BLOCK);
        char     want[32];
        // For index 2 the reply has to start with 20000702. The signature bytes begin right after
        // this prefix.
        M_snprintf(want, sizeof(want), "2000070%llu", static_cast<unsigned long long>(idx));
        size_t wl = M_str_len(want);
        if (t.size() < wl || t.substr(0, wl) != want) {
            // Another block: keep waiting for ours, for a bounded time.
            QX_dev_start_timeout(dev, 5000);
            continue;
        }
        M_buf_add_bytes(sig_data(dev), t.data() + wl, t.size() - wl);
        key_set_uint(dev, QX_RBA_PARAM_SIG_BLOCK, idx + 1);
        // With 3 blocks, indexes 0 and 1 lead back to state 5; after index 2 the test is 3 < 3,
        // and the machine goes on to processing.
        if (idx + 1 < key_uint(dev, QX_RBA_PARAM_SIG_BLOCKS))
            *next = 5;
        return NEXT;
    }
    return WAIT;
}

// Passed through the thunk of the segment callback. The total outlives the single batches, so
// sig_process can tell a drawing without any segment from a real one.
struct seg_count {
    QX_rba_sig *sig;
    size_t      n;
};

// The decoder's segments go to the rasteriser a batch at a time.
size_t segs_cb(QX_sigcap_segment_t *segs, size_t max, void *thunk)
{
    auto        *c = static_cast<seg_count *>(thunk);
    const size_t k = QX_rba_sig_segs(c->sig, segs, max);
    c->n += k;
    return k;
}

// Decodes the joined blocks and turns them into the image result. Failures after the decoder is
// created are only noted in err, so that the output buffer, the decoder, the parser and the stored
// data are released on one common path before the result is reported.
status_t sig_process(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = sig_data(dev);
    if (b == nullptr || M_buf_len(b) == 0) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "%s", k_empty);
        return ERROR;
    }
    // The parser reads the stored buffer in place, so that buffer must stay in the driver store
    // until the parser is destroyed below.
    M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b), 0);
    QX_rba_sig *sig = is_upp(dev) ? QX_upp_sig_create(p) : QX_rba_sig_create(p);
    const char *err = nullptr;
    char       *img = nullptr;
    if (sig == nullptr) {
        err = "signature capture failed: error parsing Ingenico vector signature format";
    } else {
        seg_count c{sig, 0};
        M_buf_t  *out = M_buf_create();
        bool      ok  = QX_sigcap_write_buf_segs(out, 0, 2, segs_cb, QX_get_product_desc(), &c,
                                                 QX_rba_sig_aspect(sig), QX_rba_sig_norm_pen(sig));
        // The order decides which error is reported: a failed conversion first, then bytes the
        // decoder left unread, then a drawing with no segments or no output. The last two can only
        // be judged after the write, when segs_cb has pulled the segments.
        if (!ok)
            err = "signature capture failed: error during TIFF conversion";
        else if (M_parser_len(p) != 0)
            err = "signature capture failed: error parsing Ingenico vector signature format";
        else if (c.n == 0 || M_buf_len(out) == 0)
            err = k_empty;
        img = M_buf_finish_str(out, nullptr);
        QX_rba_sig_destroy(sig);
    }
    M_parser_destroy(p);
    key_del(dev, QX_RBA_PARAM_SIG_DATA);
    if (err != nullptr) {
        M_free(img);
        fail(dev, QX_RESULT_DEVICE_ERROR, "%s", err);
        return ERROR;
    }
    res_set(dev, "image", img);
    M_free(img);
    return NEXT;
}

// State 5 is the jump target of sig_block_wait, so renumbering the states means changing it there
// too. The reset cleanup is attached to the first state and is the only part that depends on the
// variant.
M_state_machine_t *signature(variant v)
{
    M_state_machine_t *m = machine("Signature", F_LINEAR | F_CLEAN);
    add_state(m, 1, "Requesting signature", sig_entry_start, core_cleanup_reset(v));
    add_state(m, 2, "Waiting for signature data", sig_entry_wait);
    add_state(m, 3, "Requesting the number of signature data blocks", sig_count_start);
    add_state(m, 4, "Waiting for the number of signature data blocks", sig_count_wait);
    add_state(m, 5, "Requesting signature data block", sig_block_start);
    add_state(m, 6, "Waiting for signature data block", sig_block_wait);
    add_state(m, 7, "Processing signature data", sig_process);
    return m;
}

} // namespace

} // namespace zorvane::rba::card

using namespace zorvane::rba;
using namespace zorvane::rba::card;

extern "C" {
M_state_machine_t *QX_dev_rba_flow_pin(void) { return pin(variant::rba); }
M_state_machine_t *QX_dev_upp_flow_pin(void) { return pin(variant::upp); }
M_state_machine_t *QX_dev_rba_flow_signature(void) { return signature(variant::rba); }
M_state_machine_t *QX_dev_upp_flow_signature(void) { return signature(variant::upp); }
}
