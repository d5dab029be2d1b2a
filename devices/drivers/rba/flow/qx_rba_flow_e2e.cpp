// RBA and UPP E2E key package load ("IngenicoRSA") and the terminal's MAC
// generate and verify.
#include "devices/drivers/rba/flow/qx_rba_flow_load.hpp"

#include <quarnix/base.h>

namespace zorvane::rba::flow::load {

namespace {

// Returns the key package as the store holds it, so nothing here owns or frees it. A missing entry
// gives null, and both e_type and r_verify test for that before they read a field with pkg.
M_hash_dict_t *package(QX_dev_t *dev)
{
    void *p = nullptr;
    if (!M_hash_multi_u64_get_vp(dev->driver_store, QX_RBA_PARAM_E2E_DICT, &p))
        return nullptr;
    return static_cast<M_hash_dict_t *>(p);
}

const char *pkg(QX_dev_t *dev, const char *key) { return M_hash_dict_get_direct(package(dev), key); }

// ---- "Load E2E keys" ----

status_t e_type(void *data, uint64_t *)
{
    // The checks run from the coarsest to the finest: a package must exist, name a key type, and
    // name the one type this loader handles, compared without regard to case. Failing here stops
    // the load before the child machine sends anything to the terminal.
    QX_dev_t *dev = dev_of(data);
    if (package(dev) == nullptr)
        return fail(dev, QX_RESULT_INVALIDUSE, "E2E package is empty");
    const char *type = pkg(dev, "keytype");
    if (M_str_isempty(type))
        return fail(dev, QX_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty");
    if (!M_str_caseeq(type, "IngenicoRSA"))
        return fail(dev, QX_RESULT_PARAMNOTSUPPORTED, "E2E key type (%s) not supported", type);
    return NEXT;
}

// The child reports its normal end as DONE. Handing that on unchanged would end the outer machine
// as well and skip the wait message in step 3, so DONE becomes NEXT. Other statuses, errors among
// them, pass through as they are.
M_state_machine_status_t e_post_rsa(void *, M_state_machine_status_t st, uint64_t *)
{
    return st == DONE ? NEXT : st;
}

// Runs before the display child and leaves the text under QX_RBA_PARAM_TEXT, the store entry
// through which the text is passed, since the child takes no argument of its own. M_str_safe turns
// a missing message into an empty string.
bool pre_loading_text(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_TEXT, M_str_safe(QX_msg_to_string_dev(dev, 64)));
    return true;
}

M_state_machine_t *build_e2e_load(bool upp)
{
    M_state_machine_t *m = M_state_machine_create(0, "Load E2E keys", k_flags);
    st(m, 1, "Determining E2E package type", e_type);
    // pick takes the RBA builder first and the UPP builder second; with upp false the first one is
    // used. Swapping the two would drive a terminal with the other family's flow.
    sub(m, 2, "Loading IngenicRSA E2E package",
        pick(upp, QX_dev_rba_flow_e2e_load_ingenico_rsa, QX_dev_upp_flow_e2e_load_ingenico_rsa), nullptr,
        e_post_rsa);
    sub(m, 3, "Display wait message", pick(upp, QX_dev_rba_flow_display_string, QX_dev_upp_flow_display_string),
        pre_loading_text);
    return m;
}

// ---- "IngenicoRSA E2E package load" ----

status_t r_verify(void *data, uint64_t *)
{
    // Everything the later states rely on is checked here once, before the first message or
    // upload, so a bad package leaves the terminal untouched.
    QX_dev_t *dev = dev_of(data);
    if (package(dev) == nullptr)
        return fail(dev, QX_RESULT_INVALIDUSE, "E2E package is empty");
    char want[16];
    // The package version is tied to the leading digits of the firmware number. Firmware 160000
    // divided by 10000 gives 16, so an RBA terminal expects "RBA16" and a UPP terminal "UPP16";
    // 169999 gives the same text.
    M_snprintf(want, sizeof(want), is_upp(dev) ? "UPP%02u" : "RBA%02u", priv(dev)->firmware / 10000);
    const char *ver = pkg(dev, "ver");
    if (!M_str_caseeq(ver, want))
        return fail(dev, QX_RESULT_PARAMNOTSUPPORTED,
                    is_upp(dev) ? "E2E Incorrect UPP version (%s)" : "E2E Incorrect RBA version (%s)",
                    M_str_safe(ver));
    static constexpr const char *keys[] = {"KEYID", "SECURITY", "SECBINID", "SECBIN", "TERMID"};
    bool                         all    = true;
    const char                  *st[5];
    // The loop doesn't stop at the first gap, so that the failure text can report the state of
    // each piece in one go. The order of st follows keys, and the format string below names the
    // pieces in that same order.
    for (size_t i = 0; i < 5; i++) {
        st[i] = pkg(dev, keys[i]) != nullptr ? "found" : "missing";
        all   = all && pkg(dev, keys[i]) != nullptr;
    }
    if (!all)
        return fail(dev, QX_RESULT_PARAMNOTSUPPORTED,
                    "E2E Package missing pieces: KEYID=%s, SECURITY=%s, SECBINID=%s, SECBIN=%s, TERMID=%s", st[0],
                    st[1], st[2], st[3], st[4]);
    const char *termid = pkg(dev, "TERMID");
    // r_store_termid copies this id into an 8-character field at offset 8 - n. A longer id would
    // make that offset wrap around, so the limit here is a precondition of that method.
    if (M_str_len(termid) > 8)
        return fail(dev, QX_RESULT_PARAMNOTSUPPORTED, "TERMID cannot exceed 8 characters");
    // The terminal id is written into a "60." message as it is.
    if (!QX_dev_rba_text_is_safe(termid))
        return fail(dev, QX_RESULT_INVALIDUSE, "TERMID holds a control character");
    return NEXT;
}

// Whether the terminal already holds value in group.index (reply 61).
bool config_has(M_parser_t *p, unsigned group, unsigned index, const char *value)
{
    // Expected layout: the digit 2, the group number, one separator, the index, one separator,
    // then the value. For group 91 and index 15 that is "2", "0091", separator, "0015", separator,
    // value. Leading zeros don't matter because the numbers are compared as integers.
    const char *d   = reinterpret_cast<const char *>(M_parser_peek(p));
    size_t      len = M_parser_len(p);
    size_t      i   = 0;
    // Reads a run of digits at i and moves i past it; false means no digit was there. The limit of
    // 9 digits keeps the result at 999999999 or less, which fits a 32-bit unsigned.
    auto        num = [&](unsigned *out) {
        size_t   s = i;
        uint64_t v = 0;
        while (i < len && i - s < 9 && M_chr_isdigit(d[i]))
            v = v * 10 + static_cast<uint64_t>(d[i++] - '0');
        *out = static_cast<unsigned>(v);
        return i > s;
    };
    if (len == 0 || d[0] != '2')
        return false;
    i = 1;
    unsigned g = 0;
    unsigned x = 0;
    // The i >= len test guarantees that a separator is present before i steps over it. After the
    // same test on the index, i is at most len, so len - i below can't wrap around.
    if (!num(&g) || g != group || i >= len)
        return false;
    i++; // separator
    if (!num(&x) || x != index || i >= len)
        return false;
    i++;
    size_t vl = M_str_len(value);
    // Compares just the first vl characters, without regard to case, so a reply that carries more
    // text after the expected value still counts as a match.
    return len - i >= vl && M_str_caseeq_max(d + i, value, vl);
}

status_t r_check_security(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Asking the terminal makes sense only when a partial load is allowed and the encryption type
    // is already 3. Otherwise the query and its reply state are jumped over and SECURITY is
    // uploaded in state 4.
    if (flag(dev, QX_RBA_PARAM_FULL) || priv(dev)->enc_type != 3) {
        *next = 4;
        return NEXT;
    }
    // The group and index asked for here, 0091 and 0015, must stay in step with the 91 and 15 that
    // r_security_reply hands to r_reply; otherwise the reply would never match and the file would
    // be uploaded each time.
    sendf(dev, 5000, "61.0091%c0015", GS);
    return NEXT;
}

// Shared by the three query states. It waits for reply 61 and compares the terminal's value with
// the package field named by key. A match jumps to state have, which skips the upload or write;
// anything else, including an unreadable reply, goes to state need.
status_t r_reply(QX_dev_t *dev, unsigned group, unsigned index, const char *key, uint64_t have, uint64_t need,
                 uint64_t *next)
{
    M_parser_t *p = reply(dev, 61);
    if (p == nullptr)
        return WAIT;
    bool has = config_has(p, group, index, pkg(dev, key));
    // The parser belongs to this method once reply has returned it. The package value is compared
    // before this point because config_has reads directly from the parser's buffer.
    M_parser_destroy(p);
    *next = has ? have : need;
    return NEXT;
}

status_t r_security_reply(void *data, uint64_t *next) { return r_reply(dev_of(data), 91, 15, "KEYID", 6, 4, next); }

// Decodes a base64 package field and hands the bytes to prepare under the given file name. The
// upload child in the state that follows then has something to send, so each prepare state must
// stay directly before its "Uploading" state.
status_t r_prepare(QX_dev_t *dev, const char *key, const char *file)
{
    size_t         len = 0;
    const char    *b64 = M_str_safe(pkg(dev, key));
    uint8_t       *raw = M_bincodec_decode_alloc(b64, M_str_len(b64), &len, M_BINCODEC_BASE64);
    // A field that decodes to zero bytes is treated like one that can't be decoded, because an
    // empty file must not go to the terminal. The buffer is released on this path too.
    if (raw == nullptr || len == 0) {
        M_free(raw);
        return fail(dev, QX_RESULT_GENERICFAIL, "Could not decode E2E %s", key);
    }
    bool ok = prepare(dev, raw, len, file);
    M_free(raw);
    if (!ok)
        return fail(dev, QX_RESULT_GENERICFAIL, "Could not decode E2E %s", key);
    // Set as soon as the data is ready, before the upload starts, so the mark stays even if the
    // upload then fails.
    dev->needs_reboot = 1;
    return NEXT;
}

status_t r_security(void *data, uint64_t *) { return r_prepare(dev_of(data), "SECURITY", "SECURITY.PGZ"); }
status_t r_secbin(void *data, uint64_t *) { return r_prepare(dev_of(data), "SECBIN", "SECBIN.PGZ"); }

M_state_machine_status_t r_uploaded(void *data, M_state_machine_status_t st, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The upload child may finish with either DONE or NEXT, and both mean success here. The return
    // value is NEXT in both cases, so the outer machine carries on with its next state.
    if (st != DONE && st != NEXT)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to upload configuration data: %s", error_text(dev));
    dev->needs_reboot = 1;
    return NEXT;
}

status_t r_check_secbin(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Unlike the SECURITY check, this one doesn't look at the encryption type: without a full load
    // the terminal is asked for its SECBINID.
    if (flag(dev, QX_RBA_PARAM_FULL)) {
        *next = 8;
        return NEXT;
    }
    sendf(dev, 5000, "61.0092%c0002", GS);
    return NEXT;
}

status_t r_secbin_reply(void *data, uint64_t *next) { return r_reply(dev_of(data), 92, 2, "SECBINID", 10, 8, next); }

status_t r_check_termid(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (flag(dev, QX_RBA_PARAM_FULL)) {
        *next = 12;
        return NEXT;
    }
    sendf(dev, 5000, "61.0004%c0013", GS);
    return NEXT;
}

status_t r_termid_reply(void *data, uint64_t *next) { return r_reply(dev_of(data), 4, 13, "TERMID", 14, 12, next); }

status_t r_store_termid(void *data, uint64_t *)
{
    QX_dev_t   *dev    = dev_of(data);
    const char *termid = M_str_safe(pkg(dev, "TERMID"));
    char        padded[9];
    size_t      n = M_str_len(termid);
    // Right-aligns the id in a field of eight zeros: "1234" has n = 4, is copied to offset 4, and
    // gives "00001234". An id of eight characters fills the field from offset 0. r_verify has
    // already ruled out longer ones.
    M_mem_set(padded, '0', 8);
    M_mem_copy(padded + 8 - n, termid, n);
    padded[8] = '\0';
    sendf(dev, 5000, "60.4%c13%c%s", GS, GS, padded);
    return NEXT;
}

status_t r_store_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 60);
    if (p == nullptr)
        return WAIT;
    // d starts at 0 so that the failure text has a defined number even when the reply holds no
    // digit. The value 2 is the success code here, as it is in the 61 replies read by config_has.
    unsigned long long d  = 0;
    bool               ok = first_digit(p, &d);
    M_parser_destroy(p);
    if (!ok || d != 2)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Device settings write failure: %lld", static_cast<long long>(d));
    return NEXT;
}

status_t r_set_type(void *data, uint64_t *)
{
    // Recorded last, after both files and the terminal id are in place. While this value stays,
    // r_check_security may compare KEYID with the terminal instead of uploading at once.
    priv(dev_of(data))->enc_type = 3;
    return NEXT;
}

M_state_machine_t *build_ingenico_rsa(bool upp)
{
    M_state_machine_t *m =
        M_state_machine_create(0, "IngenicoRSA E2E package load", k_flags | M_STATE_MACHINE_DONE_CLEANUP);
    // The state numbers are jump targets: the check and reply methods write 4, 6, 8, 10, 12 and 14
    // into next as plain numbers. Inserting or renumbering a state means changing those methods as
    // well. Each item follows the same pattern of query, reply, then upload or store.
    st(m, 1, "Verifying package data", r_verify, reset_always(upp));
    st(m, 2, "Checking if SECURITY needs to be uploaded", r_check_security);
    st(m, 3, "Processing Response", r_security_reply);
    st(m, 4, "Uploading SECURITY", r_security);
    sub(m, 5, "Uploading", QX_dev_rba_flow_upload(), nullptr, r_uploaded);
    st(m, 6, "Checking if SECBIN needs to be uploaded", r_check_secbin);
    st(m, 7, "Processing Response", r_secbin_reply);
    st(m, 8, "Uploading SECBIN", r_secbin);
    sub(m, 9, "Uploading", QX_dev_rba_flow_upload(), nullptr, r_uploaded);
    st(m, 10, "Checking if TERMID needs to be stored", r_check_termid);
    st(m, 11, "Processing Response", r_termid_reply);
    st(m, 12, "Storing TERMID", r_store_termid, reset_always(upp));
    st(m, 13, "Processing Response", r_store_reply);
    st(m, 14, "Setting encryption type", r_set_type);
    return m;
}

// ---- "MAC Generate", "MAC Verify" ----

void add_key(QX_dev_t *dev, M_buf_t *b)
{
    const char *key = get_str(dev, QX_RBA_PARAM_MAC_KEY);
    // The key block starts with a marker: 1 when a key follows, 2 when none was given. In the
    // second case the field is filled with zeros to the width of the family, 40 characters for UPP
    // and 24 for RBA, so the data after it starts at a fixed place.
    if (M_str_isempty(key)) {
        M_buf_add_byte(b, '2');
        M_buf_add_fill(b, '0', is_upp(dev) ? 40 : 24);
    } else {
        M_buf_add_byte(b, '1');
        M_buf_add_str(b, key);
    }
}

status_t mg_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_str(b, "80.0");
    add_key(dev, b);
    M_buf_add_str(b, M_str_safe(get_str(dev, QX_RBA_PARAM_MAC_DATA)));
    // The length is passed along with the bytes, and the buffer is released right after the call,
    // so the bytes must not be used later.
    send_len(dev, M_buf_peek(b), M_buf_len(b), 5000);
    M_buf_cancel(b);
    return NEXT;
}

status_t mac_status(QX_dev_t *dev, M_parser_t *p, unsigned long long *d, const char *failure)
{
    // d is an output so that the caller keeps the code. NEXT is returned for 0 alone; each other
    // digit ends in a failure, with 1 worded by the caller and 9 shared by both MAC requests.
    if (!first_digit(p, d))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse response");
    if (*d == 0)
        return NEXT;
    if (*d == 1)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s (%lld)", failure, static_cast<long long>(*d));
    if (*d == 9)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Security Application Failure (%lld)", static_cast<long long>(*d));
    return fail(dev, QX_RESULT_DEVICE_ERROR, "Invalid response (%lld)", static_cast<long long>(*d));
}

status_t mg_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 80);
    if (p == nullptr)
        return WAIT;
    unsigned long long d  = 0;
    status_t           rc = mac_status(dev, p, &d, "MAC Generate Failure");
    if (rc == NEXT) {
        // Steps over the status digit that mac_status has read. That digit is known to be there
        // once rc is NEXT, so the length minus one can't wrap around.
        const char *s   = reinterpret_cast<const char *>(M_parser_peek(p)) + 1;
        size_t      len = M_parser_len(p) - 1;
        if (len < 8) {
            rc = fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse response");
        } else {
            char *mac = M_strdup_max(s, 8);
            M_hash_dict_insert(result_dict(dev), "mac", mac);
            M_free(mac);
            // The key serial part is optional. It needs the 8 characters of the MAC, a colon and
            // 20 more, hence 8 + 1 + 20 = 29; with anything shorter the MAC is still returned,
            // without "mac_ksn".
            if (len > 8 && s[8] == ':' && len >= 29) {
                char *ksn = M_strdup_max(s + 9, 20);
                M_hash_dict_insert(result_dict(dev), "mac_ksn", ksn);
                M_free(ksn);
            }
        }
    }
    M_parser_destroy(p);
    return rc;
}

status_t mv_send(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    const char *raw = M_str_safe(get_str(dev, QX_RBA_PARAM_MAC_DATA));
    // The verify request carries its data in base64, while mg_send puts the same parameter into
    // the message unchanged. The 0 asks for no line wrapping, which would put line breaks into the
    // message.
    char       *b64 =
        M_bincodec_encode_alloc(reinterpret_cast<const uint8_t *>(raw), M_str_len(raw), 0, M_BINCODEC_BASE64);
    M_buf_t    *b   = M_buf_create();
    M_buf_add_str(b, "81.0");
    add_key(dev, b);
    M_buf_add_str(b, M_str_safe(b64));
    M_free(b64);
    send_len(dev, M_buf_peek(b), M_buf_len(b), 5000);
    M_buf_cancel(b);
    return NEXT;
}

status_t mv_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 81);
    if (p == nullptr)
        return WAIT;
    unsigned long long d  = 0;
    status_t           rc = mac_status(dev, p, &d, "MAC Verification Failure");
    if (rc == NEXT) {
        const char *s    = reinterpret_cast<const char *>(M_parser_peek(p)) + 1;
        size_t      len  = M_parser_len(p) - 1;
        const char *want = M_str_safe(get_str(dev, QX_RBA_PARAM_MAC));
        // Both sides must have their 8 characters before the comparison: the reply is read by
        // length, not up to a terminator, and a given MAC that is longer or shorter must not pass
        // on its first characters. Case is ignored.
        if (len < 8 || M_str_len(want) != 8 || !M_str_caseeq_max(s, want, 8)) {
            // The operation ends with the failure; the machine itself ends
            // normally.
            (void)fail(dev, QX_RESULT_MACFAILURE, "given MAC did not match given data");
        }
    }
    M_parser_destroy(p);
    return rc;
}

M_state_machine_t *build_mac(bool verify)
{
    M_state_machine_t *m = M_state_machine_create(0, verify ? "MAC Verify" : "MAC Generate", k_flags);
    st(m, 1, "Sending request", verify ? mv_send : mg_send);
    st(m, 2, "Processing response", verify ? mv_reply : mg_reply);
    return m;
}

} // namespace

} // namespace zorvane::rba::flow::load

using namespace zorvane::rba::flow::load;

extern "C" {
M_state_machine_t *QX_dev_rba_flow_e2e_load(void) { return build_e2e_load(false); }
M_state_machine_t *QX_dev_upp_flow_e2e_load(void) { return build_e2e_load(true); }
M_state_machine_t *QX_dev_rba_flow_e2e_load_ingenico_rsa(void) { return build_ingenico_rsa(false); }
M_state_machine_t *QX_dev_upp_flow_e2e_load_ingenico_rsa(void) { return build_ingenico_rsa(true); }
// Both families share one machine for each MAC request, since add_key asks the device for its
// family at run time.
M_state_machine_t *QX_dev_rba_flow_mac_generate(void) { return build_mac(false); }
M_state_machine_t *QX_dev_upp_flow_mac_generate(void) { return build_mac(false); }
M_state_machine_t *QX_dev_rba_flow_mac_verify(void) { return build_mac(true); }
M_state_machine_t *QX_dev_upp_flow_mac_verify(void) { return build_mac(true); }
}
