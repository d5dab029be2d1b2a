// PAX requests and replies: building a request, taking a reply off the
// device's read parser, reading reply fields, the failure routine and the
// mapping of the terminal's response codes to device results.
#include "devices/drivers/pax/qx_pax.h"

#include <quarnix/base.h>

#include <cstdarg>

namespace {

// A request is a command, the protocol version and optional data joined by FS bytes. A reply is a
// parser that the readers here advance field by field, so fields must be read in the order they
// arrive. QX_dev_pax_get_response takes the command off the front, and
// QX_dev_pax_process_generic_response then reads the six-digit response code at the parser's
// position. A non-zero code goes with its text to QX_dev_pax_map_response, and chip or contactless
// failures go on from there to the k_icc table. The outcome is left on the device: the result, the
// error text, and extra entries in result_dict.
constexpr unsigned char FS = 0x1C;

// Data is added by length, so it may hold NUL bytes or further FS-separated fields. Without data
// the message ends right after the version, with no trailing FS.
void send_text(QX_dev_t *dev, const char *command, const unsigned char *data, size_t len)
{
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, command);
    M_buf_add_byte(b, FS);
    M_buf_add_str(b, QX_PAX_PROTOCOL_VERSION);
    if (data != nullptr && len != 0) {
        M_buf_add_byte(b, FS);
        M_buf_add_bytes(b, data, len);
    }
    // The peeked bytes belong to b, which is released on the next line, so b has to stay alive
    // until this call returns.
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
    M_buf_cancel(b);
}

// The dictionary is created on first use, so inserts go through here rather than through
// dev->result_dict, which may still be null. An existing dictionary is kept along with its
// entries.
M_hash_dict_t *rdict(QX_dev_t *dev)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    return dev->result_dict;
}

// One row of the failure table: how to recognise the terminal's message, and what to report in its
// place.
struct icc_case {
    const char *start;  // the message begins with this (ASCII case-insensitive)
    bool        whole;  // the message equals it instead
    QX_result_t result;
    // Replaces the terminal's own wording in the error text. map_icc also compares this text to
    // detect the see-phone case, so rewording a row can change behaviour.
    const char *text;
    bool        rfid;
    // Value stored under "interface_disabled"; null leaves that entry untouched.
    const char *disabled;
};

// Refinement of code 100003 (chip or contactless failure), in test order.
constexpr icc_case k_icc[] = {
    {"1-", false, QX_RESULT_FAILURE_ICC, "IC card reset failed", false, nullptr},
    {"2-", false, QX_RESULT_FAILURE_ICC, "Chip Read Error", false, nullptr},
    {"3-", false, QX_RESULT_CARDAPPBLOCKED, "IC card blocked", false, nullptr},
    {"4-", false, QX_RESULT_FAILURE_ICC, "Return code of IC card command is error", false, nullptr},
    {"5-", false, QX_RESULT_CARDAPPBLOCKED, "EMV Application is blocked", false, nullptr},
    {"6-", false, QX_RESULT_UNSUPPORTEDCARD, "No matching EMV Application in the IC card", false, nullptr},
    {"7-", false, QX_RESULT_CANCEL, "User canceled current operation or transaction", false, nullptr},
    {"8-", false, QX_RESULT_TIMEOUT, "User\u2019s operation timed out", false, nullptr},
    {"9-", false, QX_RESULT_CHIPINACCESSIBLE, "IC card data error", false, nullptr},
    {"10-", false, QX_RESULT_FAILURE_ICC, "Transaction is not accepted", false, nullptr},
    {"11-", false, QX_RESULT_CARDDECLINE, "Transaction should be declined by devices", false, nullptr},
    {"12-", false, QX_RESULT_EXPIRED, "CAPK Key Expired", false, nullptr},
    {"13-", false, QX_RESULT_DEVICE_ERROR, "There\u2019s No PIN Pad or PIN Pad can\u2019t be used", false, nullptr},
    {"14-", false, QX_RESULT_DEVICE_ERROR, "No PIN Pad or PIN Pad can\u2019t be used", false, nullptr},
    {"15-", false, QX_RESULT_DEVICE_ERROR, "Sum of Key Verify is incorrect", false, nullptr},
    {"16-", false, QX_RESULT_DEVICE_ERROR, "Unable to find Appointed Data Element", false, nullptr},
    {"17-", false, QX_RESULT_DEVICE_ERROR, "There is no data in the appointed Data Element", false, nullptr},
    {"18-", false, QX_RESULT_DEVICE_ERROR, "Memory is overflow", false, nullptr},
    {"19-", false, QX_RESULT_DEVICE_ERROR, "No transaction log present", false, nullptr},
    {"20-", false, QX_RESULT_DEVICE_ERROR, "Appointed log does not exist", false, nullptr},
    {"21-", false, QX_RESULT_DEVICE_ERROR, "Appointed Label does not exist in current log record", false, nullptr},
    {"22-", false, QX_RESULT_FAILURE_ICC, "Receive Returned Status Code of 6985 in GPO response", false, nullptr},
    {"23-", false, QX_RESULT_FAILURE_CLESS, "Prompt for card entry method other than contactless", true, "4"},
    {"24-", false, QX_RESULT_FAILURE_ICC, "EMV File error", false, nullptr},
    {"25-", false, QX_RESULT_CARDDECLINE, "Must terminate the transaction right now", true, nullptr},
    {"26-", false, QX_RESULT_FAILURE_CLESS, "Contactless failed", true, nullptr},
    {"27-", false, QX_RESULT_CARDDECLINE, "Transaction should be declined", true, nullptr},
    {"28-", false, QX_RESULT_FAILURE_CLESS, "Try another card", true, nullptr},
    {"30-", false, QX_RESULT_DEVICE_ERROR, "EMV Parameter error", false, nullptr},
    {"31-", false, QX_RESULT_FAILURE_CLESS, "International transaction", true, nullptr},
    {"32-", false, QX_RESULT_FAILURE_CLESS, "Wave2 DDA response TLV format error", true, nullptr},
    {"33-", false, QX_RESULT_FAILURE_CLESS, "US card", true, nullptr},
    {"34-", false, QX_RESULT_FAILURE_CLESS, "Need to use IC card for the transaction", true, "5"},
    {"35-", false, QX_RESULT_FAILURE_ICC, "Need to redo the EMV Application Select", true, nullptr},
    {"36-", false, QX_RESULT_EXPIRED, "Contactless IC card has expired", true, nullptr},
    {"37-", false, QX_RESULT_UNSUPPORTEDCARD, "No application is supported", true, nullptr},
    {"38-", false, QX_RESULT_FAILURE_CLESS, "Contactless PBOC", true, nullptr},
    {"39-", false, QX_RESULT_CLESS_OVERLIMIT, "CVM result in decline for AE", true, nullptr},
    {"40-", false, QX_RESULT_FAILURE_CLESS, "Command response with 6986", true, nullptr},
    {"Please See Phone", false, QX_RESULT_FAILURE_CLESS, "Command response with 6986", true, nullptr},
    {"41-", false, QX_RESULT_FAILURE_CLESS, "The last read record command error", true, nullptr},
    {"42-", false, QX_RESULT_FAILURE_CLESS, "Wrong order API calls", true, nullptr},
    {"PIN Pad Timeout", true, QX_RESULT_TIMEOUT, "PED Timeout", false, nullptr},
    {"PIN Pad Failure", true, QX_RESULT_DEVICE_ERROR, "PED Failure", false, nullptr},
    {"105-", false, QX_RESULT_CARDDECLINE, "Contactless offline declined", true, nullptr},
    {"108-", false, QX_RESULT_FAILURE_CLESS_2PCARD, "Too many cards present", true, nullptr},
    {"CLSS ERROR", true, QX_RESULT_FAILURE_CLESS, "General contactless error", true, nullptr},
};

// The first matching row wins. The hyphen in the numbered prefixes keeps "1-" from matching
// "10-...". For example, "23-abc" gives FAILURE_CLESS with the row's text, plus rfid "yes" and
// interface_disabled "4". A number without a row, such as "29-", falls through to DEVICE_ERROR
// with the terminal's message kept.
void map_icc(QX_dev_t *dev, const char *message)
{
    // Set before the search, so unmatched messages carry it too, and contactless rows end up with
    // both "icc" and "rfid".
    M_hash_dict_insert(rdict(dev), "icc", "yes");
    for (const auto &c : k_icc) {
        bool hit = c.whole ? M_str_caseeq(message, c.start) : M_str_caseeq_start(message, c.start);
        if (!hit)
            continue;
        if (c.rfid)
            M_hash_dict_insert(rdict(dev), "rfid", "yes");
        if (c.disabled != nullptr)
            M_hash_dict_insert(rdict(dev), "interface_disabled", c.disabled);
        // The rows "40-" and "Please See Phone" share this text, so either one sets the flag. The
        // literal here and the text in both rows must stay identical.
        if (c.result == QX_RESULT_FAILURE_CLESS && M_str_eq(c.text, "Command response with 6986") &&
            dev->driver_store != nullptr)
            M_hash_multi_u64_insert_bool(dev->driver_store, QX_PAX_PARAM_SEE_PHONE, true);
        QX_dev_pax_set_result(dev, c.result, "%s", c.text);
        return;
    }
    // The message comes from the terminal, so it is passed as an argument to "%s"; used as the
    // format itself, a percent sign in it would be interpreted.
    QX_dev_pax_set_result(dev, QX_RESULT_DEVICE_ERROR, "%s", message);
}

} // namespace

extern "C" {

// A null device or empty command sends nothing and sets no result, so the caller gets no sign of
// it.
void QX_dev_pax_add_message(QX_dev_t *dev, const char *command, const unsigned char *data, size_t len)
{
    if (dev == nullptr || M_str_isempty(command))
        return;
    send_text(dev, command, data, len);
}

// Takes over buf: finishing it destroys the buffer and yields its text, which is freed here even
// when the message is refused. A null buf sends the command without data.
void QX_dev_pax_add_message_buf(QX_dev_t *dev, const char *command, M_buf_t *buf)
{
    size_t len  = 0;
    char  *text = buf != nullptr ? M_buf_finish_str(buf, &len) : nullptr;
    QX_dev_pax_add_message(dev, command, reinterpret_cast<const unsigned char *>(text), len);
    M_free(text);
}

// Returns the reply positioned just after the command's FS, and the caller must destroy it. A
// message without any FS counts as all command and leaves the parser empty.
M_parser_t *QX_dev_pax_get_message(QX_dev_t *dev, char *command_out, size_t size)
{
    if (dev == nullptr || dev->driver_data == nullptr)
        return nullptr;
    M_parser_t *p = QX_messaging_get_message(dev);
    if (p == nullptr)
        return nullptr;
    const unsigned char *d = M_parser_peek(p);
    size_t               n = M_parser_len(p);
    size_t               i = 0;
    while (i < n && d[i] != FS)
        i++;
    if (command_out != nullptr && size != 0) {
        // A command too long for the buffer is cut to size - 1 characters, but the parser still
        // moves past the whole of it.
        size_t c = i < size - 1 ? i : size - 1;
        M_mem_copy(command_out, d, c);
        command_out[c] = '\0';
    }
    M_parser_consume(p, i < n ? i + 1 : n);
    return p;
}

// Takes messages until one carries the wanted command, ignoring case, and destroys the others, so
// replies that arrive ahead of the wanted one are lost to later callers. An empty command accepts
// the next message whatever it is. Null means no message was left.
M_parser_t *QX_dev_pax_get_response(QX_dev_t *dev, const char *command)
{
    for (;;) {
        // Holds seven characters and the NUL, so a wanted command longer than seven characters can
        // never match.
        char        cmd[8];
        M_parser_t *p = QX_dev_pax_get_message(dev, cmd, sizeof(cmd));
        if (p == nullptr)
            return nullptr;
        if (M_str_isempty(command) || M_str_caseeq(cmd, command))
            return p;
        QX_dev_log(dev, QX_LOG_INFO, "Received unexpected response command '%s' (%zu bytes)",
                   cmd[0] != '\0' ? cmd : "UNKNOWN", M_parser_len(p));
        M_parser_destroy(p);
    }
}

// The result is stored even when fmt is empty, in which case the previous error text stays.
// Formatted text is cut to 511 characters.
void QX_dev_pax_set_result(QX_dev_t *dev, QX_result_t result, const char *fmt, ...)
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
    QX_dev_log(dev, QX_LOG_INFO, "PAX error message: %s", text);
}

// Returns the field's length and moves past its FS. Zero covers three cases: an empty field and
// one that is too long are both consumed, while a field with no closing FS is left in place. With
// "12", FS, "34" and enough room, the first call returns 2 and the second returns 0 with "34"
// still unread.
size_t QX_pax_read_field(M_parser_t *reply, char *buf, size_t size, size_t max)
{
    // Cleared first so that every early return leaves an empty string, not the previous field's
    // text.
    if (buf != nullptr && size != 0)
        buf[0] = '\0';
    if (reply == nullptr)
        return 0;
    const unsigned char *d = M_parser_peek(reply);
    size_t               n = M_parser_len(reply);
    size_t               i = 0;
    while (i < n && d[i] != FS)
        i++;
    if (i == n)
        return 0;
    // Using >= against size keeps room for the NUL: a buffer of 8 takes at most 7 bytes. The field
    // is still consumed, so the next call reads the next field.
    if (i > max || buf == nullptr || i >= size) {
        M_parser_consume(reply, i + 1);
        return 0;
    }
    M_mem_copy(buf, d, i);
    buf[i] = '\0';
    M_parser_consume(reply, i + 1);
    return i;
}

// Sets one result for every code. Only 100003 and 100023 look at the message to choose that
// result; elsewhere it serves as error text at most.
void QX_dev_pax_map_response(QX_dev_t *dev, int64_t code, const char *message, const char *request_name)
{
    if (dev == nullptr)
        return;
    message = message != nullptr ? message : "";
    switch (code) {
        case 100: QX_dev_pax_set_result(dev, QX_RESULT_CARDDECLINE, "%s", message); return;
        case 100001: QX_dev_pax_set_result(dev, QX_RESULT_TIMEOUT, "Timeout"); return;
        case 100002: QX_dev_pax_set_result(dev, QX_RESULT_CANCEL, "Canceled"); return;
        case 100003: map_icc(dev, message); return;
        case 100019:
        case 100020:
        case 100033:
            // The three codes share BADREAD, but only 100033 also marks an interface as disabled.
            if (code == 100033)
                M_hash_dict_insert(rdict(dev), "interface_disabled", "1");
            QX_dev_pax_set_result(dev, QX_RESULT_BADREAD, "%s", message);
            return;
        case 100023:
            // The whole message has to match, ignoring case: "User Aborted" is a cancel, while
            // "USER ABORTED." with a full stop is a device error.
            QX_dev_pax_set_result(dev, M_str_caseeq(message, "USER ABORTED") ? QX_RESULT_CANCEL : QX_RESULT_DEVICE_ERROR,
                                  "%s", message);
            return;
        case 100030: QX_dev_pax_set_result(dev, QX_RESULT_FUNCNOTSUPPORTED, "%s", message); return;
        case 100032: QX_dev_pax_set_result(dev, QX_RESULT_NOPAPER, "%s", message); return;
        case 101102:
            M_hash_dict_insert(rdict(dev), "interface_disabled", "4");
            QX_dev_pax_set_result(dev, QX_RESULT_FAILURE_CLESS, "%s", message);
            return;
        case 101104:
        case 101107: QX_dev_pax_set_result(dev, QX_RESULT_FAILURE_CLESS_2PCARD, "%s", message); return;
        default:
            // A request named "X" with code 100099 and message "Bad" gives "X error (100099):
            // Bad". The cast makes the argument match %lld on platforms where int64_t is a plain
            // long.
            QX_dev_pax_set_result(dev, QX_RESULT_DEVICE_ERROR, "%s error (%lld): %s", M_str_safe(request_name),
                                  static_cast<long long>(code), message);
            return;
    }
}

// True only for code 000000, with the reply then ready for the fields after the message. On false
// the device already holds a result, except when dev or reply is null.
bool QX_dev_pax_process_generic_response(QX_dev_t *dev, M_parser_t *reply, const char *request_name)
{
    if (dev == nullptr || reply == nullptr)
        return false;
    uint64_t code = 0;
    // Starting from the length test keeps the loop from reading past a short reply. All six bytes
    // must be digits before any are consumed, so "000100" reads as 100 and "00010" is reported as
    // a missing code.
    bool     ok   = M_parser_len(reply) >= 6;
    for (size_t i = 0; ok && i < 6; i++)
        ok = M_chr_isdigit(static_cast<char>(M_parser_peek(reply)[i]));
    if (!ok || !M_parser_read_uint(reply, M_PARSER_INTEGER_ASCII, 6, 10, &code)) {
        QX_dev_pax_set_result(dev, QX_RESULT_DEVICE_ERROR, "%s request missing response code",
                              M_str_safe(request_name));
        return false;
    }
    unsigned char b = 0;
    if (M_parser_peek_byte(reply, &b) && b == FS)
        M_parser_consume(reply, 1);
    if (code == 0) {
        // On success the message field is of no use, so it is skipped together with its FS.
        M_parser_consume_until(reply, &FS, 1, true);
        return true;
    }
    char                 msg[64];
    const unsigned char *d = M_parser_peek(reply);
    size_t               n = M_parser_len(reply);
    size_t               i = 0;
    while (i < n && d[i] != FS)
        i++;
    // 63 is the size of msg less the NUL, so a field of 1 to 63 bytes closed by FS is taken as it
    // stands.
    if (i < n && i != 0 && i <= 63) {
        M_mem_copy(msg, d, i);
        msg[i] = '\0';
        M_parser_consume(reply, i + 1);
    } else {
        // Nothing usable up to the next FS (an empty field, one too long,
        // which is passed over, or no FS at all): the next characters of the
        // reply, whatever they are, say what went wrong.
        if (i < n && i > 63)
            M_parser_consume(reply, i);
        // Measured again because the skip above may have moved the parser. Without an FS, a 7-byte
        // rest is taken whole and a 200-byte rest gives its first 63 bytes.
        size_t left = M_parser_len(reply);
        size_t take = left < 63 ? left : 63;
        if (take == 0) {
            M_str_cpy(msg, sizeof(msg), "Failure");
        } else {
            M_mem_copy(msg, M_parser_peek(reply), take);
            msg[take] = '\0';
            M_parser_consume(reply, take);
        }
    }
    // A message that is no text (it begins with a NUL byte) would leave the
    // failure without a word of what went wrong.
    if (msg[0] == '\0')
        M_str_cpy(msg, sizeof(msg), "Failure");
    QX_dev_pax_map_response(dev, static_cast<int64_t>(code), msg, request_name);
    return false;
}

// Looks for the ASCII control bytes STX and ETX, and for FS when fs_too is set; pass false for
// text that carries its own field separators. The scan runs for len bytes and does not stop at a
// NUL. Null text gives false whatever len says.
bool QX_pax_text_unsafe(const char *text, size_t len, bool fs_too)
{
    if (text == nullptr)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x02 || c == 0x03 || (fs_too && c == FS))
            return true;
    }
    return false;
}

} // extern "C"
