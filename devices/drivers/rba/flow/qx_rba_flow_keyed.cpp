// Keyed card entry and the card-class choice of the RBA and UPP drivers.
#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"

namespace zorvane::rba::card {

namespace {

// Runs manual card entry on a payment terminal and works out which card class a payment uses, for
// both the RBA and UPP drivers. Each step is a state function: one queues a message and starts a
// timer, and the next returns WAIT until the reply arrives, stops the timer, then stores results
// or fails with a reason. The keyed flow configures the prompt and resets before it requests the
// account, then asks for CVV and ZIP if they are wanted. Its steps share the encryption type in
// the driver data and the verify bits in the parameter store: 1 for expiry, 2 for CVV, 4 for ZIP.
// The class flow shares its class mask through the same store, and may answer without asking the
// terminal.
constexpr char GS = 0x1D;

// The configured type steers the prompt digit, the message id of the account request, the reply
// layout and whether CVV gets its own prompt. A change to how one type is handled therefore has to
// be checked in all of those places.
int32_t enc(QX_dev_t *dev)
{
    return priv(dev)->enc_type;
}

// Picks the digit that tells the terminal which fields to collect with the account. With verify 3
// (expiry and CVV), type 2 sends '1', so both are collected in one go. Types 1 and 3 send '2',
// expiry alone, because cvv_pre lets a separate CVV prompt run for them later.
status_t prompt_config(void *data, uint64_t *)
{
    QX_dev_t *dev    = dev_of(data);
    uint64_t  verify = key_uint(dev, QX_RBA_PARAM_KEYED_VERIFY);
    bool      exp    = (verify & 1) != 0;
    bool      cvv    = (verify & 2) != 0;
    char      digit  = '4';
    if (enc(dev) == 1 || enc(dev) == 3)
        digit = exp ? '2' : '4';
    else
        digit = exp && cvv ? '1' : exp ? '2' : cvv ? '3' : '4';
    M_buf_t *msg = M_buf_create();
    M_buf_add_str(msg, "60.0007");
    M_buf_add_byte(msg, GS);
    M_buf_add_str(msg, "0029");
    M_buf_add_byte(msg, GS);
    M_buf_add_byte(msg, digit);
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 5000);
    return NEXT;
}

// Status digit 2 is the one accepted answer. A reply whose first character can't be read as a
// digit fails the same way as a refused one, and the timer keeps running for as long as this
// returns WAIT.
status_t prompt_config_process(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    if (!next_response(dev, 60, &m))
        return WAIT;
    QX_dev_stop_timeout(dev);
    uint64_t st = 0;
    if (digits_at(m.text(), 0, 1, &st) && st == 2)
        return NEXT;
    fail(dev, QX_RESULT_DEVICE_ERROR, "Could not configure device for keyed entry");
    return ERROR;
}

status_t account_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *msg = M_buf_create();
    // Type 4 asks with message 87 and the others with 23. account_process accepts either id, so it
    // doesn't need to know which one was sent.
    M_buf_add_str(msg, enc(dev) == 4 ? "87." : "23.");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "QFCCOD.K3Z");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "1");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "H");
    send_buf(dev, msg);
    // The reply waits on somebody typing a card number, hence 150 seconds against the 5 seconds
    // allowed for configuration.
    QX_dev_start_timeout(dev, 150000);
    return NEXT;
}

// A view points into the middle of the reply and has no terminator of its own, while res_set is
// given a C string. The temporary copy supplies the terminator and is released here.
void set_str(QX_dev_t *dev, const char *key, std::string_view v)
{
    char *s = M_strdup_max(v.data(), v.size());
    res_set(dev, key, s);
    M_free(s);
}

void set_prefixed(QX_dev_t *dev, const char *key, const char *prefix, std::string_view v)
{
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, prefix);
    M_buf_add_bytes(b, v.data(), v.size());
    char *s = M_buf_finish_str(b, nullptr);
    res_set(dev, key, s);
    M_free(s);
}

// YYMM as MMYY, not stored when "0000".
void set_expiry(QX_dev_t *dev, std::string_view yymm, bool swap)
{
    if (yymm == "0000")
        return;
    char out[5] = {0};
    if (swap) {
        out[0] = yymm[2];
        out[1] = yymm[3];
        out[2] = yymm[0];
        out[3] = yymm[1];
    } else {
        M_str_cpy_max(out, sizeof(out), yymm.data(), 4);
    }
    res_set(dev, "expdate", out);
}

// Text after the n-th occurrence of c from the start of t (npos: not there).
size_t past(std::string_view t, char c, size_t n, size_t from = 0)
{
    size_t at = from;
    for (size_t i = 0; i < n; i++) {
        at = t.find(c, at);
        if (at == std::string_view::npos)
            return at;
        at++;
    }
    return at;
}

// Takes the reply text after the status digit and entry mode, and splits it by encryption type
// into account, expiry, encrypted block and key id results. A false return means fail has already
// been called, so the caller just ends in error.
bool parse_keyed(QX_dev_t *dev, std::string_view t)
{
    int32_t  type   = enc(dev);
    uint64_t verify = key_uint(dev, QX_RBA_PARAM_KEYED_VERIFY);
    // Types other than 1 and 4 mark encrypted data with a leading '%'. Without it the first
    // character is dropped and the rest is parsed as type 1. This changes the local type alone;
    // enc(dev) still reports the configured one to later steps.
    if (type != 1 && type != 4 && (t.empty() || t[0] != '%')) {
        // The terminal gave clear data.
        t    = t.empty() ? t : t.substr(1);
        type = 1;
    }
    if (t.empty()) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "No account data present: Empty");
        return false;
    }
    switch (type) {
        case 1: {
            size_t caret = t.find('^');
            if (caret == std::string_view::npos) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse account");
                return false;
            }
            set_str(dev, "account", t.substr(0, caret));
            // The expiry is looked for just when verify bit 1 asked for it. In "4111^=2512" the
            // account is "4111" and the four characters after '=' become "1225".
            if (verify & 1) {
                size_t eq = t.find('=');
                if (eq == std::string_view::npos || t.size() - eq - 1 < 4) {
                    fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse expdate");
                    return false;
                }
                set_expiry(dev, t.substr(eq + 1, 4), true);
            }
            return true;
        }
        case 2: {
            std::string_view d     = t.size() > 2 ? t.substr(2) : std::string_view();
            size_t           caret = d.find('^');
            set_str(dev, "e_datafieldmasked", d.substr(0, caret));
            // The encrypted block lies between the second field separator and the next colon, and
            // the key id is whatever follows that colon. In "4111^x", FS, "y", FS, "DATA:KEY" the
            // block is "DATA" and the id "KEY".
            size_t at    = past(d, FS, 2);
            size_t colon = at == std::string_view::npos ? at : d.find(':', at);
            if (colon == std::string_view::npos) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse encrypted data");
                return false;
            }
            if (colon + 1 >= d.size()) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse encrypted data id");
                return false;
            }
            set_str(dev, "e_datafield", d.substr(at, colon - at));
            set_prefixed(dev, "e_id", "Lumifrayte|", d.substr(colon + 1));
            // Lists the fields held in the encrypted block, following the verify bits that also
            // chose the prompt digit. Verify 3 gives "account|expdate|cv".
            M_buf_t *fmt = M_buf_create();
            M_buf_add_str(fmt, "account|");
            if (verify & 1)
                M_buf_add_str(fmt, "expdate|");
            if (verify & 2)
                M_buf_add_str(fmt, "cv");
            char *f = M_buf_finish_str(fmt, nullptr);
            res_set(dev, "e_datafieldfmt", f);
            M_free(f);
            return true;
        }
        case 3: {
            std::string_view d     = t.size() > 2 ? t.substr(2) : std::string_view();
            size_t           caret = d.find('^');
            if (caret == std::string_view::npos) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse masked account");
                return false;
            }
            size_t eq = d.find('=', caret);
            // Unlike type 1, this layout must carry an expiry whatever the verify bits say. A
            // field of "0000" passes the check and is then left out of the results by set_expiry.
            if (eq == std::string_view::npos || d.size() - eq - 1 < 4) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse expdate");
                return false;
            }
            set_expiry(dev, d.substr(eq + 1, 4), true);
            size_t fs    = d.find(FS, eq);
            // The npos test has to come first: npos + 1 wraps to 0, and the search would then
            // start from the beginning of the data and could match an unrelated colon.
            size_t colon = fs == std::string_view::npos ? fs : d.find(':', fs + 1);
            if (colon == std::string_view::npos) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse encrypted data");
                return false;
            }
            // Joins the masked account and the encrypted block with a bar. For "4111^N=2512", FS,
            // "ENC:X:ID" the result is "4111|ENC".
            M_buf_t *acct = M_buf_create();
            M_buf_add_bytes(acct, d.data(), caret);
            M_buf_add_byte(acct, '|');
            M_buf_add_bytes(acct, d.data() + fs + 1, colon - fs - 1);
            char *a = M_buf_finish_str(acct, nullptr);
            res_set(dev, "e_account", a);
            M_free(a);
            // The search starts on the colon already found, so that one counts as the first and
            // the id begins after the next. In "ENC:X:ID" this skips "X" and lands on "ID".
            size_t id = past(d, ':', 2, colon);
            if (id == std::string_view::npos || id >= d.size()) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse encrypted data");
                return false;
            }
            set_prefixed(dev, "e_id", "TransArmor|", d.substr(id));
            return true;
        }
        case 4: {
            // Zeroed so that a parser that fails without writing a message still leaves a valid
            // string to report. The text goes through "%s" so that a percent sign in it isn't
            // taken as a format.
            char err[256] = {0};
            char *d       = M_strdup_max(t.data(), t.size());
            bool  ok      = is_upp(dev) ? QX_dev_upp_parse_enc_onguard(dev, d, false, err, sizeof(err))
                                        : QX_dev_rba_parse_enc_onguard(dev, d, false, err, sizeof(err));
            M_free(d);
            if (!ok)
                fail(dev, QX_RESULT_DEVICE_ERROR, "%s", err);
            return ok;
        }
        case 5:
        case 6: {
            // Type 6 exists for UPP alone; on an RBA device it leaves the switch and ends in the
            // shared encryption failure below.
            if (type == 6 && !is_upp(dev))
                break;
            size_t           fs1   = t.find(FS);
            std::string_view head  = t.substr(0, fs1);
            std::string_view h     = head.size() > 2 ? head.substr(2) : std::string_view();
            size_t           caret = h.find('^');
            if (caret == std::string_view::npos || caret == 0) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Masked data missing");
                return false;
            }
            // Starting two past the first caret demands at least one character between the two, so
            // an adjacent "^^" isn't taken as the pair.
            size_t c2 = h.find('^', caret + 2);
            if (c2 == std::string_view::npos || h.size() - c2 - 1 < 4) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "expdate missing");
                return false;
            }
            set_str(dev, "e_datafieldmasked", h.substr(0, caret));
            // Type 5 sends the year first and is swapped, while type 6 is stored in the order
            // received.
            set_expiry(dev, h.substr(c2 + 1, 4), type == 5);
            size_t fs2   = fs1 == std::string_view::npos ? fs1 : t.find(FS, fs1 + 1);
            size_t colon = fs2 == std::string_view::npos ? fs2 : t.find(':', fs2 + 1);
            if (colon == std::string_view::npos) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse encrypted data");
                return false;
            }
            set_prefixed(dev, "e_id", "Lumifrayte|", t.substr(fs2 + 1, colon - fs2 - 1));
            // Counts the colon that ends the key id as the first of three. After the second
            // separator, "ID:a:b:DATA" gives the id "ID" and the block "DATA".
            size_t blk = past(t, ':', 3, colon);
            if (blk == std::string_view::npos) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse encrypted data");
                return false;
            }
            set_str(dev, "e_datafield", t.substr(blk));
            res_set(dev, "e_datafieldfmt", type == 5 ? "ingenico_track" : "account|expdate|cvv2");
            return true;
        }
        default: break;
    }
    // Reached by '%' data under a type with no layout here, and by type 6 on RBA.
    fail(dev, QX_RESULT_DEVICE_ERROR, "track encryption failure (%d)", static_cast<int>(type));
    return false;
}

// Reads queued messages until an account reply turns up, and waits once none are left. The reply
// starts with a status digit and the entry mode, so "0H4111^" passes "4111^" on to parse_keyed.
status_t account_process(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    // The timer is stopped only for id 23 or 87, so stray messages can't keep the request alive
    // past its limit.
    while (next_message(dev, &m)) {
        std::string_view t = m.text();
        if (m.id != 23 && m.id != 87) {
            // A stray message is no answer to the card request.
            log_unexpected(dev, m.id, t.size(), false);
            continue;
        }
        QX_dev_stop_timeout(dev);
        uint64_t st = 0;
        if (!digits_at(t, 0, 1, &st)) {
            fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse card entry response");
            return ERROR;
        }
        switch (st) {
            case 0: break;
            case 1: fail(dev, QX_RESULT_BADREAD, "Bad read"); return ERROR;
            case 2: fail(dev, QX_RESULT_CANCEL, "Canceled"); return ERROR;
            case 7: fail(dev, QX_RESULT_DEVICE_ERROR, "Encryption failed"); return ERROR;
            case 9: fail(dev, QX_RESULT_DECLINE, "Declined"); return ERROR;
            default:
                fail(dev, QX_RESULT_DEVICE_ERROR, "Unsupported response (%lld) returned", static_cast<long long>(st));
                fail(dev, QX_RESULT_DECLINE, "Declined");
                return ERROR;
        }
        // Guards the read of t[1] below; a reply holding just the status digit is valid up to this
        // point.
        if (t.size() < 2) {
            fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse card entry mode");
            return ERROR;
        }
        if (t[1] != 'H') {
            fail(dev, QX_RESULT_DEVICE_ERROR, "Unsupported entry mode (%c) returned", t[1]);
            return ERROR;
        }
        return parse_keyed(dev, t.substr(2)) ? NEXT : ERROR;
    }
    return WAIT;
}

status_t cvv_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *msg = M_buf_create();
    M_buf_add_str(msg, "21.00304155");
    M_buf_add_byte(msg, FS);
    // Added as plain text, not through a formatting call, so the percent sequences go out exactly
    // as written.
    M_buf_add_str(msg, "%z%m3%M4");
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 150000);
    return NEXT;
}

status_t zip_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *msg = M_buf_create();
    M_buf_add_str(msg, "21.00509249");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "%z%m5%M9");
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 150000);
    return NEXT;
}

// Shared by the CVV and ZIP prompts, whose replies both come as message 21. The first character is
// the status and the rest is the value: "0123" stores "123" under key, cut to max characters. A
// '0' with nothing after it is an error, reported with the caller's missing text.
status_t entry_end(QX_dev_t *dev, const char *key, size_t max, const char *missing)
{
    message m;
    if (!next_response(dev, 21, &m))
        return WAIT;
    QX_dev_stop_timeout(dev);
    std::string_view t = m.text();
    if (t.empty()) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse input response");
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
    std::string_view v = t.substr(1);
    if (v.empty()) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "%s", missing);
        return ERROR;
    }
    set_str(dev, key, v.substr(0, max));
    return NEXT;
}

status_t cvv_end(void *data, uint64_t *)
{
    return entry_end(dev_of(data), "cv", 64, "Could not determine cv");
}

status_t zip_end(void *data, uint64_t *)
{
    return entry_end(dev_of(data), "zip", 15, "Could not determine zipcode");
}

// Returning false with NEXT in status skips the prompt without failing the payment. It runs for
// types 1 and 3 alone, since prompt_config never includes CVV in their first prompt; for other
// types a second prompt would ask twice. The condition must stay in step with the digit choice
// there.
bool cvv_pre(void *data, status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if ((enc(dev) == 1 || enc(dev) == 3) && (key_uint(dev, QX_RBA_PARAM_KEYED_VERIFY) & 2) != 0)
        return true;
    *status = NEXT;
    return false;
}

// Depends on the verify bit alone, because no prompt digit covers the ZIP for any encryption type.
bool zip_pre(void *data, status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if ((key_uint(dev, QX_RBA_PARAM_KEYED_VERIFY) & 4) != 0)
        return true;
    *status = NEXT;
    return false;
}

// Builds the machine, with the account, CVV and ZIP exchanges as nested machines so that cvv_pre
// and zip_pre can skip a request together with its wait. The variant matters just for the pole
// display and reset parts; the steps in this file test the device itself when they run.
M_state_machine_t *payment_keyed(variant v)
{
    M_state_machine_t *acct = machine("Keyed account", F_LINEAR);
    add_state(acct, 1, "Sending request", account_send);
    add_state(acct, 2, "Processing response", account_process);
    M_state_machine_t *cvv = machine("Keyed CVV", F_LINEAR);
    add_state(cvv, 1, "Sending request", cvv_send);
    add_state(cvv, 2, "Processing response", cvv_end);
    M_state_machine_t *zip = machine("Keyed ZIP", F_LINEAR);
    add_state(zip, 1, "Sending request", zip_send);
    add_state(zip, 2, "Processing response", zip_end);

    M_state_machine_t *m = machine("Keyed Payment", F_LINEAR);
    add_sub(m, 5, "Setting pole display message", core_set_pole_line(v), pole_pre);
    add_state(m, 2, "Configuring prompt", prompt_config);
    add_state(m, 3, "Processing response", prompt_config_process);
    add_sub(m, 4, "Issuing reset", core_reset(v));
    add_sub(m, 6, "Requesting account", acct);
    add_sub(m, 7, "Requesting CVV", cvv, cvv_pre);
    add_sub(m, 8, "Requesting ZIP", zip, zip_pre);
    return m;
}

// ---- card class -------------------------------------------------------------------

void answer_class(QX_dev_t *dev, uint64_t cls)
{
    char buf[8];
    M_snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(cls));
    res_set(dev, "cardclass", buf);
}

uint32_t buttons(QX_dev_t *dev)
{
    return is_upp(dev) ? QX_dev_upp_num_buttons(dev) : QX_dev_rba_num_buttons(dev);
}

// Sends two fields per button, its visibility and its caption. A shown button a gives FS,
// "Bbtna,S", FS, "Bbtna," and the text. Hidden buttons get both as well.
void add_btn(QX_dev_t *dev, M_buf_t *msg, char b, bool shown, uint64_t text)
{
    M_bprintf(msg, "%cBbtn%c,%c", FS, b, shown ? 'S' : 'H');
    M_bprintf(msg, "%cBbtn%c,%s", FS, b, QX_msg_to_string_dev(dev, text));
}

// Narrows the requested class mask to what the terminal can offer. If a single class or none is
// left, it answers at once and returns DONE, so nothing is sent and class_end doesn't run.
// Otherwise it shows one button per class on offer.
status_t class_start(void *data, uint64_t *)
{
    QX_dev_t *dev     = dev_of(data);
    uint64_t  classes = key_uint(dev, QX_RBA_PARAM_CARDCLASS);
    if (classes == 0) {
        fail(dev, QX_RESULT_INVALIDUSE, "No card classes specified");
        return ERROR;
    }
    uint32_t caps = is_upp(dev) ? QX_dev_upp_caps_for(priv(dev)->model)
                                : QX_dev_rba_caps_for(priv(dev)->model, priv(dev)->firmware);
    // Without this capability classes 2, 4 and 8 are dropped, leaving 1 and 16: a request of 19
    // (1, 2 and 16) becomes 17.
    if ((caps & 0x200) == 0)
        classes &= ~static_cast<uint64_t>(2 | 4 | 8);
    uint32_t n = buttons(dev);
    // Two buttons leave no room for c, d or e, so a request such as 12 (4 and 8) falls back to
    // class 1.
    if ((classes & 3) == 0 && n == 2)
        classes = 1;
    if (n < 2 || (!is_upp(dev) && priv(dev)->model == 4096))
        classes = 1;
    // Clearing the lowest set bit leaves zero when at most one bit is set. For 4, 4 & 3 is 0 and
    // there is nothing to ask; for 20, 20 & 19 is 16 and the choice is shown. A mask emptied by
    // the narrowing above is answered as class 1.
    if (classes == 0 || (classes & (classes - 1)) == 0) {
        answer_class(dev, classes == 0 ? 1 : classes);
        return DONE;
    }
    // class_end reads the mask back to know which class button b stood for.
    key_set_uint(dev, QX_RBA_PARAM_CARDCLASS, classes);
    M_buf_t *msg = M_buf_create();
    M_buf_add_str(msg, "24.QFCSEL.K3Z");
    add_btn(dev, msg, 'a', (classes & 2) != 0, 30);
    // Button b carries class 1 when that is on offer. Otherwise it stands in for class 16 on
    // terminals with up to four buttons, as button e exists only with five. A mask of 18 shows
    // class 16 on b with four buttons, but on e with five.
    if (classes & 1)
        add_btn(dev, msg, 'b', true, 29);
    else
        add_btn(dev, msg, 'b', (classes & 16) != 0 && n <= 4, 31);
    if (n > 2)
        add_btn(dev, msg, 'c', (classes & 4) != 0, 34);
    if (n > 3)
        add_btn(dev, msg, 'd', (classes & 8) != 0, 32);
    if (n > 4)
        add_btn(dev, msg, 'e', (classes & 16) != 0, 31);
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 90000);
    return NEXT;
}

status_t class_end(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    // Anything but NEXT, whether still waiting or failed, is handed straight back to the machine.
    status_t  got = read_selection(dev, &m);
    if (got != NEXT)
        return got;
    std::string_view t = m.text();
    uint64_t classes = key_uint(dev, QX_RBA_PARAM_CARDCLASS);
    switch (t[1]) {
        case 'A':
        case 'a': answer_class(dev, 2); return NEXT;
        case 'B':
        // Must mirror the choice made for button b in class_start, or the customer's selection
        // would be stored as the wrong class.
        case 'b': answer_class(dev, (classes & 1) ? 1 : 16); return NEXT;
        case 'C':
        case 'c': answer_class(dev, 4); return NEXT;
        case 'D':
        case 'd': answer_class(dev, 8); return NEXT;
        case 'E':
        case 'e': answer_class(dev, 16); return NEXT;
        // 0x1B is the escape character, treated here as the customer cancelling.
        case 0x1B: fail(dev, QX_RESULT_CANCEL, "Canceled"); return ERROR;
        default:
            fail(dev, QX_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)",
                 static_cast<unsigned>(static_cast<unsigned char>(t[1])));
            return ERROR;
    }
}

// The variant makes no difference to the machine, because class_start asks the device which driver
// it belongs to when it runs.
M_state_machine_t *cardclass(variant)
{
    M_state_machine_t *m = machine("Card class", F_LINEAR);
    add_state(m, 1, "Sending request", class_start);
    add_state(m, 2, "Processing response", class_end);
    return m;
}

} // namespace

} // namespace zorvane::rba::card

using namespace zorvane::rba;
using namespace zorvane::rba::card;

extern "C" {
// C linkage keeps these names unmangled, so C code can call them.
M_state_machine_t *QX_dev_rba_flow_payment_keyed(void) { return payment_keyed(variant::rba); }
M_state_machine_t *QX_dev_upp_flow_payment_keyed(void) { return payment_keyed(variant::upp); }
M_state_machine_t *QX_dev_rba_flow_cardclass(void) { return cardclass(variant::rba); }
M_state_machine_t *QX_dev_upp_flow_cardclass(void) { return cardclass(variant::upp); }
}
