// EPE payment flows: payment start (chip, tap, swipe, keyed entry), payment
// complete, online PIN, signature, card removal and card-class choice. The
// terminal reports the card side as events polled from "payment/event".
#include "devices/drivers/epe/flow/qx_epe_flow_entry.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_names.h>
#include <zorvane/tlv.h>

namespace zorvane::epe::flow {
namespace {

// These bounds, in milliseconds, start once the terminal has answered the request for a PIN, a
// signature or a card removal: 20, 150 and 90 seconds.
constexpr uint64_t k_pin_ms    = 20000;
constexpr uint64_t k_sig_ms    = 150000;
constexpr uint64_t k_remove_ms = 90000;
// Polling of payment events is bounded: the form time-out the terminal was
// given plus this grace for payment start, a fixed bound for completion.
constexpr uint64_t k_start_grace_ms    = 30000;
constexpr uint64_t k_complete_bound_ms = 120000;

// Flags in driver_store are set by inserting a key and cleared by removing it here. Without a
// store there is nothing to clear.
void remove_key(QX_dev_t *dev, uint64_t key)
{
    if (dev->driver_store != nullptr)
        M_hash_multi_u64_remove(dev->driver_store, key, true);
}

void set_res(QX_dev_t *dev, const char *key, const char *val) { M_hash_dict_insert(result_dict(dev), key, val); }

// The five event loops in this file send their polls through here. The matching answer is taken by
// recv_event, which sends the machine back to the poll state when no event was ready.
status_t poll_events(QX_dev_t *dev, const char *desc) { return st(get1(dev, "payment/event", "timeout", "400", desc)); }

// Returns dflt for empty or unreadable text. Callers choose it to fit: -1 for Emv.Status, which
// matches none of the outcome groups, and 0 for pinstatus, which in a chip outcome reads as no
// online PIN.
int64_t num_of(const char *text, int64_t dflt)
{
    int64_t v = 0;
    if (M_str_isempty(text) || M_str_to_int64_ex(text, M_str_len(text), 10, &v, nullptr) != M_STR_INT_SUCCESS)
        return dflt;
    return v;
}

// Not a machine status: the receive helper's sign to poll again.
constexpr status_t POLL_AGAIN = 100;

// Receives an event answer. 408 (no event yet) sends the machine back to
// poll_id with *resp left empty.
status_t recv_event(QX_dev_t *dev, const char *desc, uint64_t poll_id, uint64_t *next, QX_epe_response_t *resp)
{
    *resp    = QX_epe_receive(dev, true, desc);
    status_t s = st(resp->result);
    if (s == NEXT && resp->status == 408) {
        QX_epe_response_clean(resp);
        // The terminal closed the connection under the poll and the poll
        // went out again: the terminal may have taken the event with the
        // first copy, and it delivers an event once. Waiting on would wait
        // out the whole bound for an event that is gone, so the poll fails
        // as a drop during the exchange does.
        const QX_epe_data_t *d = QX_epe_data(dev);
        if (d != nullptr && d->answer_went_again != 0) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_DISCONNECTED,
                             "Failed to receive %s: the terminal closed the connection without answering the poll",
                             desc);
            return ERROR;
        }
        *next = poll_id;
        return POLL_AGAIN;
    }
    // The response is cleaned here for every status but NEXT, so callers can return at once and
    // have to clean it only after a NEXT.
    if (s != NEXT)
        QX_epe_response_clean(resp);
    return s;
}

// ---- track data ----

// Masks the account number (digits from the first digit to sep) when longer
// than 10 digits: first 6, '*' for the middle, last 4. In place.
void mask_account(char *t, char sep)
{
    // Leading characters such as the start sentinel are skipped. With '=' as separator,
    // ";4111111111111111=2512" becomes ";411111******1111=2512".
    char *start = t;
    while (*start != '\0' && !M_chr_isdigit(*start))
        start++;
    char *end = start;
    while (*end != '\0' && *end != sep)
        end++;
    // More than 10 characters are needed for the first six and last four not to overlap. With 10
    // or fewer the text is left as it is; with 11 a single character is masked.
    size_t digits = static_cast<size_t>(end - start);
    if (*start == '\0' || digits <= 10)
        return;
    for (char *p = start + 6; p < end - 4; p++)
        *p = '*';
}

// Adds a track with its sentinels; tracks shorter than 3 characters are
// left out.
void add_track(M_buf_t *buf, const char *t, char start, char sep, char end, bool mask)
{
    // The length is taken before masking and stays valid afterwards, because masking replaces
    // characters one for one. The last-character test below relies on that.
    size_t len = M_str_len(t);
    if (len < 3)
        return;
    char *c = M_strdup(t);
    if (mask)
        mask_account(c, sep);
    // A sentinel is added only where the terminal did not send it, so tracks with and without
    // sentinels end up in the same form.
    if (c[0] != start)
        M_buf_add_byte(buf, static_cast<unsigned char>(start));
    M_buf_add_str(buf, c);
    if (c[len - 1] != end)
        M_buf_add_byte(buf, static_cast<unsigned char>(end));
    M_free(c);
}

// Builds the track string for the result. Clear data goes to trackdata as the tracks with their
// sentinels. Encrypted data goes to e_trackdata as the masked tracks followed by '|' and each
// encrypted track that is present, for example "<track1><track2>|<enc1>|<enc2>".
bool store_tracks(QX_dev_t *dev, const QX_epe_response_t &r, bool encrypted)
{
    M_buf_t *buf = M_buf_create();
    add_track(buf, value(r, "Track1Data"), '%', '^', '?', encrypted);
    add_track(buf, value(r, "Track2Data"), ';', '=', '?', encrypted);
    // The readable tracks are required in both cases: an encrypted read without its masked form is
    // refused as well.
    if (M_buf_len(buf) == 0) {
        M_buf_cancel(buf);
        QX_epe_log_error(dev, QX_RESULT_BADREAD, "response contained no%s track data", encrypted ? " masked" : "");
        return false;
    }
    if (encrypted) {
        const char *e1 = value(r, "encTrack1Data");
        const char *e2 = value(r, "encTrack2Data");
        // One encrypted track is enough. With neither, the masked tracks alone would be of no use
        // to the caller, so nothing is stored.
        if (M_str_isempty(e1) && M_str_isempty(e2)) {
            M_buf_cancel(buf);
            QX_epe_log_error(dev, QX_RESULT_BADREAD, "response contained no encrypted track data");
            return false;
        }
        if (!M_str_isempty(e1)) {
            M_buf_add_byte(buf, '|');
            M_buf_add_str(buf, e1);
        }
        if (!M_str_isempty(e2)) {
            M_buf_add_byte(buf, '|');
            M_buf_add_str(buf, e2);
        }
    }
    char *t = M_buf_finish_str(buf, nullptr);
    set_res(dev, encrypted ? "e_trackdata" : "trackdata", t);
    M_free(t);
    return true;
}

// ---- encryption ----

struct enc_info {
    // Meaningful only while has_status is true; otherwise the 0 just means that the terminal sent
    // no status.
    int64_t status = 0;
    bool    has_status = false;
    // Set only after an encryption type that is handled here arrived together with its key serial
    // number.
    bool    encrypted  = false;
};

// Evaluates the two encryption fields of an event: first the status code, then the type. On
// success ei describes the data and, for encrypted data, e_id is already in the result. On false
// the error has been logged and the event must not be used.
bool read_encryption(QX_dev_t *dev, const QX_epe_response_t &r, enc_info *ei)
{
    const char *es = value(r, "E2EEncryptionStatus");
    if (!M_str_isempty(es)) {
        // The status may carry the prefix "TA" in either case, so "TA12" and "12" are read alike.
        // Both give 12, which picks fails[2], "encryption key not found".
        const char *n = M_str_caseeq_start(es, "TA") ? es + 2 : es;
        int64_t     v = 0;
        const char *end = nullptr;
        // The number has to take up the whole text; trailing characters make the status
        // unrecognized instead of being dropped.
        if (M_str_isempty(n) || M_str_to_int64_ex(n, M_str_len(n), 10, &v, &end) != M_STR_INT_SUCCESS ||
            (end != nullptr && *end != '\0')) {
            QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "Unrecognized encryption status code: %s", es);
            return false;
        }
        ei->status     = v;
        ei->has_status = true;
        // Indexed by the status minus 10, so the nine entries must stay in step with the range 10
        // to 18 tested below.
        static const char *fails[] = {"generic",
                                      "form is not properly signed",
                                      "encryption key not found",
                                      "encryption key invalid, might be wrong type",
                                      "activation file missing",
                                      "activation file expired",
                                      "not found in whitelist",
                                      "WHITELIST.XML invalid or not present",
                                      "encryption scheme not supported"};
        // Statuses 2 and 3 mean that data comes in the clear, but neither fails here. They are
        // passed on in ei for clear_data_allowed to judge.
        if (v == 2) {
            QX_dev_log(dev, QX_LOG_WARN, "Invalid PAN checksum, sending PAN unencrypted");
        } else if (v == 3) {
            QX_dev_log(dev, QX_LOG_INFO, "PAN matches whitelist, sending PAN unencrypted");
        } else if (v >= 10 && v <= 18) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Device encryption failed (%s)", fails[v - 10]);
            return false;
        } else if (v != 0) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Device encryption failed (unknown status code: %s)", n);
            return false;
        }
    }
    // A missing type counts as 0, which leaves encrypted false and succeeds.
    int64_t type = num_of(value(r, "E2EEncType"), 0);
    switch (type) {
        case 0:
            return true;
        case 4: {
            // The serial number is part of e_id, without which the receiver of the encrypted data
            // could not tell which key applies, so its absence is an error.
            const char *ksn = value(r, "DUKPTP2P.KSN");
            if (M_str_isempty(ksn)) {
                QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Lumifrayte data encryption error: DUKPT KSN missing");
                return false;
            }
            char *id = nullptr;
            M_asprintf(&id, "Lumifrayte|%s", ksn);
            set_res(dev, "e_id", id);
            M_free(id);
            ei->encrypted = true;
            return true;
        }
        case 2:
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Unsupported data encryption type: TransArmor");
            return false;
        case 3:
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Unsupported data encryption type: Voltage");
            return false;
        case 8:
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Unsupported data encryption type: TransArmor DUKPT");
            return false;
        case 10:
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Unsupported data encryption type: Vantiv");
            return false;
        default:
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Unknown data encryption type: E2EEncType = %d",
                             static_cast<int>(type));
            return false;
    }
}

// With an encryption key in the terminal, card data comes in the clear
// only for a card on the white list; anything else is refused before it
// reaches the result.
bool clear_data_allowed(QX_dev_t *dev, const enc_info &ei)
{
    // Refusal needs three things together: data that is not encrypted, a key in slot 1 as recorded
    // by keys_recv, and a status other than 3. Status 2 is then reported as a bad read, and
    // anything else, a missing status included, as a device error.
    QX_epe_data_t *d = priv(dev);
    if (ei.encrypted || d == nullptr || !d->key_slot1 || (ei.has_status && ei.status == 3))
        return true;
    if (ei.has_status && ei.status == 2)
        QX_epe_log_error(dev, QX_RESULT_BADREAD, "card data not encrypted (invalid PAN checksum)");
    else
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "card data not encrypted although an encryption key is loaded");
    return false;
}

// ---- payment start ----

uint64_t form_timeout_ms(QX_dev_t *dev)
{
    // No stored time-out, or a negative one, gives 150 seconds; 0 is turned into 99999999 ms,
    // about 27 hours. start_send and start_recv both use this value, so the terminal's form and
    // the driver's own bound agree.
    int64_t t = -1;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_int(dev->driver_store, QX_EPE_KEY_TIMEOUT_MS, &t) || t < 0)
        return 150000;
    return t == 0 ? 99999999 : static_cast<uint64_t>(t);
}

// Tells a stored 0 from a key that was not set, which get_uint with a default cannot. start_send
// needs this for the amount and for the transaction type.
bool have_key(QX_dev_t *dev, uint64_t key)
{
    uint64_t v = 0;
    return dev->driver_store != nullptr && M_hash_multi_u64_get_uint(dev->driver_store, key, &v);
}

// Posts payment/start with the amount, type, time, encryption choice and the entry methods to
// enable. It also records the amount in the private data, which is what later events are compared
// with.
status_t start_send(void *data, uint64_t *)
{
    QX_dev_t      *dev   = dev_of(data);
    M_hash_dict_t *v     = vars();
    uint64_t       type  = get_uint(dev, QX_EPE_KEY_TRANTYPE, 1);
    bool           has_amount = have_key(dev, QX_EPE_KEY_AMOUNT);
    uint64_t       amount = get_uint(dev, QX_EPE_KEY_AMOUNT);
    bool           quick  = get_bool(dev, QX_EPE_KEY_QUICK_REMOVE);
    // Types 3 and 4 carry no amount of their own, so a stored amount is dropped.
    if (type == 3 || type == 4)
        amount = 0;
    // With a stored amount and no quick removal, the amount is shown even if it is 0. Otherwise
    // EQ16 is "01", and an amount of 0 is replaced by a placeholder that is kept off the display;
    // a quick payment with a real amount keeps that amount.
    if (has_amount && !quick) {
        M_hash_dict_insert(v, "DisplayTrans", "1");
        M_hash_dict_insert(v, "Emv.Tag.EQ16", "00");
    } else {
        M_hash_dict_insert(v, "Emv.Tag.EQ16", "01");
        if (amount == 0) {
            amount = QX_icc_gen_qc_placeholder_amount(dev);
            M_hash_dict_insert(v, "DisplayTrans", "0");
        }
    }
    char buf[64];
    // The amount is padded to 12 digits: 1250 is sent as "000000001250".
    M_snprintf(buf, sizeof(buf), "%012llu", static_cast<unsigned long long>(amount));
    M_hash_dict_insert(v, "Emv.Tag.9F02", buf);
    if (QX_epe_data_t *d = QX_epe_data(dev); d != nullptr) {
        // foreign_value compares the amount of later events with this text, so it has to be
        // exactly what is posted. The counter and the unpredictable number of the previous payment
        // are cleared, because a completion must not be matched against them.
        M_str_cpy(d->txn_9F02, sizeof(d->txn_9F02), buf);
        d->txn_9F36[0] = '\0';
        d->txn_9F37[0] = '\0';
    }
    // A type explicitly set to 0 gets no title. When the key is absent, type has fallen back to 1
    // and that title is shown.
    if (have_key(dev, QX_EPE_KEY_TRANTYPE) && get_uint(dev, QX_EPE_KEY_TRANTYPE) == 0) {
        // no title
    } else {
        char *nice = QX_epe_strdup_nice(QX_trantype_to_str(QX_dev_get_current_language(dev), static_cast<int>(type)));
        QX_epe_set_if_not_empty(v, "form.Title", nice);
        M_free(nice);
    }
    const char *tc = "00";
    // Types 2 and 6 to 9 are sent as "20" and type 4 as "30". The rest, an unset type included,
    // keep "00".
    if (type == 2 || type == 6 || type == 7 || type == 8 || type == 9)
        tc = "20";
    else if (type == 4)
        tc = "30";
    M_hash_dict_insert(v, "Emv.Tag.9C", tc);
    M_time_tm_t tm{};
    M_time_tolocal(M_time(), &tm, nullptr);
    // Date and time are taken from the local clock once, as two digits per part, so that both tags
    // describe the same moment.
    M_snprintf(buf, sizeof(buf), "%02lld%02lld%02lld", static_cast<long long>(tm.year2), static_cast<long long>(tm.month),
               static_cast<long long>(tm.day));
    M_hash_dict_insert(v, "Emv.Tag.9A", buf);
    M_snprintf(buf, sizeof(buf), "%02lld%02lld%02lld", static_cast<long long>(tm.hour), static_cast<long long>(tm.min),
               static_cast<long long>(tm.sec));
    M_hash_dict_insert(v, "Emv.Tag.9F21", buf);
    M_hash_dict_insert(v, "Emv.Tag.EQ07", (type == 3 || type == 4) ? "8222" : "8220");
    M_hash_dict_insert(v, "Emv.Tag.EQ39", "01");
    // Encryption is requested only when the last open found a key in slot 1.
    if (priv(dev)->key_slot1) {
        M_hash_dict_insert(v, "EncType", "D");
        M_hash_dict_insert(v, "dindex", "1");
    }
    M_hash_dict_insert(v, "Emv.AppName", "pinpad");
    M_hash_dict_insert(v, "Emv.SuppressOutcome", "1");
    // Adding 500 rounds to the nearest second: 150000 ms gives 150, 1499 gives 1 and 1500 gives 2.
    M_snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>((form_timeout_ms(dev) + 500) / 1000));
    M_hash_dict_insert(v, "PEFormTimeout", buf);
    const char *lang = QX_lang_to_string_lower(QX_dev_get_current_language(dev));
    M_hash_dict_insert(v, "LanguageCode", M_str_isempty(lang) ? "en" : lang);
    // The mere presence of the prompt mask selects keyed entry, and the interface switches are
    // then not sent. A mask of 0 still means keyed entry, with the account number as its one
    // prompt.
    if (have_key(dev, QX_EPE_KEY_KEYED_PROMPTS)) {
        M_hash_dict_insert(v, "ManualEntry.Enabled", "1");
    } else {
        // Bit 0x1 enables the swipe, 0x2 the chip contact and 0x4 contactless; 0x5 gives swipe and
        // contactless without the chip reader.
        uint64_t ifs = get_uint(dev, QX_EPE_KEY_IFACES);
        M_hash_dict_insert(v, "MSR.Enabled", (ifs & 0x1) ? "1" : "0");
        M_hash_dict_insert(v, "Emv.CT.Enabled", (ifs & 0x2) ? "1" : "0");
        M_hash_dict_insert(v, "SmartTap.Enabled", "0");
        M_hash_dict_insert(v, "ApplePay.Enabled", "0");
        M_hash_dict_insert(v, "Emv.CL.Enabled", (ifs & 0x4) ? "1" : "0");
        M_hash_dict_insert(v, "Emv.LegacyMSD", "0");
    }
    return st(QX_epe_send_post(dev, "payment/start", v, nullptr, k_ms, "start txn request"));
}

// An accepted start marks the payment as active, starts the overall bound and jumps to state 10,
// past the prompt and pole states. With the default time-out the bound is 150000 + 30000 = 180000
// ms.
status_t start_recv(void *data, uint64_t *next)
{
    QX_dev_t         *dev = dev_of(data);
    QX_epe_response_t r   = QX_epe_receive(dev, true, "start txn response");
    status_t          s   = st(r.result);
    if (s == NEXT) {
        if (M_str_eq(resp_code(r), "0")) {
            M_hash_multi_u64_insert_bool(dev->driver_store, QX_EPE_KEY_PAYMENT_ACTIVE, true);
            overall_start(dev, form_timeout_ms(dev) + k_start_grace_ms);
            *next = 10;
        } else {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment/start failed");
            s = ERROR;
        }
    }
    QX_epe_response_clean(&r);
    return s;
}

// Asks the terminal to prompt for the expiration date. The direct answer only confirms the
// request; the value typed arrives as an event, which is why expd_recv discards the answer and
// returns to polling. The CVV pair works in the same way.
status_t expd_send(void *data, uint64_t *)
{
    return st(get1(dev_of(data), "payment/expd", nullptr, nullptr, "key expiration date"));
}
status_t cvv_send(void *data, uint64_t *) { return st(get1(dev_of(data), "payment/cvv", nullptr, nullptr, "key CVV")); }
status_t expd_recv(void *data, uint64_t *next)
{
    status_t s = st(QX_epe_receive_discard(dev_of(data), true, "key expiration date response"));
    if (s == NEXT)
        *next = 10;
    return s;
}
status_t cvv_recv(void *data, uint64_t *next)
{
    status_t s = st(QX_epe_receive_discard(dev_of(data), true, "key CVV response"));
    if (s == NEXT)
        *next = 10;
    return s;
}

// Shows the last line of the pole text at the bottom of the terminal's form: of "Item\nTotal 5.00"
// only "Total 5.00" is sent. An empty message is posted when there is no text.
status_t pole_send(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *pole = get_str(dev, QX_EPE_KEY_POLE_TEXT);
    const char *last = pole;
    if (pole != nullptr) {
        const char *nl = M_str_rchr(pole, '\n');
        if (nl != nullptr)
            last = nl + 1;
    }
    char          *nice = QX_epe_strdup_nice(last);
    M_hash_dict_t *v    = vars();
    M_hash_dict_insert(v, "BottomMessage", nice != nullptr ? nice : "");
    M_hash_dict_insert(v, "BottomMessageOn", "1");
    M_free(nice);
    return st(QX_epe_send_post(dev, "variable/set", v, nullptr, k_ms, "update pole message"));
}

status_t pole_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    status_t  s   = st(QX_epe_receive_discard(dev, true, "update pole message response"));
    if (s == NEXT) {
        // The flag is cleared only after the terminal has answered, because it is what makes
        // start_poll take this detour. Left set, it would send every round of the loop back to
        // state 8.
        remove_key(dev, QX_EPE_KEY_POLE_WAITING);
        *next = 10;
    }
    return s;
}

// Decides between polling and a waiting pole message. The check sits ahead of the poll so that the
// update goes out between two exchanges and not in the middle of one.
status_t start_poll(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (get_bool(dev, QX_EPE_KEY_POLE_WAITING)) {
        *next = 8;
        return NEXT;
    }
    return poll_events(dev, "payment/start event request");
}

const char *lang_code(const char *two)
{
    // These are the languages a chip card can switch to; anything else falls back to "en".
    static const char *codes[] = {"en", "fr", "es", "de", "it"};
    for (const char *c : codes) {
        if (M_str_caseeq_max(two, c, 2))
            return c;
    }
    return "en";
}

// Switches the device to the card's first preferred language. Tag 5F2D holds letters in hex:
// "6672656E" decodes to "fren", of which "fr" is used. A preference that is missing or does not
// begin with two letters leaves the language alone.
void chip_language(QX_dev_t *dev, const M_hash_dict_t *tags)
{
    const char *hex = M_tlv_tag_get_data_raw(tags, "5F2D");
    if (M_str_isempty(hex))
        return;
    unsigned char txt[64];
    size_t        n = M_bincodec_decode(txt, sizeof(txt) - 1, hex, M_str_len(hex), M_BINCODEC_HEX);
    if (n < 2 || !M_chr_isalpha(static_cast<char>(txt[0])) || !M_chr_isalpha(static_cast<char>(txt[1])))
        return;
    char two[3] = {static_cast<char>(txt[0]), static_cast<char>(txt[1]), '\0'};
    int  lang   = QX_lang_from_string(lang_code(two));
    // With the language already in use nothing is stored, so a language entry in the result means
    // that the card changed it.
    if (lang == QX_dev_get_current_language(dev))
        return;
    char up[3] = {M_chr_toupper(lang_code(two)[0]), M_chr_toupper(lang_code(two)[1]), '\0'};
    set_res(dev, "language", up);
    QX_dev_set_current_language(dev, lang);
}

// Maps the terminal's EQ26 value to a CVM result for tag 9F34. chip_outcome uses it for
// contactless cards whose own 9F34 is missing or reads 3F0000; an unknown or absent value gives
// that same 3F0000.
const char *cvm_from_eq26(const char *eq26)
{
    if (M_str_eq(eq26, "00"))
        return "1F0302";
    if (M_str_eq(eq26, "01"))
        return "1E0300";
    if (M_str_eq(eq26, "02"))
        return "020300";
    if (M_str_eq(eq26, "03"))
        return "040300";
    return "3F0000";
}

enum class outcome { online, approved, declined };

// Outcome codes repeat in steps of four. With a = 130 the values 130, 134, 138 and 142 match. The
// bases 128, 129 and 130 give groups that do not overlap, and 131, 135, 139 and 143 belong to none
// of them.
bool in4(int64_t v, int64_t a) { return v == a || v == a + 4 || v == a + 8 || v == a + 12; }

// Hands the tags to the result as one hex string. Callers remove what must not be shown there
// beforehand, since whatever is still in tags is written out. Without tags the chip data is left
// unset.
void store_icc(QX_dev_t *dev, M_hash_dict_t *tags)
{
    QX_epe_log_tags(dev, QX_LOG_DEBUG, "Tags:", tags);
    M_buf_t *b = M_buf_create();
    if (tags != nullptr)
        M_tlv_dump_tags_hex(b, tags);
    char *hex = M_buf_finish_str(b, nullptr);
    if (!M_str_isempty(hex))
        QX_icc_set(dev, hex, true);
    M_free(hex);
}

// An event's chip outcome decides only the payment it belongs to. It is tied
// by what it carries: the amount against the one posted with payment start,
// and for a completion the card's transaction counter and unpredictable
// number against those of the chip outcome that went online. A value the
// event carries that differs names another payment (a late result of one
// given up): the event is refused, its chip data kept out of the result.
// The name of the value that differs, or NULL.
const char *foreign_value(QX_dev_t *dev, const QX_epe_response_t &r, bool completion)
{
    const QX_epe_data_t *d = QX_epe_data(dev);
    if (d == nullptr)
        return nullptr;
    struct ref {
        const char *tag;
        const char *want;
    };
    // For the first outcome the counter and the number have no reference yet, so their wanted
    // values are empty and only the amount is compared.
    const ref refs[] = {{"9F02", d->txn_9F02}, {"9F36", completion ? d->txn_9F36 : ""},
                        {"9F37", completion ? d->txn_9F37 : ""}};
    for (const ref &f : refs) {
        const char *got = r.tags != nullptr ? M_tlv_tag_get_data_raw(r.tags, f.tag) : nullptr;
        // Only a value known on both sides can differ. With "000000001250" posted, an event
        // carrying "000000000999" returns "9F02", while an event without the tag passes.
        if (!M_str_isempty(got) && !M_str_isempty(f.want) && !M_str_caseeq(got, f.want))
            return f.tag;
    }
    return nullptr;
}

// Keeps what ties a completion to this payment (from its chip outcome).
void keep_txn_refs(QX_dev_t *dev, const QX_epe_response_t &r)
{
    QX_epe_data_t *d = QX_epe_data(dev);
    if (d == nullptr || r.tags == nullptr)
        return;
    const char *atc = M_tlv_tag_get_data_raw(r.tags, "9F36");
    const char *un  = M_tlv_tag_get_data_raw(r.tags, "9F37");
    // A value too long for its field is stored as empty instead of being cut. foreign_value then
    // skips the comparison, where a shortened copy would differ from the full value in every
    // completion.
    M_str_cpy(d->txn_9F36, sizeof(d->txn_9F36), M_str_len(atc) < sizeof(d->txn_9F36) ? atc : "");
    M_str_cpy(d->txn_9F37, sizeof(d->txn_9F37), M_str_len(un) < sizeof(d->txn_9F37) ? un : "");
}

// The chip outcome of a payment event. NEXT with *next set, DONE or ERROR.
status_t chip_outcome(QX_dev_t *dev, QX_epe_response_t &r, const enc_info &ei, uint64_t *next)
{
    // Works in a fixed order: reject events of other payments, complete the tags, decide the
    // outcome, take the PIN and track data, remove the clear card data and store the chip data.
    // Payment.Step is preferred, with Emv.Step as fallback.
    const char *step = value(r, "Payment.Step");
    if (M_str_isempty(step))
        step = value(r, "Emv.Step");
    // The steps below insert default tags, so an event without any gets an empty set first.
    if (r.tags == nullptr)
        r.tags = M_tlv_create_empty();
    // A completion's outcome (a late one of an earlier payment) is no
    // outcome of card acceptance.
    const char *other = M_str_caseeq(step, "CompleteEmv") ? "Payment.Step" : foreign_value(dev, r, false);
    // This comes before the references are kept and before anything reaches the result, so an
    // event of another payment leaves no trace in this one.
    if (other != nullptr) {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment/start: event of another transaction (%s differs)",
                         other);
        return ERROR;
    }
    keep_txn_refs(dev, r);
    M_hash_dict_t *tags = r.tags;
    chip_language(dev, tags);
    if (M_str_caseeq(step, "CLMSD")) {
        QX_epe_log_error(dev, QX_RESULT_UNSUPPORTEDCARD, "Contactless MSD not supported");
        return ERROR;
    }
    // The application id is looked up in 9F06, then 4F, then 84; the first one with a value is
    // used.
    const char *aid = M_tlv_tag_get_data_raw(tags, "9F06");
    if (M_str_isempty(aid))
        aid = M_tlv_tag_get_data_raw(tags, "4F");
    if (M_str_isempty(aid))
        aid = M_tlv_tag_get_data_raw(tags, "84");
    char err[128];
    if (QX_icc_brand(aid) == 4 && M_tlv_tag_get_data_raw(tags, "9F53") == nullptr) {
        char code[16];
        const char *ch = QX_icc_gen_9F53(dev, code, sizeof(code));
        if (ch != nullptr)
            M_tlv_tag_insert_ascii(tags, "9F53", ch, err, sizeof(err));
    }
    // A missing secondary amount is filled in as zero, 12 digits like the primary one.
    if (M_tlv_tag_get_data_raw(tags, "9F03") == nullptr)
        M_tlv_tag_insert_binary(tags, "9F03", "000000000000", err, sizeof(err));
    bool cless = M_str_caseeq(step, "CLEMV") || M_str_caseeq(step, "MOBILE CLESS");
    if (cless) {
        set_res(dev, "rfid", "yes");
        const char *eq26 = value(r, "Emv.Tag.EQ26");
        // EQ26 "02" without a PIN block counts as a bypassed PIN. It is noted in the result and
        // then handled as "00", so the derived CVM result is 1F0302 and not 020300.
        if (M_str_eq(eq26, "02") && M_str_isempty(value(r, "encryptedpin"))) {
            set_res(dev, "pinbypass", "yes");
            eq26 = "00";
        }
        const char *cvm = M_tlv_tag_get_data_raw(tags, "9F34");
        // A CVM result the card has already supplied is kept, unless it is the 3F0000 placeholder.
        if (cvm == nullptr || M_str_caseeq(cvm, "3F0000"))
            M_tlv_tag_insert_binary(tags, "9F34", cvm_from_eq26(eq26), err, sizeof(err));
    }

    const char *es     = value(r, "Emv.Status");
    int64_t     code   = num_of(es, -1);
    bool        failed = false;
    status_t    s      = DONE;
    if (in4(code, 130)) {
        QX_dev_log(dev, QX_LOG_INFO, "GO ONLINE");
        set_res(dev, "goonline", "yes");
        // A contactless card needs no completion, so the payment ends here. A contact card stays
        // active and is marked needcomplete; complete_event clears the active flag later.
        if (cless)
            remove_key(dev, QX_EPE_KEY_PAYMENT_ACTIVE);
        else
            set_res(dev, "needcomplete", "yes");
        s = DONE;
    } else if (in4(code, 129)) {
        // Goes to state 12. pre_zip skips the zip prompt unless it was asked for, which leads to
        // the card removal in state 13.
        QX_dev_log(dev, QX_LOG_INFO, "APPROVED OFFLINE");
        remove_key(dev, QX_EPE_KEY_PAYMENT_ACTIVE);
        *next = 12;
        s     = NEXT;
    } else if (in4(code, 128)) {
        // A decline does not return at once: the PIN, track and chip data of the declined payment
        // are still processed. failed keeps the errors below from replacing the decline.
        QX_epe_log_error(dev, QX_RESULT_CARDDECLINE, "DECLINED OFFLINE");
        failed = true;
        s      = ERROR;
    } else {
        // Any other status ends here without storing chip data. If the status text maps to
        // success, that is contradictory at this point and is reported as a device error.
        QX_result_t rc  = QX_RESULT_GENERICFAIL;
        const char *msg = QX_epe_stat_to_msg(es, &rc, dev, step);
        if (rc == QX_RESULT_SUCCESS)
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "improper EMV response in payment/start: %s", msg);
        else
            QX_epe_log_error(dev, rc, "%s", msg);
        return ERROR;
    }

    int64_t pst = num_of(value(r, "pinstatus"), 0);
    // A pinstatus of 1 promises a PIN, so both the block and its key serial number are required,
    // and neither is stored without the other. 0 or a missing value means no online PIN; any other
    // value is an error.
    if (pst == 1) {
        const char *pin = value(r, "encryptedpin");
        const char *ksn = value(r, "ksn");
        if (M_str_isempty(pin)) {
            if (!failed)
                QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "online PIN: pin block missing");
            failed = true;
        } else if (M_str_isempty(ksn)) {
            if (!failed)
                QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "online PIN: pin KSN missing");
            failed = true;
        } else {
            set_res(dev, "pin", pin);
            set_res(dev, "ksn", ksn);
        }
    } else if (pst != 0) {
        if (!failed)
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR,
                             pst == -1 ? "online PIN: encryption failed" : "online PIN: unknown error");
        failed = true;
    }

    // With encryption on, a clear track 2 equivalent must come with its encrypted counterpart.
    if (ei.encrypted && !M_str_isempty(value(r, "Emv.Tag.57"))) {
        const char *enc = value(r, "Emv.Tag.Encrypted.57");
        if (M_str_isempty(enc)) {
            if (!failed)
                QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "encrypted track2 eq data is expected, but missing");
            failed = true;
        } else {
            char *t2 = M_strdup(value(r, "Emv.Tag.57"));
            // In tag 57 the separator is the hex digit D. The account before it is masked and the
            // first D becomes '=', so "4111111111111111D2512" turns into "411111******1111=2512",
            // the form used for swiped tracks.
            if (M_str_chr(t2, 'D') != nullptr || M_str_chr(t2, 'd') != nullptr) {
                mask_account(t2, M_str_chr(t2, 'D') != nullptr ? 'D' : 'd');
                for (char *p = t2; *p != '\0'; p++) {
                    if (*p == 'D' || *p == 'd') {
                        *p = '=';
                        break;
                    }
                }
            }
            char *et = nullptr;
            M_asprintf(&et, "%s|%s", t2, enc);
            set_res(dev, "e_trackdata", et);
            M_free(et);
            M_free(t2);
        }
    }
    // The account tags go once the masked track has been built from them and before store_icc
    // writes out the remaining tags. Moving this below store_icc would put the clear account into
    // the result.
    if (ei.encrypted) {
        M_tlv_tag_remove(tags, "57");
        M_tlv_tag_remove(tags, "5A");
        M_hash_dict_remove(r.values, "Emv.Tag.57");
        M_hash_dict_remove(r.values, "Emv.Tag.5A");
        M_hash_dict_remove(r.values, "Emv.Tag.Encrypted.57");
        M_hash_dict_remove(r.values, "Emv.Tag.Encrypted.5A");
    }
    store_icc(dev, tags);
    return failed ? ERROR : s;
}

// After a keyed value: the next prompt, or the end.
status_t keyed_next(QX_dev_t *dev, bool cvv_done, uint64_t *next)
{
    // The prompt mask drives the sequence: 0x1 the expiration date, 0x2 the CVV, 0x4 the zip code.
    // A mask of 0x7 runs through states 4, 6 and 12 in turn; 0x5 leaves out the CVV. When no
    // prompt remains, the payment is over.
    uint64_t p = get_uint(dev, QX_EPE_KEY_KEYED_PROMPTS);
    if ((p & 0x2) && !cvv_done) {
        *next = 6;
        return NEXT;
    }
    if (p & 0x4) {
        *next = 12;
        return NEXT;
    }
    remove_key(dev, QX_EPE_KEY_PAYMENT_ACTIVE);
    return DONE;
}

// Handles one keyed value per event and picks the state for the next prompt. The date prompt is
// decided here after the account number, and the later ones in keyed_next. A value that was
// requested but is missing ends the payment with an error.
status_t keyed_step(QX_dev_t *dev, const QX_epe_response_t &r, const char *step, const enc_info &ei, uint64_t *next)
{
    uint64_t p = get_uint(dev, QX_EPE_KEY_KEYED_PROMPTS);
    if (M_str_caseeq(step, "ManualEntry")) {
        if (ei.encrypted) {
            const char *acct = value(r, "encAccountNumber");
            const char *mask = value(r, "maskAccountNumber");
            if (M_str_isempty(acct)) {
                QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "keyed entry failed, account number missing");
                return ERROR;
            }
            // The masked number is required next to the encrypted one, as it is the readable part
            // of the account the result offers.
            if (M_str_isempty(mask)) {
                QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "keyed entry failed, masked account number missing");
                return ERROR;
            }
            set_res(dev, "e_datafield", acct);
            set_res(dev, "e_datafieldmasked", mask);
            set_res(dev, "e_datafieldfmt", "accountcvv2split");
        } else {
            const char *acct = value(r, "cnum");
            if (M_str_isempty(acct)) {
                QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "keyed entry failed, account number missing");
                return ERROR;
            }
            // Has to come before the account is written, so that a refused clear number does not
            // reach the result.
            if (!clear_data_allowed(dev, ei))
                return ERROR;
            set_res(dev, "account", acct);
        }
        if (p & 0x1) {
            *next = 4;
            return NEXT;
        }
        return keyed_next(dev, false, next);
    }
    if (M_str_caseeq(step, "ExpDate")) {
        const char *e = value(r, "expd");
        if (M_str_isempty(e)) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "keyed entry failed, expdate requested but missing");
            return ERROR;
        }
        // The terminal sends year then month. The halves are swapped for the result, so "2712"
        // becomes "1227"; the length check makes the four index reads valid.
        if (M_str_len(e) != 4) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "keyed entry failed, invalid expdate");
            return ERROR;
        }
        char mmyy[5] = {e[2], e[3], e[0], e[1], '\0'};
        set_res(dev, "expdate", mmyy);
        return keyed_next(dev, false, next);
    }
    if (M_str_caseeq(step, "CVV")) {
        const char *cv = value(r, ei.encrypted ? "encCVV" : "CVV");
        if (M_str_isempty(cv)) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "keyed entry failed, CVV requested but missing");
            return ERROR;
        }
        if (ei.encrypted) {
            // The encrypted CVV is appended to the account stored by the earlier ManualEntry
            // event, giving "<account>|<cvv>" in the same field.
            const char *old = M_hash_dict_get_direct(result_dict(dev), "e_datafield");
            char       *joined = nullptr;
            M_asprintf(&joined, "%s|%s", old != nullptr ? old : "", cv);
            set_res(dev, "e_datafield", joined);
            M_free(joined);
        } else {
            // A clear CVV is card data like the account it belongs to.
            if (!clear_data_allowed(dev, ei))
                return ERROR;
            set_res(dev, "cv", cv);
        }
        return keyed_next(dev, true, next);
    }
    *next = 10;
    // A step that is none of the three is ignored and polling continues.
    return NEXT;
}

// Sorts each event into swipe, chip outcome, keyed value or nothing of interest. DONE ends the
// flow at once, without the removal in state 13, while NEXT continues at the state set in next.
status_t start_event(void *data, uint64_t *next)
{
    QX_dev_t         *dev = dev_of(data);
    QX_epe_response_t r{};
    status_t          s = recv_event(dev, "payment/start event response", 10, next, &r);
    if (s == POLL_AGAIN)
        return NEXT;
    if (s != NEXT)
        return s;
    const char *code = resp_code(r);
    // Code "1" is no failure: the machine polls again. Any code other than "0" and "1" ends the
    // payment.
    if (M_str_eq(code, "1")) {
        *next = 10;
        QX_epe_response_clean(&r);
        return NEXT;
    }
    if (!M_str_eq(code, "0")) {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment/start failed while waiting for events");
        QX_epe_response_clean(&r);
        return ERROR;
    }
    const char *step = value(r, "Payment.Step");
    if (M_str_isempty(step))
        step = value(r, "Emv.Step");
    // Records that the terminal has reported a payment step, even if the event turns out to be
    // unusable further down.
    if (!M_str_isempty(step))
        M_hash_multi_u64_insert_bool(dev->driver_store, QX_EPE_KEY_PAYMENT_STEP, true);
    enc_info ei;
    // The encryption fields are read before the branches, since each of them needs ei to decide
    // what may be stored.
    if (!read_encryption(dev, r, &ei)) {
        QX_epe_response_clean(&r);
        return ERROR;
    }
    const char *es = value(r, "Emv.Status");
    if (M_str_caseeq(step, "MSR")) {
        // A swipe ends the payment on the terminal whether or not it was readable, so the flag is
        // cleared before the checks.
        remove_key(dev, QX_EPE_KEY_PAYMENT_ACTIVE);
        if (!M_str_eq(value(r, "swipestatus"), "1")) {
            QX_epe_log_error(dev, QX_RESULT_BADREAD, "bad MSR swipe");
            // The order of the two calls matters: store_tracks runs only after clear_data_allowed
            // has agreed.
            s = ERROR;
        } else if (!clear_data_allowed(dev, ei) || !store_tracks(dev, r, ei.encrypted)) {
            s = ERROR;
        } else {
            s = DONE;
        }
    } else if (!M_str_eq(es, "0")) {
        // Reached when Emv.Status is anything but "0", a missing one included. Account data in the
        // event is checked before chip_outcome can store any of it. Events with status "0" count
        // only for keyed entry and are otherwise polled past.
        bool card_data = !M_str_isempty(value(r, "Emv.Tag.57")) || !M_str_isempty(value(r, "Emv.Tag.5A"));
        if (card_data && !clear_data_allowed(dev, ei))
            s = ERROR;
        else
            s = chip_outcome(dev, r, ei, next);
    } else if (have_key(dev, QX_EPE_KEY_KEYED_PROMPTS)) {
        s = keyed_step(dev, r, step, ei, next);
    } else {
        *next = 10;
        s     = NEXT;
    }
    QX_epe_response_clean(&r);
    return s;
}

// Runs the zip prompt only when bit 0x4 is in the prompt mask. A payment without it moves on to
// the card removal.
bool pre_zip(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (get_uint(dev, QX_EPE_KEY_KEYED_PROMPTS) & 0x4)
        return true;
    *status = NEXT;
    return false;
}

// The general input machine leaves its text under "input"; it is moved to "zip" here. Returning
// DONE ends payment/start, so the card removal state after it is not run for a keyed card.
status_t post_zip(void *data, M_state_machine_status_t sub, uint64_t *)
{
    if (sub != DONE)
        return sub;
    QX_dev_t      *dev = dev_of(data);
    M_hash_dict_t *res = result_dict(dev);
    const char    *in  = M_hash_dict_get_direct(res, "input");
    if (in != nullptr) {
        // in belongs to the dictionary that is about to be changed, so a copy is inserted.
        char *z = M_strdup(in);
        M_hash_dict_insert(res, "zip", z);
        M_free(z);
        M_hash_dict_remove(res, "input");
    }
    remove_key(dev, QX_EPE_KEY_PAYMENT_ACTIVE);
    return DONE;
}

// ---- payment complete ----

status_t complete_send(void *data, uint64_t *)
{
    // Tells the card how the host decided. The stored chip data is parsed back into tags; if it is
    // absent or cannot be parsed, an empty set is used and the completion is sent all the same.
    QX_dev_t      *dev = dev_of(data);
    char           err[128];
    const char    *icc = get_str(dev, QX_EPE_KEY_ICC);
    M_hash_dict_t *tags = M_str_isempty(icc) ? nullptr : M_tlv_parse_tlv(icc, err, sizeof(err));
    if (tags == nullptr)
        tags = M_tlv_create_empty();
    QX_epe_log_tags(dev, QX_LOG_DEBUG, "Tags:", tags);
    M_hash_dict_t *v   = vars();
    const char    *eq11 = "01";
    const char    *arc  = M_tlv_tag_get_data_raw(tags, "8A");
    // An unreachable host takes precedence and gives "03". The response codes 3030, 3130 and 3131
    // and those starting with 59 give "00"; any other code, or none, gives "01".
    if (get_bool(dev, QX_EPE_KEY_UNREACHABLE))
        eq11 = "03";
    else if (M_str_caseeq(arc, "3030") || M_str_caseeq(arc, "3130") || M_str_caseeq(arc, "3131") ||
             M_str_caseeq_start(arc, "59"))
        eq11 = "00";
    M_hash_dict_insert(v, "Emv.Tag.EQ11", eq11);
    QX_dev_log(dev, QX_LOG_DEBUG, "  Emv.Tag.EQ11: %s", eq11);
    // Issuer scripts travel in EQ12. They are removed from the tags only after EQ12 has been
    // built, so they are not sent twice, and on an error they stay in the tags.
    if (M_tlv_tag_get_data_raw(tags, "71") != nullptr || M_tlv_tag_get_data_raw(tags, "72") != nullptr) {
        char *eq12 = M_tlv_output_tlv("71!|72!", tags, err, sizeof(err));
        if (!M_str_isempty(eq12)) {
            M_hash_dict_insert(v, "Emv.Tag.EQ12", eq12);
            QX_dev_log(dev, QX_LOG_DEBUG, "  Emv.Tag.EQ12: %s", eq12);
            M_tlv_tag_remove(tags, "71");
            M_tlv_tag_remove(tags, "72");
        } else {
            QX_dev_log(dev, QX_LOG_INFO, "Error building EQ12: %s", err);
        }
        M_free(eq12);
    }
    return st(QX_epe_send_post(dev, "payment/complete", v, tags, k_ms, "complete txn request"));
}

status_t complete_recv(void *data, uint64_t *)
{
    QX_dev_t         *dev = dev_of(data);
    QX_epe_response_t r   = QX_epe_receive(dev, true, "complete txn response");
    status_t          s   = st(r.result);
    if (s == NEXT) {
        if (!M_str_eq(resp_code(r), "0")) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment/complete failed");
            s = ERROR;
        } else {
            // The bound of 120 seconds for the card's answer starts only once the terminal has
            // accepted the request.
            overall_start(dev, k_complete_bound_ms);
        }
    }
    QX_epe_response_clean(&r);
    return s;
}

status_t complete_poll(void *data, uint64_t *)
{
    return poll_events(dev_of(data), "payment/complete event request");
}

// Waits for the card's final word. Status "0" polls again, an approval goes on to the card removal
// in state 5, and a decline or other status ends in ERROR.
status_t complete_event(void *data, uint64_t *next)
{
    QX_dev_t         *dev = dev_of(data);
    QX_epe_response_t r{};
    status_t          s = recv_event(dev, "payment/complete event response", 3, next, &r);
    if (s == POLL_AGAIN)
        return NEXT;
    if (s != NEXT)
        return s;
    if (!M_str_eq(resp_code(r), "0")) {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment/complete failed while waiting for events");
        QX_epe_response_clean(&r);
        return ERROR;
    }
    const char *es = value(r, "Emv.Status");
    if (M_str_eq(es, "0")) {
        *next = 3;
        QX_epe_response_clean(&r);
        return NEXT;
    }
    // Any final status closes the payment on the terminal, even one that is refused just below, so
    // the flag is cleared first.
    remove_key(dev, QX_EPE_KEY_PAYMENT_ACTIVE);
    if (const char *other = foreign_value(dev, r, true); other != nullptr) {
        // Not this payment's card result: it decides nothing here, and
        // the completion fails as one without an answer does.
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment/complete: event of another transaction (%s differs)",
                         other);
        QX_epe_response_clean(&r);
        return ERROR;
    }
    int64_t code = num_of(es, -1);
    // The same code groups as in chip_outcome apply, except that a request to go online has no
    // place in a completion and falls to the last branch as improper or as its own error.
    if (in4(code, 128)) {
        QX_epe_log_error(dev, QX_RESULT_CARDDECLINE, "DECLINED");
        s = ERROR;
    } else if (in4(code, 129)) {
        QX_dev_log(dev, QX_LOG_INFO, "APPROVED");
        *next = 5;
        s     = NEXT;
    } else {
        const char *step = value(r, "Payment.Step");
        if (M_str_isempty(step))
            step = value(r, "Emv.Step");
        QX_result_t rc  = QX_RESULT_GENERICFAIL;
        const char *msg = QX_epe_stat_to_msg(es, &rc, dev, step);
        if (rc == QX_RESULT_SUCCESS)
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "improper EMV response in payment/complete: %s", msg);
        else
            QX_epe_log_error(dev, rc, "%s", msg);
        s = ERROR;
    }
    // Chip data of the completion reaches the result only encrypted or
    // when the terminal holds no key; the completion carries no account.
    M_tlv_tag_remove(r.tags, "57");
    M_tlv_tag_remove(r.tags, "5A");
    // Runs after declines and errors too, so the result holds the card's last data in those cases
    // as well; only an event of another payment returns earlier.
    store_icc(dev, r.tags);
    QX_epe_response_clean(&r);
    return s;
}

// ---- PIN ----

status_t pin_send(void *data, uint64_t *) { return st(get1(dev_of(data), "payment/pin", nullptr, nullptr, "get pin")); }

status_t pin_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    status_t  s   = st(QX_epe_receive_discard(dev, true, "get pin response"));
    // The 20 seconds count from the terminal's acceptance of the request and end in pin_event,
    // which stops the bound on the first real event.
    if (s == NEXT)
        overall_start(dev, k_pin_ms);
    return s;
}

status_t pin_poll(void *data, uint64_t *) { return poll_events(dev_of(data), "payment/pin event request"); }

status_t pin_event(void *data, uint64_t *next)
{
    QX_dev_t         *dev = dev_of(data);
    QX_epe_response_t r{};
    status_t          s = recv_event(dev, "payment/pin event response", 3, next, &r);
    if (s == POLL_AGAIN)
        return NEXT;
    if (s != NEXT)
        return s;
    overall_stop(dev);
    // ERROR is the starting value, and only the branch that has both the key serial number and the
    // PIN block changes it to DONE. New branches therefore fail unless they say otherwise.
    s = ERROR;
    if (!M_str_eq(resp_code(r), "0")) {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment/pin failed while waiting for events");
    } else {
        // A missing pinstatus reads as 0 and so ends as a failed entry, unlike in chip_outcome,
        // where 0 means that no PIN was asked for.
        int64_t pst = num_of(value(r, "pinstatus"), 0);
        if (pst == 1) {
            const char *ksn = value(r, "ksn");
            const char *pin = value(r, "encryptedpin");
            if (M_str_isempty(ksn)) {
                QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "PIN entry failed due to missing KSN");
            } else {
                set_res(dev, "ksn", ksn);
                if (M_str_isempty(pin)) {
                    QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "PIN entry failed due to missing pin block");
                } else {
                    set_res(dev, "pin", pin);
                    s           = DONE;
                }
            }
        } else if (pst == -1) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "PIN entry failed due to encryption error");
        } else {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "PIN entry failed");
        }
    }
    QX_epe_response_clean(&r);
    return s;
}

// ---- signature ----

status_t sig_send(void *data, uint64_t *)
{
    return st(get1(dev_of(data), "payment/signature", nullptr, nullptr, "get signature"));
}

status_t sig_recv(void *data, uint64_t *)
{
    QX_dev_t         *dev = dev_of(data);
    QX_epe_response_t r   = QX_epe_receive(dev, true, "get signature response");
    status_t          s   = st(r.result);
    if (s == NEXT) {
        if (M_str_eq(resp_code(r), "0")) {
            overall_start(dev, k_sig_ms);
        } else {
            // Any code but "0" means the terminal did not start the signature form, so there is
            // nothing to poll for.
            QX_epe_log_error(dev, QX_RESULT_CANNOTRUN, "device blocked signature");
            s = ERROR;
        }
    }
    QX_epe_response_clean(&r);
    return s;
}

status_t sig_poll(void *data, uint64_t *) { return poll_events(dev_of(data), "payment/signature event request"); }

status_t sig_event(void *data, uint64_t *next)
{
    QX_dev_t         *dev = dev_of(data);
    QX_epe_response_t r{};
    // The poll state is 4 here and not 3, because the signature flow begins with an extra cancel
    // state.
    status_t          s = recv_event(dev, "payment/signature event response", 4, next, &r);
    if (s == POLL_AGAIN)
        return NEXT;
    if (s != NEXT)
        return s;
    overall_stop(dev);
    s = ERROR;
    const char *sig = value(r, "sig");
    if (!M_str_eq(resp_code(r), "0")) {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment/signature failed while waiting for events");
    } else if (M_str_isempty(sig)) {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "signature entry failed: signature data missing");
    } else {
        // Two hex digits make one byte, so 200 characters need 100 bytes; the extra byte keeps the
        // buffer from having size 0 for very short text.
        size_t         slen = M_str_len(sig);
        unsigned char *bin  = static_cast<unsigned char *>(M_malloc(slen / 2 + 1));
        size_t         blen = M_bincodec_decode(bin, slen / 2 + 1, sig, slen, M_BINCODEC_HEX);
        M_timeval_t    t0{};
        M_time_elapsed_start(&t0);
        char *image = nullptr;
        // Data that does not decode is given code 1 without calling the converter, so it is
        // reported like an unreadable header. Codes 1 to 3 are the errors told apart below; any
        // other is taken as success.
        int   rc    = blen == 0 ? 1 : QX_epe_sig_to_image(bin, blen, QX_get_product_desc(), &image);
        M_free(bin);
        if (rc == 1) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "signature entry failed: error parsing Equinox sig header");
        } else if (rc == 2) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "signature entry failed: empty (no signature)");
        } else if (rc == 3) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "signature entry failed: error during TIFF conversion");
        } else {
            QX_dev_log(dev, QX_LOG_DEBUG, "Image parsed and compressed in %0.3f (s)",
                       static_cast<double>(M_time_elapsed(&t0)) / 1000.0);
            set_res(dev, "image", image);
            s           = DONE;
        }
        M_free(image);
    }
    QX_epe_response_clean(&r);
    return s;
}

// ---- card removal ----

status_t remove_send(void *data, uint64_t *)
{
    // A removal that is already pending ends this run at once, so a second removal, such as the
    // one in a clean-up, does not send the request again.
    QX_dev_t *dev = dev_of(data);
    if (get_bool(dev, QX_EPE_KEY_REMOVE_PENDING))
        return DONE;
    status_t s = st(get1(dev, "payment/remove", nullptr, nullptr, "remove card"));
    // While the request is still going out this state is entered again, so the flag is not set
    // until then; set too early, it would make the next entry return DONE before the request was
    // sent.
    if (s != WAIT) {
        M_hash_multi_u64_insert_bool(dev->driver_store, QX_EPE_KEY_REMOVE_PENDING, true);
        QX_emvstatus_update(dev, 2);
    }
    return s;
}

// Code "4" finishes the removal without waiting for an event. Any other code starts the 90 second
// bound and goes on to polling.
status_t remove_recv(void *data, uint64_t *)
{
    QX_dev_t         *dev = dev_of(data);
    QX_epe_response_t r   = QX_epe_receive(dev, true, "remove card response");
    status_t          s   = st(r.result);
    if (s == NEXT) {
        if (M_str_eq(resp_code(r), "4")) {
            remove_key(dev, QX_EPE_KEY_REMOVE_PENDING);
            s = DONE;
        } else {
            overall_start(dev, k_remove_ms);
        }
    } else if (s == ERROR) {
        remove_key(dev, QX_EPE_KEY_REMOVE_PENDING);
    }
    QX_epe_response_clean(&r);
    return s;
}

status_t remove_poll(void *data, uint64_t *) { return poll_events(dev_of(data), "payment/remove event request"); }

// Polls until a RemoveCard step arrives; other steps are ignored. Every path that ends the wait
// clears the pending flag, because a flag left behind would make the next remove_send finish
// without asking the terminal.
status_t remove_event(void *data, uint64_t *next)
{
    QX_dev_t         *dev = dev_of(data);
    QX_epe_response_t r{};
    status_t          s = recv_event(dev, "payment/remove event response", 3, next, &r);
    if (s == POLL_AGAIN)
        return NEXT;
    if (s != NEXT) {
        if (s == ERROR)
            remove_key(dev, QX_EPE_KEY_REMOVE_PENDING);
        // WAIT also leaves through here, with the pending flag kept because the removal is still
        // running.
        return s;
    }
    if (!M_str_eq(resp_code(r), "0")) {
        remove_key(dev, QX_EPE_KEY_REMOVE_PENDING);
        overall_stop(dev);
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "payment/remove failed while waiting for events");
        s = ERROR;
    } else {
        const char *step = value(r, "Payment.Step");
        if (M_str_isempty(step))
            step = value(r, "Emv.Step");
        if (M_str_caseeq(step, "RemoveCard")) {
            remove_key(dev, QX_EPE_KEY_REMOVE_PENDING);
            overall_stop(dev);
            s = DONE;
        } else {
            *next = 3;
            s     = NEXT;
        }
    }
    QX_epe_response_clean(&r);
    return s;
}

// ---- card class ----

status_t cc_setup(void *data, uint64_t *next)
{
    // Prepares the choice of card class for the menu machine through driver_store. Two parallel
    // lists are built: the texts to show and, at the same index, the class bit each one stands
    // for.
    QX_dev_t *dev     = dev_of(data);
    uint64_t  classes = get_uint(dev, QX_EPE_KEY_CARDCLASSES);
    if (classes == 0) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "No card classes specified");
        return ERROR;
    }
    // Pairs a class bit with its message number. The order of the rows is the order of the menu
    // entries.
    static constexpr struct {
        uint64_t bit;
        uint64_t msg;
    } rows[] = {{0x1, 29}, {0x2, 30}, {0x4, 35}, {0x8, 33}, {0x10, 31}};
    M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
    M_list_u64_t *bits  = M_list_u64_create(M_LIST_U64_NONE);
    for (const auto &row : rows) {
        // For classes 0x9 the lists hold the texts 29 and 33 and the bits 1 and 8, so menu choice
        // 1 later yields class 8.
        if (!(classes & row.bit))
            continue;
        const char *t = QX_msg_to_string_dev(dev, row.msg);
        QX_dev_log(dev, QX_LOG_DEBUG, "Adding cardclass menu entry '%s'", t);
        M_list_str_insert(items, t);
        M_list_u64_insert(bits, row.bit);
    }
    M_hash_multi_u64_insert_str(dev->driver_store, QX_EPE_KEY_MENU_TITLE, QX_msg_to_string_dev(dev, 45));
    size_t n = M_list_str_len(items);
    // With a single entry there is nothing to ask: choice 0 is stored as if it had been picked,
    // and the machine jumps past the menu to state 3.
    if (n == 1) {
        QX_dev_log(dev, QX_LOG_INFO, "selected entry 0: %s", M_list_str_at(items, 0));
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_EPE_KEY_MENU_CHOICE, 0);
        *next = 3;
    }
    // Both lists pass to driver_store together with the function that destroys them, so they are
    // not freed here.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_EPE_KEY_MENU_ENTRIES, items,
                               [](void *x) { M_list_str_destroy(static_cast<M_list_str_t *>(x)); });
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_EPE_KEY_MENU_VALUES, bits,
                               [](void *x) { M_list_u64_destroy(static_cast<M_list_u64_t *>(x)); });
    return NEXT;
}

// Turns the chosen index back into its class bit. The index comes from the menu machine or from
// the single-entry shortcut in cc_setup, and the list from cc_setup.
status_t cc_process(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    uint64_t  idx = 0;
    void     *p   = nullptr;
    if (!M_hash_multi_u64_get_uint(dev->driver_store, QX_EPE_KEY_MENU_CHOICE, &idx)) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "menu selection missing");
        return ERROR;
    }
    if (!M_hash_multi_u64_get_vp(dev->driver_store, QX_EPE_KEY_MENU_VALUES, &p) || p == nullptr) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "cardclass list missing");
        return ERROR;
    }
    const auto *bits = static_cast<const M_list_u64_t *>(p);
    // Checked before the lookup, because the index and the list were stored separately and need
    // not agree.
    if (idx >= M_list_u64_len(bits)) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "mismatch: selected index doesn't have entry in cardclass list");
        return ERROR;
    }
    char buf[32];
    // The class is written in decimal, so bit 0x10 appears as "16". The list stays owned by
    // driver_store and is not freed.
    M_snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(M_list_u64_at(bits, idx)));
    set_res(dev, "cardclass", buf);
    return NEXT;
}

// The clean-up begins after a failure, often of the exchange itself (an
// answer that never came or could not be read): it is given up first, so
// that the cancel and the removal go out at once on a fresh connection
// instead of waiting for that answer.
bool pre_cleanup_cancel(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // With no answer outstanding the connection is left as it is. The cancel runs in either case,
    // since the function returns true on both paths.
    if (priv(dev) != nullptr && priv(dev)->response_pending)
        QX_epe_drop_exchange(dev);
    return true;
}

// Builds the clean-up that the flows attach to the state sending their first request. remove_id is
// ignored without with_remove. QX_epe_flow_remove_card must pass false: it calls this function
// itself, so asking for a removal there would recurse without end.
M_state_machine_cleanup_t *cleanup(bool with_remove, uint64_t cancel_id, uint64_t remove_id)
{
    M_state_machine_cleanup_t *c      = M_state_machine_cleanup_create(0, "cleanup", k_flags);
    M_state_machine_t         *cancel = QX_epe_flow_cancel();
    M_state_machine_cleanup_insert_sub_state_machine(c, cancel_id, 0, "cleanup cancel", cancel, pre_cleanup_cancel,
                                                     nullptr, nullptr, nullptr);
    M_state_machine_destroy(cancel);
    if (with_remove) {
        M_state_machine_t *rm = QX_epe_flow_remove_card();
        M_state_machine_cleanup_insert_sub_state_machine(c, remove_id, 0, "cleanup remove card", rm, nullptr, nullptr,
                                                         nullptr, nullptr);
        M_state_machine_destroy(rm);
    }
    return c;
}

} // namespace

// Gives other parts of the driver direct access to the event handlers. The values written to next
// are state ids of the flow that belongs to the stage, for example 3 for a completion and 4 for a
// signature, so they are meaningful only in that flow. An unknown stage is handled as a removal.
status_t entry::payment_event(QX_dev_t *dev, payment_stage stage, uint64_t *next)
{
    switch (stage) {
        case payment_stage::start:
            return start_event(dev, next);
        case payment_stage::complete:
            return complete_event(dev, next);
        case payment_stage::pin:
            return pin_event(dev, next);
        case payment_stage::signature:
            return sig_event(dev, next);
        case payment_stage::remove:
        default:
            return remove_event(dev, next);
    }
}

} // namespace zorvane::epe::flow

using namespace zorvane::epe::flow;

extern "C" {

// States 3 and 4 form the polling loop; remove_event names state 3 by number, so the two have to
// change together.
M_state_machine_t *QX_epe_flow_remove_card(void)
{
    M_state_machine_t         *m  = M_state_machine_create(0, "payment/remove", k_flags);
    M_state_machine_cleanup_t *cl = cleanup(false, 5, 0);
    M_state_machine_insert_state(m, 1, 0, "remove card request", remove_send, cl, nullptr);
    M_state_machine_insert_state(m, 2, 0, "remove card response", remove_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "request payment event (poll)", remove_poll, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "receive payment event", remove_event, nullptr, nullptr);
    M_state_machine_cleanup_destroy(cl);
    return m;
}

// Assembles payment start. After the response in state 3 the flow jumps to the polling loop in 10
// and 11. From there it branches to the date prompt (4), the CVV prompt (6), the pole message (8)
// or the zip prompt and removal (12 and 13). The handlers use these numbers literally, so
// renumbering means changing them too.
M_state_machine_t *QX_epe_flow_payment_start(void)
{
    M_state_machine_t         *m      = M_state_machine_create(0, "payment/start", k_flags);
    M_state_machine_t         *cancel = QX_epe_flow_cancel();
    M_state_machine_t         *input  = QX_epe_flow_input();
    M_state_machine_t         *rm     = QX_epe_flow_remove_card();
    M_state_machine_cleanup_t *cl     = cleanup(true, 15, 14);
    M_state_machine_insert_sub_state_machine(m, 1, 0, "cancel prior", cancel, nullptr, nullptr, nullptr, nullptr);
    // The clean-up hangs on this state and not on the first, as there is nothing of this payment
    // to cancel before the start request goes out.
    M_state_machine_insert_state(m, 2, 0, "start txn request", start_send, cl, nullptr);
    M_state_machine_insert_state(m, 3, 0, "start txn response", start_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "key expiration date", expd_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "key expiration date response", expd_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 6, 0, "key CVV", cvv_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 7, 0, "key CVV response", cvv_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 8, 0, "request payment event (poll)", pole_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 9, 0, "receive payment event", pole_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 10, 0, "request payment event (poll)", start_poll, nullptr, nullptr);
    M_state_machine_insert_state(m, 11, 0, "receive payment event", start_event, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 12, 0, "key zip", input, pre_zip, post_zip, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 13, 0, "remove card", rm, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_destroy(cancel);
    M_state_machine_destroy(input);
    M_state_machine_destroy(rm);
    M_state_machine_cleanup_destroy(cl);
    return m;
}

// Runs the completion for a contact card that went online. State 3 is the poll target and state 5
// the removal, both named by number in complete_event.
M_state_machine_t *QX_epe_flow_payment_complete(void)
{
    M_state_machine_t         *m  = M_state_machine_create(0, "payment/complete", k_flags);
    M_state_machine_t         *rm = QX_epe_flow_remove_card();
    M_state_machine_cleanup_t *cl = cleanup(true, 7, 6);
    M_state_machine_insert_state(m, 1, 0, "complete txn request", complete_send, cl, nullptr);
    M_state_machine_insert_state(m, 2, 0, "complete txn response", complete_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "request payment event (poll)", complete_poll, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "receive payment event", complete_event, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 5, 0, "remove card", rm, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_destroy(rm);
    M_state_machine_cleanup_destroy(cl);
    return m;
}

// Online PIN entry on its own. The clean-up cancels the prompt but asks for no card removal.
// pin_event returns to state 3 for each empty poll.
M_state_machine_t *QX_epe_flow_pin(void)
{
    M_state_machine_t         *m  = M_state_machine_create(0, "payment/pin", k_flags);
    M_state_machine_cleanup_t *cl = cleanup(false, 5, 0);
    M_state_machine_insert_state(m, 1, 0, "request pin entry", pin_send, cl, nullptr);
    M_state_machine_insert_state(m, 2, 0, "request pin entry response", pin_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "request payment event (poll)", pin_poll, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "receive payment event", pin_event, nullptr, nullptr);
    M_state_machine_cleanup_destroy(cl);
    return m;
}

// Cancels whatever the terminal is doing before it asks for the signature. The clean-up sits on
// state 2, the first one that starts something on the terminal for this flow.
M_state_machine_t *QX_epe_flow_signature(void)
{
    M_state_machine_t         *m      = M_state_machine_create(0, "payment/signature", k_flags);
    M_state_machine_t         *cancel = QX_epe_flow_cancel();
    M_state_machine_cleanup_t *cl     = cleanup(false, 6, 0);
    M_state_machine_insert_sub_state_machine(m, 1, 0, "cancel prior", cancel, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "request signature entry", sig_send, cl, nullptr);
    M_state_machine_insert_state(m, 3, 0, "request signature entry response", sig_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "request payment event (poll)", sig_poll, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "receive payment event", sig_event, nullptr, nullptr);
    M_state_machine_destroy(cancel);
    M_state_machine_cleanup_destroy(cl);
    return m;
}

// cc_setup fills the menu's input, the menu machine stores the choice and cc_process reads it.
// State 3 has to keep its number, because cc_setup jumps to it when a single class leaves nothing
// to choose.
M_state_machine_t *QX_epe_flow_cardclass(void)
{
    M_state_machine_t *m    = M_state_machine_create(0, "card class selection", k_flags);
    M_state_machine_t *menu = QX_epe_flow_menu();
    M_state_machine_insert_state(m, 1, 0, "setup menu", cc_setup, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 2, 0, "do menu selection", menu, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "process selection results", cc_process, nullptr, nullptr);
    M_state_machine_destroy(menu);
    return m;
}

} // extern "C"
