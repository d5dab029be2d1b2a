// XPI driver core: the failure routine, the request and reply primitives,
// the reply-code tables and the shared helpers (display layout, byte
// appenders, card language, template flattening, PIN block and key serial
// number, version and model checks).
#include "devices/drivers/xpi/qx_xpi.h"

#include <zorvane/tlv.h>

#include <quarnix/base.h>

namespace {

using status_t = M_state_machine_status_t;

// Created on first use, so an operation that reports no values leaves the handle without a
// dictionary. The helpers below add their values through this function for that reason.
M_hash_dict_t *result_dict(QX_dev_t *dev)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    return dev->result_dict;
}

// One row of a reply-code table: the terminal's code, the result it sets on the handle and the
// error text that goes with it.
struct code_text {
    int64_t     code;
    QX_result_t result;
    const char *text;
};

// Reads the 2-digit result code of a reply; false when there are no digits.
bool read_code(M_parser_t *p, int64_t *code)
{
    // A reply "21" followed by data gives 2 * 10 + 1 = 21 and leaves the parser on the first data
    // byte. On failure neither the code nor the parser's position changes, so callers can preset a
    // value of their own.
    if (p == nullptr || M_parser_len(p) < 2)
        return false;
    const unsigned char *b = M_parser_peek(p);
    if (!M_chr_isdigit(static_cast<char>(b[0])) || !M_chr_isdigit(static_cast<char>(b[1])))
        return false;
    *code = (b[0] - '0') * 10 + (b[1] - '0');
    M_parser_consume(p, 2);
    return true;
}

// Shared body of the table checks.
status_t check_table(QX_dev_t *dev, const char *command, const code_text *table, size_t n, M_parser_t **keep)
{
    M_parser_t *p = QX_dev_xpi_get_response(dev, command);
    // Null covers both "nothing complete yet" and "another command's reply, dropped". In either
    // case the timeout goes on running, so waiting stays bounded by what the caller armed.
    if (p == nullptr)
        return M_STATE_MACHINE_STATUS_WAIT;
    QX_dev_stop_timeout(dev);
    int64_t code = 0;
    if (!read_code(p, &code)) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Missing response code");
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    // Success is decided before the table is searched, so the tables hold failures only. With keep
    // given, the caller becomes the owner of the parser, which stands just after the code;
    // otherwise it is freed here.
    if (code == 0) {
        if (keep != nullptr)
            *keep = p;
        else
            M_parser_destroy(p);
        return M_STATE_MACHINE_STATUS_NEXT;
    }
    M_parser_destroy(p);
    // The same number means different things in different tables: code 4 is "Checksum error" for
    // an upload but "Error opening file" for a file command. The caller's choice of table
    // therefore decides the text.
    for (size_t i = 0; i < n; i++) {
        if (table[i].code == code) {
            QX_dev_xpi_set_result(dev, table[i].result, "%s", table[i].text);
            return M_STATE_MACHINE_STATUS_ERROR_STATE;
        }
    }
    QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown response code (%lld)", static_cast<long long>(code));
    return M_STATE_MACHINE_STATUS_ERROR_STATE;
}

// Codes 1 and 3 have no row, so they are reported as unknown response codes.
constexpr code_text k_file[] = {
    {2, QX_RESULT_DEVICE_ERROR, "Invalid data format"},   {4, QX_RESULT_DEVICE_ERROR, "Error opening file"},
    {5, QX_RESULT_DEVICE_ERROR, "Error reading file"},    {6, QX_RESULT_DEVICE_ERROR, "Error writing to file"},
    {7, QX_RESULT_DEVICE_ERROR, "Error closing file"},    {8, QX_RESULT_DEVICE_ERROR, "Error in table record"},
    {9, QX_RESULT_DEVICE_ERROR, "Table filename duplication"},
};

constexpr code_text k_upload[] = {
    {1, QX_RESULT_DEVICE_ERROR, "File operation failed"},
    {2, QX_RESULT_DEVICE_ERROR, "Invalid format"},
    {3, QX_RESULT_DEVICE_ERROR, "File not found"},
    {4, QX_RESULT_DEVICE_ERROR, "Checksum error"},
};

constexpr code_text k_msr_keyed[] = {
    {1, QX_RESULT_BADREAD, "Bad read"},
    {2, QX_RESULT_TIMEOUT, "Timeout"},
    {3, QX_RESULT_CANCEL, "Canceled"},
};

// Codes 0 and 21 are absent because QX_dev_xpi_response_emv accepts them before it searches here.
// The search is linear, so the rows need no order, but a code listed twice would only ever use its
// first row.
constexpr code_text k_emv[] = {
    {1, QX_RESULT_DEVICE_ERROR, "Invalid command code"},
    {2, QX_RESULT_DEVICE_ERROR, "Invalid format"},
    {3, QX_RESULT_DEVICE_ERROR, "Response has more packets"},
    {4, QX_RESULT_DEVICE_ERROR, "Previous step missing"},
    {5, QX_RESULT_DEVICE_ERROR, "Invalid configuration"},
    {6, QX_RESULT_TIMEOUT, "Timeout"},
    {7, QX_RESULT_TIMEOUT, "Timeout"},
    {8, QX_RESULT_CANCEL, "Canceled"},
    {9, QX_RESULT_DEVICE_ERROR, "Communication with device failed"},
    {10, QX_RESULT_DEVICE_ERROR, "Chip reader failure"},
    {22, QX_RESULT_FAILURE_ICC, "ICC failure"},
    {23, QX_RESULT_CARDREMOVED, "Card removed"},
    {24, QX_RESULT_CARDAPPBLOCKED, "Card blocked"},
    {25, QX_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
    {42, QX_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
    {26, QX_RESULT_BADREAD, "Bad read"},
    {31, QX_RESULT_FAILURE_CLESS, "Contactless failure"},
    {55, QX_RESULT_UNSUPPORTEDCARD, "DECLINE Transaction"},
    {56, QX_RESULT_UNSUPPORTEDCARD, "VAS Fail"},
    {70, QX_RESULT_UNSUPPORTEDCARD, "WIC Card Inserted"},
    {71, QX_RESULT_UNSUPPORTEDCARD, "APM Selection"},
    {72, QX_RESULT_UNSUPPORTEDCARD, "APM Transaction Processed"},
    {81, QX_RESULT_CARDDECLINE, "Too many taps"},
    {91, QX_RESULT_CARDDECLINE, "Declined by card"},
};

} // namespace

extern "C" {

void QX_dev_xpi_set_result(QX_dev_t *dev, QX_result_t code, const char *fmt, ...)
{
    if (dev == nullptr)
        return;
    dev->result = code;
    // With an empty format only the result code changes: error text set earlier stays, and nothing
    // is logged.
    if (M_str_isempty(fmt))
        return;
    char    text[512];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 511 characters and the terminator.
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    QX_dev_set_error(dev, text);
    QX_dev_log(dev, QX_LOG_INFO, "XPI error message: %s", text);
}

// Joins command, optional length and data into one message and queues it. No STX, ETX or check
// byte is added at this level.
void QX_dev_xpi_add_message(QX_dev_t *dev, const char *command, const unsigned char *data, size_t len,
                            bool with_length)
{
    if (dev == nullptr || M_str_isempty(command))
        return;
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, command);
    if (with_length && len <= 0xFFFF)
        M_buf_add_uintbin(b, len, 2, M_BUF_BIG_ENDIAN);
    if (data != nullptr && len != 0)
        M_buf_add_bytes(b, data, len);
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
    M_buf_cancel(b);
}

void QX_dev_xpi_add_message_str(QX_dev_t *dev, const char *command, const char *text, bool with_length)
{
    QX_dev_xpi_add_message(dev, command, reinterpret_cast<const unsigned char *>(text), M_str_len(text),
                           with_length);
}

// Takes over buf and frees it in all cases, also when dev is null and nothing is queued. A null
// buf sends the command without data.
void QX_dev_xpi_add_message_buf(QX_dev_t *dev, const char *command, M_buf_t *buf, bool with_length)
{
    if (buf == nullptr) {
        QX_dev_xpi_add_message(dev, command, nullptr, 0, with_length);
        return;
    }
    QX_dev_xpi_add_message(dev, command, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf),
                           with_length);
    M_buf_cancel(buf);
}

M_parser_t *QX_dev_xpi_get_response(QX_dev_t *dev, const char *command)
{
    if (dev == nullptr || dev->read_parser == nullptr)
        return nullptr;
    size_t clen = M_str_len(command);
    // got below has 8 bytes, so a command of at most 6 characters always leaves room for the
    // terminator.
    if (clen > 6)
        return nullptr;
    // The terminal's ACK of the request can stand before the reply, so leading ACK bytes are
    // removed first. If nothing else has arrived, the caller keeps waiting.
    size_t acks = M_parser_consume_charset(dev->read_parser, reinterpret_cast<const unsigned char *>("\x06"), 1);
    if (acks != 0)
        QX_dev_log(dev, QX_LOG_DEBUG, "Expected pre-message ACK received");
    if (M_parser_len(dev->read_parser) == 0)
        return nullptr;
    M_parser_t *p = QX_messaging_get_message(dev);
    if (p == nullptr)
        return nullptr;
    // An empty command accepts whatever message comes next and hands it over whole, with its
    // command still in front.
    if (clen == 0)
        return p;
    char got[8] = {0};
    if (M_parser_len(p) < clen) {
        M_parser_destroy(p);
        return nullptr;
    }
    M_mem_copy(got, M_parser_peek(p), clen);
    // The comparison ignores case. Consuming the command leaves the parser on the result code,
    // which is where read_code expects it.
    if (M_str_caseeq(got, command)) {
        M_parser_consume(p, clen);
        QX_dev_log(dev, QX_LOG_DEBUG, "Expected message received %s", command);
        return p;
    }
    // The received bytes may be anything, so those that do not print become dots before they reach
    // the log.
    for (size_t i = 0; i < clen; i++) {
        if (!M_chr_isprint(got[i]))
            got[i] = '.';
    }
    QX_dev_log(dev, QX_LOG_INFO, "Received unexpected response command '%s' (%zu bytes) expected '%s'", got,
               M_parser_len(p), command);
    // A reply to another command is used up here, not kept for later. The caller sees null as if
    // nothing had come and goes on waiting for its own.
    M_parser_destroy(p);
    return nullptr;
}

bool QX_dev_xpi_get_ack(QX_dev_t *dev)
{
    if (dev == nullptr || dev->read_parser == nullptr)
        return false;
    // A run of several ACK bytes is taken in one go and counts as a single acknowledgement.
    size_t acks = M_parser_consume_charset(dev->read_parser, reinterpret_cast<const unsigned char *>("\x06"), 1);
    if (acks == 0)
        return false;
    QX_dev_log(dev, QX_LOG_DEBUG, "Expected standalone ACK received");
    return true;
}

M_state_machine_status_t QX_dev_xpi_response_file(QX_dev_t *dev, const char *command)
{
    return check_table(dev, command, k_file, M_ARRAY_LEN(k_file), nullptr);
}

M_state_machine_status_t QX_dev_xpi_response_upload(QX_dev_t *dev, const char *command)
{
    return check_table(dev, command, k_upload, M_ARRAY_LEN(k_upload), nullptr);
}

// After NEXT the caller owns *reader, positioned on the data behind the code, and has to destroy
// it. After WAIT or an error *reader is left untouched.
M_state_machine_status_t QX_dev_xpi_response_msr_keyed(QX_dev_t *dev, M_parser_t **reader, const char *command)
{
    return check_table(dev, command, k_msr_keyed, M_ARRAY_LEN(k_msr_keyed), reader);
}

// Does not use check_table because card replies differ in three ways: a bare EOT can stand in
// place of a code, both 0 and 21 count as success, and the code goes back to the caller.
M_state_machine_status_t QX_dev_xpi_response_emv(QX_dev_t *dev, int64_t *code, M_parser_t **reader,
                                                 const char *command)
{
    // Gives the rest of the function a valid target when the caller does not want the code. A
    // caller that does sees -1 as long as no code has been read.
    int64_t dummy = -1;
    if (code == nullptr)
        code = &dummy;
    *code         = -1;
    M_parser_t *p = QX_dev_xpi_get_response(dev, command);
    if (p == nullptr)
        return M_STATE_MACHINE_STATUS_WAIT;
    QX_dev_stop_timeout(dev);
    // Has to come before read_code, which would refuse the EOT as a non-digit and turn a cancel
    // into a device error.
    if (M_parser_len(p) != 0 && M_parser_peek(p)[0] == QX_XPI_EOT) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_CANCEL, "Canceled");
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    if (!read_code(p, code)) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Could not parse card entry response");
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    // The caller tells the two successes apart by *code. As in check_table, the parser passes to
    // the caller only if a place for it was given.
    if (*code == 0 || *code == 21) {
        if (reader != nullptr)
            *reader = p;
        else
            M_parser_destroy(p);
        return M_STATE_MACHINE_STATUS_NEXT;
    }
    M_parser_destroy(p);
    for (const auto &e : k_emv) {
        if (e.code == *code) {
            QX_dev_xpi_set_result(dev, e.result, "%s", e.text);
            return M_STATE_MACHINE_STATUS_ERROR_STATE;
        }
    }
    QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown response code (%lld)", static_cast<long long>(*code));
    return M_STATE_MACHINE_STATUS_ERROR_STATE;
}

// Lays text out as exactly the given number of lines, each closed by FS; text that does not fit is
// dropped. With width 10 and 4 lines, "PLEASE INSERT CARD" becomes "PLEASE", "INSERT", "CARD" and
// an empty line. With hard set it is "PLEASE INS", "ERT CARD", a lone space and an empty line,
// hence the same FS count.
void QX_dev_xpi_append_display_message(M_buf_t *buf, const char *text, size_t lines, size_t width, bool hard)
{
    if (buf == nullptr || lines == 0 || width == 0)
        return;
    const char *t       = text != nullptr ? text : "";
    size_t      len     = M_str_len(t);
    size_t      pos     = 0;
    size_t      written = 0;
    while (len - pos > width && written < lines) {
        size_t cut;
        // Reached only when a long text begins with spaces, since each pass skips the spaces after
        // its cut. It yields an empty first line.
        if (t[pos] == ' ') {
            cut = 0;
        } else if (hard) {
            cut = width;
        } else {
            cut = width;
            // Looks backwards for the last space within the width, so that whole words stay
            // together. A word that fills the width is cut at the width.
            for (size_t i = width; i-- > 0;) {
                if (t[pos + i] == ' ') {
                    cut = i;
                    break;
                }
            }
            if (cut == 0)
                cut = width;
        }
        M_buf_add_bytes(buf, t + pos, cut);
        M_buf_add_byte(buf, QX_XPI_FS);
        written++;
        pos += cut;
        while (pos < len && t[pos] == ' ')
            pos++;
    }
    // The remainder now fits on one line. The test on pos keeps a text that is already used up
    // from adding a line here.
    if (len - pos <= width && written < lines && pos < len) {
        M_buf_add_bytes(buf, t + pos, len - pos);
        M_buf_add_byte(buf, QX_XPI_FS);
        written++;
    }
    // A one-line text gets a second line holding a space, while further lines stay empty: "HELLO"
    // on 4 lines is HELLO, FS, space, FS, FS, FS.
    if (written == 1 && lines > 1) {
        M_buf_add_byte(buf, ' ');
        M_buf_add_byte(buf, QX_XPI_FS);
        written++;
    }
    while (written < lines) {
        M_buf_add_byte(buf, QX_XPI_FS);
        written++;
    }
}

bool QX_dev_xpi_text_is_safe(const char *text)
{
    // Null is accepted like an empty text, so a caller that needs a text has to check for that
    // itself.
    if (text == nullptr)
        return true;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == QX_XPI_STX || *p == QX_XPI_ETX || *p == QX_XPI_FS)
            return false;
    }
    return true;
}

void append_hexstr_as_bin(M_buf_t *buf, const char *hex, unsigned char fill, size_t minimum)
{
    if (buf == nullptr)
        return;
    // The minimum applies to the bytes added by this call, not to what the buffer held before.
    size_t before = M_buf_len(buf);
    size_t len    = M_str_len(hex);
    size_t i      = 0;
    auto   nib    = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return 0;
    };
    // An odd number of digits is read as if a zero stood in front: "123" gives 01 23, and with
    // minimum 4 and fill 00 it becomes 01 23 00 00. Characters that are not hex digits count as 0.
    if (len % 2 == 1) {
        M_buf_add_byte(buf, static_cast<unsigned char>(nib(hex[0])));
        i = 1;
    }
    for (; i + 1 < len; i += 2)
        M_buf_add_byte(buf, static_cast<unsigned char>((nib(hex[i]) << 4) | nib(hex[i + 1])));
    // Fills at the end only; a value longer than the minimum is not shortened.
    while (M_buf_len(buf) - before < minimum)
        M_buf_add_byte(buf, fill);
}

void append_amount(M_buf_t *buf, uint64_t amount)
{
    if (buf == nullptr)
        return;
    // Zero is written as a length of 0 with no value bytes after it.
    if (amount == 0) {
        M_buf_add_byte(buf, 0x00);
        return;
    }
    size_t n = 1;
    // Finds the fewest bytes that hold the amount: 1234 is 04D2 in hex and is written as 02 04 D2.
    // Testing n < 8 first keeps the shift below 64 bits, where it would be undefined.
    while (n < 8 && (amount >> (8 * n)) != 0)
        n++;
    M_buf_add_byte(buf, static_cast<unsigned char>(n));
    M_buf_add_uintbin(buf, amount, n, M_BUF_BIG_ENDIAN);
}

void QX_xpi_parse_language(QX_dev_t *dev, int indicator)
{
    if (dev == nullptr)
        return;
    // Indicator 2 gives language 1, 3 gives 2, and all other values fall back to 0. The result
    // carries "language" only when this differs from the handle's current one.
    int lang = indicator == 2 ? 1 : indicator == 3 ? 2 : 0;
    if (lang == QX_dev_get_current_language(dev))
        return;
    M_hash_dict_insert(result_dict(dev), "language", QX_lang_to_string(lang));
    QX_dev_set_current_language(dev, lang);
}

void QX_xpi_parse_e2(QX_dev_t *, M_hash_dict_t *tlv)
{
    if (tlv == nullptr)
        return;
    const char *e2 = M_hash_dict_get_direct(tlv, "E2");
    if (e2 == nullptr)
        return;
    // Copied because e2 points into the dictionary entry that the next line removes.
    char          *inner_hex = M_strdup(e2);
    M_hash_dict_remove(tlv, "E2");
    char           err[128];
    M_hash_dict_t *inner = M_tlv_parse_tlv(inner_hex, err, sizeof(err));
    M_free(inner_hex);
    // By now E2 is gone from tlv, so a template that does not parse leaves neither itself nor
    // inner tags behind. One that parses has its tags placed beside the outer ones.
    if (inner == nullptr)
        return;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k = nullptr;
    const char         *v = nullptr;
    if (M_hash_dict_enumerate(inner, &e) > 0) {
        while (M_hash_dict_enumerate_next(inner, e, &k, &v))
            M_hash_dict_insert(tlv, k, v);
        M_hash_dict_enumerate_free(e);
    }
    M_hash_dict_destroy(inner);
}

bool QX_xpi_parse_pin_ksn_tlv(QX_dev_t *dev, M_hash_dict_t *tlv)
{
    if (dev == nullptr || tlv == nullptr)
        return false;
    const char *v = M_hash_dict_get_direct(tlv, "9FA005");
    // A missing tag is not an error and leaves the result alone, whereas a tag that is present but
    // empty reports a PIN bypass. False is returned for null arguments or a value that cannot be
    // split.
    if (v == nullptr) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Tag 9FA005 missing");
        return true;
    }
    if (*v == '\0') {
        M_hash_dict_remove(tlv, "9FA005");
        QX_dev_log(dev, QX_LOG_DEBUG, "Tag 9FA005 empty, setting pinbypass");
        M_hash_dict_insert(result_dict(dev), "pinbypass", "yes");
        return true;
    }
    size_t         dlen = 0;
    unsigned char *raw  = M_bincodec_decode_alloc(v, M_str_len(v), &dlen, M_BINCODEC_HEX);
    // Done only after decoding, as v points into the entry being removed. The tag leaves tlv even
    // when its value turns out to be malformed.
    M_hash_dict_remove(tlv, "9FA005");
    if (raw == nullptr)
        return false;
    bool        ok  = false;
    // The value is key serial number, FS, PIN block. Searching at most 64 bytes bounds the first
    // part to 63, which fits ksn with its terminator.
    const void *fs  = M_mem_chr(raw, QX_XPI_FS, dlen < 64 ? dlen : 64);
    if (fs != nullptr) {
        size_t ksn_len = static_cast<size_t>(static_cast<const unsigned char *>(fs) - raw);
        // Cannot wrap around, because the separator lies inside the dlen bytes. A separator at the
        // very end gives 0 and is refused below.
        size_t pin_len = dlen - ksn_len - 1;
        if (ksn_len <= 63 && pin_len != 0 && pin_len <= 63) {
            char ksn[64] = {0};
            M_mem_copy(ksn, raw, ksn_len);
            // Fills with F on the left: 15 characters are brought to 16, while 16 characters are
            // brought to 20.
            char *padded = M_strdup_justify(ksn, M_STR_JUSTIFY_RIGHT, 'F', ksn_len < 16 ? 16 : 20);
            char *pin    = M_strdup_max(reinterpret_cast<const char *>(raw) + ksn_len + 1, pin_len);
            M_hash_dict_insert(result_dict(dev), "ksn", padded);
            M_hash_dict_insert(result_dict(dev), "pin", pin);
            M_free(padded);
            M_free(pin);
            ok = true;
        }
    }
    // The decoded bytes include the PIN block, so they are overwritten before the memory is given
    // back, also when the value was refused.
    M_mem_set(raw, 0, dlen);
    M_free(raw);
    return ok;
}

bool QX_dev_xpi_version_is_supported(M_decimal_t version)
{
    static const int64_t k_blacklist[] = {8, 12, 13, 0};
    M_decimal_t          lo;
    M_decimal_t          hi;
    // The integers carry two decimal places, so the accepted range is 19.01 to 20.04 with both
    // ends included; 20.05 is refused.
    M_decimal_from_int(&lo, 1901, 2);
    M_decimal_from_int(&hi, 2004, 2);
    if (M_decimal_cmp(&version, &lo) < 0 || M_decimal_cmp(&version, &hi) > 0)
        return false;
    char text[8] = {0};
    if (M_decimal_to_str(&version, text, sizeof(text)) != M_DECIMAL_SUCCESS)
        return false;
    for (int64_t b : k_blacklist) {
        char entry[24];
        M_snprintf(entry, sizeof(entry), "%lld", static_cast<long long>(b));
        if (M_str_eq_start(text, entry))
            return false;
    }
    return true;
}

int32_t QX_xpi_model_from_str(const char *text)
{
    // The whole text has to match, in any case; null or any other wording gives 0, the unknown
    // model.
    return (text != nullptr && M_str_caseeq(text, "M400 WIFI/BT PINPAD")) ? 1 : 0;
}

} // extern "C"
