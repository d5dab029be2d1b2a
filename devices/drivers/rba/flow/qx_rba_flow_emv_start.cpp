// Card reading of the RBA and UPP drivers: payment begin and start, the card
// request and its answer ("EMV start"), track data, the first chip data, the
// cancel of a card request and the card-removal machines.
#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"

#include <zorvane/qx_icc.h>

namespace zorvane::rba::card {

namespace {

// Drives a payment terminal from the card request up to the point where the sale can be continued
// or completed, by sending numbered text messages and reacting to the answers. Small step
// functions return NEXT, WAIT, DONE or ERROR, and the builders at the end string them into state
// machines. The card answer decides the path: plain track data ends the machine, while a chip
// opens a transaction whose "33." messages are then worked through one by one. The steps share no
// locals; they leave keys and result fields on the device for each other, so the order in which
// these are set and deleted matters.
enum : uint64_t {
    S_START = 1,
    S_CARD,
    S_CARD_PROCESS,
    S_EMV_STATUS,
    S_EMV_INIT,
    S_EMV_PROCESS,
    S_AMOUNT,
    S_RESUME,
    S_REMOVE,
    S_REMOVE_CHECK
};

// RBA firmware 150000 to 180003 wants the terminal polled with "11." while a
// contactless chip card may be read.
bool poll_window(QX_dev_t *dev)
{
    // The firmware ranges here are RBA numbers, so a UPP device is ruled out before its number is
    // looked at.
    if (is_upp(dev))
        return false;
    uint32_t fw = priv(dev)->firmware;
    // 30003 is the width of the range: firmware 180003 gives 30003 and passes, 180004 gives 30004
    // and does not.
    return fw >= 150000 && fw - 150000 <= 30003 && QX_dev_rba_can_emv_cless(dev);
}

// Two-digit status of an "11." answer: 13 ends the card reading with a chip
// failure. False (result set) when the machine must end.
bool check_11(QX_dev_t *dev, std::string_view t)
{
    uint64_t st = 0;
    // Any readable status other than 13 returns true, and the caller then decides whether to poll
    // again.
    if (!digits_at(t, 0, 2, &st)) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not determine transaction status");
        return false;
    }
    if (st == 13) {
        fail(dev, QX_RESULT_FAILURE_ICC, "ICC Failure");
        return false;
    }
    return true;
}

// card_answer() sets the contactless and active keys only to true, so a value left by an earlier
// card would steer the "33." handling of this one. They have to go before the card request is
// sent.
status_t state_start(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The 33.02 branch of emv_33() switches the keeping of messages on for the continue operation;
    // a new card request starts with it off.
    QX_dev_keep_pending_messages(dev, false);
    key_del(dev, QX_RBA_PARAM_CLESS);
    key_del(dev, QX_RBA_PARAM_EMV_ACTIVE);
    key_del(dev, QX_RBA_PARAM_ICC);
    return NEXT;
}

// Builds one request out of fields parted by FS: the screen text, a form name, "1" and the letters
// of the interfaces to open. The timer and the "11." poll come after the send, as both belong to
// the wait for the answer.
status_t state_card(void *data, uint64_t *)
{
    QX_dev_t   *dev    = dev_of(data);
    uint32_t    ifaces = static_cast<uint32_t>(key_uint(dev, QX_RBA_PARAM_INTERFACES));
    const char *prompt = QX_interface_to_display_string(dev, ifaces);
    if (prompt == nullptr) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "No interfaces selected");
        return ERROR;
    }
    QX_dev_rba_t *p    = priv(dev);
    M_buf_t      *text = M_buf_create();
    // When can_pole() is false, the screen text itself carries the transaction type and the
    // amount; otherwise it is the prompt alone.
    if (!can_pole(var(dev), p->model)) {
        int         lang = QX_dev_get_current_language(dev);
        const char *name = QX_trantype_to_str(lang, static_cast<int>(key_uint(dev, QX_RBA_PARAM_TRANTYPE)));
        M_buf_add_str(text, name);
        // Remembers where the name ends, so that exactly this part can be cut off if the text gets
        // too long.
        size_t   name_len = M_buf_len(text);
        uint64_t amount   = key_uint(dev, QX_RBA_PARAM_AMOUNT);
        // The amount counts hundredths: 1205 becomes " $12.05", with the second part padded to two
        // digits. An amount of 0 is left out.
        if (amount > 0) {
            M_buf_add_str(text, " $");
            M_bprintf(text, "%llu.%02llu", static_cast<unsigned long long>(amount / 100),
                      static_cast<unsigned long long>(amount % 100));
        }
        bool four = !is_upp(dev) && (p->model == 64 || p->model == 128 || p->model == 512);
        M_buf_add_str(text, four ? "\n\n\n\n" : "\n");
        M_buf_add_str(text, prompt);
        // The limit of 64 is in bytes and covers the line breaks too. After the cut the text
        // begins with " $", whose space is dropped; without an amount it begins with the line
        // breaks, which stay.
        if (M_buf_len(text) > 64 && name_len > 0) {
            // Too long for the screen: the amount and the prompt stay.
            M_buf_t *cut = M_buf_create();
            M_buf_add_bytes(cut, M_buf_peek(text) + name_len, M_buf_len(text) - name_len);
            M_buf_cancel(text);
            text = cut;
            if (M_buf_len(text) > 0 && M_buf_peek(text)[0] == ' ')
                M_buf_drop(text, 1);
        }
    } else {
        M_buf_add_str(text, prompt);
    }
    M_buf_t *msg = M_buf_create();
    // The answer comes back under the number of the request, so state_card_process() takes both 23
    // and 87.
    M_buf_add_str(msg, !is_upp(dev) && p->enc_type == 4 ? "87." : "23.");
    M_buf_add_bytes(msg, M_buf_peek(text), M_buf_len(text));
    M_buf_cancel(text);
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "QFCCOD.K3Z");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "1");
    M_buf_add_byte(msg, FS);
    // Comparing the length before and after the letters catches a mask that has bits but none of
    // the three known ones. A mask of 5 gives "MC"; a mask of 8 adds nothing and ends in the error
    // below.
    size_t before = M_buf_len(msg);
    if (ifaces & 1)
        M_buf_add_byte(msg, 'M');
    if (ifaces & 4)
        M_buf_add_byte(msg, 'C');
    if (ifaces & 2)
        M_buf_add_byte(msg, 'S');
    if (M_buf_len(msg) == before) {
        M_buf_cancel(msg);
        fail(dev, QX_RESULT_DEVICE_ERROR, "No interfaces selected");
        return ERROR;
    }
    send_buf(dev, msg);
    // A wait of 0 means no time limit, and then the terminal is always polled. One "11." is enough
    // to start the polling, because state_card_process() sends the next one after each answer.
    uint64_t wait_ms = key_uint(dev, QX_RBA_PARAM_TIMEOUT);
    if (wait_ms == 0 || poll_window(dev))
        send(dev, "11.");
    // Stays set until card_answer() deletes it, so it marks the time in which a card request is
    // open.
    key_set_bool(dev, QX_RBA_PARAM_CARD_WAIT, true);
    if (wait_ms != 0)
        QX_dev_start_timeout(dev, wait_ms);
    return NEXT;
}

// Clear or encrypted track data of a card answer.
bool parse_msr(QX_dev_t *dev, std::string_view t)
{
    int32_t enc     = priv(dev)->enc_type;
    bool    colon   = t.find(':') != std::string_view::npos;
    bool    enc_ok  = enc == 2 || enc == 3 || enc == 5 || (is_upp(dev) && enc == 6);
    char    err[256] = {0};
    if (enc == 4) {
        char *d  = M_strdup_max(t.data(), t.size());
        bool  ok = is_upp(dev) ? QX_dev_upp_parse_enc_onguard(dev, d, true, err, sizeof(err))
                               : QX_dev_rba_parse_enc_onguard(dev, d, true, err, sizeof(err));
        M_free(d);
        if (!ok)
            fail(dev, QX_RESULT_DEVICE_ERROR, "%s", err);
        return ok;
    }
    size_t fs1 = t.find(FS);
    if (colon && enc_ok) {
        // Exactly two separators are needed: track 1, FS, track 2, FS, block. The test for a
        // missing first one comes before the search, since npos + 1 wraps to 0 and would search
        // from the start again.
        size_t fs2 = fs1 == std::string_view::npos ? fs1 : t.find(FS, fs1 + 1);
        if (fs2 == std::string_view::npos || t.find(FS, fs2 + 1) != std::string_view::npos) {
            fail(dev, QX_RESULT_DEVICE_ERROR, "Track splitting failure");
            return false;
        }
        // The second separator is the last character here, so the block after it has no bytes.
        if (fs2 + 1 == t.size()) {
            fail(dev, QX_RESULT_DEVICE_ERROR, "Encrypted track empty");
            return false;
        }
        char *t1  = M_strdup_max(t.data(), fs1);
        char *t2  = M_strdup_max(t.data() + fs1 + 1, fs2 - fs1 - 1);
        char *blk = M_strdup_max(t.data() + fs2 + 1, t.size() - fs2 - 1);
        bool  ok  = is_upp(dev) ? QX_dev_upp_parse_enc(dev, blk, t1, t2, err, sizeof(err))
                                : QX_dev_rba_parse_enc(dev, blk, t1, t2, err, sizeof(err));
        M_free(t1);
        M_free(t2);
        M_free(blk);
        if (!ok)
            fail(dev, QX_RESULT_DEVICE_ERROR, "%s", err);
        return ok;
    }
    // With type 1 a colon is taken as an ordinary character of a clear track; with the types not
    // handled above it means data that cannot be read here.
    if (colon && enc != 1) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "track encryption failure (%d)", static_cast<int>(enc));
        return false;
    }
    if (fs1 == std::string_view::npos) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Track splitting failure");
        return false;
    }
    std::string_view a = t.substr(0, fs1);
    // Clear tracks need one separator at least. Anything after a second one is dropped, so "A",
    // FS, "B", FS, "C" gives the tracks "A" and "B".
    std::string_view b = t.substr(fs1 + 1);
    if (size_t more = b.find(FS); more != std::string_view::npos)
        b = b.substr(0, more);
    if (a.empty() && b.empty()) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Trackdata is empty");
        return false;
    }
    // Puts the start and end marks round each track that is present: "B1^X" and "1=2" become
    // "%B1^X?;1=2?". An empty track gets no marks at all, so the result never holds "%?" or ";?".
    M_buf_t *buf = M_buf_create();
    if (!a.empty()) {
        M_buf_add_byte(buf, '%');
        M_buf_add_bytes(buf, a.data(), a.size());
        M_buf_add_byte(buf, '?');
    }
    if (!b.empty()) {
        M_buf_add_byte(buf, ';');
        M_buf_add_bytes(buf, b.data(), b.size());
        M_buf_add_byte(buf, '?');
    }
    char *track = M_buf_finish_str(buf, nullptr);
    res_set(dev, "trackdata", track);
    M_free(track);
    return true;
}

// The first character is the status, the second the entry mode, and track data follows. The entry
// mode is noted on the device first, even for a failed read, because the failure branches tell a
// chip, a tap and a swipe apart by those fields.
status_t card_answer(QX_dev_t *dev, std::string_view t, uint64_t *next)
{
    // The wait is over whatever the answer says, so the mark and the timer go before any of the
    // error returns.
    key_del(dev, QX_RBA_PARAM_CARD_WAIT);
    QX_dev_stop_timeout(dev);
    if (t.empty()) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse card entry response");
        return ERROR;
    }
    char st    = t[0];
    char entry = t.size() > 1 ? t[1] : '\0';
    bool track = false;
    bool known = true;
    // A card read begins a chip transaction of its own.
    forget_txn(dev);
    // 'S' and 'Z' need the initialization request first, while 'Q', 'E' and 'q' go straight to
    // processing. The state chosen here is provisional: the status switch below can replace it or
    // end the machine.
    switch (entry) {
        case 'S':
        case 'Z':
            res_set(dev, "icc", "yes");
            key_set_bool(dev, QX_RBA_PARAM_EMV_ACTIVE, true);
            *next = S_EMV_INIT;
            break;
        case 'Q':
            res_set(dev, "icc", "yes");
            key_set_bool(dev, QX_RBA_PARAM_EMV_ACTIVE, true);
            key_set_bool(dev, QX_RBA_PARAM_QUICK_CHIP, true);
            *next = S_EMV_PROCESS;
            break;
        case 'E':
        case 'q':
            res_set(dev, "rfid", "yes");
            res_set(dev, "icc", "yes");
            key_set_bool(dev, QX_RBA_PARAM_CLESS, true);
            key_set_bool(dev, QX_RBA_PARAM_EMV_ACTIVE, true);
            if (entry == 'q')
                key_set_bool(dev, QX_RBA_PARAM_QUICK_CHIP, true);
            // For these two modes track data is parsed beside the chip data, except with
            // encryption type 1.
            track = priv(dev)->enc_type != 1;
            *next = S_EMV_PROCESS;
            break;
        case 'M': track = true; break;
        case 'C':
            res_set(dev, "rfid", "yes");
            track = true;
            break;
        default: known = false; break;
    }
    switch (st) {
        case '0': {
            if (!known) {
                if (entry == '\0')
                    fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse card entry mode");
                else
                    fail(dev, QX_RESULT_DEVICE_ERROR, "Unsupported entry mode (%c) returned", entry);
                return ERROR;
            }
            // A known entry mode means there are at least two characters, so substr(2) cannot
            // throw; an answer of just two characters gives an empty text.
            if (track && !parse_msr(dev, t.substr(2)))
                return ERROR;
            if (entry == 'M' || entry == 'C')
                return DONE;
            // A chip transaction is open on the terminal: its first result is due.
            result_due(dev, 1);
            // In the poll window a contactless chip goes by way of the status state, which sends
            // the "11." that such firmware waits for. Otherwise the state picked above stands in
            // effect.
            if (res_true(dev, "icc") && res_true(dev, "rfid"))
                *next = poll_window(dev) ? S_EMV_STATUS : S_EMV_PROCESS;
            QX_dev_start_timeout(dev, 150000);
            return NEXT;
        }
        case 'I':
        case '1':
            // 'I' counts as a chip failure even when the entry mode is missing. With '1' the mode
            // decides: after a clean start "1M" is a bad read, "1E" a failed tap and "1S" a chip
            // failure.
            if (st == 'I')
                res_set(dev, "icc", "yes");
            if (!res_true(dev, "icc")) {
                fail(dev, QX_RESULT_BADREAD, "Bad read");
                return ERROR;
            }
            if (res_true(dev, "rfid")) {
                fail(dev, QX_RESULT_FAILURE_CLESS, "Tap Failed");
                return ERROR;
            }
            QX_emvstatus_update(dev, 2);
            fail(dev, QX_RESULT_FAILURE_ICC, "ICC Failure");
            // The failure is already set, but the machine goes on so that the card can be taken
            // out. RBA model 256 with firmware 180000 goes to S_REMOVE, and firmware 210000 on any
            // RBA model to S_REMOVE_CHECK. The UPP machine has neither state, which is why
            // is_upp() must be tested here.
            if (!is_upp(dev) && (priv(dev)->model == 256 || priv(dev)->firmware >= 210000)) {
                // With the active key gone, a cancel during the removal ends at once in
                // cancel_start() and sends no stop message.
                key_del(dev, QX_RBA_PARAM_CLESS);
                key_del(dev, QX_RBA_PARAM_EMV_ACTIVE);
                *next = priv(dev)->firmware < 210000 ? S_REMOVE : S_REMOVE_CHECK;
            } else {
                *next = S_EMV_STATUS;
            }
            return NEXT;
        case '2': fail(dev, QX_RESULT_CANCEL, "Canceled"); return ERROR;
        case '4':
        case '5':
            fail(dev, QX_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit");
            // 4 is the interface bit for which state_card() adds 'C' to the request.
            res_set(dev, "interface_disabled", "4");
            return ERROR;
        case '7': fail(dev, QX_RESULT_DEVICE_ERROR, "Device encryption failed"); return ERROR;
        case '9': fail(dev, QX_RESULT_BADREAD, "Bad read"); return ERROR;
        case 'B': fail(dev, QX_RESULT_CARDAPPBLOCKED, "Card application blocked"); return ERROR;
        case 'N': fail(dev, QX_RESULT_UNSUPPORTEDCARD, "No AID match"); return ERROR;
        case 'R': fail(dev, QX_RESULT_DEVICENOTLOADED, "Card reader is disabled"); return ERROR;
        case 'X': fail(dev, QX_RESULT_CARDAPPBLOCKED, "Card blocked"); return ERROR;
        // Only UPP gives 'C' this meaning; on RBA it falls through to the unsupported answer.
        case 'C':
            if (is_upp(dev)) {
                fail(dev, QX_RESULT_FAILURE_CLESS_2PCARD, "Too many cards present");
                return ERROR;
            }
            [[fallthrough]];
        default: fail(dev, QX_RESULT_DEVICE_ERROR, "Unsupported response (%c) returned", st); return ERROR;
    }
}

// Takes messages until one of them is the answer to the card request, and returns WAIT when the
// queue runs empty. Messages of other kinds are logged or answered and do not end the wait.
status_t state_card_process(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    while (next_message(dev, &m)) {
        std::string_view t = m.text();
        switch (m.id) {
            case 9:
                // An 'R' in seventh place means the request has to be sent again from the start,
                // with a new time limit. The length test comes first so that t[6] exists.
                if (t.size() > 6 && t[6] == 'R') {
                    *next = S_CARD;
                    return NEXT;
                }
                // Any other "09." on RBA gives the cardholder the full time again. A limit of 0
                // must start no timer, as it stands for an endless wait.
                if (!is_upp(dev) && key_uint(dev, QX_RBA_PARAM_TIMEOUT) != 0)
                    QX_dev_start_timeout(dev, key_uint(dev, QX_RBA_PARAM_TIMEOUT));
                continue;
            case 11:
                if (!check_11(dev, t))
                    return ERROR;
                send(dev, "11.");
                continue;
            case 23:
            case 87: return card_answer(dev, t, next);
            case 33:
                // No chip transaction of this sale is open yet: a chip result
                // is an earlier one's.
                passed_over(dev, t);
                log_unexpected(dev, m.id, t.size(), false);
                continue;
            default: log_unexpected(dev, m.id, t.size(), false); continue;
        }
    }
    return WAIT;
}

// Forms a loop with state_emv_process(): this state sends one "11." and hands over, and the answer
// to it leads back here. Sending a second one elsewhere would double the polls with each round.
status_t state_emv_status(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    send(dev, "11.");
    QX_dev_start_timeout(dev, 150000);
    *next = S_EMV_PROCESS;
    return NEXT;
}

// Opens the chip transaction. The field before "36000" is laid out in two ways: firmware below
// 160000 gets "F" and then an empty field, the rest an empty field and then the list of letters,
// so "36000" stays in the same place.
status_t state_emv_init(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    uint32_t    fw  = priv(dev)->firmware;
    const char *how = "FHNOPU";
    // The full list is the default for UPP and for RBA from 210000 on. Firmware 165000 gets "FH"
    // and 200000 gets "FHU".
    if (!is_upp(dev)) {
        if (fw < 160000)
            how = nullptr;
        else if (fw < 170000)
            how = "FH";
        else if (fw < 210000)
            how = "FHU";
    }
    M_buf_t *msg = M_buf_create();
    M_buf_add_str(msg, "33.00.0000");
    M_buf_add_byte(msg, FS);
    if (how == nullptr) {
        M_buf_add_str(msg, "F");
        M_buf_add_byte(msg, FS);
    } else {
        M_buf_add_byte(msg, FS);
        M_buf_add_str(msg, how);
    }
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "36000");
    M_buf_add_byte(msg, FS);
    M_buf_add_byte(msg, FS);
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 150000);
    *next = S_EMV_PROCESS;
    return NEXT;
}

// "33.07" terminal capabilities for the card's AID.
void send_caps(QX_dev_t *dev, std::string_view t)
{
    // The tag comes in a long or a short spelling, and the long one is tried first. The value
    // starts after the ":h" that follows the tag.
    size_t at = t.find("T0084:");
    if (at == std::string_view::npos)
        at = t.find("T84:");
    char aid[64]  = {0};
    bool ended_fs = false;
    if (at != std::string_view::npos) {
        size_t h = t.find(":h", at);
        if (h != std::string_view::npos) {
            size_t s   = h + 2;
            size_t end = t.find(FS, s);
            // Notes whether the AID was closed by a separator. One that runs to the end of the
            // message is still used for the field lookup below, but not for the limit check.
            ended_fs   = end != std::string_view::npos;
            if (!ended_fs)
                end = t.size();
            M_str_cpy_max(aid, sizeof(aid), t.data() + s, end - s);
        }
    }
    bool  cless = key_bool(dev, QX_RBA_PARAM_CLESS);
    const char *caps = nullptr;
    // For transaction type 1 an amount below the limit of this AID takes the fixed value without a
    // field lookup. With a limit of 2500, an amount of 2499 takes it and 2500 does not; a limit of
    // 0 or less never applies.
    if (key_uint(dev, QX_RBA_PARAM_TRANTYPE) == 1 && ended_fs && dev->load != nullptr) {
        int64_t limit = QX_load_get_nocvm_amount(dev->load, aid, true);
        if (limit > 0 && key_uint(dev, QX_RBA_PARAM_AMOUNT) < static_cast<uint64_t>(limit))
            caps = "E008C8";
    }
    // Next comes the value loaded for this AID, chosen by contact or contactless. The fixed value
    // steps in when there is no load, no AID or an empty field, so an answer is sent in every
    // case.
    if (caps == nullptr && dev->load != nullptr && aid[0] != '\0')
        caps = QX_load_get_emvfield(dev->load, aid, 9, cless ? 1 : 0);
    if (caps == nullptr || *caps == '\0')
        caps = "E008C8";
    M_buf_t *msg = M_buf_create();
    M_buf_add_str(msg, "33.07.0000");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "T9F33:0003:h");
    M_buf_add_str(msg, caps);
    send_buf(dev, msg);
}

// Decodes the tag list after the status of a 33.02/33.03/33.05 answer into
// "icc" (merged) and key 19. The decoder's code (SUCCESS or a card's
// decline) and text go back to the caller.
QX_result_t decode_into_icc(QX_dev_t *dev, std::string_view tags, bool cless_post, bool merge, uint32_t *cvm,
                            char *err, size_t err_len, bool store_key)
{
    // The parser reads the caller's bytes in place, so the tags must stay valid until it is
    // destroyed.
    M_parser_t *p   = M_parser_create_const(reinterpret_cast<const unsigned char *>(tags.data()), tags.size(), 0);
    char       *tlv = nullptr;
    QX_result_t r   = tags_to_tlv(dev, var(dev), p, &tlv, cvm, cless_post, err, err_len);
    M_parser_destroy(p);
    // Whatever was decoded is stored even when the code is not SUCCESS, so the data of a declined
    // card is still there for the caller.
    if (tlv != nullptr && *tlv != '\0')
        QX_icc_set(dev, tlv, merge);
    M_free(tlv);
    // Runs after the merge, so the key gets the joined list and not just the tags of this message.
    if (store_key && res_get(dev, "icc") != nullptr)
        key_set_str(dev, QX_RBA_PARAM_ICC, res_get(dev, "icc"));
    return r;
}

// Handles one "33." message, with the sub type in the first two characters. Every WAIT return
// starts the timer again first, because state_emv_process() stopped it when the message came in; a
// new branch has to do the same or the machine could wait for ever.
status_t emv_33(QX_dev_t *dev, std::string_view t, uint64_t *next)
{
    uint64_t sub = 0;
    if (!digits_at(t, 0, 2, &sub) || t.size() < 3 || t[2] != '.') {
        QX_dev_start_timeout(dev, 5000);
        return WAIT;
    }
    std::string_view d = t.substr(3);
    uint64_t         st = 99;
    // Two digits equal to 00 are needed; a missing or unreadable status counts as a failure.
    bool             ok = digits_at(d, 0, 2, &st) && st == 0;
    char             err[256] = {0};
    switch (sub) {
        case 0:
            if (!ok) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Could not initialize EMV transaction");
                return ERROR;
            }
            QX_dev_start_timeout(dev, 150000);
            return WAIT;
        case 1: {
            if (!ok) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
                return ERROR;
            }
            // The step letter is the 35th character after the sub type. Only 'F' asks for the
            // amount; any other letter, or an answer too short to hold one, sends the terminal on
            // without it.
            char step = d.size() > 34 ? d[34] : '\0';
            QX_dev_start_timeout(dev, 5000);
            if (step == 'F') {
                *next = S_AMOUNT;
            } else {
                QX_dev_log(dev, QX_LOG_INFO, "EMV transaction stopped on incorrect step (%c)... resuming", step);
                *next = S_RESUME;
            }
            return NEXT;
        }
        case 2: {
            if (!ok) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Could not get EMV transaction track2 equivalent data");
                return ERROR;
            }
            uint32_t    cvm = 0;
            // The tags start after five characters. A shorter answer is decoded as an empty list
            // instead of being read out of range.
            QX_result_t r   = decode_into_icc(dev, d.size() > 5 ? d.substr(5) : std::string_view(), false, true, &cvm,
                                              err, sizeof(err), true);
            if (r != QX_RESULT_SUCCESS) {
                set_result_text(dev, r, err);
                return ERROR;
            }
            // A contact card stops here, and "needcontinue" later lets continue_pre() start the
            // second half of the payment. A contactless one has no such break and waits for its
            // next message.
            if (!key_bool(dev, QX_RBA_PARAM_CLESS)) {
                res_set(dev, "needcontinue", "yes");
                // The terminal goes on by itself with its next step: keep
                // that message for the continue operation.
                QX_dev_keep_pending_messages(dev, true);
                return DONE;
            }
            // Bit 0 of cvm, filled in by the decoder, calls for the long wait before the next
            // message.
            QX_dev_start_timeout(dev, (cvm & 1u) != 0 ? 150000 : 5000);
            return WAIT;
        }
        case 3: {
            if (!ok) {
                fail(dev, QX_RESULT_DEVICE_ERROR, "Could not get EMV transaction data");
                return ERROR;
            }
            std::string_view tags;
            tie              k = tie::own;
            switch (take_result(dev, d, true, "emv start", &tags, &k)) {
                case taken::passed: QX_dev_start_timeout(dev, 150000); return WAIT;
                case taken::failed: return ERROR;
                case taken::used: break;
            }
            // Decoding merges into "icc", so when it is unsure whose result this is, the old value
            // is copied first and handed to fail_safe(). The copy is made only in that case and is
            // null otherwise.
            char       *before = k == tie::unsure ? M_strdup(res_get(dev, "icc")) : nullptr;
            QX_result_t r      = decode_into_icc(dev, tags, true, true, nullptr, err, sizeof(err), true);
            if (r != QX_RESULT_SUCCESS) {
                M_free(before);
                set_result_text(dev, r, err);
                return ERROR;
            }
            if (k == tie::unsure) {
                fail_safe(dev, "emv start", before);
                return ERROR;
            }
            // Unlike 33.05, this ending leaves the active and contactless keys set, since the
            // transaction still has to be completed.
            res_set(dev, "needcomplete", "yes");
            res_set(dev, "goonline", "yes");
            return DONE;
        }
        case 5: {
            std::string_view tags;
            tie              k = tie::own;
            switch (take_result(dev, d, false, "emv start", &tags, &k)) {
                case taken::passed: QX_dev_start_timeout(dev, 150000); return WAIT;
                case taken::failed: return ERROR;
                case taken::used: break;
            }
            // Both flags must be read before the keys are deleted below, as they decide how the
            // tags are decoded and how the step ends.
            bool        cless  = key_bool(dev, QX_RBA_PARAM_CLESS);
            bool        post   = cless && key_bool(dev, QX_RBA_PARAM_QUICK_CHIP);
            char       *before = k == tie::unsure ? M_strdup(res_get(dev, "icc")) : nullptr;
            QX_result_t r      = decode_into_icc(dev, tags, post, true, nullptr, err, sizeof(err), false);
            // Only an approval of uncertain origin is turned into a failure here. A result that is
            // no success anyway goes the ordinary way with its own code and text.
            if (k == tie::unsure && r == QX_RESULT_SUCCESS) {
                fail_safe(dev, "emv start", before);
                return ERROR;
            }
            M_free(before);
            key_del(dev, QX_RBA_PARAM_CLESS);
            key_del(dev, QX_RBA_PARAM_EMV_ACTIVE);
            key_del(dev, QX_RBA_PARAM_QUICK_CHIP);
            set_result_text(dev, r, err);
            // A contactless transaction is finished now. With a contact card the machine waits for
            // the "09." of its removal; since the active key is gone by then, state_emv_process()
            // ends with DONE and leaves the result as set here.
            if (cless)
                return r == QX_RESULT_SUCCESS ? DONE : ERROR;
            QX_dev_start_timeout(dev, 150000);
            return WAIT;
        }
        case 7:
            send_caps(dev, t);
            QX_dev_start_timeout(dev, 5000);
            return WAIT;
        // The answer to the message of state_amount() or state_auth_resume(); it carries nothing
        // that is needed here.
        case 9: QX_dev_start_timeout(dev, 5000); return WAIT;
        default:
            QX_dev_log(dev, QX_LOG_INFO, "Unexpected 33 sub type %lld", static_cast<long long>(sub));
            QX_dev_start_timeout(dev, 5000);
            return WAIT;
    }
}

status_t state_emv_process(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    while (next_message(dev, &m)) {
        // Each message ends the current time limit, and the branches that keep waiting set a new
        // one to suit what comes next.
        QX_dev_stop_timeout(dev);
        std::string_view t = m.text();
        switch (m.id) {
            case 33: {
                // WAIT only means that this message did not finish the step; the loop then takes
                // the next one already in the queue.
                status_t s = emv_33(dev, t, next);
                if (s != WAIT)
                    return s;
                continue;
            }
            case 11:
                // One "11." per answer: the status state sends it.
                if (!check_11(dev, t))
                    return ERROR;
                *next = S_EMV_STATUS;
                return NEXT;
            case 9:
                // The card left: the terminal's chip transaction is over.
                result_settled(dev);
                // A missing active key means that 33.05 has already delivered the result, so the
                // removal is the expected end.
                if (!key_bool(dev, QX_RBA_PARAM_EMV_ACTIVE))
                    return DONE;
                // A failure set earlier, such as the "ICC Failure" of card_answer(), must not be
                // overwritten by the removal that follows it.
                if (dev->result == QX_RESULT_NONE || dev->result == QX_RESULT_SUCCESS)
                    fail(dev, QX_RESULT_CARDREMOVED, "Card removed");
                return ERROR;
            default:
                log_unexpected(dev, m.id, t.size(), false);
                QX_dev_start_timeout(dev, 5000);
                continue;
        }
    }
    return WAIT;
}

// Answers the terminal's request for the amount. No timer is started here, because the one set
// when the 33.01 answer came in is still running.
status_t state_amount(void *data, uint64_t *next)
{
    QX_dev_t *dev    = dev_of(data);
    uint64_t  amount = key_uint(dev, QX_RBA_PARAM_AMOUNT);
    M_buf_t  *msg    = M_buf_create();
    if (!is_upp(dev) && priv(dev)->firmware < 160000) {
        // An amount of 0 goes as the quick-chip placeholder.
        if (!QX_dev_rba_format_amount_message(dev, msg)) {
            M_buf_cancel(msg);
            return ERROR;
        }
        note_amount_message(dev, std::string_view(M_buf_peek(msg), M_buf_len(msg)));
    } else {
        // As in the branch above, the amount is noted before the message goes out.
        note_amount_sent(dev, amount);
        M_buf_add_str(msg, "33.09.0000");
        M_buf_add_byte(msg, FS);
        M_buf_add_str(msg, "R");
        M_buf_add_byte(msg, FS);
        // The tag takes exactly twelve digits, so 1205 is sent as 000000001205.
        M_bprintf(msg, "T9F02:06:h%012llu", static_cast<unsigned long long>(amount));
        M_buf_add_byte(msg, FS);
    }
    send_buf(dev, msg);
    *next = S_EMV_PROCESS;
    return NEXT;
}

// The same message as in state_amount() but with an empty tag field: it lets the terminal go on
// from a step that did not ask for the amount.
status_t state_auth_resume(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *msg = M_buf_create();
    M_buf_add_str(msg, "33.09.0000");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "R");
    M_buf_add_byte(msg, FS);
    M_buf_add_byte(msg, FS);
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 5000);
    *next = S_EMV_PROCESS;
    return NEXT;
}

// A finished removal ends the whole machine. Passing NEXT on would lead from S_REMOVE into
// S_REMOVE_CHECK; errors go through as they are.
status_t removal_post(void *, status_t sub, uint64_t *)
{
    return sub == NEXT || sub == DONE ? DONE : sub;
}

// ---- card removal -------------------------------------------------------------

void send_removal_poll(QX_dev_t *dev)
{
    M_buf_t *msg = M_buf_create();
    M_buf_add_str(msg, "33.01.0000");
    for (int i = 0; i < 4; i++)
        M_buf_add_byte(msg, FS);
    send_buf(dev, msg);
    // Each poll gets a time limit of its own, so the limit covers one answer and not the whole
    // wait for the removal.
    QX_dev_start_timeout(dev, 5000);
}

// The card-inserted flag of a removal-poll answer (11th character after
// "33."), or '\0'.
char inserted_flag(std::string_view t)
{
    return t.size() > 10 ? t[10] : '\0';
}

status_t rc_start_check(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // A "33." message still in the queue could otherwise be read as the answer to the first poll.
    QX_messaging_clear_pending_messages(dev);
    QX_dev_start_timeout(dev, 5000);
    return NEXT;
}

status_t rc_poll(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Past the limit of polls the reset in state 4 is skipped and the removal check starts at
    // once.
    if (priv(dev)->remove_card_polls <= 900) {
        priv(dev)->remove_card_polls++;
        send_removal_poll(dev);
        return NEXT;
    }
    *next = 5;
    return NEXT;
}

status_t rc_process_early(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    if (!next_response(dev, 33, &m))
        return WAIT;
    if (chip_result(m.text())) {
        // Not the poll's answer: an earlier transaction's result.
        passed_over(dev, m.text());
        return WAIT;
    }
    QX_dev_stop_timeout(dev);
    // Only an answer that says the card is out ends here; "I" or an answer
    // too short to say goes on to the reset and the removal check.
    const char flag = inserted_flag(m.text());
    return flag != '\0' && flag != 'I' ? DONE : NEXT;
}

status_t rcc_start(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_messaging_clear_pending_messages(dev);
    // The counter lives on the device and is shared with rc_poll(), so the polls made there must
    // not count against this wait.
    priv(dev)->remove_card_polls = 0;
    QX_emvstatus_update(dev, 2);
    return NEXT;
}

status_t rcc_poll(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The counter runs from 0 to 900, which allows 901 polls before the wait is given up.
    if (priv(dev)->remove_card_polls <= 900) {
        priv(dev)->remove_card_polls++;
        send_removal_poll(dev);
        return NEXT;
    }
    // The card is still in after every ask: that is no success.
    fail(dev, QX_RESULT_TIMEOUT, "Card not removed");
    return ERROR;
}

status_t rcc_process(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    if (!next_response(dev, 33, &m))
        return WAIT;
    if (chip_result(m.text())) {
        passed_over(dev, m.text());
        return WAIT;
    }
    QX_dev_stop_timeout(dev);
    // 'I' means the card is still in, so state 2 asks again; the counter in rcc_poll() keeps this
    // loop from running for ever.
    if (inserted_flag(m.text()) == 'I')
        *next = 2;
    return NEXT;
}

status_t rcc_end(void *data, uint64_t *)
{
    QX_emvstatus_update(dev_of(data), 0);
    return NEXT;
}

// ---- cancel of a card request ---------------------------------------------------

status_t cancel_start(void *data, uint64_t *)
{
    // Without an active chip transaction there is nothing to stop on the terminal, and DONE ends
    // the machine before the language step. The message that stops one depends on the device:
    // "00.00" for RBA below 210000, "15.6" for newer RBA and for UPP.
    QX_dev_t *dev = dev_of(data);
    QX_dev_keep_pending_messages(dev, false);
    if (!key_bool(dev, QX_RBA_PARAM_EMV_ACTIVE))
        return DONE;
    send(dev, !is_upp(dev) && priv(dev)->firmware < 210000 ? "00.00" : "15.6");
    stop_sent(dev);
    QX_dev_start_timeout(dev, 5000);
    return NEXT;
}

status_t cancel_process(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    while (next_message(dev, &m)) {
        std::string_view t = m.text();
        if (m.id == 33 && chip_result(t)) {
            // The cancelled transaction's own result: it is not owed any more.
            QX_dev_log(dev, QX_LOG_INFO, "Chip result (33.%c) of the cancelled transaction passed over", t[1]);
            result_settled(dev);
        }
        // A "09." ends the wait for any card. With a contactless one a "00." is enough, which
        // relies on the contactless key still being set at this point.
        if (m.id == 9 || (m.id == 0 && key_bool(dev, QX_RBA_PARAM_CLESS))) {
            QX_dev_stop_timeout(dev);
            // On to the language step: a card that changed the language has
            // it set back.
            return NEXT;
        }
        // These three numbers are expected while a transaction is being stopped, so they are not
        // logged as strange.
        if (m.id != 15 && m.id != 33 && m.id != 0)
            log_unexpected(dev, m.id, m.text().size(), false);
    }
    // After the first look at the queue the short limit of cancel_start() gives way to this longer
    // one, and each further round without an end starts it anew.
    QX_dev_start_timeout(dev, 90000);
    return WAIT;
}

} // namespace

M_state_machine_t *remove_card_check(variant)
{
    // States 2 and 3 form the poll loop, and state 5 is reached only once an answer no longer says
    // 'I'. Both variants get the same states, so the argument has no name.
    M_state_machine_t *m = machine("Remove card check", F_LINEAR);
    add_state(m, 1, "Checking if card is inserted", rcc_start);
    add_state(m, 2, "Checking if card is inserted", rcc_poll);
    add_state(m, 3, "Checking if card is inserted", rcc_process);
    add_state(m, 5, "Checking if card is inserted", rcc_end);
    return m;
}

M_state_machine_t *remove_card(variant v)
{
    // Asks once whether the card is in. If it is out, the machine ends in state 3; otherwise the
    // terminal is reset and the longer removal loop runs.
    M_state_machine_t *m = machine("Remove card", F_LINEAR);
    add_state(m, 1, "Checking if card is inserted", rc_start_check);
    add_state(m, 2, "Checking if card is inserted", rc_poll);
    add_state(m, 3, "Checking if card is inserted - e", rc_process_early);
    add_sub(m, 4, "Issuing reset", core_reset_force(v));
    add_sub(m, 5, "Waiting for card removal", remove_card_check(v));
    return m;
}

M_state_machine_t *emv_start(variant v)
{
    // Number order is the path only up to the card answer; from there the steps pick the next
    // state through *next. A state added in between must therefore not rely on being reached by
    // its number.
    M_state_machine_t *m = machine("EMV start", F_LINEAR | F_SELF);
    add_state(m, S_START, "Starting EMV", state_start, core_cleanup_emv_state(v));
    add_state(m, S_CARD, "Sending card request", state_card);
    add_state(m, S_CARD_PROCESS, "Processing card response", state_card_process);
    add_state(m, S_EMV_STATUS, "Requesting EMV status", state_emv_status);
    add_state(m, S_EMV_INIT, "Sending EMV initialization request", state_emv_init);
    add_state(m, S_EMV_PROCESS, "Processing EMV response", state_emv_process);
    add_state(m, S_AMOUNT, "Setting amount", state_amount);
    add_state(m, S_RESUME, "Resuming processing", state_auth_resume);
    // Only card_answer() leads to these two states, and only on an RBA device. removal_post()
    // keeps them from running one after the other.
    if (v == variant::rba) {
        add_sub(m, S_REMOVE, "Waiting for card removal", remove_card(v), nullptr, removal_post);
        add_sub(m, S_REMOVE_CHECK, "Waiting for card removal", remove_card_check(v), nullptr, removal_post);
    }
    return m;
}

namespace {

// Returning false with NEXT skips the step. It runs for firmware 160000 to 189999 with every type,
// and from 190000 on only for types other than 1 and 5. A skipped type is still set by step 4 of
// payment_start().
bool trantype_pre(void *data, status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    uint32_t  fw  = priv(dev)->firmware;
    uint64_t  tt  = key_uint(dev, QX_RBA_PARAM_TRANTYPE);
    if (fw >= 160000 && (fw < 190000 || (tt != 1 && tt != 5)))
        return true;
    *status = NEXT;
    return false;
}

bool amount_pre(void *data, status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // RBA firmware below 160000 skips this step; there state_amount() builds the amount message
    // when the terminal asks for it.
    if (is_upp(dev) || priv(dev)->firmware >= 160000)
        return true;
    *status = NEXT;
    return false;
}

bool continue_pre(void *data, status_t *status, uint64_t *)
{
    QX_dev_t *dev  = dev_of(data);
    // The flag is read first and then deleted in either case, so one 33.02 answer can start the
    // continue step only once.
    bool      need = res_true(dev, "needcontinue");
    res_del(dev, "needcontinue");
    if (need)
        return true;
    *status = NEXT;
    return false;
}

} // namespace

M_state_machine_t *payment_start(variant v)
{
    // All settings go out before the card request, as the terminal can begin the transaction as
    // soon as a card is presented. The extra early type step exists for RBA alone and is filtered
    // by trantype_pre().
    M_state_machine_t *m = machine("Starting payment", F_LINEAR);
    if (v == variant::rba)
        add_sub(m, 1, "Setting transaction type - a", core_set_trantype(v), trantype_pre);
    add_sub(m, 2, "Setting contactless configuration",
            v == variant::rba ? QX_dev_rba_flow_set_emv_cless_config() : QX_dev_upp_flow_set_emv_cless_config());
    add_sub(m, 3, "Setting amount", core_set_amount(v), amount_pre);
    add_sub(m, 4, v == variant::rba ? "Setting transaction type - u" : "Setting transaction type",
            core_set_trantype(v));
    add_sub(m, 5, "Setting pole display message", core_set_pole_line(v), pole_pre);
    add_sub(m, 6, "Requesting card", emv_start(v));
    return m;
}

namespace {

M_state_machine_t *payment_begin(variant v)
{
    // The second step runs only if the first one left "needcontinue", as a contact chip does after
    // 33.02. After a plain track read or a contactless card continue_pre() skips it.
    M_state_machine_t *m = machine("Begin payment", F_LINEAR);
    add_sub(m, 1, "Starting payment", payment_start(v));
    add_sub(m, 2, "Continuing payment",
            v == variant::rba ? QX_dev_rba_flow_payment_continue() : QX_dev_upp_flow_payment_continue(),
            continue_pre);
    return m;
}

M_state_machine_t *emv_start_cancel(variant v)
{
    M_state_machine_t *m = machine("EMV start cancel", F_LINEAR | F_CLEAN);
    // The cleanup hangs on the first state, as in emv_start(). The language step is reached only
    // when cancel_process() saw the transaction end.
    add_state(m, 1, "Canceling EMV", cancel_start, core_cleanup_emv_state(v));
    add_state(m, 2, "Waiting response", cancel_process);
    add_sub(m, 3, "Setting language", core_set_language(v), language_pre);
    return m;
}

} // namespace

} // namespace zorvane::rba::card

using namespace zorvane::rba;
using namespace zorvane::rba::card;

extern "C" {

// Entry points for C callers. The variant fixes the states when the machine is built, while the
// steps ask is_upp() about the device when they run, so the machine must match its device: an RBA
// device in a UPP machine could be sent to a removal state that was never added.
M_state_machine_t *QX_dev_rba_flow_payment_begin(void) { return payment_begin(variant::rba); }
M_state_machine_t *QX_dev_rba_flow_payment_start(void) { return payment_start(variant::rba); }
M_state_machine_t *QX_dev_rba_flow_emv_start(void) { return emv_start(variant::rba); }
M_state_machine_t *QX_dev_rba_flow_emv_start_cancel(void) { return emv_start_cancel(variant::rba); }
M_state_machine_t *QX_dev_rba_flow_remove_card(void) { return remove_card(variant::rba); }
M_state_machine_t *QX_dev_rba_flow_remove_card_check(void) { return remove_card_check(variant::rba); }
M_state_machine_t *QX_dev_upp_flow_payment_begin(void) { return payment_begin(variant::upp); }
M_state_machine_t *QX_dev_upp_flow_payment_start(void) { return payment_start(variant::upp); }
M_state_machine_t *QX_dev_upp_flow_emv_start(void) { return emv_start(variant::upp); }
M_state_machine_t *QX_dev_upp_flow_emv_start_cancel(void) { return emv_start_cancel(variant::upp); }
M_state_machine_t *QX_dev_upp_flow_remove_card(void) { return remove_card(variant::upp); }
M_state_machine_t *QX_dev_upp_flow_remove_card_check(void) { return remove_card_check(variant::upp); }

} // extern "C"
