// TCPX codecs: P1.6 bodies, VEGA kernel messages, VEGA TLV and BER-TLV, the
// display layout and the version compare. Pure functions over buffers and
// parsers; the message layer builds on them.
#include "devices/drivers/tcpx/qx_tcpx.h"

#include <quarnix/base.h>
#include <zorvane/qx_dev.h>
#include <zorvane/tlv.h>

#include <cstring>

namespace {

// Divides display text into parts that each start on a new line; QX_tcpx_layout_display turns it
// into a space when the parts need too many lines.
constexpr unsigned char kFs  = 0x1C;
// Longest value written in BER form. The VEGA reader refuses a longer one, while
// QX_tcpx_write_std_tlv then writes the tag without length or value.
constexpr size_t        kMaxBerLen = 32384;
// Bounds both the element count of one converted text and the log array allocated for it, so the
// index tags - 1 stays inside that array.
constexpr size_t        kMaxTags   = 256;
constexpr char          kHexDigits[] = "0123456789ABCDEF";

// The two hex digits of every byte value, in order.
constexpr auto kHexPair = [] {
    struct table {
        // Byte b has its digits at 2 * b and 2 * b + 1, with no NUL: 0xA7 (167) finds 'A' at 334
        // and '7' at 335.
        char v[512];
    } t{};
    for (int i = 0; i < 256; i++) {
        t.v[2 * i]     = kHexDigits[i >> 4];
        t.v[2 * i + 1] = kHexDigits[i & 0x0F];
    }
    return t;
}();

// Value of a hex digit; 0xFF for any other character.
constexpr auto kHexValue = [] {
    struct table {
        unsigned char v[256];
        constexpr unsigned char operator[](size_t i) const { return v[i]; }
    } t{};
    // The fill comes first so that characters not set below keep a high nibble of F. Real digits
    // are 0 to 15, so a test of the high nibble alone tells them apart.
    for (int i = 0; i < 256; i++)
        t.v[i] = 0xFF;
    for (int i = 0; i < 10; i++)
        t.v['0' + i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 6; i++) {
        t.v['A' + i] = static_cast<unsigned char>(10 + i);
        t.v['a' + i] = static_cast<unsigned char>(10 + i);
    }
    return t;
}();

// The names are string literals, so what the lookups return lives as long as the program and must
// not be freed.
struct code_name {
    unsigned int code;
    const char  *name;
};

// The codes have gaps (4 is not there, for example), so the table is searched by code and cannot
// be indexed by it.
constexpr code_name kScodes[] = {
    {0, "EMV_INIT"},
    {1, "EMV_INQUIRE_EMV"},
    {2, "EMV_START"},
    {3, "EMV_SELECT_APPLICATION"},
    {5, "EMV_SELECT_LANGUAGE"},
    {6, "EMV_GET_AMOUNT"},
    {7, "EMV_CONFIRM"},
    {8, "EMV_GET_ONLINE_PIN"},
    {9, "EMV_RELEASE_SSA"},
    {10, "EMV_GET_PREVIOUS_AMOUNT"},
    {14, "EMV_GO_ONLINE"},
    {15, "EMV_AS_REQUESTED"},
    {17, "EMV_STOP_TRANSACTION"},
    {18, "EMV_CALL_BACK"},
    {19, "EMV_GET_VERSIONS"},
    {20, "EMV_PASS_ICC_CVM_LIST"},
    {21, "EMV_UPDATE_DATA_ITEM"},
    {23, "EMV_DO_PROPRIETARY_CVM"},
    {24, "EMV_PREPARE_CONTACTLESS"},
    {25, "EMV_START_CONTACTLESS"},
    {27, "EMV_GET_INITDATA_SHA1"},
    {29, "EMV_CLESS_PROCESS_SCRIPTS"},
    {30, "EMV_INIT_PAYWAVE_DRL"},
    {31, "EMV_CLESS_DATA_EXCHANGE"},
    {32, "EMV_MOBILE_PHONE_MESSAGE"},
    {33, "EMV_LOG_FILE"},
    {34, "EMV_INIT_PAYPASS3_PARAM"},
    {35, "EMV_INIT_EXPRESSPAY_DRL"},
    {255, "EMV_SERVICE_NONE"},
};

constexpr code_name kRcodes[] = {
    {0, "USER_CANCELLED"},
    {1, "OK"},
    {2, "APPROVED"},
    {3, "DECLINED"},
    {4, "END_OF_EMV"},
    {7, "END_OF_DIAG"},
    {8, "FROM_FILE"},
    {9, "OK_NO_MAC"},
    {10, "ACK"},
    {11, "OK_ACTION"},
    {12, "OFFLINE_PIN_OK"},
    {13, "CV_BYPASSED"},
    {14, "CLESS_PERMITTED"},
    {15, "CLESS_NOT_PERMITTED"},
    {16, "CLESS_REVERT"},
    {17, "CONTACT_OK_CLESS_FAIL"},
    {18, "CONTACT_OK_CLESS_FAIL_NO_MAC"},
    {19, "MOBILE_PHONE_TAPPED"},
    {20, "REPRESENT_CLESS_CARD"},
    {21, "ISP_OK"},
    {22, "OK_INFORM_ZEROLEN"},
    {23, "PIN_ZEROLEN"},
    {156, "BAD_CHIP"},
    {157, "NO_AID_MATCH"},
    {159, "CARD_REMOVED"},
    {160, "PIN_TIME_OUT"},
    {161, "FAIL"},
    {162, "HOST_NOT_AVAILABLE"},
    {163, "CARD_BLOCKED"},
    {164, "NOT_INITIALIZED"},
    {165, "PIN_INPUT_TOO_SHORT"},
    {166, "INVALID_PIN"},
    {167, "LAST_PIN_TRY"},
    {168, "PIN_INPUT_EMPTY"},
    {169, "CARD_PROCESS_ERROR"},
    {170, "FATAL_ERROR"},
    {171, "SERVICE_NOT_SUPPORTED"},
    {172, "INVALID_KEY"},
    {173, "AID_BLOCKED"},
    {174, "MAC_FAIL"},
    {175, "NO_SSA_HANDLE"},
    {176, "NAK"},
    {177, "AUTH_INVALID_DATA"},
    {178, "AUTH_TAG_NOT_SUPPORTED"},
    {179, "MANDATORY_TAG_MISSING"},
    {180, "INVALID_PARAMETER"},
    {181, "CLESS_MULTIPLE_CARDS"},
    {183, "CLESS_INVALID_AMOUNT"},
    {188, "E2EE_ERROR"},
    {189, "ISP_FAIL"},
    {190, "CLESS_FF_UNSUPPORTED"},
    {191, "CLESS_TOO_MANY_TAPS"},
    {255, "NONE"},
};

constexpr code_name kNaks[] = {
    {1, "communications with EMV app failed"},
    {2, "EMV app not found"},
    {3, "no open session found (session table failure)"},
    {4, "unknown message version"},
    {5, "ACK error, packet out of sequence or ACK packet received with wrong seq ID"},
    {6, "incoming packet out of sequence"},
};

// Linear search over a table whose size is deduced from the array, so adding a row needs no other
// change. A code that is not listed gives the fallback, never a null pointer.
template <size_t N>
const char *lookup(const code_name (&table)[N], unsigned int code, const char *fallback)
{
    for (const auto &e : table) {
        if (e.code == code)
            return e.name;
    }
    return fallback;
}

// Writes a fixed 12-byte field padded with NULs: "VEGA" is followed by 8 of them. The name must
// not exceed 12 characters, since 12 - len is unsigned and would wrap.
void add_name12(M_buf_t *out, const char *name)
{
    size_t len = M_str_len(name);
    M_buf_add_bytes(out, name, len);
    M_buf_add_fill(out, 0x00, 12 - len);
}

// Both nibbles must be decimal digits: 0x12 passes, 0x1A does not.
bool is_bcd_byte(unsigned char b)
{
    return (b >> 4) <= 9 && (b & 0x0F) <= 9;
}

// Last day of month mm (1-12) of year 2000+yy.
unsigned int last_day(unsigned int yy, unsigned int mm)
{
    static constexpr unsigned char days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned int year = 2000 + yy;
    // With yy from 0 to 99 the year runs from 2000 to 2099; 2000 itself is a leap year through the
    // rule of 400.
    if (mm == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return days[mm - 1];
}

// One VEGA element at d as BER hex written at q (room for 2 * (avail + 3)
// characters). *used is what the walk consumes: the element, nothing for a
// short one, or the element of a value too long for BER (which ends the
// walk). Returns the characters written, or SIZE_MAX when nothing was.
size_t elem_to_ber_raw(const unsigned char *d, size_t avail, char *q, size_t *used, size_t *value_rel)
{
    *used = 0;
    // The header takes 4 bytes, two of tag and two of length, both big-endian. With less than that
    // *used stays 0, so the caller leaves the rest unread.
    if (d == nullptr || avail < 4)
        return SIZE_MAX;
    unsigned int tag = (static_cast<unsigned int>(d[0]) << 8) | d[1];
    size_t       len = (static_cast<size_t>(d[2]) << 8) | d[3];
    // Subtracting from avail, known to be at least 4 here, avoids the overflow that adding to len
    // could bring. An incomplete value is not consumed either.
    if (avail - 4 < len)
        return SIZE_MAX;
    *used = 4 + len;
    // *used is already set at this point, so the caller can step over an element that yields no
    // text.
    if (len > kMaxBerLen)
        return SIZE_MAX;
    const unsigned char *v       = d + 4;
    size_t               out_len = len;
    // Expiry date YYMM gets the month's last day; a date that is not a valid
    // BCD month is passed on as received.
    unsigned char date[3];
    // Both bytes are checked as BCD before any arithmetic. For example 5F24 with value 24 02
    // becomes 24 02 29, as February 2024 has 29 days, and the text is 5F2403240229.
    if (tag == 0x5F24 && len == 2 && is_bcd_byte(v[0]) && is_bcd_byte(v[1])) {
        unsigned int yy = (v[0] >> 4) * 10u + (v[0] & 0x0Fu);
        unsigned int mm = (v[1] >> 4) * 10u + (v[1] & 0x0Fu);
        if (mm >= 1 && mm <= 12) {
            unsigned int dd = last_day(yy, mm);
            date[0]         = v[0];
            date[1]         = v[1];
            // Packs the day back into BCD: 31 gives 3 << 4 | 1, which is 0x31.
            date[2]         = static_cast<unsigned char>(((dd / 10) << 4) | (dd % 10));
            v               = date;
            out_len         = 3;
        }
    }
    char *start = q;
    auto  put   = [&q](unsigned char b) {
        *q++ = kHexDigits[b >> 4];
        *q++ = kHexDigits[b & 0x0F];
    };
    // A tag below 256 loses its zero high byte: 00 9A in VEGA form is written as 9A.
    if (tag >= 256)
        put(static_cast<unsigned char>(tag >> 8));
    put(static_cast<unsigned char>(tag & 0xFF));
    // The length form follows out_len, not len, because the expiry date may have grown by a byte.
    // 100 is written as 64, 200 as 81C8 and 300 as 82012C; the last byte is shared by all three
    // forms.
    if (out_len >= 256) {
        put(0x82);
        put(static_cast<unsigned char>(out_len >> 8));
    } else if (out_len >= 128) {
        put(0x81);
    }
    put(static_cast<unsigned char>(out_len & 0xFF));
    *value_rel = static_cast<size_t>(q - start);
    // Digits are copied in pairs from the table, without a terminating NUL; callers work with the
    // returned count.
    for (size_t k = 0; k < out_len; k++, q += 2)
        std::memcpy(q, &kHexPair.v[2 * v[k]], 2);
    return static_cast<size_t>(q - start);
}

// One VEGA element at d as BER hex appended to out.
bool vega_elem_to_ber(const unsigned char *d, size_t avail, M_buf_t *out, size_t *used, size_t *value_off,
                      size_t *value_len)
{
    // The header grows from 4 bytes to at most 5, and a completed expiry date adds one value byte
    // under a one-byte length, so avail + 3 bytes of two digits each are enough.
    size_t         room = 2 * (avail + 3);
    // Taken before writing, so that value_off counts from the start of the whole buffer and not
    // from this element.
    size_t         base = M_buf_len(out);
    char          *q    = reinterpret_cast<char *>(M_buf_direct_write_start(out, &room));
    size_t         rel  = 0;
    size_t         n    = elem_to_ber_raw(d, avail, q, used, &rel);
    if (n == SIZE_MAX) {
        // The direct write must be closed on failure too; a count of 0 leaves the buffer's content
        // as it was.
        M_buf_direct_write_end(out, 0);
        return false;
    }
    M_buf_direct_write_end(out, n);
    if (value_off != nullptr)
        *value_off = base + rel;
    // Offset and length are in hex characters, not bytes: a 3-byte value reports a length of 6.
    if (value_len != nullptr)
        *value_len = n - rel;
    return true;
}

// Right-aligns value in width (0: as it is); false when it does not fit.
bool add_aligned(M_buf_t *out, const unsigned char *value, size_t len, size_t width)
{
    if (width != 0) {
        if (len > width)
            return false;
        M_buf_add_fill(out, 0x00, width - len);
    }
    if (len != 0)
        M_buf_add_bytes(out, value, len);
    return true;
}

// One display part word-wrapped into centred 16-character lines; returns the
// lines it needs (written to out only when out is given).
size_t wrap_part(M_buf_t *out, const char *text, size_t len, unsigned char sep)
{
    size_t lines = 0;
    size_t pos   = 0;
    // Counts a line and, when there is a buffer, writes it. Counting and writing share this code,
    // so a measuring pass and a writing pass always agree. n must not exceed the column count.
    auto   emit  = [&](const char *s, size_t n) {
        lines++;
        if (out == nullptr)
            return;
        // An odd remainder puts the extra space on the right: 13 characters in 16 columns get 1
        // space before and 2 after.
        size_t left = (QX_TCPX_DISPLAY_COLS - n) / 2;
        M_buf_add_fill(out, ' ', left);
        M_buf_add_bytes(out, s, n);
        M_buf_add_fill(out, ' ', QX_TCPX_DISPLAY_COLS - n - left);
        if (sep != 0)
            M_buf_add_byte(out, sep);
    };
    while (pos < len && text[pos] == ' ')
        pos++;
    // An empty or blank part still takes one line, which is how two separators in a row give an
    // empty line.
    if (pos >= len) {
        emit("", 0);
        return lines;
    }
    while (pos < len) {
        size_t start = pos;
        size_t end   = pos; // end of the last whole word that fits
        size_t i     = pos;
        // Looks at one character more than a line holds, so that a space right after a word of
        // exactly full width counts as a break. In "PLEASE INSERT CARD NOW" the last space seen is
        // at 13, so the first line is "PLEASE INSERT" and the next "CARD NOW".
        while (i < len && i - start <= QX_TCPX_DISPLAY_COLS) {
            if (text[i] == ' ') {
                end = i;
            }
            i++;
        }
        size_t cut;
        if (len - start <= QX_TCPX_DISPLAY_COLS) {
            cut = len;
        } else if (end > start) {
            // Blanks before start were skipped, so end can only differ from start if a space was
            // found.
            cut = end;
        } else {
            cut = start + QX_TCPX_DISPLAY_COLS; // a word longer than a line is broken
        }
        size_t n = cut - start;
        // Several spaces before the cut would otherwise count as text and push the line off
        // centre.
        while (n > 0 && text[start + n - 1] == ' ')
            n--;
        emit(text + start, n);
        pos = cut;
        // Makes the next line begin with a word, and keeps trailing spaces from producing an extra
        // blank line.
        while (pos < len && text[pos] == ' ')
            pos++;
    }
    return lines;
}

// Reads a decimal number and the text after it (separators skipped).
void split_component(const char *s, size_t len, uint64_t *num, const char **rest, size_t *rest_len)
{
    size_t i = 0;
    *num     = 0;
    while (i < len && M_chr_isdigit(s[i])) {
        // Once another digit could overflow, the number stays as it is, but the digits are still
        // skipped so that they do not end up in the text part.
        if (*num < (UINT64_MAX - 9) / 10)
            *num = *num * 10 + static_cast<uint64_t>(s[i] - '0');
        i++;
    }
    while (i < len && M_str_chr("-_,/\\|", s[i]) != nullptr)
        i++;
    *rest     = s + i;
    *rest_len = len - i;
}

// Compares without regard to case and returns -1, 0 or 1. When one text begins with the other, the
// shorter sorts first: "rc" before "RC1".
int casecmp_n(const char *a, size_t alen, const char *b, size_t blen)
{
    size_t n = alen < blen ? alen : blen;
    for (size_t i = 0; i < n; i++) {
        int ca = M_chr_tolower(a[i]);
        int cb = M_chr_tolower(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (alen == blen)
        return 0;
    return alen < blen ? -1 : 1;
}

} // namespace

extern "C" {

// Spreads 3 bytes over 4 characters of 6 bits each, with 0x40 set in every one, so the output
// stays within 0x40 to 0x7F. Bytes 01 02 03 become 40 50 48 43. Empty input writes nothing at all.
void QX_tcpx_p16_encode(M_buf_t *out, const unsigned char *data, size_t len)
{
    if (out == nullptr || data == nullptr || len == 0)
        return;
    // Four characters per full group and 4 more for the end, of which at most 3 are used.
    size_t         room = (len / 3) * 4 + 4;
    unsigned char *o    = M_buf_direct_write_start(out, &room);
    size_t         n    = 0;
    size_t         i    = 0;
    for (; i + 3 <= len; i += 3) {
        unsigned char b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        o[n++] = static_cast<unsigned char>(0x40 | (b0 >> 2));
        o[n++] = static_cast<unsigned char>(0x40 | ((b0 & 0x03) << 4) | (b1 >> 4));
        o[n++] = static_cast<unsigned char>(0x40 | ((b1 & 0x0F) << 2) | (b2 >> 6));
        o[n++] = static_cast<unsigned char>(0x40 | (b2 & 0x3F));
    }
    size_t left = len - i;
    if (left == 0) {
        // A lone 0x40 closes data that fills its last group. The encoded length is thus never a
        // multiple of 4, and its remainder of 1, 2 or 3 stands for 0, 1 or 2 bytes after the full
        // groups.
        o[n++] = 0x40;
    } else if (left == 1) {
        unsigned char b0 = data[i];
        o[n++]           = static_cast<unsigned char>(0x40 | (b0 >> 2));
        o[n++]           = static_cast<unsigned char>(0x40 | ((b0 & 0x03) << 4));
    } else {
        unsigned char b0 = data[i], b1 = data[i + 1];
        o[n++]           = static_cast<unsigned char>(0x40 | (b0 >> 2));
        o[n++]           = static_cast<unsigned char>(0x40 | ((b0 & 0x03) << 4) | (b1 >> 4));
        o[n++]           = static_cast<unsigned char>(0x40 | ((b1 & 0x0F) << 2));
    }
    M_buf_direct_write_end(out, n);
}

// Reverses QX_tcpx_p16_encode. Shifts and masks use just the low 6 bits of each character, so the
// 0x40 marker drops out: 40 50 48 43 gives 01 02 03 again.
void QX_tcpx_p16_decode(M_buf_t *out, const char *text, size_t len)
{
    if (out == nullptr || text == nullptr || len < 2)
        return;
    const auto    *c    = reinterpret_cast<const unsigned char *>(text);
    size_t         room = (len / 4) * 3 + 3;
    unsigned char *o    = M_buf_direct_write_start(out, &room);
    size_t         n    = 0;
    size_t         i    = 0;
    // A single character left over carries no whole byte, so the closing 0x40 ends the loop
    // without output. Two characters left give one byte and three give two, through the breaks
    // below.
    while (len - i >= 2) {
        o[n++] = static_cast<unsigned char>((c[i] << 2) | ((c[i + 1] >> 4) & 0x03));
        if (len - i < 3)
            break;
        o[n++] = static_cast<unsigned char>((c[i + 1] << 4) | ((c[i + 2] >> 2) & 0x0F));
        if (len - i < 4)
            break;
        o[n++] = static_cast<unsigned char>((c[i + 2] << 6) | (c[i + 3] & 0x3F));
        i += 4;
    }
    M_buf_direct_write_end(out, n);
}

const char *QX_vega_scode_to_str(unsigned int scode)
{
    return lookup(kScodes, scode, "<unknown scode>");
}

const char *QX_vega_rcode_to_str(unsigned int rcode)
{
    return lookup(kRcodes, rcode, "<unknown rcode>");
}

const char *QX_vega_nak_to_str(unsigned int reason)
{
    return lookup(kNaks, reason, "unknown error");
}

// Parameters are checked before the first byte is added, so a false return leaves out unchanged. A
// null data pointer is accepted when len is 0.
bool QX_vega_build_emv(M_buf_t *out, unsigned char seq_id, unsigned char scode, unsigned char rcode,
                       const unsigned char *data, size_t len)
{
    if (out == nullptr || len > QX_VEGA_MAX_DATA || (data == nullptr && len != 0))
        return false;
    // The frame length leaves out its own 2 bytes. The 32 are 4 single bytes, two 12-byte names,
    // scode, rcode and the 2-byte data length; 10 bytes of data give 42.
    M_buf_add_uintbin(out, len + 32, 2, M_BUF_BIG_ENDIAN);
    M_buf_add_byte(out, QX_VEGA_TYPE_EMV);
    M_buf_add_byte(out, seq_id);
    M_buf_add_byte(out, 0x00);
    M_buf_add_byte(out, 0x01);
    add_name12(out, "ZORVANE");
    add_name12(out, "VEGA");
    M_buf_add_byte(out, scode);
    M_buf_add_byte(out, rcode);
    // This length is little-endian, unlike the frame length at the front.
    M_buf_add_uintbin(out, len, 2, M_BUF_LITTLE_ENDIAN);
    if (len != 0)
        M_buf_add_bytes(out, data, len);
    return true;
}

void QX_vega_build_ack(M_buf_t *out, unsigned char seq_id)
{
    if (out == nullptr)
        return;
    // Counts the two bytes that follow, type and sequence number.
    M_buf_add_uintbin(out, 2, 2, M_BUF_BIG_ENDIAN);
    M_buf_add_byte(out, QX_VEGA_TYPE_ACK);
    M_buf_add_byte(out, seq_id);
}

void QX_vega_build_session(M_buf_t *out, unsigned char type)
{
    if (out == nullptr)
        return;
    // 27 is three single bytes and two 12-byte names. Unlike an EMV message, this one carries no
    // sequence number.
    M_buf_add_uintbin(out, 27, 2, M_BUF_BIG_ENDIAN);
    M_buf_add_byte(out, type);
    M_buf_add_byte(out, 0x00);
    M_buf_add_byte(out, 0x01);
    add_name12(out, "ZORVANE");
    add_name12(out, "VEGA");
}

// Converts one element and moves the parser past it. On false, an element too long for BER has
// still been consumed, while an incomplete one stays in the parser, so a caller that loops must
// not expect progress after a failure.
bool QX_vega_read_next_tlv_buf(M_parser_t *parser, M_buf_t *out, size_t *value_off, size_t *value_len)
{
    if (parser == nullptr || out == nullptr)
        return false;
    size_t used = 0;
    bool   ok   = vega_elem_to_ber(M_parser_peek(parser), M_parser_len(parser), out, &used, value_off, value_len);
    M_parser_consume(parser, used);
    return ok;
}

// Converts elements until the first one that cannot be, and returns them as one string that the
// caller frees, or null when there was none. 00 9A 00 03 24 01 15 gives "9A03240115".
char *QX_vega_read_tlv_strdup(M_parser_t *parser)
{
    if (parser == nullptr)
        return nullptr;
    const unsigned char *d     = M_parser_peek(parser);
    size_t               avail = M_parser_len(parser);
    // Each element of 4 + n bytes becomes at most 2 * n + 12 characters:
    // three times the input (and the NUL) always holds the text.
    size_t room = avail * 3 + 16;
    char *q = static_cast<char *>(M_malloc(room));
    size_t pos  = 0;
    size_t used = 0;
    size_t out  = 0;
    size_t rel  = 0;
    for (;;) {
        size_t n = elem_to_ber_raw(d + pos, avail - pos, q + out, &used, &rel);
        if (n == SIZE_MAX)
            break;
        out += n;
        pos += used;
        used = 0;
    }
    // pos covers the converted elements; used adds the one that ended the walk if it was too long
    // for BER. An incomplete rest adds nothing and remains unread.
    M_parser_consume(parser, pos + used);
    if (out == 0) {
        M_free(q);
        return nullptr;
    }
    q[out] = '\0';
    return q;
}

// Takes a single element, where QX_vega_read_tlv_strdup takes all it can. Null means that nothing
// was converted; otherwise the caller owns the string.
char *QX_vega_read_next_tlv_strdup(M_parser_t *parser)
{
    M_buf_t *b = M_buf_create();
    if (!QX_vega_read_next_tlv_buf(parser, b, nullptr, nullptr) || M_buf_len(b) == 0) {
        M_buf_cancel(b);
        return nullptr;
    }
    return M_buf_finish_str(b, nullptr);
}

namespace {

// A hex value as bytes for the writers; false when it is not hex.
bool hex_value(const char *hex, M_buf_t *bytes)
{
    return M_str_isempty(hex) || M_buf_add_bytes_hex(bytes, hex);
}

} // namespace

// The scratch buffer is cancelled here only when the hex is bad; otherwise QX_vega_write_tlv_merge
// takes it over and cancels it.
bool QX_vega_write_tlv_hex(M_buf_t *out, unsigned int tag, const char *hex, size_t width)
{
    M_buf_t *v = M_buf_create();
    if (!hex_value(hex, v)) {
        M_buf_cancel(v);
        return false;
    }
    return QX_vega_write_tlv_merge(out, tag, v, width);
}

// Takes ownership of value and cancels it whether or not the write succeeds, so the caller must
// not touch it afterwards.
bool QX_vega_write_tlv_merge(M_buf_t *out, unsigned int tag, M_buf_t *value, size_t width)
{
    const bool ok = QX_vega_write_tlv(out, tag, reinterpret_cast<const unsigned char *>(M_buf_peek(value)),
                                      M_buf_len(value), width);
    M_buf_cancel(value);
    return ok;
}

// BER counterpart of QX_vega_write_tlv_hex, with the same handover of the scratch buffer.
bool QX_tcpx_write_std_tlv_hex(M_buf_t *out, const char *tag_hex, const char *hex, size_t width)
{
    M_buf_t *v = M_buf_create();
    if (!hex_value(hex, v)) {
        M_buf_cancel(v);
        return false;
    }
    return QX_tcpx_write_std_tlv_merge(out, tag_hex, v, width);
}

// Cancels value in both outcomes, like QX_vega_write_tlv_merge.
bool QX_tcpx_write_std_tlv_merge(M_buf_t *out, const char *tag_hex, M_buf_t *value, size_t width)
{
    const bool ok = QX_tcpx_write_std_tlv(out, tag_hex, reinterpret_cast<const unsigned char *>(M_buf_peek(value)),
                                          M_buf_len(value), width);
    M_buf_cancel(value);
    return ok;
}

// Writes tag, length and value, with a nonzero width as the fixed field size. Tag 9F02 with value
// 12 34 and width 6 gives 9F02 0006 000000001234.
bool QX_vega_write_tlv(M_buf_t *out, unsigned int tag, const unsigned char *value, size_t len, size_t width)
{
    if (out == nullptr || (value == nullptr && len != 0))
        return false;
    // Tag 0 counts as success with nothing written, so a caller can pass it for an element to be
    // left out.
    if (tag == 0)
        return true;
    size_t field = width != 0 ? width : len;
    // Tag and length must each fit in 2 bytes. Checking len against field before the header goes
    // out means that add_aligned cannot fail halfway through an element.
    if (tag > 0xFFFF || field >= 65536 || len > field)
        return false;
    M_buf_add_uintbin(out, tag, 2, M_BUF_BIG_ENDIAN);
    M_buf_add_uintbin(out, field, 2, M_BUF_BIG_ENDIAN);
    return add_aligned(out, value, len, width);
}

bool QX_tcpx_write_std_tlv(M_buf_t *out, const char *tag_hex, const unsigned char *value, size_t len,
                           size_t width)
{
    if (out == nullptr || M_str_isempty(tag_hex) || (value == nullptr && len != 0))
        return false;
    size_t field = width != 0 ? width : len;
    if (len > field)
        return false;
    // The tag is decoded into a scratch buffer first, so that bad hex leaves nothing of it in out.
    M_buf_t *tag = M_buf_create();
    bool     ok  = M_buf_add_bytes_hex(tag, tag_hex);
    if (ok)
        M_buf_add_bytes(out, M_buf_peek(tag), M_buf_len(tag));
    M_buf_cancel(tag);
    if (!ok)
        return false;
    if (field > kMaxBerLen)
        return true; // the tag alone, as the terminal expects
    // The length covers the padding too, so it is taken from field and not from len. Up to 127 it
    // is one byte; 128 to 255 need the 81 prefix and larger ones 82 with two bytes.
    if (field < 128) {
        M_buf_add_byte(out, static_cast<unsigned char>(field));
    } else if (field < 256) {
        M_buf_add_byte(out, 0x81);
        M_buf_add_byte(out, static_cast<unsigned char>(field));
    } else {
        M_buf_add_byte(out, 0x82);
        M_buf_add_uintbin(out, field, 2, M_BUF_BIG_ENDIAN);
    }
    return add_aligned(out, value, len, width);
}

// Turns a list of BER elements in hex into VEGA elements, all or nothing: one malformed element
// fails the text and out keeps just its earlier content. Elements that VEGA cannot hold are
// skipped without failing. 9A03240115 becomes 00 9A 00 03 24 01 15. An empty text is a success,
// and dev may be null, which turns the logging off.
bool QX_vega_convert_tlv_from_std(struct QX_dev *dev, M_buf_t *out, const char *ber_hex, const char *label)
{
    if (out == nullptr)
        return false;
    if (M_str_isempty(ber_hex))
        return true;
    const char *h       = ber_hex;
    size_t      hex_len = M_str_len(h);
    // Decoded on the fly; a VEGA element is at most 2 bytes longer than its
    // BER form (of at least 2 bytes), so twice the byte count holds them all.
    size_t         room  = hex_len + 4;
    // Marks where earlier content ends, for the truncation after a failure.
    size_t         start = M_buf_len(out);
    unsigned char *w     = M_buf_direct_write_start(out, &room);
    size_t         o     = 0;
    bool   ok = hex_len % 2 == 0;
    size_t n  = hex_len / 2;
    // Every byte of a good text is read exactly once on the way: a bad digit
    // anywhere fails the whole text.
    auto byte = [&](size_t at) {
        unsigned char hi = kHexValue[static_cast<unsigned char>(h[2 * at])];
        unsigned char lo = kHexValue[static_cast<unsigned char>(h[2 * at + 1])];
        // Valid digits leave the high nibble of both values clear, so one test covers the two. The
        // flag is only set here; the loops notice it later, and reading on meanwhile stays within
        // the text.
        if ((hi | lo) & 0xF0)
            ok = false;
        return static_cast<unsigned char>(hi << 4 | (lo & 0x0F));
    };
    // Where each element lies in the text (byte offsets), for the log.
    struct elem {
        size_t   tag_at, len_at, val_at, val_len;
        uint32_t tag;
        bool     kept;
    };
    // Positions are collected only when there is a device to log to.
    elem  *elems = dev != nullptr ? static_cast<elem *>(M_malloc(kMaxTags * sizeof(elem))) : nullptr;
    size_t i     = 0;
    size_t tags  = 0;
    while (ok && i < n) {
        if (++tags > kMaxTags) {
            ok = false;
            break;
        }
        size_t   tag_start = i;
        uint32_t tag       = 0;
        for (;;) {
            // A tag may take up to 7 bytes and must end before the text does.
            if (i >= n || i - tag_start >= 7) {
                ok = false;
                break;
            }
            unsigned char b = byte(i++);
            // Holds 32 bits, so for tags of more than 4 bytes the first ones are shifted out.
            tag             = tag << 8 | b;
            // The first byte announces more when its low 5 bits are all set, a later one when its
            // top bit is. 5A ends at once; 9F goes on and 02 ends it.
            if (i - tag_start == 1 ? (b & 0x1F) != 0x1F : (b & 0x80) == 0)
                break;
        }
        // At least the length byte must follow the tag.
        if (!ok || i >= n) {
            ok = false;
            break;
        }
        size_t   tag_len = i - tag_start;
        size_t   len_at  = i;
        uint64_t vlen    = byte(i++);
        // In the long form the low 7 bits count the length bytes: 82 01 2C has two of them and
        // means 300. The count is checked against the rest of the text before they are read, and 8
        // bytes are the most that vlen can hold.
        if (vlen & 0x80) {
            size_t cnt = vlen & 0x7F;
            if (cnt > 8 || cnt > n - i) {
                ok = false;
                break;
            }
            vlen = 0;
            for (size_t k = 0; k < cnt; k++)
                vlen = vlen << 8 | byte(i++);
        }
        // Also guarantees that vlen fits in size_t for the casts below.
        if (vlen > n - i) {
            ok = false;
            break;
        }
        // The VEGA header has 2 bytes each for tag and length; a longer tag or value has no place
        // in it.
        const bool kept = tag_len <= 2 && vlen < 65536;
        if (kept) {
            // A one-byte tag gets a zero high byte, which elem_to_ber_raw drops again on the way
            // back.
            w[o++] = tag_len == 2 ? byte(tag_start) : static_cast<unsigned char>(0);
            w[o++] = byte(tag_start + tag_len - 1);
            w[o++] = static_cast<unsigned char>(vlen >> 8);
            w[o++] = static_cast<unsigned char>(vlen & 0xFF);
            for (size_t k = 0; k < vlen; k++)
                w[o++] = byte(i + k);
        } else {
            // The result is unused; reading the bytes makes a bad digit in a skipped value fail
            // the text as well.
            for (size_t k = 0; k < vlen; k++)
                byte(i + k);
        }
        // Tags longer than 4 bytes are recorded as 0, since their first bytes are gone from the
        // 32-bit value.
        if (elems != nullptr)
            elems[tags - 1] = elem{tag_start, len_at, i, static_cast<size_t>(vlen), tag_len <= 4 ? tag : 0, kept};
        i += static_cast<size_t>(vlen);
    }
    // Commits the bytes written, or none if any element was bad.
    M_buf_direct_write_end(out, ok ? o : 0);
    if (!ok)
        M_buf_truncate(out, start);
    // What went to the kernel, and what could not: card data masked.
    for (size_t e = 0; ok && elems != nullptr && e < tags; e++) {
        const elem &x = elems[e];
        // Converted elements are logged only under a label; skipped ones are always reported.
        if (x.kept && M_str_isempty(label))
            continue;
        char *tag = M_strdup_max(h + 2 * x.tag_at, 2 * (x.len_at - x.tag_at));
        char *len = M_strdup_max(h + 2 * x.len_at, 2 * (x.val_at - x.len_at));
        char *val = M_strdup_max(h + 2 * x.val_at, 2 * x.val_len);
        // The whole value is overwritten with stars, while tag and length remain readable in the
        // log.
        if (M_tlv_tag_masked(x.tag))
            M_mem_set(val, '*', M_str_len(val));
        if (x.kept)
            QX_dev_log(dev, QX_LOG_DEBUG, "%s - tag: %s%s%s", label, tag, len, val);
        else
            QX_dev_log(dev, QX_LOG_WARN, "ignoring host tag, can't convert to VEGA format: %s%s%s", tag, len, val);
        M_free(tag);
        M_free(len);
        M_free(val);
    }
    M_free(elems);
    return ok;
}

// Fills exactly the requested number of rows, each 16 columns plus sep when it is not 0. It first
// measures the parts, then either lays them out one by one or, if they need too many rows, reflows
// the text as a whole and cuts it. A null text gives blank rows.
bool QX_tcpx_layout_display(M_buf_t *out, const char *text, size_t lines, unsigned char sep)
{
    if (out == nullptr)
        return false;
    if (text == nullptr)
        text = "";
    size_t len = M_str_len(text);
    for (size_t i = 0; i < len; i++) {
        if (text[i] == 0x02 || text[i] == 0x03)
            return false; // would end or restart the frame on the wire
    }
    // A row count out of range, 0 included, means the full display.
    if (lines < 1 || lines > QX_TCPX_DISPLAY_ROWS)
        lines = QX_TCPX_DISPLAY_ROWS;
    // Lines the FS-separated parts need.
    size_t need = 0;
    for (size_t start = 0;;) {
        // When the text ends with a separator, start equals len here; the search covers no bytes
        // and the last part is an empty line.
        const char *fs  = static_cast<const char *>(M_mem_chr(text + start, kFs, len - start));
        size_t      end = fs != nullptr ? static_cast<size_t>(fs - text) : len;
        // Without a buffer wrap_part only counts.
        need += wrap_part(nullptr, text + start, end - start, 0);
        if (fs == nullptr)
            break;
        start = end + 1;
    }
    size_t   written = 0;
    M_buf_t *lay     = M_buf_create();
    if (need <= lines) {
        for (size_t start = 0;;) {
            const char *fs  = static_cast<const char *>(M_mem_chr(text + start, kFs, len - start));
            size_t      end = fs != nullptr ? static_cast<size_t>(fs - text) : len;
            written += wrap_part(lay, text + start, end - start, sep);
            if (fs == nullptr)
                break;
            start = end + 1;
        }
    } else {
        // Too many lines: the whole text as one, cut to the lines allowed.
        char *flat = M_strdup(text);
        // With separators turned into spaces, words of different parts can share a line, which may
        // save enough rows to show more of the text.
        for (size_t i = 0; i < len; i++) {
            if (flat[i] == static_cast<char>(kFs))
                flat[i] = ' ';
        }
        M_buf_t *all = M_buf_create();
        wrap_part(all, flat, len, sep);
        // All lines have this same width, so the division gives the number of lines and the cut
        // falls between two of them.
        size_t line_w = QX_TCPX_DISPLAY_COLS + (sep != 0 ? 1 : 0);
        size_t total  = M_buf_len(all) / line_w;
        written       = total < lines ? total : lines;
        M_buf_add_bytes(lay, M_buf_peek(all), written * line_w);
        M_buf_cancel(all);
        M_free(flat);
    }
    for (; written < lines; written++) {
        M_buf_add_fill(lay, ' ', QX_TCPX_DISPLAY_COLS);
        if (sep != 0)
            M_buf_add_byte(lay, sep);
    }
    // Hands lay over to out, which has not been touched before this point.
    M_buf_merge(out, lay);
    return true;
}

// Compares dot-separated components from left to right, numbers by value, so "1.9" is less than
// "1.10". Null counts as an empty version.
bool QX_tcpx_version_less(const char *a, const char *b)
{
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    const char *pa = a;
    const char *pb = b;
    // Runs until both versions end. The one that ends first supplies components of 0 without text,
    // so "1.2" and "1.2.0" are equal.
    while (*pa != '\0' || *pb != '\0') {
        const char *ea   = M_str_chr(pa, '.');
        const char *eb   = M_str_chr(pb, '.');
        size_t      la   = ea != nullptr ? static_cast<size_t>(ea - pa) : M_str_len(pa);
        size_t      lb   = eb != nullptr ? static_cast<size_t>(eb - pb) : M_str_len(pb);
        uint64_t    na   = 0;
        uint64_t    nb   = 0;
        const char *ta   = nullptr;
        const char *tb   = nullptr;
        size_t      tla  = 0;
        size_t      tlb  = 0;
        split_component(pa, la, &na, &ta, &tla);
        split_component(pb, lb, &nb, &tb, &tlb);
        if (na != nb)
            return na < nb;
        // With equal numbers, a component with text after the number comes before one without:
        // "2.0-rc1" is less than "2.0". Two texts are compared without regard to case.
        if (tla != 0 || tlb != 0) {
            if (tla != 0 && tlb == 0)
                return true;
            if (tla == 0)
                return false;
            int c = casecmp_n(ta, tla, tb, tlb);
            if (c != 0)
                return c < 0;
        }
        // Steps over the dot, or stops at the terminating NUL, where the next round finds an empty
        // component.
        pa = ea != nullptr ? ea + 1 : pa + la;
        pb = eb != nullptr ? eb + 1 : pb + lb;
    }
    // Equal versions are not less, in either order of the arguments.
    return false;
}

} // extern "C"
