// CrOS messages: the checksum, building and taking messages off the read
// parser, the reader's tables (command names, device errors, display codes,
// transaction results), the failure routine, tag listings and the
// parameter-store helpers.
#include "devices/drivers/cros/qx_cros_int.hpp"

#include <zorvane/tlv.h>
#include <zorvane/qz_mask.h>

#include <array>
#include <cstdarg>

namespace zorvane::cros {
namespace {

// Builds the lookup table for an 8-bit CRC with polynomial 0x07, highest bit first. Entry i is
// what eight shifts leave of i, with 0x07 mixed in each time a set top bit drops out. For i = 1,
// seven shifts give 0x80 and the eighth gives 0x07, so t[1] is 0x07. Being constexpr, it is worked
// out at compile time into k_crc.
constexpr std::array<unsigned char, 256> make_crc_table()
{
    std::array<unsigned char, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int b = 0; b < 8; b++)
            c = (c & 0x80) != 0 ? ((c << 1) ^ 0x07) & 0xFF : (c << 1) & 0xFF;
        t[i] = static_cast<unsigned char>(c);
    }
    return t;
}
constexpr auto k_crc = make_crc_table();

struct name_row {
    uint16_t    code;
    const char *name;
};
// A reply has the number of its request plus one, with the top bit flipped: 0x8200 is answered by
// 0x0201, and 0x0240 by 0x8241. QX_cros_receive_payment_ack relies on this when it computes an
// ACK. The lookup walks the rows and compares codes, so the sorted order is for reading and
// nothing depends on it.
constexpr name_row k_names[] = {
    {0x0001, "Host Request Device Info Response"},
    {0x0006, "Device Request Host Display Clear"},
    {0x0008, "Device Request Host Display Message"},
    {0x0011, "Cancel Process Result"},
    {0x0101, "Host Request Enable Check Card Mode ACK"},
    {0x0102, "Device Return Check Card Result"},
    {0x0110, "Device Request Date Time"},
    {0x0115, "Host Return Date Time ACK"},
    {0x0131, "Host Request Enable Account Select Mode Response"},
    {0x0135, "Host Request Display Message ACK"},
    {0x0136, "Device Return Confirmation"},
    {0x0201, "Host Request Start EMV ACK"},
    {0x0203, "Host Request Input ACK"},
    {0x0204, "Device Return Input"},
    {0x0207, "Host Set Amount ACK"},
    {0x020A, "Device Return Application List"},
    {0x020D, "Host Return Select Application Result ACK"},
    {0x0219, "Host Return Online Process Result ACK"},
    {0x0226, "Transaction Result"},
    {0x0228, "Device Request Final Confirm"},
    {0x022B, "Host Return Final Confirm Result ACK"},
    {0x023E, "Device Request Card"},
    {0x0240, "Device Request Amount"},
    {0x0248, "Device Request Sending Data to Server"},
    {0x0271, "Host Request EMV Setting Response"},
    {0x0273, "Host Request Set EMV Setting Response"},
    {0x0281, "Host Request CAPK List Response"},
    {0x0283, "Host Request CAPK Detail Response"},
    {0x0285, "Host Request CAPK Location Response"},
    {0x0287, "Host Update CAPK Response"},
    {0x0289, "Host Request EMV Report List Response"},
    {0x028B, "Host Request EMV Report Response"},
    {0x0301, "OTA Command Response"},
    {0x8000, "Host Request Device Info"},
    {0x8007, "Device Request Host Display Clear Response"},
    {0x8009, "Device Request Host Display Message Response"},
    {0x8010, "Cancel Process"},
    {0x8100, "Host Request Enable Check Card Mode"},
    {0x8103, "Device Return Check Card Result ACK"},
    {0x8111, "Device Request Date Time ACK"},
    {0x8114, "Host Return Date Time"},
    {0x8130, "Host Request Enable Account Select Mode"},
    {0x8134, "Host Request Display Message"},
    {0x8137, "Device Return Confirmation ACK"},
    {0x8200, "Host Request Start EMV"},
    {0x8202, "Host Request Input"},
    {0x8205, "Device Return Input ACK"},
    {0x8206, "Host Set Amount"},
    {0x820B, "Device Return Application List ACK"},
    {0x820C, "Host Return Select Application Result"},
    {0x8218, "Host Return Online Process Result"},
    {0x8227, "Transaction Result ACK"},
    {0x8229, "Device Request Final Confirm ACK"},
    {0x822A, "Host Return Final Confirm Result"},
    {0x823F, "Device Request Card ACK"},
    {0x8241, "Device Request Amount ACK"},
    {0x8249, "Device Request Sending Data to Server ACK"},
    {0x8270, "Host Request EMV Setting"},
    {0x8272, "Host Request Set EMV Setting"},
    {0x8280, "Host Request CAPK List"},
    {0x8282, "Host Request CAPK Detail"},
    {0x8284, "Host Request CAPK Location"},
    {0x8286, "Host Update CAPK"},
    {0x8288, "Host Request EMV Report List"},
    {0x828A, "Host Request EMV Report"},
    {0x8300, "OTA Command"},
};

// The position in this array is the display code, so the nullptr entries are needed to keep later
// texts in place: 9 is "Enter PIN" and 57 is "Bad Tap". Adding or removing an entry in the middle
// shifts the meaning of each code after it.
constexpr const char *k_display[] = {
    nullptr, "Amount", "Amount OK", "Approved", "Call Your Bank", "Cancel or Enter", "Card Error", "Declined",
    "Enter Amount", "Enter PIN", "Incorrect PIN", "Insert Card", "Not Accepted", "PIN OK", "Please Wait",
    "Processing Error", "Remove Card", "Use Chip Reader", "Use Mag Stripe", "Try Again", "Refer To Device",
    "Trans Error", "Try Another Interface", "Online Required", "Processing", "Welcome", "Collision Detected",
    "CAPK Loading Failed", nullptr, nullptr, nullptr, "Last PIN Try", "Present Card", "Select Account",
    "Approved and Sign", "Present Card Again", "Card Read OK", "Authorizing", "Insert Swipe Try Card",
    "Insert Swipe Card", "Present One Card Only", "Accepted", "Clear Display", "Timeout", "Application Expired",
    "Final Confirm", "Thank You", "Please Remove Card", "PIN Try Limit Exceeded", "Not ICC Card", "Card Inserted",
    "Card Removed", "No App", nullptr, nullptr, nullptr, nullptr, "Bad Tap", "Contactless AID Not Supported",
};

// drop_card tells QX_cros_process_transaction_result to clear the card-inserted flag for this
// outcome. A row whose result is not success needs a text, because that text is passed to a "%s"
// format as the error message.
struct result_row {
    unsigned    code;
    QX_result_t result;
    const char *text;
    bool        drop_card;
};
// Codes have gaps (16 to 19 and 21 to 23 have no row), so rows are matched by value and not by
// index. A code without a row is reported as a device error with the text "Unknown Result Code".
constexpr result_row k_results[] = {
    {0, QX_RESULT_SUCCESS, nullptr, false},
    {1, QX_RESULT_CANCEL, "Cancelled", false},
    {2, QX_RESULT_CARDDECLINE, "Declined", false},
    {3, QX_RESULT_TIMEOUT, "Timeout!", true},
    {4, QX_RESULT_DEVICE_ERROR, "CAPK Fail", false},
    {5, QX_RESULT_FAILURE_ICC, "ICC Powerup Fail", false},
    {6, QX_RESULT_CARDAPPBLOCKED, "ICC Card Blocked", false},
    {7, QX_RESULT_FAILURE_ICC, "ICC Comm Fail", false},
    {8, QX_RESULT_UNSUPPORTEDCARD, "Card Not Supported", false},
    {9, QX_RESULT_FAILURE_ICC, "Missing Mandatory Data", false},
    {10, QX_RESULT_UNSUPPORTEDCARD, "No Matching EMV Apps", false},
    {11, QX_RESULT_FAILURE_ICC, "ICC Invalid Data", false},
    {12, QX_RESULT_FAILURE_ICC, "Condition Not Satisfied", false},
    {13, QX_RESULT_CARDAPPBLOCKED, "ICC Card App Blocked", false},
    {14, QX_RESULT_CARDDECLINE, "Not Accepted", false},
    {15, QX_RESULT_CHIPCARDSWIPED, "Chip Card Swiped", true},
    {20, QX_RESULT_CARDREMOVED, "ICC Removed Prematurely", true},
    {24, QX_RESULT_TIMEOUT, "Timeout!", true},
};

const char *description_or(const char *d, const char *dflt) { return M_str_isempty(d) ? dflt : d; }

// Used when the framing itself cannot be relied on. With a bad length or checksum there is no way
// to tell where the next message starts, so the whole buffer goes and not just one message.
void discard_all(QX_dev_t *dev) { M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser)); }

// Turns a tag written as hex text into its number, four bits per character: "DF41" goes 0xD, 0xDF,
// 0xDF4, 0xDF41. Upper and lower case give the same number, which lets hidden_tag compare numbers
// and not spellings. A null or empty tag gives 0.
uint32_t tag_number(const char *tag)
{
    uint32_t v = 0;
    for (const char *s = tag; s != nullptr && *s != '\0'; s++) {
        char c = *s;
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            v |= static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            v |= static_cast<uint32_t>(c - 'a' + 10);
    }
    return v;
}

// Card data in the log: the shared list, and the reader's swipe data block
// (DF41: masked tracks with the cardholder name in the clear).
bool hidden_tag(const char *tag)
{
    uint32_t t = tag_number(tag);
    return M_tlv_tag_masked(t) || t == 0xDF41;
}

// The value of a tag for a log line: hex, or the shared stand-in for card
// data.
void add_value(M_buf_t *b, const char *tag, const unsigned char *v, size_t len)
{
    if (hidden_tag(tag))
        QZ_mask_add_hidden(b, len * 2);
    else
        M_buf_add_str_hex(b, v, len);
}

// Takes over the buffer: M_buf_finish_str ends it and hands back the string, which is freed here.
// Callers must not touch b afterwards. The text goes through "%s" so that a percent sign in it is
// not read as a format.
void log_line(QX_dev_t *dev, uint32_t level, M_buf_t *b)
{
    char *s = M_buf_finish_str(b, nullptr);
    QX_dev_log(dev, level, "%s", s);
    M_free(s);
}

// Returns the message last saved by QX_cros_receive_payment_ack, or null if there is none. The
// parser still belongs to the driver store, so callers must not destroy it, and it goes away when
// the key is replaced or removed.
M_parser_t *stored_parser(QX_dev_t *dev)
{
    void *p = nullptr;
    if (dev == nullptr || dev->driver_store == nullptr ||
        !M_hash_multi_u64_get_vp(dev->driver_store, QX_CROS_KEY_PARSER, &p))
        return nullptr;
    return static_cast<M_parser_t *>(p);
}

// Queues a reply without data and leaves the timeout alone, as 0 is passed for it. It returns true
// when the reply was queued. On false the caller has to return *st, which holds the status of the
// failed send.
bool send_ack(QX_dev_t *dev, uint64_t *next, uint16_t code, status_t *st)
{
    *st = QX_cros_send(dev, next, code, nullptr, 0, 0);
    return *st == NEXT;
}

} // namespace

// Decides whether a message is left over from an earlier transaction. False means the caller has
// to handle the message itself. True means it was dealt with here, but the caller must still look
// at *st: NEXT says carry on, while another value (a failed ACK, or a DF3B request) has to be
// returned.
bool pass_over_earlier(QX_dev_t *dev, uint64_t *next, uint16_t cmd, M_parser_t *data, status_t *st)
{
    *st = NEXT;
    // Once the current transaction is marked as the device's own, nothing is treated as left over
    // and all messages go back to the caller.
    if (dev == nullptr || key_bool(dev, QX_CROS_KEY_OWN_TXN))
        return false;
    const unsigned char *b = data != nullptr ? M_parser_peek(data) : nullptr;
    size_t               n = data != nullptr ? M_parser_len(data) : 0;
    // The first element of the data: DF2A of a result, DF3B/DF3C/DF3D of a
    // request to send to the server.
    char        tag[16] = {0};
    int         df2a    = -1;
    // The walk runs over a read-only view of the same bytes, so data keeps its position and the
    // caller can still parse the message from the start.
    M_parser_t *walk    = M_parser_create_const(b, n, 0);
    for (;;) {
        char        t[16];
        M_parser_t *v = M_tlv_parser_read_tag(walk, t, sizeof(t));
        if (v == nullptr)
            break;
        if (cmd == QX_CROS_CMD_TRANSACTION_RESULT && M_str_caseeq(t, "DF2A") && M_parser_len(v) >= 1)
            df2a = M_parser_peek(v)[0];
        bool send = M_str_caseeq(t, "DF3B") || M_str_caseeq(t, "DF3C") || M_str_caseeq(t, "DF3D");
        M_parser_destroy(v);
        if (cmd == QX_CROS_CMD_ONLINE_REQUEST && send) {
            M_str_cpy(tag, sizeof(tag), t);
            break;
        }
        // The first DF2A with a value settles the question, so the rest of the tags need not be
        // read.
        if (df2a >= 0)
            break;
    }
    M_parser_destroy(walk);
    switch (cmd) {
        // This message is itself an acknowledgement, so it is dropped without sending anything
        // back, unlike the two cases below.
        case 0x0219:
            QX_dev_log(dev, QX_LOG_INFO, "Ignoring 0x%04X (%s) of an earlier transaction", cmd, QX_cros_command_name(cmd));
            return true;
        case QX_CROS_CMD_TRANSACTION_RESULT:
            // Just an approval (DF2A of 0) is passed over. A missing DF2A leaves -1 here, and that
            // as well as a non-zero code returns false, so the caller processes the result as a
            // current one.
            if (df2a != 0)
                return false;
            if (!send_ack(dev, next, QX_CROS_CMD_TRANSACTION_ACK, st))
                return true;
            QX_dev_log(dev, QX_LOG_INFO, "Ignoring an approving transaction result of an earlier transaction");
            return true;
        case QX_CROS_CMD_ONLINE_REQUEST:
            // Without one of the three tags the request cannot be told apart as a leftover, and
            // nothing has been acknowledged yet, so the caller can still decide on it.
            if (tag[0] == '\0')
                return false;
            if (!send_ack(dev, next, QX_CROS_CMD_ONLINE_REQUEST_ACK, st))
                return true;
            // DF3B is an actual request to go online, so it is acknowledged, noted in the store
            // and then ends in ERROR. DF3C and DF3D are acknowledged and logged, and the caller
            // goes on reading.
            if (M_str_caseeq(tag, "DF3B")) {
                key_set_bool(dev, QX_CROS_KEY_ONLINE_REQUEST, true);
                QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Received online request of an earlier transaction");
                *st = ERROR;
                return true;
            }
            QX_dev_log(dev, QX_LOG_INFO, "Ignoring EMV %s data of an earlier transaction",
                       M_str_caseeq(tag, "DF3C") ? "batch" : "reversal");
            return true;
        default:
            return false;
    }
}

// ---- parameter store ----

bool key_bool(QX_dev_t *dev, uint64_t key)
{
    // A missing key, store or device reads as false, so removing a flag has the same effect for
    // readers as storing false.
    bool v = false;
    return dev != nullptr && dev->driver_store != nullptr && M_hash_multi_u64_get_bool(dev->driver_store, key, &v) && v;
}
// The default lets callers tell "not set" from a stored value. For command codes they pass
// 0x10000, which is one above the largest 16-bit code and so cannot equal a received command.
uint64_t key_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt)
{
    uint64_t v = 0;
    if (dev == nullptr || dev->driver_store == nullptr || !M_hash_multi_u64_get_uint(dev->driver_store, key, &v))
        return dflt;
    return v;
}
// The string is not copied: it stays in the store and is valid until the key is set again or
// removed. Null means the key is not set.
const char *key_str(QX_dev_t *dev, uint64_t key)
{
    const char *v = nullptr;
    if (dev == nullptr || dev->driver_store == nullptr || !M_hash_multi_u64_get_str(dev->driver_store, key, &v))
        return nullptr;
    return v;
}
// The setters use dev->driver_store directly, so unlike the readers above they need a device with
// a store.
void key_set_bool(QX_dev_t *dev, uint64_t key, bool v) { M_hash_multi_u64_insert_bool(dev->driver_store, key, v); }
void key_set_uint(QX_dev_t *dev, uint64_t key, uint64_t v) { M_hash_multi_u64_insert_uint(dev->driver_store, key, v); }
void key_set_str(QX_dev_t *dev, uint64_t key, const char *v)
{
    // A null string is stored as an empty one. Readers of the ACK name check for empty and then
    // fall back to "command ACK".
    M_hash_multi_u64_insert_str(dev->driver_store, key, v != nullptr ? v : "");
}
void key_remove(QX_dev_t *dev, uint64_t key)
{
    // The last argument asks the store to destroy the value as well, which is what frees a saved
    // parser.
    if (dev != nullptr && dev->driver_store != nullptr)
        M_hash_multi_u64_remove(dev->driver_store, key, true);
}
M_hash_dict_t *result_dict(QX_dev_t *dev)
{
    // Created on first use and then kept in the device, so repeated calls add to the same
    // dictionary. Callers get a borrowed pointer; info_dict works the same way.
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    return dev->result_dict;
}
M_hash_dict_t *info_dict(QX_dev_t *dev)
{
    if (dev->info == nullptr)
        dev->info = M_hash_dict_create(16, 75, 0);
    return dev->info;
}

// ---- receiving ----

status_t cros_receive_internal(QX_dev_t *dev, uint16_t *command, M_parser_t **data, const char *description)
{
    if (command != nullptr)
        *command = 0;
    if (data != nullptr)
        *data = nullptr;
    if (dev == nullptr || dev->read_parser == nullptr)
        return ERROR;
    const char *desc = description_or(description, "message");
    for (;;) {
        size_t have = M_parser_len(dev->read_parser);
        if (have == 0)
            return WAIT;
        // The smallest message is six bytes: a five-byte header and the checksum. A shorter rest
        // is treated as damaged rather than as a message still arriving, so the buffer has to be
        // filled with whole messages.
        if (have <= 5) {
            QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to receive %s: malformed message in read buffer",
                              desc);
            discard_all(dev);
            return ERROR;
        }
        const unsigned char *p   = M_parser_peek(dev->read_parser);
        uint16_t             cmd = static_cast<uint16_t>((p[0] << 8) | p[1]);
        unsigned             st  = p[2];
        size_t               len = (static_cast<size_t>(p[3]) << 8) | p[4];
        // The check above guarantees at least six bytes, so have - 5 cannot wrap. What follows the
        // header must hold the data plus the checksum: with len = 2, eight bytes pass (3 against
        // 3) and seven fail. Bytes beyond the message are fine and stay for the next call.
        if (have - 5 < len + 1) {
            QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to receive %s: message length mismatch", desc);
            discard_all(dev);
            return ERROR;
        }
        // The checksum covers header and data, and it is verified before the status or command is
        // acted on.
        if (QX_cros_crc8(p, 5 + len) != p[5 + len]) {
            QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to receive %s: checksum mismatch", desc);
            discard_all(dev);
            return ERROR;
        }
        unsigned nib = st & 0x0F;
        // Codes 10 and 11 on a cancel reply mean the device cannot take the cancel at this moment.
        // That is no failure, so just this message is removed and WAIT is returned, which keeps
        // the caller in its state.
        if (cmd == QX_CROS_CMD_CANCEL_RESULT && (nib == 0xA || nib == 0xB)) {
            M_parser_consume(dev->read_parser, 6 + len);
            QX_dev_log(dev, QX_LOG_DEBUG, "Ignoring cancel response, %s. Will resend on next poll interval.",
                       QX_cros_device_error_text(nib));
            return WAIT;
        }
        // The framing was sound here, so only this message is removed. Messages queued behind it
        // are still readable, unlike after the errors above.
        if (nib != 0) {
            M_parser_consume(dev->read_parser, 6 + len);
            QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to receive %s: %s", desc,
                              QX_cros_device_error_text(nib));
            return ERROR;
        }
        // p points into the read buffer, so the data has to be copied out before the consume
        // below. A message without data still gives the caller an empty parser, not null.
        if (data != nullptr) {
            *data = M_parser_create(0);
            M_parser_append(*data, p + 5, len);
        }
        M_parser_consume(dev->read_parser, 6 + len);
        if (command != nullptr)
            *command = cmd;
        QX_dev_log(dev, QX_LOG_TRACE, "Received: 0x%04X (%s)", cmd, QX_cros_command_name(cmd));
        return NEXT;
    }
}

// ---- versions ----

namespace {

// One dot-separated piece of a version: its leading number and the text after it. rest points into
// the version string and is not terminated at the end of the piece, so it must be read together
// with rest_len.
struct vpart {
    uint64_t    num;
    const char *rest;
    size_t      rest_len;
};

// The part of v at position idx (split at "."); a missing part is 0 with an
// empty rest.
vpart version_part(const char *v, size_t idx)
{
    vpart       out{0, "", 0};
    const char *s = v != nullptr ? v : "";
    for (size_t i = 0; i < idx; i++) {
        const char *dot = M_str_chr(s, '.');
        if (dot == nullptr)
            return out;
        s = dot + 1;
    }
    const char *end = M_str_chr(s, '.');
    size_t      n   = end != nullptr ? static_cast<size_t>(end - s) : M_str_len(s);
    size_t      i   = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
        // Digits stop being added once one more could overflow 64 bits. The index still moves on,
        // so the leftover digits do not end up in rest.
        if (out.num < UINT64_MAX / 10)
            out.num = out.num * 10 + static_cast<uint64_t>(s[i] - '0');
        i++;
    }
    // Separators between number and suffix are skipped, so "3-beta" and "3beta" both give 3 with
    // the rest "beta".
    while (i < n && M_str_chr("-_,/\\|", s[i]) != nullptr)
        i++;
    out.rest     = s + i;
    out.rest_len = n - i;
    return out;
}

// Counts pieces as dots plus one: "1.2.3" has 3 and "1." has 2, the last one empty. An empty
// version has none.
size_t version_parts(const char *v)
{
    if (M_str_isempty(v))
        return 0;
    size_t n = 1;
    for (const char *s = v; *s != '\0'; s++)
        if (*s == '.')
            n++;
    return n;
}

// Compares suffixes without regard to case, returning -1, 0 or 1. If one is the start of the
// other, the shorter sorts first, so "rc" comes before "rc1".
int rest_cmp(const vpart &a, const vpart &b)
{
    size_t n = a.rest_len < b.rest_len ? a.rest_len : b.rest_len;
    for (size_t i = 0; i < n; i++) {
        int ca = M_chr_tolower(a.rest[i]);
        int cb = M_chr_tolower(b.rest[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.rest_len == b.rest_len)
        return 0;
    return a.rest_len < b.rest_len ? -1 : 1;
}

} // namespace

// Compares piece by piece, numbers before suffixes, and the first difference decides. "1.9" is
// less than "1.10" because 9 is below 10 as a number. A missing piece counts as 0 without suffix,
// so "1.2" and "1.2.0" are equal and neither is less.
bool version_less(const char *a, const char *b)
{
    size_t na = version_parts(a);
    size_t nb = version_parts(b);
    size_t n  = na > nb ? na : nb;
    for (size_t i = 0; i < n; i++) {
        vpart pa = version_part(a, i);
        vpart pb = version_part(b, i);
        if (pa.num != pb.num)
            return pa.num < pb.num;
        int c = rest_cmp(pa, pb);
        if (c == 0)
            continue;
        // A piece without suffix ranks above the same number with one, the reverse of what
        // rest_cmp says. For "2.0-rc1" against "2.0", the second pieces are both 0, the right one
        // has no rest, and the result is true: the release candidate is older.
        if (pa.rest_len == 0)
            return false;
        if (pb.rest_len == 0)
            return true;
        return c < 0;
    }
    return false;
}

} // namespace zorvane::cros

using namespace zorvane::cros;

extern "C" {

// Starts from 0 and has no final step, so the CRC of a single byte is its table entry (0x01 gives
// 0x07) and that of no bytes is 0. Both directions use it: cros_receive_internal to check and
// QX_cros_build_message to create.
unsigned char QX_cros_crc8(const unsigned char *data, size_t len)
{
    unsigned char c = 0;
    for (size_t i = 0; i < len; i++)
        c = k_crc[c ^ data[i]];
    return c;
}

// Appends one complete message to buf in the layout that cros_receive_internal reads, with a
// status byte of 0. Bad arguments are refused before anything is added. Command 0x8010 without
// data becomes 80 10 00 00 00 F0, the last byte being the checksum.
bool QX_cros_build_message(M_buf_t *buf, uint16_t command, const unsigned char *data, size_t len)
{
    if (buf == nullptr || len > 0xFFFF || (data == nullptr && len != 0))
        return false;
    unsigned char hdr[5] = {static_cast<unsigned char>(command >> 8), static_cast<unsigned char>(command & 0xFF), 0,
                            static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xFF)};
    unsigned char crc    = QX_cros_crc8(hdr, sizeof(hdr));
    // Carries the checksum on from the header over the data, which gives the same value as one
    // pass over both without first joining them in memory.
    for (size_t i = 0; i < len; i++)
        crc = k_crc[crc ^ data[i]];
    M_buf_add_bytes(buf, hdr, sizeof(hdr));
    if (len != 0)
        M_buf_add_bytes(buf, data, len);
    M_buf_add_byte(buf, crc);
    return true;
}

// Returns fixed text and not null even for an unknown code, so callers can put the result straight
// into a "%s".
const char *QX_cros_command_name(uint16_t command)
{
    for (const auto &r : k_names)
        if (r.code == command)
            return r.name;
    return "<unknown>";
}

// Expects the low four bits of the status byte. Cases 10 and 11 are the 0xA and 0xB that
// cros_receive_internal tolerates on a cancel reply. A value of 0 means no error and is filtered
// out there before this is called.
const char *QX_cros_device_error_text(unsigned nib)
{
    switch (nib) {
        case 9:
            return "unsupported hardware";
        case 10:
            return "command not allowed right now";
        case 11:
            return "device busy";
        case 12:
            return "unsupported data value";
        case 13:
            return "unsupported command";
        case 14:
            return "timeout (obsolete)";
        case 15:
            return "CRC checksum failure in previously sent command";
        default:
            return "unrecognized device error";
    }
}

// Null comes back both for a code past the end of the table and for a gap inside it, so callers
// must check before printing, as QX_cros_process_status does.
const char *QX_cros_display_text(unsigned code)
{
    return code < sizeof(k_display) / sizeof(k_display[0]) ? k_display[code] : nullptr;
}

const char *QX_cros_nak_text(unsigned code)
{
    switch (code) {
        case 1:
            return "bad checksum";
        case 2:
            return "inconsistent packet length";
        case 3:
            return "bad decrypt";
        case 4:
            return "timeout";
        case 5:
            return "buffer full";
        case 6:
            return "bad block index";
        case 255:
            return "invalid use (dev error)";
        default:
            return "unknown";
    }
}

// Records a failure on the device but does not change the flow: callers still return ERROR
// themselves. The result is set even if the format is empty, in which case the error text stays as
// it was. A later call overwrites an earlier one, and messages are cut at 511 characters.
void QX_cros_log_error(QX_dev_t *dev, QX_result_t result, const char *fmt, ...)
{
    if (dev == nullptr)
        return;
    dev->result = result;
    if (M_str_isempty(fmt))
        return;
    char    text[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    QX_dev_set_error(dev, text);
    QX_dev_log(dev, QX_LOG_INFO, "CrOS error message: %s", text);
}

M_state_machine_status_t QX_cros_send(QX_dev_t *dev, uint64_t *, uint16_t command, const unsigned char *data,
                                      size_t len, uint64_t timeout_ms)
{
    if (dev == nullptr)
        return ERROR;
    // A message the channel cannot carry (more than 16 blocks) fails here,
    // before anything is queued: the write path stays free for the next one.
    size_t max = QX_cros_channel_max_message(dev->io);
    // The 6 is the header plus the checksum. A max of 0 means the channel sets no limit and just
    // the 16-bit length field counts. With a max of 100, a payload of 94 bytes passes and one of
    // 95 is refused.
    if (len + 6 > 0xFFFF + 6 || (max != 0 && len + 6 > max)) {
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Failed to send 0x%04X (%s): message of %zu bytes is over %zu",
                          command, QX_cros_command_name(command), len + 6, max != 0 ? max : size_t{0xFFFF + 6});
        return ERROR;
    }
    M_buf_t *b = M_buf_create();
    QX_cros_build_message(b, command, data, len);
    bool ok = QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
    M_buf_cancel(b);
    if (!ok) {
        QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to send 0x%04X (%s)", command,
                          QX_cros_command_name(command));
        return ERROR;
    }
    // The timeout starts after the message has been queued, so a failed send does not leave one
    // running. With 0, a timeout that is already running stays untouched.
    if (timeout_ms != 0)
        QX_dev_start_timeout(dev, timeout_ms);
    QX_dev_log(dev, QX_LOG_TRACE, "Sent: 0x%04X (%s)", command, QX_cros_command_name(command));
    return NEXT;
}

// Sends data given as hex text, two characters per byte, so "0A1B" becomes two bytes. Empty text
// is valid and sends the command without data. An odd length or a character that is not hex is
// refused as invalid use before anything is queued.
M_state_machine_status_t QX_cros_send_hex(QX_dev_t *dev, uint64_t *next, uint16_t command, const char *hex,
                                          uint64_t timeout_ms, const char *description)
{
    if (dev == nullptr)
        return ERROR;
    size_t n = M_str_len(hex);
    if (n == 0)
        return QX_cros_send(dev, next, command, nullptr, 0, timeout_ms);
    if ((n % 2) != 0 || !M_str_ishex(hex)) {
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Failed to send %s: malformed HEX input",
                          description_or(description, QX_cros_command_name(command)));
        return ERROR;
    }
    auto *bytes = static_cast<unsigned char *>(M_malloc(n / 2));
    size_t got  = M_hex_decode(hex, n, bytes, n / 2);
    M_state_machine_status_t st = ERROR;
    if (got != n / 2)
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Failed to send %s: malformed HEX input",
                          description_or(description, QX_cros_command_name(command)));
    else
        st = QX_cros_send(dev, next, command, bytes, got, timeout_ms);
    // The bytes can be freed whatever the outcome, because QX_cros_send copies them into a message
    // buffer of its own.
    M_free(bytes);
    return st;
}

// Takes ownership of buf: it is released whether the send worked or not, so the caller must
// neither reuse nor free it.
M_state_machine_status_t QX_cros_send_buf_merge(QX_dev_t *dev, uint64_t *next, uint16_t command, M_buf_t *buf,
                                                uint64_t timeout_ms, const char *)
{
    M_state_machine_status_t st = QX_cros_send(dev, next, command, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)),
                                               M_buf_len(buf), timeout_ms);
    M_buf_cancel(buf);
    return st;
}

M_state_machine_status_t QX_cros_receive(QX_dev_t *dev, uint64_t *, uint16_t *command, M_parser_t **data,
                                         bool stop_timeout, const char *description)
{
    status_t st = cros_receive_internal(dev, command, data, description);
    // WAIT means the answer is still outstanding, so the timeout keeps running. Both a message and
    // an error end the wait and stop it.
    if (stop_timeout && st != WAIT && dev != nullptr)
        QX_dev_stop_timeout(dev);
    return st;
}

// Reads until the expected command arrives, the buffer runs empty or something fails. mode sets
// which other messages are dropped on the way: 1 drops all, 2 drops cancel results and 0x030A, 3
// drops those and the repeated request saved by QX_cros_expect_ack_ignore. Other modes drop none.
// Dropped messages are not acknowledged.
M_state_machine_status_t QX_cros_receive_expected_ex(QX_dev_t *dev, uint64_t *, uint16_t expected, int mode,
                                                     M_parser_t **data, const char *description)
{
    if (data != nullptr)
        *data = nullptr;
    for (;;) {
        uint16_t    cmd = 0;
        M_parser_t *p   = nullptr;
        status_t    st  = cros_receive_internal(dev, &cmd, &p, description);
        if (st == WAIT)
            return WAIT;
        QX_dev_stop_timeout(dev);
        if (st != NEXT)
            return st;
        // The parser passes to the caller if one was asked for; otherwise it is destroyed here, so
        // the caller may pass null when the data does not matter.
        if (cmd == expected) {
            if (data != nullptr)
                *data = p;
            else
                M_parser_destroy(p);
            return NEXT;
        }
        M_parser_destroy(p);
        bool skip = mode == 1;
        if (mode == 2 || mode == 3)
            skip = cmd == QX_CROS_CMD_CANCEL_RESULT || cmd == QX_CROS_CMD_UNNAMED_030A;
        // If no repeated request is stored, the default of 0x10000 cannot match a 16-bit command
        // and nothing more is skipped.
        if (mode == 3 && !skip)
            skip = key_uint(dev, QX_CROS_KEY_ACK_REPEAT, 0x10000) == cmd;
        if (!skip) {
            QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to receive %s: expected 0x%04X (%s), got 0x%04X (%s)",
                              description_or(description, "message"), expected, QX_cros_command_name(expected), cmd,
                              QX_cros_command_name(cmd));
            return ERROR;
        }
    }
}

M_state_machine_status_t QX_cros_receive_expected(QX_dev_t *dev, uint64_t *next, uint16_t expected, M_parser_t **data,
                                                  const char *description)
{
    // Mode 2 lets a late cancel result or a 0x030A pass without failing the exchange.
    return QX_cros_receive_expected_ex(dev, next, expected, 2, data, description);
}

// Waits for the ACK set up by QX_cros_expect_ack and meanwhile serves what the device sends before
// it: display messages, a cancel result, 0x030A, leftovers of an earlier transaction and a
// repeated request. If a successful transaction result arrives in place of the ACK, *next is set
// to state_on_result. Other commands are an error.
M_state_machine_status_t QX_cros_receive_payment_ack(QX_dev_t *dev, uint64_t *next, uint64_t state_on_result,
                                                     bool ack_repeats)
{
    if (dev == nullptr)
        return ERROR;
    for (;;) {
        const char *name = key_str(dev, QX_CROS_KEY_ACK_NAME);
        uint16_t    cmd  = 0;
        M_parser_t *p    = nullptr;
        status_t    st   = cros_receive_internal(dev, &cmd, &p, M_str_isempty(name) ? "command ACK" : name);
        if (st != NEXT)
            return st;
        // The store now owns the parser and frees it through QX_cros_parser_destroy, so p must not
        // be destroyed here. Saving it comes first because the status and result routines below
        // read the message from the store, not from an argument.
        M_hash_multi_u64_insert_vp(dev->driver_store, QX_CROS_KEY_PARSER, p, QX_cros_parser_destroy);
        uint64_t want = key_uint(dev, QX_CROS_KEY_ACK_CODE, 0x10000);
        // Without a stored code the first message of whatever kind counts as the ACK. The repeat
        // marker is removed since the request it belongs to is now settled.
        if (want == 0x10000 || want == cmd) {
            key_remove(dev, QX_CROS_KEY_ACK_REPEAT);
            return NEXT;
        }
        status_t sst = NEXT;
        switch (cmd) {
            case QX_CROS_CMD_DISPLAY_CLEAR:
                if (!send_ack(dev, next, QX_CROS_CMD_DISPLAY_CLEAR_RESP, &sst))
                    return sst;
                break;
            case QX_CROS_CMD_DISPLAY_MESSAGE:
                if (!send_ack(dev, next, QX_CROS_CMD_DISPLAY_MSG_RESP, &sst))
                    return sst;
                QX_cros_process_status(dev);
                break;
            case QX_CROS_CMD_CANCEL_RESULT:
                break;
            case QX_CROS_CMD_TRANSACTION_RESULT: {
                // The leftover check has to come before the flag and the ACK below: it sends its
                // own ACK for an approval it passes over, and that result must not be taken for
                // the current transaction's.
                if (pass_over_earlier(dev, next, cmd, p, &sst)) {
                    if (sst != NEXT)
                        return sst;
                    break;
                }
                // Set before the result is processed, because that step may clear the flag again
                // for outcomes such as a removed card. In the other order the flag would stay set.
                key_set_bool(dev, QX_CROS_KEY_CARD_INSERTED, true);
                if (!send_ack(dev, next, QX_CROS_CMD_TRANSACTION_ACK, &sst))
                    return sst;
                timer_stop(dev, timer::overall);
                status_t r = QX_cros_process_transaction_result(dev);
                // Just a successful result gives DONE. Declines, cancels and failures come back as
                // ERROR and are passed up as they are.
                if (r != DONE)
                    return r;
                if (next != nullptr)
                    *next = state_on_result;
                return NEXT;
            }
            case QX_CROS_CMD_UNNAMED_030A:
                if (!send_ack(dev, next, QX_CROS_CMD_UNNAMED_830B, &sst))
                    return sst;
                break;
            default:
                // A request the device repeats while the ACK is pending is no error. Its reply
                // code follows the numbering rule of the name table: 0x0240 + 0x8001 = 0x8241.
                // With ack_repeats false it is dropped without a reply.
                if (cmd == key_uint(dev, QX_CROS_KEY_ACK_REPEAT, 0x10000)) {
                    if (ack_repeats && !send_ack(dev, next, static_cast<uint16_t>(cmd + 0x8001), &sst))
                        return sst;
                    break;
                }
                // Transaction results have their own case above, so here this catches a late
                // 0x0219 and online, batch or reversal requests of an earlier transaction.
                if (pass_over_earlier(dev, next, cmd, p, &sst)) {
                    if (sst != NEXT)
                        return sst;
                    break;
                }
                QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR,
                                  "Failed to receive %s: expected 0x%04X (%s), got 0x%04X (%s)",
                                  M_str_isempty(name) ? "command ACK" : name, static_cast<unsigned>(want),
                                  QX_cros_command_name(static_cast<uint16_t>(want)), cmd, QX_cros_command_name(cmd));
                return ERROR;
        }
    }
}

// Prepares the next QX_cros_receive_payment_ack by storing the code to wait for and the name used
// in its messages. The repeat marker is cleared so that one from a previous exchange does not
// carry over.
void QX_cros_expect_ack(QX_dev_t *dev, uint16_t code, const char *name)
{
    if (dev == nullptr)
        return;
    key_set_uint(dev, QX_CROS_KEY_ACK_CODE, code);
    key_set_str(dev, QX_CROS_KEY_ACK_NAME, name);
    key_remove(dev, QX_CROS_KEY_ACK_REPEAT);
}

void QX_cros_expect_ack_ignore(QX_dev_t *dev, uint16_t code, const char *name, uint16_t repeated_request)
{
    // This call has to come first, as it removes the repeat key that is set right after it.
    QX_cros_expect_ack(dev, code, name);
    if (dev != nullptr)
        key_set_uint(dev, QX_CROS_KEY_ACK_REPEAT, repeated_request);
}

void QX_cros_set_cancel_cmd(QX_dev_t *dev, uint16_t command)
{
    if (dev == nullptr)
        return;
    key_set_uint(dev, QX_CROS_KEY_CANCEL_CMD, command);
    QX_dev_log(dev, QX_LOG_TRACE, "Set cancel command: 0x%04X", command);
}

// Written as a state machine step that returns NEXT, so it can sit in a sequence without affecting
// its outcome.
M_state_machine_status_t QX_cros_state_reset_cancel(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    key_remove(dev, QX_CROS_KEY_CANCEL_CMD);
    QX_dev_log(dev, QX_LOG_TRACE, "Cleared cancel command");
    return NEXT;
}

bool QX_cros_in_cancel(QX_dev_t *dev) { return key_bool(dev, QX_CROS_KEY_IN_CANCEL); }

void QX_cros_clear_state(QX_dev_t *dev, bool all)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return;
    QX_dev_log(dev, QX_LOG_TRACE, all ? "Clearing all keys" : "Clearing some keys");
    // Key numbers decide how long a value lives: a partial clear starts at 10 and so keeps 1 to 9,
    // a full one starts at 1. A new key must be numbered with this in mind and stay within
    // QX_CROS_KEY_LAST. A saved parser whose key is in the range is destroyed too, so pointers to
    // it become invalid.
    for (uint64_t k = all ? 1 : 10; k <= QX_CROS_KEY_LAST; k++)
        M_hash_multi_u64_remove(dev->driver_store, k, true);
    QX_dev_stop_timeout(dev);
    QX_op_delay_reset(dev);
    timer_stop(dev, timer::overall);
    timer_stop(dev, timer::force_delay);
}

// Reads the display code from the fourth data byte of the message saved in the store, so the
// message must be saved before the call. If it is missing or shorter than four bytes, the stored
// code is removed so that an old one is not taken for current.
void QX_cros_process_status(QX_dev_t *dev)
{
    M_parser_t *p = stored_parser(dev);
    if (p == nullptr || M_parser_len(p) <= 3) {
        key_remove(dev, QX_CROS_KEY_DISPLAY_CODE);
        return;
    }
    unsigned code = M_parser_peek(p)[3];
    key_set_uint(dev, QX_CROS_KEY_DISPLAY_CODE, code);
    const char *text = QX_cros_display_text(code);
    if (text != nullptr)
        QX_dev_log(dev, QX_LOG_INFO, "Device says: %s", text);
    else
        QX_dev_log(dev, QX_LOG_INFO, "Device says: <unknown msg code %u>", code);
    // Codes are positions in k_display: 9 is "Enter PIN", 13 "PIN OK" and 48 "PIN Try Limit
    // Exceeded", so the last two share a status. "Thank You" (46) changes no status but clears the
    // card-inserted flag. Codes not listed are stored and logged, nothing more.
    switch (code) {
        case 9:
            QX_emvstatus_update(dev, 1);
            break;
        case 13:
        case 48:
            QX_emvstatus_update(dev, 0);
            break;
        case 14:
        case 24:
            QX_emvstatus_update(dev, 7);
            break;
        case 16:
        case 47:
        case 49:
            QX_emvstatus_update(dev, 2);
            break;
        case 46:
            key_remove(dev, QX_CROS_KEY_CARD_INSERTED);
            break;
        default:
            break;
    }
}

// Logs the tags of the saved message, takes the outcome from DF2A and maps it through k_results.
// DONE stands for success and ERROR for the rest, with the result and text recorded on the device.
M_state_machine_status_t QX_cros_process_transaction_result(QX_dev_t *dev)
{
    M_parser_t *p = stored_parser(dev);
    int         df2a = -1;
    if (p != nullptr) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Final Tags:");
        M_parser_t *walk = M_parser_create_const(M_parser_peek(p), M_parser_len(p), 0);
        for (;;) {
            char        tag[16];
            M_parser_t *v = M_tlv_parser_read_tag(walk, tag, sizeof(tag));
            if (v == nullptr)
                break;
            M_buf_t *b = M_buf_create();
            M_buf_add_str(b, "  ");
            M_buf_add_str(b, tag);
            M_buf_add_str(b, ": ");
            add_value(b, tag, M_parser_peek(v), M_parser_len(v));
            log_line(dev, QX_LOG_DEBUG, b);
            // The first DF2A that has a value wins. The walk still goes on to the end, because the
            // remaining tags have to be logged.
            if (df2a < 0 && M_str_caseeq(tag, "DF2A") && M_parser_len(v) >= 1)
                df2a = M_parser_peek(v)[0];
            M_parser_destroy(v);
        }
        M_parser_destroy(walk);
    }
    if (df2a < 0) {
        QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Results tag (DF2A) was missing or empty");
        return ERROR;
    }
    const result_row *row = nullptr;
    for (const auto &r : k_results)
        if (r.code == static_cast<unsigned>(df2a))
            row = &r;
    QX_result_t res  = row != nullptr ? row->result : QX_RESULT_DEVICE_ERROR;
    const char *text = row != nullptr ? row->text : "Unknown Result Code";
    // The flag is cleared for rows marked drop_card and, on one reader model, for chip failures
    // too. Elsewhere a chip failure leaves it set.
    if ((row != nullptr && row->drop_card) ||
        (res == QX_RESULT_FAILURE_ICC && priv(dev) != nullptr && priv(dev)->model == QX_CROS_MODEL_WISEPAD2))
        key_remove(dev, QX_CROS_KEY_CARD_INSERTED);
    QX_dev_log(dev, QX_LOG_INFO, "Transaction result: %s", text != nullptr ? text : "success");
    if (res == QX_RESULT_SUCCESS)
        return DONE;
    // While a cancel is running, the result and error text already on the device are kept and not
    // replaced by this outcome. The return value is ERROR either way.
    if (!QX_cros_in_cancel(dev))
        QX_cros_log_error(dev, res, "%s", text);
    return ERROR;
}

void QX_cros_log_tags(QX_dev_t *dev, uint32_t level, const char *title, M_parser_t *parser)
{
    if (dev == nullptr)
        return;
    QX_dev_log(dev, level, "%s", title != nullptr ? title : "");
    if (parser == nullptr)
        return;
    // Walks a view of the bytes, so the caller's parser is neither consumed nor freed and can be
    // read again after logging.
    M_parser_t *walk = M_parser_create_const(M_parser_peek(parser), M_parser_len(parser), 0);
    for (;;) {
        char        tag[16];
        M_parser_t *v = M_tlv_parser_read_tag(walk, tag, sizeof(tag));
        if (v == nullptr)
            break;
        M_buf_t *b = M_buf_create();
        M_bprintf(b, "  %s (len=%zu): ", tag, M_parser_len(v));
        add_value(b, tag, M_parser_peek(v), M_parser_len(v));
        log_line(dev, level, b);
        M_parser_destroy(v);
    }
    M_parser_destroy(walk);
}

void QX_cros_log_tags_map(QX_dev_t *dev, uint32_t level, const char *title, const M_hash_dict_t *tlvs)
{
    if (dev == nullptr)
        return;
    QX_dev_log(dev, level, "%s", title != nullptr ? title : "");
    M_hash_dict_enum_t *en = nullptr;
    // An empty or null map ends after the title line. The enumerator starts as null and is
    // released on this path as well as after the loop.
    if (tlvs == nullptr || M_hash_dict_enumerate(tlvs, &en) == 0) {
        M_hash_dict_enumerate_free(en);
        return;
    }
    const char *k = nullptr;
    const char *v = nullptr;
    while (M_hash_dict_enumerate_next(tlvs, en, &k, &v)) {
        M_buf_t *b = M_buf_create();
        size_t   n = M_str_len(v);
        M_bprintf(b, "  %s (len=%zu): ", k, n / 2);
        // Values in the map are hex text already, so n counts characters: it is halved for the
        // length shown but passed unchanged to the mask, where add_value has to double a byte
        // count.
        if (hidden_tag(k))
            QZ_mask_add_hidden(b, n);
        else
            M_buf_add_str(b, v);
        log_line(dev, level, b);
    }
    M_hash_dict_enumerate_free(en);
}

// Has the void pointer signature the driver store needs for freeing a value, and is registered
// with each parser that QX_cros_receive_payment_ack saves.
void QX_cros_parser_destroy(void *parser) { M_parser_destroy(static_cast<M_parser_t *>(parser)); }

} // extern "C"
