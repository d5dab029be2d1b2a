// Card payments on a PAX terminal: begin (start and, when the card asks
// for it, continue), start ("A50"/"A51", with the quick-chip switch and the
// encrypted PIN), continue ("A40"/"A41") and complete ("A42"/"A43").
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_load.h>
#include <zorvane/tlv.h>

#include <cstdint>
#include <cstring>

namespace zorvane::pax::flow {
namespace {

// Takes a card payment through a PAX terminal as nested state machines, where send states build a
// request and receive states return WAIT until its reply is there. Values for the caller go into
// the result dictionary, while driver_store carries what a later state or flow needs, such as the
// masked account for the PIN, the ICC data and the contactless mark. The start flow leaves
// "needcontinue" behind when the card needs a second round, and the begin flow turns that into a
// run of the continue flow. Continue hands partial EMV types to the completion and sends its own
// request for the others.
constexpr const char *k_tags = "4F508284959A9B9C5F245F2A5F2D5F349F029F039F069F099F109F129F1A9F1E9F219F269F279F339F349F35"
                               "9F369F379F399F409F419F539F6EFF109F7C9F709F109F33";

// A reply field read into memory that is wiped when released (card data
// passes through here).
struct field {
    char  *buf;
    size_t len = 0;
    // Room for max characters and a terminator, zeroed so that a field not yet read is an empty
    // string. The size comes from the parameter because max_ is declared last and is not yet set
    // when buf is.
    explicit field(size_t max) : buf(static_cast<char *>(M_malloc_zero(max + 1))), max_(max) {}
    ~field() { M_free(buf); }
    // Copies are barred because two owners would free the same buffer twice.
    field(const field &)            = delete;
    field &operator=(const field &) = delete;
    // One field by the link's rule (too long or unterminated: empty).
    void read(M_parser_t *p) { len = QX_pax_read_field(p, buf, max_ + 1, max_); }
    bool empty() const { return len == 0; }
    size_t max_;
};

// The text belongs to the result dictionary, so use it before the same key is set or removed. A
// missing key gives null.
const char *res_get(QX_dev_t *dev, const char *key) { return M_hash_dict_get_direct(result_dict(dev), key); }
void        res_set(QX_dev_t *dev, const char *key, const char *v) { M_hash_dict_insert(result_dict(dev), key, v); }
void        res_del(QX_dev_t *dev, const char *key) { M_hash_dict_remove(result_dict(dev), key); }
bool        res_true(QX_dev_t *dev, const char *key) { return M_str_istrue(res_get(dev, key)); }

// Takes exactly one digit: "" and "12" are refused and leave *out alone, so callers can tell an
// absent flag from a flag of 0.
bool read_digit(const char *s, size_t len, uint64_t *out)
{
    if (len != 1 || !M_chr_isdigit(s[0]))
        return false;
    *out = static_cast<uint64_t>(s[0] - '0');
    return true;
}
bool read_digit(const field &f, uint64_t *out) { return read_digit(f.buf, f.len, out); }

bool read_decimal(const char *s, size_t len, uint64_t *out)
{
    // Nine digits at most keep the value at or below 999999999, so the sum below cannot overflow.
    if (len == 0 || len > 9)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < len; i++) {
        if (!M_chr_isdigit(s[i]))
            return false;
        // For "12" v goes from 0 to 1 to 12. *out is written only after the last character has
        // passed, so a refusal leaves it unchanged.
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    *out = v;
    return true;
}

// Sets a failure only while nothing failed before, so that the terminal's
// own mapped answer is what the caller sees.
void fail_once(QX_dev_t *dev, QX_result_t code, const char *text)
{
    if (dev->result == QX_RESULT_SUCCESS)
        QX_dev_pax_set_result(dev, code, "%s", text);
}

bool is_partial_emv(QX_dev_t *dev) { return QX_pax_is_partial_emv(static_cast<uint32_t>(get_uint(dev, QX_PAX_PARAM_TRANTYPE))); }

// Empty data is skipped, so a reply without ICC data leaves the stored "icc" as it was.
void merge_icc(QX_dev_t *dev, const char *hex)
{
    if (M_str_isempty(hex))
        return;
    QX_icc_set(dev, hex, true);
    QX_dev_log_tlv_str(dev, QX_LOG_DETAIL, hex);
}

// ---- payment start ----

status_t clear_post(void *data, status_t sub, uint64_t *next)
{
    // Only a finished clear picks the next state: 2 sends the quick-chip switch first, 4 goes
    // straight to the payment request. Another status is handed up unchanged.
    if (sub != DONE)
        return sub;
    *next = get_bool(dev_of(data), QX_PAX_PARAM_QUICK) ? 2 : 4;
    return NEXT;
}

status_t st_qc_send(void *data, uint64_t *)
{
    M_buf_t *b = M_buf_create();
    M_bprintf(b, "01%cquickChipMode%cY", FS, FS);
    for (int i = 0; i < 9; i++)
        M_buf_add_byte(b, static_cast<unsigned char>(FS));
    send(dev_of(data), "A04", b, 5000);
    return NEXT;
}

// The reply only paces the flow. Its content is neither read nor judged, so whatever the terminal
// answers to the switch, the payment request follows in state 4.
status_t st_qc_recv(void *data, uint64_t *next)
{
    M_parser_t *p = reply(dev_of(data), "A05");
    if (p == nullptr)
        return WAIT;
    M_parser_destroy(p);
    *next = 4;
    return NEXT;
}

status_t st_start_send(void *data, uint64_t *)
{
    QX_dev_t *dev    = dev_of(data);
    uint64_t  ifaces = get_uint(dev, QX_PAX_PARAM_IFACES);
    bool      keyed  = get_bool(dev, QX_PAX_PARAM_KEYED);
    uint64_t  type   = get_uint(dev, QX_PAX_PARAM_TRANTYPE);
    uint64_t  amount = get_uint(dev, QX_PAX_PARAM_AMOUNT);
    // The checks come before the buffer is created, so a refusal has nothing to release.
    if (ifaces == 0 && !keyed)
        return fail(dev, QX_RESULT_INVALIDUSE, "No interfaces enabled");
    if (type == 0)
        return fail(dev, QX_RESULT_INVALIDUSE, "Unsupported transaction type");
    // The largest amount that passes is 99999999, which is eight digits.
    if (amount >= 100000000)
        return fail(dev, QX_RESULT_PARAMNOTSUPPORTED, "Amount exceeds maximum");

    // With type 1, amount 1250, interface bits 1 and 4 set and no keyed entry, the fields read 01,
    // 01, 1250, 1, 0, 1, 0, 1, 0, 0, 0. Note the order: bit 1, keyed, bit 4, then bit 2.
    M_buf_t *b = M_buf_create();
    M_bprintf(b, "01%c%s%c%llu%c%c%c%c%c%c%c%c%c1%c0%c0%c0%c", FS, QX_pax_trantype_code(static_cast<uint32_t>(type)),
              FS, static_cast<unsigned long long>(amount), FS, (ifaces & 1) ? '1' : '0', FS, keyed ? '1' : '0', FS,
              (ifaces & 4) ? '1' : '0', FS, (ifaces & 2) ? '1' : '0', FS, FS, FS, FS, FS);
    if (keyed) {
        // The three verify bits share one field, split by US. A value of 5 gives "1", an empty
        // part and "1"; without keyed entry the whole field stays empty.
        uint64_t v = get_uint(dev, QX_PAX_PARAM_KEYED_VERIFY);
        M_bprintf(b, "%s%c%s%c%s", (v & 1) ? "1" : "", US, (v & 2) ? "1" : "", US, (v & 4) ? "1" : "");
    }
    M_bprintf(b, "%c1%c2%c%c%c%c%c%c%s%c9999%c%c1", FS, FS, FS, FS, FS, FS, FS, FS, k_tags, FS, FS, FS);
    send(dev, "A50", b, 600000);
    return NEXT;
}

// The ICC data of a card read: 9F35 added from the terminal type when the
// card left it out, then stored in "icc".
void store_start_icc(QX_dev_t *dev, const char *hex)
{
    M_hash_dict_t *tlv = M_tlv_parse_tlv(hex, nullptr, 0);
    // On unparsable data "icc" keeps what the entry mode put there, either "yes" or nothing.
    if (tlv == nullptr) {
        QX_dev_log(dev, QX_LOG_WARN, "ICC data of the card read could not be parsed");
        return;
    }
    if (M_tlv_tag_get_data_raw(tlv, "9F35") == nullptr) {
        // Without a loaded configuration, or with no terminal type in it, 9F35 stays out instead
        // of being added blank.
        const char *tt = dev->load != nullptr ? QX_load_get_emvfield(dev->load, nullptr, QX_LOAD_EMV_TERMTYPE, 0) : nullptr;
        if (!M_str_isempty(tt))
            M_tlv_tag_insert_binary(tlv, "9F35", tt, nullptr, 0);
    }
    char *out = M_tlv_output_tlv(nullptr, tlv, nullptr, 0);
    if (out != nullptr) {
        QX_icc_set(dev, out, false);
        QX_dev_log_tlv(dev, QX_LOG_DETAIL, tlv);
    }
    M_free(out);
    M_hash_dict_destroy(tlv);
}

// The marks a first "Please See Phone" reply left: the retry reads the card
// afresh, and a chip card inserted then must not look contactless.
void drop_see_phone_marks(QX_dev_t *dev)
{
    res_del(dev, "rfid");
    // Only the placeholder "yes" is dropped here; real ICC data under the same key would stay.
    if (M_str_caseeq(res_get(dev, "icc"), "yes"))
        res_del(dev, "icc");
    res_del(dev, "interface_disabled");
    res_del(dev, "error");
}

// Entry modes 2 and 4 set "needcontinue" before the later checks can fail. It has to go on
// failure, or the result would ask for a continue after a payment that did not start.
status_t start_failed(QX_dev_t *dev)
{
    res_del(dev, "needcontinue");
    return ERROR;
}

status_t st_start_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A51");
    if (p == nullptr)
        return WAIT;

    // The mark is read and then removed before generic runs, so a mark found afterwards comes from
    // this reply. The first one restarts the flow at state 1 and stays stored; on the second reply
    // was_marked is true and the reply is handled as final, so there is just one retry.
    bool was_marked = get_bool(dev, QX_PAX_PARAM_SEE_PHONE);
    M_hash_multi_u64_remove(dev->driver_store, QX_PAX_PARAM_SEE_PHONE, true);
    generic(dev, p, "Payment start");
    if (!was_marked && get_bool(dev, QX_PAX_PARAM_SEE_PHONE)) {
        M_parser_destroy(p);
        // The failure taken from the first reply must be reset, because fail_once and the check
        // near the end of this state would otherwise still see it after a good retry.
        QX_dev_pax_set_result(dev, QX_RESULT_SUCCESS, "Success");
        drop_see_phone_marks(dev);
        QX_dev_log(dev, QX_LOG_INFO, "Terminal asked to see the phone: starting the payment once more");
        *next = 1;
        return NEXT;
    }

    QX_pax_a51_t a{};
    // All fields point into one block owned by a. Each way out from here must clear it, and only
    // after the last use of track1, masked, icc and the rest.
    QX_pax_a51_read(p, &a);
    M_parser_destroy(p);
    uint64_t entry = 0;
    if (!read_decimal(a.field[0], a.len[0], &entry)) {
        QX_pax_a51_clear(&a);
        fail_once(dev, QX_RESULT_DEVICE_ERROR, "Could not determine entry mode");
        return start_failed(dev);
    }
    const char *track1 = a.field[1];
    const char *track2 = a.field[2];
    // Field 4 counts as a keyed account only for entry mode 0; for the other modes it is ignored,
    // so no "e_datafield" is set.
    const char *keyed  = entry == 0 ? a.field[4] : "";
    const char *masked = a.field[5];
    const char *eid    = a.field[8];
    const char *icc    = a.field[14];

    // The "yes" under "icc" is a placeholder that store_start_icc replaces when the reply brings
    // ICC data. Mode 2 sets "rfid" as well, which later cancels "needcontinue" again.
    switch (entry) {
        case 2:
            res_set(dev, "rfid", "yes");
            res_set(dev, "icc", "yes");
            res_set(dev, "needcontinue", "yes");
            break;
        case 4:
            res_set(dev, "icc", "yes");
            res_set(dev, "needcontinue", "yes");
            break;
        case 5: res_set(dev, "emv_fallback", "chipmalfunction"); break;
        default: break;
    }
    if (M_str_isempty(masked)) {
        QX_pax_a51_clear(&a);
        fail_once(dev, QX_RESULT_BADREAD, "Bad read");
        return start_failed(dev);
    }
    // Kept for the PIN state, whose request reads the account from driver_store. It has to be
    // stored before state 6 can run.
    M_hash_multi_u64_insert_str(dev->driver_store, QX_PAX_PARAM_ACCOUNT, masked);
    if (!M_str_isempty(eid))
        res_set(dev, "e_id", eid);
    uint64_t d = 0;
    // A missing or unreadable flag is no decline: "" and "2" pass, while "1" or "0" declines.
    if (read_digit(a.field[11], a.len[11], &d) && d != 2)
        fail_once(dev, QX_RESULT_CARDDECLINE, "Declined by card");
    uint64_t pf = 0;
    *next       = read_digit(a.field[13], a.len[13], &pf) && pf == 1 ? 6 : 7;

    const char *expiry  = a.extra[0];
    const char *service = a.extra[2];
    const char *cvv2    = M_str_len(a.extra[3]) <= 255 ? a.extra[3] : "";
    const char *zip     = a.extra[4];
    if (!M_str_isempty(zip))
        res_set(dev, "zip", zip);

    if (!M_str_isempty(icc))
        store_start_icc(dev, icc);
    // A contactless read that brought no usable ICC data would still hold the placeholder, so it
    // is removed. For an inserted chip the "yes" stays.
    if (res_true(dev, "rfid") && M_str_caseeq(res_get(dev, "icc"), "yes"))
        res_del(dev, "icc");

    if (!M_str_isempty(track1) || !M_str_isempty(track2)) {
        M_buf_t *t = M_buf_create();
        M_buf_add_str(t, track1);
        // The separator is added only between two tracks; a single track stands alone.
        if (!M_str_isempty(track1) && !M_str_isempty(track2))
            M_buf_add_byte(t, '|');
        M_buf_add_str(t, track2);
        // An expiry of any other length than four would be read past its end.
        const char *exp = M_str_len(expiry) == 4 ? expiry : "0000";
        // A service code of another length is replaced as well, so the layout keeps its three
        // digits.
        const char *svc = M_str_len(service) == 3 ? service : "000";
        char       *tr  = M_buf_finish_str(t, nullptr);
        M_buf_t    *e   = M_buf_create();
        // The expiry's halves are swapped: "1227" is written as "2712". With service code "201"
        // and both tracks present the text becomes ;masked=27122010?|track1|track2, and with no
        // usable expiry and service code the digits are 00000000.
        M_bprintf(e, ";%s=%c%c%c%c%s0?|%s", masked, exp[2], exp[3], exp[0], exp[1], svc, tr);
        char *et = M_buf_finish_str(e, nullptr);
        res_set(dev, "e_trackdata", et);
        M_free(et);
        M_free(tr);
    }
    if (!M_str_isempty(keyed)) {
        res_set(dev, "e_datafieldmasked", masked);
        // The format name must match the data: the account alone goes with "account|", the account
        // and cvv2 joined by "|" go with "accountcvv2split".
        if (M_str_isempty(cvv2)) {
            res_set(dev, "e_datafield", keyed);
            res_set(dev, "e_datafieldfmt", "account|");
        } else {
            M_buf_t *k = M_buf_create();
            M_bprintf(k, "%s|%s", keyed, cvv2);
            char *kv = M_buf_finish_str(k, nullptr);
            res_set(dev, "e_datafield", kv);
            M_free(kv);
            res_set(dev, "e_datafieldfmt", "accountcvv2split");
        }
        if (!M_str_isempty(expiry))
            res_set(dev, "expdate", expiry);
    }
    QX_pax_a51_clear(&a);

    // The continue flow works from this stored copy. When this read left no "icc", the old entry
    // is removed so that ICC data of an earlier payment is not used with this card.
    const char *icc_now = res_get(dev, "icc");
    if (icc_now != nullptr)
        M_hash_multi_u64_insert_str(dev->driver_store, QX_PAX_PARAM_ICC, icc_now);
    else
        M_hash_multi_u64_remove(dev->driver_store, QX_PAX_PARAM_ICC, true);
    // Checked only now, so a declined or refused read still hands the caller the data gathered
    // above.
    if (dev->result != QX_RESULT_SUCCESS)
        return start_failed(dev);
    // A contactless card gets no second round: dropping "needcontinue" makes begin_cont_pre end
    // the begin flow. The stored mark later steers the PIN bypass lookup and "needcomplete".
    if (res_true(dev, "rfid")) {
        M_hash_multi_u64_insert_bool(dev->driver_store, QX_PAX_PARAM_CLESS, true);
        res_del(dev, "needcontinue");
    }
    return NEXT;
}

status_t st_start_final(void *, uint64_t *) { return DONE; }

// ---- payment continue ----

status_t st_cont_start(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    const char *icc = get_str(dev, QX_PAX_PARAM_ICC);
    // The stored copy goes back into the result first, so this flow does not rely on the result
    // dictionary still holding what the start wrote.
    if (!M_str_isempty(icc))
        QX_icc_set(dev, icc, false);
    return NEXT;
}

bool cont_type_pre(void *data, status_t *status, uint64_t *next)
{
    // True runs the completion as a sub machine. False skips it and moves to state 3, the request
    // of this flow.
    if (is_partial_emv(dev_of(data)))
        return true;
    *status = NEXT;
    *next   = 3;
    return false;
}

// The completion's outcome is the operation's: no authorisation follows.
status_t cont_type_post(void *, status_t sub, uint64_t *) { return sub; }

// Bypass is refused unless the configuration, the ICC data and exactly one match from the AID
// lookup are all there, since the setting is looked up per AID and interface (1 contactless, 0
// contact).
bool pinbypass_allowed(QX_dev_t *dev)
{
    const char *icc = get_str(dev, QX_PAX_PARAM_ICC);
    char        aid[64];
    if (dev->load == nullptr || M_str_isempty(icc) || QX_icc_get_aid(icc, aid, sizeof(aid)) != 1)
        return false;
    int iface = get_bool(dev, QX_PAX_PARAM_CLESS) ? 1 : 0;
    return M_str_istrue(QX_load_get_emvfield(dev->load, aid, QX_LOAD_EMV_PINBYPASS_ALLOWED, iface));
}

status_t st_cont_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_bprintf(b, "%llu", static_cast<unsigned long long>(get_uint(dev, QX_PAX_PARAM_AMOUNT)));
    for (int i = 0; i < 6; i++)
        M_buf_add_byte(b, static_cast<unsigned char>(US));
    M_bprintf(b, "%c0%c1%c1%c%c%c%s%c%c%c%s%c1499%c%c1", FS, FS, FS, FS, FS, FS, pinbypass_allowed(dev) ? "4" : "", FS,
              FS, FS, k_tags, FS, FS, FS);
    send(dev, "A40", b, 150000);
    return NEXT;
}

status_t st_cont_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A41");
    if (p == nullptr)
        return WAIT;
    // The return value is not needed here: a failure shows in dev->result, which is tested once
    // the fields have been taken over.
    generic(dev, p, "Payment continue");
    field    decision(15), skip(4095), bypass(15), pin(31), ksn(31), icc(2047);
    uint64_t d = 0;
    decision.read(p);
    if (!read_digit(decision, &d)) {
        M_parser_destroy(p);
        fail_once(dev, QX_RESULT_DEVICE_ERROR, "Could not determine authorization result");
        return ERROR;
    }
    if (d != 2)
        fail_once(dev, QX_RESULT_CARDDECLINE, "Declined by card");
    // Fields are read in the order of the reply and each read moves the parser on. The skipped one
    // must be read too, or bypass, pin, ksn and icc would each get the wrong field.
    skip.read(p);
    bypass.read(p);
    pin.read(p);
    ksn.read(p);
    icc.read(p);
    M_parser_destroy(p);
    uint64_t bp = 0;
    if (read_digit(bypass, &bp) && bp == 1)
        res_set(dev, "pinbypass", "yes");
    if (!pin.empty())
        res_set(dev, "pin", pin.buf);
    if (!ksn.empty())
        res_set(dev, "ksn", ksn.buf);
    merge_icc(dev, icc.buf);
    if (dev->result != QX_RESULT_SUCCESS)
        return ERROR;
    res_set(dev, "goonline", "yes");
    // Contactless payments get "goonline" alone; others also tell the caller that a completion
    // must follow the authorisation.
    if (!get_bool(dev, QX_PAX_PARAM_CLESS))
        res_set(dev, "needcomplete", "yes");
    return DONE;
}

// ---- payment complete ----

status_t st_comp_send(void *data, uint64_t *)
{
    QX_dev_t      *dev     = dev_of(data);
    M_hash_dict_t *tlv     = M_tlv_parse_tlv(M_str_safe(get_str(dev, QX_PAX_PARAM_COMPLETE_ICC)), nullptr, 0);
    // Without tag 8A in the completion data the response code stays "00", which counts as approved
    // below.
    char           arc[64] = "00";
    if (tlv != nullptr && M_tlv_tag_get_data_raw(tlv, "8A") != nullptr)
        M_tlv_tag_get_data(tlv, "8A", arc, sizeof(arc));
    // The response code is the server's text: nothing in it may end a field.
    if (QX_pax_text_unsafe(arc, M_str_len(arc), true)) {
        M_hash_dict_destroy(tlv);
        return fail(dev, QX_RESULT_INVALIDUSE, "Authorization response code holds a control character");
    }
    bool        partial = is_partial_emv(dev);
    const char *decision;
    // The order of the tests decides. Partial EMV gives "3" whatever the code says, and quick chip
    // gives "0" even for "05"; otherwise "05" gives "2" if the host was unreachable and "1" if
    // not.
    if (partial)
        decision = "3";
    else if (get_bool(dev, QX_PAX_PARAM_QUICK) || M_str_eq(arc, "00") || M_str_eq(arc, "10"))
        decision = "0";
    else if (get_bool(dev, QX_PAX_PARAM_UNREACHABLE))
        decision = "2";
    else
        decision = "1";
    // The returned text belongs to tlv, so the dictionary may be destroyed only after the request
    // has been printed. An absent tag becomes an empty field.
    auto hex = [&](const char *tag) {
        const char *v = tlv != nullptr ? M_tlv_tag_get_data_raw(tlv, tag) : nullptr;
        return v != nullptr ? v : "";
    };
    M_buf_t *b = M_buf_create();
    M_bprintf(b, "%s%c%s%c%c%s%c%s%c%s%c%c%c1%c", decision, FS, partial ? "" : arc, FS, FS, hex("91"), FS, hex("71"), FS,
              hex("72"), FS, FS, FS, FS);
    M_hash_dict_destroy(tlv);
    send(dev, "A42", b, 150000);
    return NEXT;
}

status_t st_comp_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A43");
    if (p == nullptr)
        return WAIT;
    bool     ok = generic(dev, p, "Payment complete");
    field    decision(15), icc(2047);
    uint64_t d = 0;
    decision.read(p);
    bool readable = read_digit(decision, &d);
    icc.read(p);
    M_parser_destroy(p);
    if (!readable) {
        fail_once(dev, QX_RESULT_DEVICE_ERROR, "Could not determine authorization result");
        return ERROR;
    }
    // Merged before failures are returned, so the card's final ICC data reaches the caller even
    // when the completion failed.
    merge_icc(dev, icc.buf);
    if (!ok)
        return ERROR;
    // Both 0 and 2 are accepted here, whereas st_cont_recv goes on only with 2.
    if (d != 0 && d != 2)
        return fail(dev, QX_RESULT_CARDDECLINE, "Declined by card");
    return DONE;
}

// ---- begin ----

bool begin_cont_pre(void *data, status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Without the mark the begin flow ends as done after the start. With it the mark is removed
    // first, because the continue run below meets the request and the caller need not.
    if (!res_true(dev, "needcontinue")) {
        *status = DONE;
        return false;
    }
    res_del(dev, "needcontinue");
    return true;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" {

// Cuts a reply into fields in place and consumes it up to the last FS handled. Fields come out as
// "" with length 0 when missing, over their limit in k_max or lacking an FS. The caller must
// release the result with QX_pax_a51_clear, and must pass a new or cleared struct, since a block
// it still held would be lost.
void QX_pax_a51_read(M_parser_t *reply, QX_pax_a51_t *out)
{
    static constexpr size_t k_max[QX_PAX_A51_FIELDS] = {15,   2047, 2047, SIZE_MAX, 255,  127,  SIZE_MAX, SIZE_MAX, 2047,
                                                        SIZE_MAX, SIZE_MAX, 15, SIZE_MAX, 15, 2047, SIZE_MAX, SIZE_MAX, 4095};
    if (out == nullptr)
        return;
    M_mem_set(out, 0, sizeof(*out));
    for (size_t k = 0; k < QX_PAX_A51_FIELDS; k++)
        out->field[k] = "";
    for (auto &e : out->extra)
        e = "";
    size_t n = reply != nullptr ? M_parser_len(reply) : 0;
    // One copy of the reply, each field's FS turned into its end: a single
    // pass over the bytes instead of one read per field.
    out->text = static_cast<char *>(M_malloc(n + 1));
    if (n != 0)
        M_mem_copy(out->text, M_parser_peek(reply), n);
    out->text[n] = '\0';
    size_t pos   = 0;
    for (size_t k = 0; k < QX_PAX_A51_FIELDS && pos < n; k++) {
        const void *fs = std::memchr(out->text + pos, FS, n - pos);
        if (fs == nullptr)
            break; // no FS after it: empty, and it stays (so do the rest)
        size_t end      = static_cast<size_t>(static_cast<const char *>(fs) - out->text);
        out->text[end]  = '\0';
        // A field over its limit is left empty, but pos still moves past it, so the fields after
        // it keep their index.
        if (end - pos <= k_max[k]) {
            out->field[k] = out->text + pos;
            out->len[k]   = end - pos;
        }
        pos = end + 1;
    }
    if (reply != nullptr)
        M_parser_consume(reply, pos);
    // Dropping const is fine for the "" default too: its length is 0, so the loop never writes to
    // the literal.
    char  *x  = const_cast<char *>(out->field[QX_PAX_A51_FIELDS - 1]);
    size_t xl = out->len[QX_PAX_A51_FIELDS - 1];
    out->extra[0] = x;
    // The last field splits at US into at most five parts. "1227", US, US, "201", US, "123", US,
    // "90210" gives "1227", "", "201", "123" and "90210"; a further US stays inside the fifth
    // part.
    for (size_t i = 0, p = 1; i < xl && p < 5; i++) {
        if (x[i] == US) {
            x[i]            = '\0';
            out->extra[p++] = x + i + 1;
        }
    }
}

// Pointers taken from the fields are dead after this, and the fields themselves are then null, no
// longer "".
void QX_pax_a51_clear(QX_pax_a51_t *out)
{
    if (out == nullptr)
        return;
    M_free(out->text);
    M_mem_set(out, 0, sizeof(*out));
}

// Types 1, 8, 9 and 10 share "01", so a code cannot be mapped back to its type.
const char *QX_pax_trantype_code(uint32_t type)
{
    switch (type) {
        case 1: return "01";
        case 2: return "02";
        case 3: return "24";
        case 4: return "23";
        case 5: return "09";
        case 6: return "10";
        case 7: return "11";
        case 8:
        case 9:
        case 10: return "01";
        default: return "";
    }
}

// Types 8 and 9 are partial although they send the same code as type 1; type 10 is not.
bool QX_pax_is_partial_emv(uint32_t type) { return type >= 5 && type <= 9; }

M_state_machine_t *QX_dev_pax_flow_payment_start(void)
{
    // The state numbers are jump targets: clear_post picks 2 or 4, st_qc_recv picks 4, and
    // st_start_recv picks 1, 6 or 7. Renumbering means changing those functions too.
    M_state_machine_t *m     = M_state_machine_create(0, "Payment Start", k_flags);
    M_state_machine_t *clear = QX_dev_pax_flow_clear_screen();
    M_state_machine_t *pin   = QX_dev_pax_flow_pin_enc();
    M_state_machine_insert_sub_state_machine(m, 1, 0, "Clear screen", clear, nullptr, clear_post, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "Sending qc request", st_qc_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "Processing qc response", st_qc_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "Sending request", st_start_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "Processing response", st_start_recv, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 6, 0, "PIN", pin, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(m, 7, 0, "Finalizing payment start", st_start_final, nullptr, nullptr);
    M_state_machine_destroy(clear);
    M_state_machine_destroy(pin);
    return m;
}

M_state_machine_t *QX_dev_pax_flow_payment_complete(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Payment Complete", k_flags);
    M_state_machine_insert_state(m, 1, 0, "Sending request", st_comp_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "Processing response", st_comp_recv, nullptr, nullptr);
    return m;
}

M_state_machine_t *QX_dev_pax_flow_payment_continue(void)
{
    M_state_machine_t *m    = M_state_machine_create(0, "Payment Continue", k_flags);
    M_state_machine_t *comp = QX_dev_pax_flow_payment_complete();
    M_state_machine_insert_state(m, 1, 0, "Starting", st_cont_start, nullptr, nullptr);
    // cont_type_post passes DONE up, which ends the flow here, so a partial EMV payment does not
    // run on into states 3 and 4.
    M_state_machine_insert_sub_state_machine(m, 2, 0, "Determining continue type", comp, cont_type_pre, cont_type_post,
                                             nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "Sending request", st_cont_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "Processing response", st_cont_recv, nullptr, nullptr);
    M_state_machine_destroy(comp);
    return m;
}

M_state_machine_t *QX_dev_pax_flow_payment_begin(void)
{
    M_state_machine_t *m     = M_state_machine_create(0, "Begin payment", k_flags);
    M_state_machine_t *start = QX_dev_pax_flow_payment_start();
    M_state_machine_t *cont  = QX_dev_pax_flow_payment_continue();
    M_state_machine_insert_sub_state_machine(m, 1, 0, "Starting payment", start, nullptr, nullptr, nullptr, nullptr);
    // The start must come first, as it decides through "needcontinue" whether this state does
    // anything.
    M_state_machine_insert_sub_state_machine(m, 2, 0, "Continuing payment", cont, begin_cont_pre, nullptr, nullptr,
                                             nullptr);
    M_state_machine_destroy(start);
    M_state_machine_destroy(cont);
    return m;
}

} // extern "C"
