// NGA link: the frame writer and reader, length fields, reader error codes
// with their texts and device results, the answer handlers, the failure
// routine and the io trace callback.
#include "devices/drivers/idtech/qx_idtech.h"

#include <quarnix/base.h>
#include <zorvane/qx_names.h>

#include <cstdarg>

namespace {

// One row per reader code, searched by QX_nga_err_code_to_string. The code is the two bytes that
// follow a NAK, high byte first, so an answer with 90 42 after the NAK finds the row 0x9042.
struct err_text {
    uint16_t    code;
    const char *text;     // Spectrum Pro, and both readers when aug is null
    const char *aug;      // Augusta text where it differs
};

// The rows are not strictly sorted: 0xF002 stands between 0x9070 and 0x9071, beside the code whose
// text it shares. The lookup therefore has to walk the table and takes the first match. A code
// added here only gets a text; its device result comes from QX_nga_err_code_to_result.
constexpr err_text k_err_texts[] = {
    {0x0100, "[General] Pinpad logs full, need to clear removal records", nullptr},
    {0x0300, "[General] Key type (TDES) of Session Key is not the same as the related Master Key", nullptr},
    {0x0400, "[General] Data encryption key or TransArmor certificate was not loaded", nullptr},
    {0x0410, "[General] Non-SRED device needs Load Manufacture Key and Firmware Key", nullptr},
    {0x0500, "[General] Key same / duplicate key detected", nullptr},
    {0x0501, "[General] Key is all zeros", nullptr},
    {0x0502, "[General] TR-31 format error", nullptr},
    {0x0700, "[General] Missing BDK for pairing MSR key", nullptr},
    {0x0701, "[General] Have BDK of pairing MSR key, but still can't pair due to missing PAN encryption key", nullptr},
    {0x0702, "[General] PAN is error", nullptr},
    {0x0703, "[General] Pairing failed", nullptr},
    {0x0704, "[General] MSR pairing key other error", nullptr},
    {0x0705, "[General] No internal MSR PAN (or internal MSR PAN is erased by timeout)", nullptr},
    {0x0F00, "[General] Encryption or decryption failed", nullptr},
    {0x1800, "[Data Err] Cancelled (programmatic)", nullptr},
    {0x1900, "[Data Err] Cancelled (button press)", nullptr},
    {0x2C02, "[ICC Err] No microprocessor ICC seated", nullptr},
    {0x2C06, "[ICC Err] No card seated", nullptr},
    {0x3005, "[Data Err] Pinpad removal detection not active", nullptr},
    {0x30FF, "[Data Err] Pinpad slave chip is not connected", nullptr},
    {0x5030, "[Bootloader] Timeout in work state 1, exiting bootloader mode", nullptr},
    {0x5031, "[Bootloader] Timeout in work state 2 (PCI device)", nullptr},
    {0x5032, "[Bootloader] Data error, resend current package data", nullptr},
    {0x5034, "[Bootloader] Application version error", nullptr},
    {0x5035, "[Bootloader] Erase or write flash failed", nullptr},
    {0x5036, "[Bootloader] Firmware checksum mismatch", nullptr},
    {0x5037, "[Bootloader] Device name error", nullptr},
    {0x5038, "[Bootloader] Encryption mode error (no firmware key loaded, only plaintext upgrades allowed)", nullptr},
    {0x5039, "[Bootloader] Firmware address error", nullptr},
    {0x5500, "[General] No RKI-KEK", nullptr},
    {0x5501, "[General] RKI-KEK STOP", nullptr},
    {0x5504, "[General] Validate authentication code error", nullptr},
    {0x5505, "[General] Encrypt or decrypt data failed", nullptr},
    {0x5506, "[General] New key type is not supported", nullptr},
    {0x5507, "[General] New key index is invalid", nullptr},
    {0x5508, "[General] Step error", nullptr},
    {0x5509, "[General] Remote key injection timeout (latest command)", nullptr},
    {0x550A, "[General] MAC error", nullptr},
    {0x550B, "[General] Key usage error", nullptr},
    {0x550C, "[General] Mode of use error", nullptr},
    {0x550F, "[General] Other error", nullptr},
    {0x6000, "[General] Save or config failed / or read config error, flash error", nullptr},
    {0x6200, "[General] No serial number", nullptr},
    {0x6201, "[General] No white list", nullptr},
    {0x6900, "[General] Invalid command - protocol is right, but task ID is invalid", nullptr},
    {0x6A00, "[General] Command unsupported by this device", nullptr},
    {0x6A01, "[General] Command unsupported when device is in its current state", nullptr},
    {0x6B00, "[General] Unknown/invalid parameter in command", nullptr},
    {0x6B10, "[General] ASN.1 data error", nullptr},
    {0x6C00, "[General] Unknown parameter (body of command longer than expected)", nullptr},
    {0x6D01, "[General] LED control error", nullptr},
    {0x7200, "[General] MKSK suspend or press passwords Error Suspend", nullptr},
    {0x7300, "[General] DUKPT exhausted (21 bit is 1)", nullptr},
    {0x7400, "[General] Device is busy", nullptr},
    {0x7500, "[General] Device is in diagnose mode", nullptr},
    {0x7600, "[General] Device is in transparent transmission mode", nullptr},
    {0x8031, "[EMV-L2 Err] Bad insert: wrong orientation or no chip", nullptr},
    {0x8100, "[Data Err] Timeout", nullptr},
    {0x8200, "[Data Err] Wrong operate step", nullptr},
    {0x8300, "[Data Err] Decode MSR error", nullptr},
    {0x8500, "[Data Err] No swipe MSR card", nullptr},
    {0x8B10, "[ICC Err] Error on power up: card inserted with wrong orientation or no chip", nullptr},
    {0x9031, "[General] Unknown command", nullptr},
    {0x9032, "[General] Wrong parameter", nullptr},
    {0x903A, "[General] Number of retries over limit", nullptr},
    {0x9040, "[State Err] Invalid manufacturing system data", nullptr},
    {0x9041, "[State Err] Not authenticated", nullptr},
    {0x9042, "[State Err] Invalid master DUKPT key", "[State Err] Invalid LCL-KEK"},
    {0x9043, "[State Err] Invalid MAC key", nullptr},
    {0x9044, "[State Err] Unknown (code reserved for future use)", nullptr},
    {0x9045, "[State Err] Unknown (code reserved for future use)", nullptr},
    {0x9046, "[State Err] Invalid data DUKPT key", nullptr},
    {0x9047, "[State Err] Invalid pin pairing DUKPT key", "[State Err] Do not support this key"},
    {0x9048, "[State Err] Invalid data pairing DUKPT key", nullptr},
    {0x9049, "[State Err] No nonce generated", nullptr},
    {0x904A, "[State Err] Not ready", nullptr},
    {0x904B, "[State Err] MSR data failed (no card data)", nullptr},
    {0x9050, "[Data Err] Invalid certificate", nullptr},
    {0x9051, "[Data Err] Duplicate detected", nullptr},
    {0x9052, "[Data Err] AT checks failed", "[Data Err] Invalid RKI-KEK"},
    {0x9053, "[Data Err] TR34 checks failed", nullptr},
    {0x9054, "[Data Err] TR31 checks failed", nullptr},
    {0x9055, "[Data Err] MAC checks failed", nullptr},
    {0x9056, "[Data Err] Firmware download failed", nullptr},
    {0x9057, "[Data Err] LCL-KEK exists", nullptr},
    {0x9060, "[Data Err] Log is full", nullptr},
    {0x9061, "[Data Err] Removal sensor unengaged", nullptr},
    {0x9062, "[Data Err] General hardware problem", nullptr},
    {0x9070, "[ICC Err] ICC communication timeout", nullptr},
    {0xF002, "[ICC Err] ICC communication timeout", nullptr},
    {0x9071, "[ICC Err] ICC data error (could be check sum failure)", nullptr},
    {0xF003, "[ICC Err] ICC data error (could be check sum failure)", nullptr},
    {0x9072, "[ICC Err] Smart card not powered up", nullptr},
    {0xE313, "[ICC Err] IO line low - card error after session start", nullptr},
    {0xF005, "[ICC Err] ICC encrypted C-APDU data structure length or format error", nullptr},
    {0xF200, "[EMV-L2 Err] No AID or no application data", nullptr},
    {0xF201, "[EMV-L2 Err] No terminal data", nullptr},
    {0xF202, "[EMV-L2 Err] Wrong TLV format", nullptr},
    {0xF203, "[EMV-L2 Err] AID list is full (max is 16)", nullptr},
    {0xF204, "[EMV-L2 Err] No CA keys", nullptr},
    {0xF205, "[EMV-L2 Err] invalid or missing RID for CA key", nullptr},
    {0xF206, "[EMV-L2 Err] invalid or missing index for CA key", nullptr},
    {0xF207, "[EMV-L2 Err] CA key list is full (max is 16)", nullptr},
    {0xF208, "[EMV-L2 Err] Wrong CA key hash", nullptr},
    {0xF209, "[EMV-L2 Err] Wrong transaction command format", nullptr},
    {0xF20A, "[EMV-L2 Err] Unexpected command", nullptr},
    {0xF20B, "[EMV-L2 Err] No CRL", nullptr},
    {0xF20C, "[EMV-L2 Err] CRL list is full (max is 90)", nullptr},
    {0xF20D, "[EMV-L2 Err] Tags 9F02, 9F03 and 9C are required to start EMV transaction, and some are missing", nullptr},
    {0xF20E, "[EMV-L2 Err] Invalid CA hash or encryption algorithm", nullptr},
    {0xF20F, "[EMV-L2 Err] No financial card", nullptr},
    {0xF210, "[EMV-L2 Err] Invalid CRL length", "[EMV-L2 Err] In encrypt result state, TLV total length exceeds maximum length"},
    {0xF211, "[EMV-L2 Err] ICC L2 is not in idle state", nullptr},
    {0xF212, "[EMV-L2 Err] Transaction type error", "[EMV-L2 Err] Transaction type error (you might've enabled quick chip KB mode by accident)"},
    {0xF213, "[EMV-L2 Err] Can't modify major bits in terminal configuration", nullptr},
};

// A null list matches nothing, whatever n says, which lets QX_nga_handle_acknak_byte pass null for
// both of its lists.
bool code_in(uint16_t code, const uint16_t *list, size_t n)
{
    for (size_t i = 0; list != nullptr && i < n; i++)
        if (list[i] == code)
            return true;
    return false;
}

// Classes of codes in answers to swipe polls: 0 not swiped yet, 1 final,
// 2 unexpected.
int swipe_class(uint16_t code)
{
    switch (code) {
        case 0x904B:
        case 0x8500:
            return 0;
        case 0x9041:
        case 0x9042:
        case 0x9043:
        case 0x9046:
        case 0x9047:
        case 0x9048:
        case 0x8300:
        case 0x7300:
        case 0x8100:
        case 0x8200:
            return 1;
        // Also catches code 0, which QX_nga_nak_err_code returns for a NAK with fewer than two
        // bytes behind it, so a cut-off NAK is handled as an unexpected error.
        default:
            return 2;
    }
}

// Tells by the leading bytes that a message is not the answer being waited for. It only peeks, so
// the parser is still complete for whoever reads it next.
bool is_notification(M_parser_t *answer)
{
    // Shorter messages count as answers, and the check keeps p[2] inside the data.
    size_t len = M_parser_len(answer);
    if (len < 3)
        return false;
    const unsigned char *p = M_parser_peek(answer);
    return p[0] == 0x4E || (p[0] == 0x62 && p[1] == 0x46 && (p[2] == 0xA3 || p[2] == 0xA4));
}

// Sets result and text from the same code. The text depends on the reader type, the result does
// not.
void fail_code(QX_dev_t *dev, const char *name, uint16_t code)
{
    QX_idtech_log_error(dev, QX_nga_err_code_to_result(code), "%s failed: %s", name,
                        QX_nga_err_code_to_string(code, dev->dev_type));
}

// An answer as it came (summed before it is read: read bytes are wiped),
// for the messenger's count of the answers to its request: the one that
// ends the wait is taken, one that was resent on answered a copy.
struct whole {
    size_t   len;
    uint32_t crc;
    // Must stay declared after len: members are initialised in declaration order, and the
    // constructor reads len to work this one out.
    bool     data; // an ACK with at least two bytes after it
    explicit whole(M_parser_t *answer)
        : len(M_parser_len(answer)), crc(M_mem_calc_crc32(M_parser_peek(answer), M_parser_len(answer))),
          data(len >= 3 && M_parser_peek(answer)[0] == QX_NGA_ACK)
    {
    }
    // Notes the answer as the one that ended the wait and hands rc back unchanged, so a handler
    // can return the call directly. A NAK accepted as a good result also arrives here with
    // QX_NGA_GO_ON, but is not noted as data because its first byte is no ACK.
    int taken(QX_messaging_idtech_t *m, int rc) const
    {
        QX_messaging_idtech_note_answer(m, len, crc, true);
        if (rc == QX_NGA_GO_ON && data)
            QX_messaging_idtech_note_taken_data(m, len, crc);
        return rc;
    }
    // Used when another copy of the request is to be answered: this answer is noted as not taken,
    // and the handler's caller keeps waiting.
    int resent(QX_messaging_idtech_t *m) const
    {
        QX_messaging_idtech_note_answer(m, len, crc, false);
        return QX_NGA_WAIT;
    }
};

} // namespace

extern "C" {

// Appends STX, the length (low byte first), the payload, its XOR, its sum modulo 256 and ETX. For
// the payload 01 FF the XOR is FE and the sum 0x100 is cut to 00, giving STX 02 00 01 FF FE 00
// ETX.
bool QX_nga_parser_wrap_message(QX_dev_t *dev, M_buf_t *buf, const unsigned char *payload, size_t len)
{
    // Checked before the first byte is added, so a refused call leaves buf as it was.
    if (dev == nullptr || buf == nullptr || len > QX_NGA_MAX_PAYLOAD)
        return false;
    // With nothing to wrap the call succeeds without adding a frame, so a true result alone does
    // not mean that buf has grown.
    if (len == 0 || payload == nullptr)
        return true;
    unsigned char lrc = 0;
    unsigned char sum = 0;
    // Both check bytes cover the payload only, not STX or the length. QX_nga_parser_read_message
    // computes them over the same range, so the two must change together.
    for (size_t i = 0; i < len; i++) {
        lrc = static_cast<unsigned char>(lrc ^ payload[i]);
        sum = static_cast<unsigned char>(sum + payload[i]);
    }
    unsigned char head[3] = {QX_NGA_STX, static_cast<unsigned char>(len & 0xFF), static_cast<unsigned char>(len >> 8)};
    unsigned char tail[3] = {lrc, sum, QX_NGA_ETX};
    M_buf_add_bytes(buf, head, sizeof(head));
    M_buf_add_bytes(buf, payload, len);
    M_buf_add_bytes(buf, tail, sizeof(tail));
    return true;
}

// Moves the payload of the first frame in src to the end of dst. Returns 0 on success, 1 for bad
// arguments or too few bytes, 2 for a missing STX, 3 for a missing ETX and 5 for wrong check
// bytes. Except with bad arguments, a failure empties src, so a frame must be complete before this
// is called: a partial one cannot be continued later.
int QX_nga_parser_read_message(M_parser_t *src, M_parser_t *dst)
{
    if (src == nullptr || dst == nullptr || src == dst)
        return 1;
    size_t               have = M_parser_len(src);
    const unsigned char *p    = M_parser_peek(src);
    int                  rc   = 1;
    // Six bytes are the frame of an empty payload: STX, two length bytes, two check bytes and ETX.
    // With fewer, the header is not looked at and rc stays 1.
    if (have >= 6) {
        size_t l = static_cast<size_t>(p[1]) | (static_cast<size_t>(p[2]) << 8);
        if (p[0] != QX_NGA_STX) {
            rc = 2;
        } else if (have >= l + 6) {
            unsigned char lrc = 0;
            unsigned char sum = 0;
            for (size_t i = 0; i < l; i++) {
                lrc = static_cast<unsigned char>(lrc ^ p[3 + i]);
                sum = static_cast<unsigned char>(sum + p[3 + i]);
            }
            // For l = 2 the frame has 8 bytes, with the XOR at p[5], the sum at p[6] and ETX at
            // p[7]. The check bytes are tested first, so a frame with both faults reports 5, not
            // 3.
            if (lrc != p[3 + l] || sum != p[4 + l]) {
                rc = 5;
            } else if (p[5 + l] != QX_NGA_ETX) {
                rc = 3;
            } else {
                // The payload must be copied before src is consumed, because p points into the
                // bytes of src.
                M_parser_append(dst, p + 3, l);
                M_parser_consume(src, l + 6);
                return 0;
            }
        }
    }
    // Everything left goes, including frames queued behind the bad one; no search for a next STX
    // is made here.
    M_parser_consume(src, M_parser_len(src));
    return rc;
}

// Returns the payload of the next frame as a new parser that the caller must destroy. Null means
// either that nothing was waiting or that the data was dropped with a warning. In the second case
// read_parser is empty afterwards, so a loop that reads until null leaves nothing behind.
M_parser_t *QX_idtech_read_message(QX_dev_t *dev)
{
    if (dev == nullptr || dev->read_parser == nullptr || M_parser_len(dev->read_parser) == 0)
        return nullptr;
    M_parser_t *msg = M_parser_create(0);
    int         rc  = QX_nga_parser_read_message(dev->read_parser, msg);
    if (rc == 0)
        return msg;
    M_parser_destroy(msg);
    switch (rc) {
        case 2:
            QX_dev_log(dev, QX_LOG_WARN, "Message dropped, missing start character (STX).");
            break;
        case 3:
            QX_dev_log(dev, QX_LOG_WARN, "Message dropped, missing end character (ETX).");
            break;
        case 5:
            QX_dev_log(dev, QX_LOG_WARN, "Message dropped, LRC/CKSUM verification failed.");
            break;
        // Result 1 ends here: fewer than 6 bytes, or fewer than the length field calls for.
        default:
            QX_dev_log(dev, QX_LOG_WARN, "Message dropped, unknown error.");
            break;
    }
    return nullptr;
}

// Reads a two-byte length, low byte first: 34 12 gives 0x1234. With len null the two bytes are
// still consumed, which skips the field. On failure *len is 0 and the parser has not moved.
bool QX_nga_read_len(M_parser_t *parser, size_t *len)
{
    uint64_t v  = 0;
    bool     ok = QX_nga_read_len_ex(parser, &v, 2);
    if (len != nullptr)
        *len = ok ? static_cast<size_t>(v) : 0;
    return ok;
}

// Reads nbytes (0 to 8) as an unsigned number, lowest byte first. The value is cleared before the
// checks, so a failed read leaves 0 in it, and all checks come before the read, so a failure
// consumes nothing. Zero bytes read as the value 0.
bool QX_nga_read_len_ex(M_parser_t *parser, uint64_t *val, size_t nbytes)
{
    if (val != nullptr)
        *val = 0;
    if (parser == nullptr || val == nullptr || nbytes > 8 || M_parser_len(parser) < nbytes)
        return false;
    unsigned char b[8];
    M_parser_read_bytes(parser, nbytes, b);
    uint64_t v = 0;
    // Runs from the last byte to the first, since the highest byte comes last: for 34 12, v
    // becomes 0x12 and then 0x1234. The decrement sits in the condition because i is unsigned and
    // could not fall below 0 to end the loop.
    for (size_t i = nbytes; i-- > 0;)
        v = (v << 8) | b[i];
    *val = v;
    return true;
}

// Appends the length as four hex digits, low byte first, so 0x0102 is written as 0201. This is
// text, whereas QX_nga_read_len takes raw bytes.
bool QX_nga_write_len(M_buf_t *buf, size_t len)
{
    if (len > 0xFFFF)
        return false;
    return QX_nga_write_len_ex(buf, len, 2);
}

// Appends val as two hex digits per byte, lowest byte first. Both checks come before the first
// digit, so a refused value leaves buf unchanged.
bool QX_nga_write_len_ex(M_buf_t *buf, uint64_t val, size_t nbytes)
{
    if (buf == nullptr || nbytes > 8)
        return false;
    // Refuses a value that does not fit: 0x100 in one byte leaves 1 after the shift by 8. The test
    // on nbytes comes first because shifting a 64-bit value by 64 is undefined, and with eight
    // bytes every value fits.
    if (nbytes < 8 && (val >> (8 * nbytes)) != 0)
        return false;
    for (size_t i = 0; i < nbytes; i++)
        M_buf_add_bytehex(buf, static_cast<unsigned char>(val >> (8 * i)), true);
    return true;
}

// Skips the bytes that hex spells out if the parser starts with them. The parser moves only on a
// full match, so callers can try one prefix after another.
bool QX_nga_parser_consume_hex(M_parser_t *parser, const char *hex)
{
    // An empty prefix matches trivially, even when parser is null.
    if (M_str_isempty(hex))
        return true;
    size_t   len   = 0;
    uint8_t *bytes = M_bincodec_decode_alloc(hex, M_str_len(hex), &len, M_BINCODEC_HEX);
    // The order matters: the decoded bytes and the parser are checked for null, then the length,
    // before the comparison touches the data.
    bool     ok    = bytes != nullptr && parser != nullptr && M_parser_len(parser) >= len &&
              M_parser_compare(parser, bytes, len);
    if (ok)
        M_parser_consume(parser, len);
    M_free(bytes);
    return ok;
}

// Reads a digit count followed by packed digits, two to a byte with the high half first: 04 12 34
// gives "1234", and 03 12 3F gives "123", as the last half byte is not counted. The caller frees
// the string with M_free. On null the parser has not moved.
char *QX_nga_parser_read_numeric(M_parser_t *parser)
{
    unsigned char n = 0;
    if (parser == nullptr || !M_parser_peek_byte(parser, &n) || n == 0)
        return nullptr;
    size_t rest = M_parser_len(parser) - 1;
    // Two digits fit in a byte, so a count of 5 needs three bytes; with two, 4 < 5 and the field
    // is refused.
    if (rest * 2 < n)
        return nullptr;
    const unsigned char *p = M_parser_peek(parser) + 1;
    char                *out = static_cast<char *>(M_malloc(static_cast<size_t>(n) + 1));
    static const char    k_hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        unsigned char b = p[i / 2];
        char          c = k_hex[(i % 2 == 0) ? (b >> 4) : (b & 0x0F)];
        // F among the counted digits means that the count and the data disagree, so the whole
        // field is refused. The values A to E are passed on as letters.
        if (c == 'F') {
            M_free(out);
            return nullptr;
        }
        out[i] = c;
    }
    out[n] = '\0';
    // Takes everything that is left, not just the digits, so the number has to be the last field
    // of its message. It also has to wait until the loop is done, because p points into the
    // parser.
    M_parser_consume(parser, M_parser_len(parser));
    return out;
}

// Expects the parser to stand just past the NAK byte. The code comes high byte first, unlike the
// length fields: 90 42 is 0x9042. With fewer than two bytes it returns 0 and consumes nothing.
uint16_t QX_nga_nak_err_code(M_parser_t *parser)
{
    unsigned char b[2];
    if (parser == nullptr || M_parser_len(parser) < 2)
        return 0;
    M_parser_read_bytes(parser, 2, b);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// Consumes the code as it reads it, so the parser cannot be asked for the same code again; a
// caller that also needs the number should use QX_nga_nak_err_code.
const char *QX_nga_nak_to_string(M_parser_t *parser, int dev_type)
{
    return QX_nga_err_code_to_string(QX_nga_nak_err_code(parser), dev_type);
}

// Returns a string literal in every case, so the result is not null and must not be freed.
const char *QX_nga_err_code_to_string(uint16_t code, int dev_type)
{
    if (dev_type != QX_IDTECH_DEV_SPECTRUM_PRO && dev_type != QX_IDTECH_DEV_AUGUSTA)
        return "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and Augusta";
    for (const auto &e : k_err_texts) {
        if (e.code != code)
            continue;
        // For 0x9042 an Augusta gets "Invalid LCL-KEK" and a Spectrum Pro "Invalid master DUKPT
        // key"; where aug is null both get text.
        return dev_type == QX_IDTECH_DEV_AUGUSTA && e.aug != nullptr ? e.aug : e.text;
    }
    return "unrecognized NAK error code";
}

// Groups reader codes into the results that callers act on. A code with a text of its own may
// still end in the default: 0x7400 (busy) becomes QX_RESULT_GENERICFAIL.
QX_result_t QX_nga_err_code_to_result(uint16_t code)
{
    switch (code) {
        case 0xF200:
        case 0xF201:
        case 0xF204:
            return QX_RESULT_DEVICENOTLOADED;
        case 0xF203:
        case 0xF207:
        case 0x7300:
            return QX_RESULT_DEVICE_ERROR;
        case 0xF211:
        case 0x8200:
            return QX_RESULT_CANNOTRUN;
        case 0xF002:
        case 0xF003:
        case 0xF005:
        case 0xE313:
        case 0x9070:
        case 0x9071:
        case 0x9072:
        case 0x8B10:
        case 0x2C02:
        case 0x8031:
            return QX_RESULT_FAILURE_ICC;
        case 0x904B:
        case 0x8300:
        case 0x8500:
            return QX_RESULT_BADREAD;
        case 0x1900:
            return QX_RESULT_CANCEL;
        case 0x8100:
            return QX_RESULT_TIMEOUT;
        default:
            return QX_RESULT_GENERICFAIL;
    }
}

// The first bytes that the swipe handlers accept as the start of card data; they fail the command
// with QX_RESULT_UNSUPPORTEDCARD on another one. QX_nga_ignore_swipe_response does not ask.
bool QX_idtech_msr_format_valid(unsigned char format)
{
    return format == 0x00 || format == 0x01 || format == 0x06 || format == 0x80 || format == 0x81;
}

// ---- answer handlers ----

int QX_nga_handle_acknak_byte(M_parser_t *answer, QX_dev_t *dev, const char *name, QX_messaging_idtech_t *m)
{
    // Without code lists no NAK is accepted and none is kept from a resend: each one is retried
    // while the messenger allows it, then fails.
    return QX_nga_handle_acknak_byte_ext(answer, dev, name, m, nullptr, 0, nullptr, 0, nullptr);
}

// Judges one answer to a command. QX_NGA_WAIT means keep waiting, QX_NGA_GO_ON that the command
// succeeded, QX_NGA_FAILED that the error is already set on dev. After QX_NGA_GO_ON the parser
// stands behind the ACK, or behind the NAK and its code, so the caller can read on from there.
int QX_nga_handle_acknak_byte_ext(M_parser_t *answer, QX_dev_t *dev, const char *name, QX_messaging_idtech_t *m,
                                  const uint16_t *ok_codes, size_t num_ok, const uint16_t *noresend_codes,
                                  size_t num_noresend, uint16_t *code_out)
{
    // Cleared first, so that after QX_NGA_GO_ON a caller can tell an ACK (0) from a NAK accepted
    // through ok_codes.
    if (code_out != nullptr)
        *code_out = 0;
    if (answer == nullptr || dev == nullptr || M_parser_len(answer) == 0)
        return QX_NGA_WAIT;
    // Comes before the answer is summed and noted, so a notification does not enter the
    // messenger's count and the real answer is still awaited.
    if (is_notification(answer))
        return QX_NGA_WAIT;
    const whole   msg(answer);
    unsigned char first = 0;
    M_parser_read_byte(answer, &first);
    if (first == QX_NGA_ACK)
        return msg.taken(m, QX_NGA_GO_ON);
    if (first == QX_NGA_NAK) {
        uint16_t code = QX_nga_nak_err_code(answer);
        if (code_out != nullptr)
            *code_out = code;
        // Accepted codes are tested before the resend, as otherwise a NAK that counts as success
        // would send the command again.
        if (code_in(code, ok_codes, num_ok))
            return msg.taken(m, QX_NGA_GO_ON);
        // The list is asked first because the call after it triggers the resend itself; for a
        // listed code it must not run.
        if (!code_in(code, noresend_codes, num_noresend) && QX_messaging_idtech_trigger_resend(m))
            return msg.resent(m);
        fail_code(dev, name, code);
        return msg.taken(m, QX_NGA_FAILED);
    }
    // A first byte that is neither ACK nor NAK fails at once, without a resend.
    QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: could not interpret response message", name);
    return msg.taken(m, QX_NGA_FAILED);
}

// Judges the answer to a request for swipe data. A NAK is sorted by swipe_class: final codes fail
// at once, unexpected ones are resent while possible, and "not swiped yet" waits as long as copies
// remain. On QX_NGA_GO_ON the format byte has been read and the parser stands on what follows it.
int QX_nga_handle_swipe_response(M_parser_t *answer, QX_dev_t *dev, const char *name, QX_messaging_idtech_t *m)
{
    if (answer == nullptr || dev == nullptr || M_parser_len(answer) == 0)
        return QX_NGA_WAIT;
    const whole   msg(answer);
    unsigned char first = 0;
    M_parser_read_byte(answer, &first);
    if (first == QX_NGA_NAK) {
        uint16_t code = QX_nga_nak_err_code(answer);
        int      cls  = swipe_class(code);
        if (cls == 2 && QX_messaging_idtech_trigger_resend(m))
            return msg.resent(m);
        if (cls == 0) {
            // Not swiped yet: the next copy asks again.
            if (QX_messaging_idtech_has_more_resends(m))
                return msg.resent(m);
            // No copies are left, so waiting would bring no further answer. The fixed text
            // replaces the table's, while the result still comes from the code: both class 0 codes
            // give QX_RESULT_BADREAD.
            QX_idtech_log_error(dev, QX_nga_err_code_to_result(code), "%s failed: %s", name, "card removed prematurely");
            return msg.taken(m, QX_NGA_FAILED);
        }
        // Reached by final codes and by unexpected ones for which no resend could be triggered.
        fail_code(dev, name, code);
        return msg.taken(m, QX_NGA_FAILED);
    }
    if (QX_idtech_msr_format_valid(first))
        return msg.taken(m, QX_NGA_GO_ON);
    QX_idtech_log_error(dev, QX_RESULT_UNSUPPORTEDCARD, "%s failed: card data type unsupported (0x%02X)", name, first);
    return msg.taken(m, QX_NGA_FAILED);
}

// For requests whose swipe data is not wanted: whatever comes back lets the caller go on,
// including "not swiped yet" and the final codes. Only an unexpected code is resent, and fails
// once that is no longer possible.
int QX_nga_ignore_swipe_response(M_parser_t *answer, QX_dev_t *dev, const char *name, QX_messaging_idtech_t *m)
{
    if (answer == nullptr || dev == nullptr || M_parser_len(answer) == 0)
        return QX_NGA_WAIT;
    const whole   msg(answer);
    unsigned char first = 0;
    M_parser_read_byte(answer, &first);
    if (first != QX_NGA_NAK)
        return msg.taken(m, QX_NGA_GO_ON);
    uint16_t code = QX_nga_nak_err_code(answer);
    if (swipe_class(code) != 2)
        return msg.taken(m, QX_NGA_GO_ON);
    if (QX_messaging_idtech_trigger_resend(m))
        return msg.resent(m);
    fail_code(dev, name, code);
    return msg.taken(m, QX_NGA_FAILED);
}

// Judges one round of a poll that the caller repeats itself, without the messenger. Here
// QX_NGA_GO_ON means poll again, and card data is reported as QX_NGA_CARDDATA. The caller owns
// misses and must keep it between rounds. With max_misses = 2, two misses in a row are polled
// again and the third fails.
int QX_nga_handle_acknak_byte_swipe(M_parser_t *answer, QX_dev_t *dev, const char *name, M_event_timer_t *poll_timer,
                                    uint32_t *misses, uint32_t max_misses)
{
    if (dev == nullptr || misses == nullptr)
        return QX_NGA_FAILED;
    if (answer == nullptr || M_parser_len(answer) == 0) {
        // Silence is a miss only once the timer has stopped; without a timer it counts at once.
        if (poll_timer != nullptr && M_event_timer_get_status(poll_timer))
            return QX_NGA_WAIT;
        (*misses)++;
        if (*misses > max_misses) {
            QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: no response from device", name);
            return QX_NGA_FAILED;
        }
        QX_dev_log(dev, QX_LOG_WARN, "%s repolling due to lack of response from device", name);
        return QX_NGA_GO_ON;
    }
    unsigned char first = 0;
    M_parser_read_byte(answer, &first);
    if (first == QX_NGA_NAK) {
        uint16_t code = QX_nga_nak_err_code(answer);
        int      cls  = swipe_class(code);
        // The reader is answering properly, so the count starts again: waiting long for a swipe
        // does not use up the allowed misses.
        if (cls == 0) {
            *misses = 0;
            QX_dev_log(dev, QX_LOG_DEBUG, "%s wait: card not swiped yet", name);
            return QX_NGA_GO_ON;
        }
        // A final code lifts the count past the limit, so the test below fails at once instead of
        // polling again.
        if (cls == 1)
            *misses = max_misses + 1;
        else
            (*misses)++;
        const char *text = QX_nga_err_code_to_string(code, dev->dev_type);
        if (*misses > max_misses) {
            QX_idtech_log_error(dev, QX_nga_err_code_to_result(code), "%s failed: %s (code 0x%04X)", name, text, code);
            return QX_NGA_FAILED;
        }
        QX_dev_log(dev, QX_LOG_WARN, "%s repolling due to unexpected error: %s (code 0x%04X)", name, text, code);
        return QX_NGA_GO_ON;
    }
    // The format byte has already been consumed; the parser now stands on the data behind it.
    if (QX_idtech_msr_format_valid(first)) {
        *misses = 0;
        return QX_NGA_CARDDATA;
    }
    QX_idtech_log_error(dev, QX_RESULT_UNSUPPORTEDCARD, "%s failed: card data type unsupported (0x%02X)", name, first);
    return QX_NGA_FAILED;
}

// ---- failure routine and trace ----

void QX_idtech_log_error(QX_dev_t *dev, QX_result_t result, const char *fmt, ...)
{
    // The single place where this file records a failure: result, error text and log line are set
    // together here.
    if (dev == nullptr)
        return;
    dev->result = result;
    // The result is already stored by now, so an empty format changes the result and leaves the
    // error text alone.
    if (M_str_isempty(fmt))
        return;
    // Longer messages are cut to fit. Formatting once gives the device and the log the same text.
    char    text[1024];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    QX_dev_set_error(dev, text);
    QX_dev_log(dev, QX_LOG_INFO, "ID TECH error message: %s", text);
}

// The io trace passes arg back untyped, so it has to be registered as the QX_dev_t itself. Events
// become one line with their name; reads and writes go to the log with their bytes, filtered
// through QX_idtech_trace_feed.
void QX_idtech_lowlevel_trace_io_cb(void *arg, M_io_trace_type_t type, M_event_type_t event, const unsigned char *data,
                                    size_t len)
{
    auto *dev = static_cast<QX_dev_t *>(arg);
    if (dev == nullptr)
        return;
    const char *conn = QX_conn_to_string(static_cast<uint32_t>(dev->conn_type));
    if (static_cast<int>(type) == 3) {
        static const char *const k_events[] = {"CONNECTED EVENT", "ACCEPT EVENT",  "READ EVENT",
                                               "DISCONNECTED EVENT", "ERROR EVENT", "WRITE EVENT"};
        int e = static_cast<int>(event);
        // Event 6 is left out of the log; other values outside the table are logged as "unknown".
        if (e == 6)
            return;
        QX_dev_log(dev, QX_LOG_IO, "%s --> %s", conn, e >= 0 && e < 6 ? k_events[e] : "unknown");
        return;
    }
    const char *what = static_cast<int>(type) == 1 ? "READ" : static_cast<int>(type) == 2 ? "WRITE" : "UNKNOWN";
    char        heading[64];
    M_snprintf(heading, sizeof(heading), "%s %s", conn, what);
    QX_dev_log_io(dev, QX_LOG_IO, heading, type, data, len, QX_idtech_trace_feed);
}

// Marks which bytes of a traced chunk are to be shown and names its frames. For a read payload of
// 10 bytes starting with 06, lead is 5: the first 8 bytes of the frame (STX, length, lead) and its
// last 3 are marked, and the 5 payload bytes between them are not.
void QX_idtech_trace_feed(QX_dev_t *, M_io_trace_type_t type, const unsigned char *data, size_t len,
                          QX_trace_view_t *view)
{
    M_buf_t *names = M_buf_create();
    size_t   i     = 0;
    while (i < len) {
        if (data[i] != QX_NGA_STX || i + 3 > len) {
            i++;
            continue;
        }
        const size_t plen  = static_cast<size_t>(data[i + 1]) | (static_cast<size_t>(data[i + 2]) << 8);
        const size_t body  = i + 3;
        // Only a whole frame is read: an STX inside the rest of a frame
        // begun in an earlier chunk must not pass for a header.
        if (body + plen + 3 > len || data[body + plen + 2] != QX_NGA_ETX) {
            // Moves on by one byte only, since the length just read may not be a real one and a
            // whole frame can start right behind.
            i++;
            continue;
        }
        size_t       lead  = 0;
        if (type == M_IO_TRACE_TYPE_WRITE) {
            lead = 4; // the command and sub-command
        } else if (body < len && data[body] == 0x06) {
            lead = 5; // ACK and the reply header
        } else if (body < len && data[body] == 0x15) {
            lead = 3; // NAK and the error code
        } else {
            lead = 1; // card-data format byte or notification
        }
        // A short payload must not push the marked range into the check bytes: a lone ACK has plen
        // 1, so lead drops from 5 to 1.
        if (lead > plen)
            lead = plen;
        QX_trace_view_show(view, i, 3 + lead);
        if (M_buf_len(names) != 0)
            M_buf_add_byte(names, ' ');
        // Names a frame by at most four leading payload bytes, so 01 02 03 04 becomes "01020304";
        // frames in the same chunk are separated by a space.
        for (size_t k = 0; k < lead && k < 4 && body + k < len; k++)
            M_buf_add_bytehex(names, data[body + k], true);
        if (lead == 0)
            M_buf_add_str(names, "-");
        // LRC, checksum and ETX.
        QX_trace_view_show(view, body + plen, 3);
        // Jumps behind the ETX, so that an STX value inside the payload is not tried as another
        // frame.
        i = body + plen + 3;
    }
    // The name is handed over as a plain char pointer without a length, so the buffer needs its
    // own terminator. With no whole frame in the chunk the name is empty.
    M_buf_add_byte(names, '\0');
    // Must come before the cancel, which releases the bytes that the pointer refers to.
    QX_trace_view_set_type(view, M_buf_peek(names));
    M_buf_cancel(names);
}

} // extern "C"
