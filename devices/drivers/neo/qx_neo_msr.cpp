// The reader's encrypted magnetic-stripe record (tag DFEE23): read field by
// field into the track text handed to the application. Every length in the
// record is checked against what is left of it and against the room the
// parsed record has for the texts; tracks never reach a log line.
#include "devices/drivers/neo/qx_neo_int.hpp"

#include <zorvane/qz_mask.h>

#include <cstdarg>

using namespace zorvane::neo;

namespace {

// The track length fields are single bytes and can say up to 255, so f_clear_track tests against
// this limit before it reads into text.
constexpr size_t k_track_max = 128; // characters of a clear or masked track
// 256 digits are 128 bytes, which is also what 128 track characters come to after rounding up to
// 8-byte blocks.
constexpr size_t k_enc_max   = 256; // hex digits of an encrypted track

// What is known of one track. The present flags come from the two status bytes and len from the
// length fields before them; len counts clear characters and is also the base for the encrypted
// size. The record is zero-filled, so text and enc are empty strings for a track that was not
// stored.
struct track {
    bool   clear_present;
    bool   enc_present;
    bool   hash_present;
    size_t len;
    char   text[k_track_max + 1];
    char   enc[k_enc_max + 1];
};

// State handed from one field reader to the next: early fields set flags and sizes that later ones
// act on. It is created with M_malloc_zero and released with M_free, so it must not gain members
// that need a constructor or destructor.
struct neo_msrdata_t {
    M_parser_t *p;
    bool        swipe_from_chip;
    bool        optional_present;
    bool        serial_present;
    bool        ksn_present;
    bool        mac_present;
    // Bytes, not hex digits. It starts at 20 and becomes 32 when the optional flags ask for it.
    size_t      hash_len;
    size_t      ksn_len;
    // Block size used to round encrypted lengths up. enc_len divides by it, so it must be set
    // before the fields are read and never be zero.
    size_t      block;
    uint8_t     track_status;
    uint8_t     clear_status;
    uint8_t     enc_status;
    track       t[3];
};

// What each field reader receives. The err text means something only after a reader has returned
// false.
struct field_ctx {
    QX_dev_t      *dev;
    neo_msrdata_t *m;
    char           err[256];
};

// Returns the caller's buffer so that the call can stand inside a log argument list. The buffer
// has to live until the log call is done, and a label that does not fit is cut.
const char *pad(const char *label, char *buf, size_t size)
{
    M_snprintf(buf, size, "%-40s", label);
    return buf;
}

void log_byte(field_ctx &c, const char *label, uint8_t v)
{
    char b[64];
    QX_dev_log(c.dev, QX_LOG_DEBUG, "  %s: 0x%02X", pad(label, b, sizeof(b)), v);
}
void log_num(field_ctx &c, const char *label, size_t v)
{
    char b[64];
    QX_dev_log(c.dev, QX_LOG_DEBUG, "  %s: %u", pad(label, b, sizeof(b)), static_cast<unsigned>(v));
}
void log_text(field_ctx &c, const char *label, const char *v)
{
    char b[64];
    QX_dev_log(c.dev, QX_LOG_DEBUG, "  %s: %s", pad(label, b, sizeof(b)), v);
}
// Takes a length and not the text, so the value itself cannot get into the log from here; the mask
// is built from the count alone.
void log_hidden(field_ctx &c, const char *label, size_t len)
{
    M_buf_t *buf = M_buf_create();
    QZ_mask_add_hidden(buf, len);
    char *t = M_buf_finish_str(buf, nullptr);
    log_text(c, label, t);
    M_free(t);
}
void log_word(field_ctx &c, const char *label, const char *word)
{
    char b[64];
    QX_dev_log(c.dev, QX_LOG_DEBUG, "  %s: %s", pad(label, b, sizeof(b)), word);
}

bool err(field_ctx &c, const char *fmt, ...) M_PRINTF(2, 3);
// The result is false so that a reader can record its message and fail in one return statement.
bool err(field_ctx &c, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(c.err, sizeof(c.err), fmt, ap);
    va_end(ap);
    return false;
}

bool read_u8(field_ctx &c, uint8_t *v, const char *what)
{
    if (!M_parser_read_byte(c.m->p, v))
        return err(c, "Error reading %s", what);
    return true;
}

bool f_stx(field_ctx &c, const char *label)
{
    uint8_t v = 0;
    if (!read_u8(c, &v, "STX"))
        return false;
    if (v != 0x02)
        return err(c, "Bad STX (expected 0x02, received 0x%02X)", v);
    log_byte(c, label, v);
    return true;
}

// The count covers the payload without the three closing bytes. With 103 bytes left after this
// field, the count must be exactly 100. The test for fewer than three comes first because rem is
// unsigned and the subtraction would wrap to a huge number.
bool f_length(field_ctx &c, const char *label)
{
    uint64_t n = 0;
    if (!M_parser_read_uint(c.m->p, M_PARSER_INTEGER_LITTLEENDIAN, 2, 0, &n))
        return err(c, "Error reading length");
    size_t rem = M_parser_len(c.m->p);
    if (rem < 3 || rem - 3 != n)
        return err(c, "Bad length (expected %llu, received %zu)", static_cast<unsigned long long>(n),
                   rem < 3 ? static_cast<size_t>(0) : rem - 3);
    log_num(c, label, static_cast<size_t>(n));
    return true;
}

// Depends on f_length having run: it proved that at least three bytes remain, which makes the n -
// 1 and n - 3 indexes valid. The bytes are only peeked at, so the fields that follow still read
// them from the start of the payload.
bool f_validate(field_ctx &c, const char *)
{
    const unsigned char *b = M_parser_peek(c.m->p);
    size_t               n = M_parser_len(c.m->p);
    if (b[n - 1] != 0x03)
        return err(c, "Invalid ETX (expected 0x03, received 0x%02X)", b[n - 1]);
    // Both run over the payload alone, one as an XOR and one as a sum modulo 256. A payload of 01
    // 02 03 gives an LRC of 00 and a checksum of 06, so the record must end in 00 06 03.
    uint8_t lrc = 0, sum = 0;
    for (size_t i = 0; i + 3 < n; i++) {
        lrc ^= b[i];
        sum = static_cast<uint8_t>(sum + b[i]);
    }
    if (lrc != b[n - 3])
        return err(c, "Invalid LRC");
    if (sum != b[n - 2])
        return err(c, "Invalid Checksum");
    // Cuts the trailer off, so that the later checks of what is left count payload bytes only and
    // no field can run into the LRC, checksum or ETX.
    M_parser_truncate(c.m->p, n - 3);
    return true;
}

bool f_encode_type(field_ctx &c, const char *label)
{
    uint8_t v = 0;
    if (!read_u8(c, &v, "card encode type"))
        return false;
    log_byte(c, label, v);
    return true;
}

bool f_track_status(field_ctx &c, const char *label)
{
    if (!read_u8(c, &c.m->track_status, "track status"))
        return false;
    // Decides whether f_optional reads anything; the rest of the status byte is only kept and
    // logged.
    c.m->optional_present = (c.m->track_status & 0x40) != 0;
    log_byte(c, label, c.m->track_status);
    return true;
}

// The length is read whether or not the track was sent, since the status bytes that tell come
// later in the record.
bool f_track_len(field_ctx &c, const char *label, int i)
{
    uint8_t v = 0;
    if (!read_u8(c, &v, "track length"))
        return false;
    c.m->t[i].len = v;
    log_num(c, label, v);
    return true;
}
bool f_t1_len(field_ctx &c, const char *l) { return f_track_len(c, l, 0); }
bool f_t2_len(field_ctx &c, const char *l) { return f_track_len(c, l, 1); }
bool f_t3_len(field_ctx &c, const char *l) { return f_track_len(c, l, 2); }

// Bits 0 to 2 say which tracks were sent in clear or masked form. A value of 0x83 means tracks 1
// and 2 are there, track 3 is not, and a serial number follows further on.
bool f_clear_status(field_ctx &c, const char *label)
{
    uint8_t v = 0;
    if (!read_u8(c, &v, "clear/masked data sent status"))
        return false;
    c.m->clear_status = v;
    for (int i = 0; i < 3; i++)
        c.m->t[i].clear_present = (v & (1 << i)) != 0;
    if (v & 0x10)
        QX_dev_log(c.dev, QX_LOG_WARN, "Unsupported encryption type (AES)");
    // Only noted here. The track text has not been read yet, so the change it calls for waits
    // until all fields are done.
    c.m->swipe_from_chip = (v & 0x20) != 0;
    if (c.m->swipe_from_chip)
        QX_dev_log(c.dev, QX_LOG_DETAIL, "Swipe from Chip Card");
    c.m->serial_present = (v & 0x80) != 0;
    log_byte(c, label, v);
    return true;
}

// Bits 0 to 2 mark encrypted tracks and bits 3 to 5 the hashes of the same tracks. For example,
// 0x9B marks both for tracks 1 and 2 and, through its top bit, a KSN.
bool f_enc_status(field_ctx &c, const char *label)
{
    uint8_t v = 0;
    if (!read_u8(c, &v, "encrypted/hash data sent status"))
        return false;
    c.m->enc_status = v;
    for (int i = 0; i < 3; i++) {
        c.m->t[i].enc_present  = (v & (1 << i)) != 0;
        c.m->t[i].hash_present = (v & (0x08 << i)) != 0;
    }
    c.m->ksn_present = (v & 0x80) != 0;
    log_byte(c, label, v);
    return true;
}

// Must run before the hash, KSN and MAC fields, because its flags set their sizes and presence.
// Without the block, or with a length of zero, the defaults from neo_msr_read stay in force.
bool f_optional(field_ctx &c, const char *label)
{
    if (!c.m->optional_present) {
        log_word(c, label, "not present");
        return true;
    }
    uint8_t n = 0;
    if (!read_u8(c, &n, "optional bytes length"))
        return false;
    if (M_parser_len(c.m->p) < n)
        return err(c, "Error reading optional bytes");
    if (n > 0) {
        uint8_t flags = 0;
        M_parser_read_byte(c.m->p, &flags);
        if (flags & 0x01)
            c.m->hash_len = 32;
        // Flags of 0x12 have this bit set and give type 4, so the KSN is read as 11 bytes instead
        // of 10. Types 5 to 7 have no name in the table and must not index it.
        if (flags & 0x02) {
            static const char *const k_types[] = {"TransArmor", "Voltage", "Visa FPE", "Verifon FPE", "TransArmor TDES"};
            unsigned                 type      = (flags >> 2) & 0x07;
            if (type < 5)
                QX_dev_log(c.dev, QX_LOG_WARN, "Unsupported encryption type (%s)", k_types[type]);
            if (type == 0 || type == 4)
                c.m->ksn_len = 11;
        }
        c.m->mac_present = (flags & 0x20) != 0;
        // One byte, the flags, is already read. The rest of the block is skipped by its stated
        // length, so a longer block does not shift the fields after it.
        M_parser_consume(c.m->p, n - 1u);
        log_byte(c, label, flags);
    }
    return true;
}

bool f_clear_track(field_ctx &c, const char *label, int i)
{
    track &t = c.m->t[i];
    if (!t.clear_present) {
        log_word(c, label, "not present");
        return true;
    }
    if (t.len > k_track_max)
        return err(c, "Track %d data too long (%u characters)", i + 1, static_cast<unsigned>(t.len));
    if (!M_parser_read_bytes(c.m->p, t.len, reinterpret_cast<unsigned char *>(t.text)))
        return err(c, "Error parsing Track %d clear/masked data", i + 1);
    t.text[t.len] = '\0';
    // A masked format letter in track 1 is put back, so "%*" becomes "%B". In a shorter text the
    // terminator stops the match.
    if (i == 0 && t.text[0] == '%' && t.text[1] == '*')
        t.text[1] = 'B';
    log_hidden(c, label, t.len);
    return true;
}
bool f_t1_clear(field_ctx &c, const char *l) { return f_clear_track(c, l, 0); }
bool f_t2_clear(field_ctx &c, const char *l) { return f_clear_track(c, l, 1); }
bool f_t3_clear(field_ctx &c, const char *l)
{
    // Track 3 is never stored, so no size limit applies, but its bytes must still be consumed or
    // the next field would start in the middle of them.
    track &t = c.m->t[2];
    if (t.clear_present && !M_parser_consume(c.m->p, t.len))
        return err(c, "Error parsing Track 3 clear/masked data");
    log_word(c, l, "not using");
    return true;
}

// Rounds a clear length up to whole blocks. With blocks of 8, 37 becomes 40, 40 stays 40 and 0
// stays 0.
size_t enc_len(const neo_msrdata_t *m, size_t len) { return (len + m->block - 1) / m->block * m->block; }

bool f_enc_track(field_ctx &c, const char *label, int i)
{
    track &t = c.m->t[i];
    if (!t.enc_present) {
        log_word(c, label, "not present");
        return true;
    }
    size_t n = enc_len(c.m, t.len);
    // The hex text needs two digits for each byte, so the limit is tested on the doubled size
    // before anything is copied into enc.
    if (n * 2 > k_enc_max)
        return err(c, "Track %d encrypted data too long (%u bytes)", i + 1, static_cast<unsigned>(n));
    if (M_parser_len(c.m->p) < n)
        return err(c, "Error parsing Track %d encrypted data", i + 1);
    char *hex = M_parser_read_strdup_hex(c.m->p, n);
    M_str_cpy(t.enc, sizeof(t.enc), M_str_safe(hex));
    M_free(hex);
    log_hidden(c, label, n * 2);
    return true;
}
bool f_t1_enc(field_ctx &c, const char *l) { return f_enc_track(c, l, 0); }
bool f_t2_enc(field_ctx &c, const char *l) { return f_enc_track(c, l, 1); }
bool f_t3_enc(field_ctx &c, const char *l)
{
    track &t = c.m->t[2];
    if (t.enc_present && !M_parser_consume(c.m->p, enc_len(c.m, t.len)))
        return err(c, "Error parsing Track 3 encrypted data");
    log_word(c, l, "not using");
    return true;
}

bool f_hash(field_ctx &c, const char *label, int i)
{
    // The hash is not used, yet its size must be right: skipping 20 bytes where 32 were sent would
    // misplace the serial number and everything after it.
    if (c.m->t[i].hash_present && !M_parser_consume(c.m->p, c.m->hash_len))
        return err(c, "Error reading Track %d hash", i + 1);
    log_word(c, label, "(skip)");
    return true;
}
bool f_h1(field_ctx &c, const char *l) { return f_hash(c, l, 0); }
bool f_h2(field_ctx &c, const char *l) { return f_hash(c, l, 1); }
bool f_h3(field_ctx &c, const char *l) { return f_hash(c, l, 2); }

bool f_serial(field_ctx &c, const char *label)
{
    if (!c.m->serial_present) {
        log_word(c, label, "not present");
        return true;
    }
    char sn[11];
    if (!M_parser_read_bytes(c.m->p, 10, reinterpret_cast<unsigned char *>(sn)))
        return err(c, "Error reading serial number");
    sn[10] = '\0';
    log_text(c, label, sn);
    // The reader that opened is the one in the device information; a
    // record from any other reader is not taken.
    const char *known = c.dev->info != nullptr ? M_hash_dict_get_direct(c.dev->info, "serialnum") : nullptr;
    // The comparison ignores case and covers ten characters. When no serial number is known for
    // the device, the one in the record is accepted as it is.
    if (!M_str_isempty(known) && !M_str_caseeq_max(known, sn, 10))
        return err(c, "Mismatched serial numbers");
    return true;
}

bool f_ksn(field_ctx &c, const char *label)
{
    if (!c.m->ksn_present) {
        log_word(c, label, "not present");
        return true;
    }
    // A record that is too short yields null here and so shares the error path of a failed
    // conversion.
    char *hex = M_parser_len(c.m->p) >= c.m->ksn_len ? M_parser_read_strdup_hex(c.m->p, c.m->ksn_len) : nullptr;
    if (hex == nullptr)
        return err(c, "Failed to hex-encode KSN");
    log_hidden(c, label, M_str_len(hex));
    M_hash_dict_insert(result_dict(c.dev), "e_id", hex);
    M_free(hex);
    return true;
}

bool f_mac(field_ctx &c, const char *label)
{
    if (c.m->mac_present) {
        // The MAC carries its own two-byte length, low byte first: 04 00 means that four more
        // bytes are skipped.
        uint64_t n = 0;
        if (!M_parser_read_uint(c.m->p, M_PARSER_INTEGER_LITTLEENDIAN, 2, 0, &n) || !M_parser_consume(c.m->p, n))
            return err(c, "Error reading MAC length");
    }
    log_word(c, label, "(skip)");
    return true;
}

bool f_mac_ksn(field_ctx &c, const char *label)
{
    if (c.m->mac_present && !M_parser_consume(c.m->p, 10))
        return err(c, "Error reading KSN for MAC DUKPT");
    log_word(c, label, "(skip)");
    return true;
}

// One step of the record: the label for the log and the reader that handles it.
struct field_fn {
    const char *label;
    bool (*fn)(field_ctx &, const char *);
};

// The order is the byte order of the record and must not change, since each reader starts where
// the last one stopped. Data Validation consumes no field but has to stand between the length and
// the payload.
constexpr field_fn k_fields[] = {
    {"Field 1: STX", f_stx},
    {"Field 2: Data Length", f_length},
    {"Data Validation", f_validate},
    {"Field 3: Card Encode Type", f_encode_type},
    {"Field 4: Track Status", f_track_status},
    {"Field 5: Track1 data length", f_t1_len},
    {"Field 6: Track2 data length", f_t2_len},
    {"Field 7: Track3 data length", f_t3_len},
    {"Field 8: Clear/masked data sent status", f_clear_status},
    {"Field 9: Encrypted/Hash data sent status", f_enc_status},
    {"Field 10/11: Optional bytes", f_optional},
    {"Field 12: Track1 clear/masked data", f_t1_clear},
    {"Field 13: Track2 clear/masked data", f_t2_clear},
    {"Field 14: Track3 clear/masked data", f_t3_clear},
    {"Field 15: Track1 encrypted data", f_t1_enc},
    {"Field 16: Track2 encrypted data", f_t2_enc},
    {"Field 17: Track3 encrypted data", f_t3_enc},
    {"Field 19: Track1 hashed", f_h1},
    {"Field 20: Track2 hashed", f_h2},
    {"Field 21: Track3 hashed", f_h3},
    {"Field 22: Reader Serial Number", f_serial},
    {"Field 23: KSN or Key ID", f_ksn},
    {"Field 24/25: MAC Value", f_mac},
    {"Field 26: KSN for MAC DUKPT", f_mac_ksn},
};

// A chip card's swipe: the first service-code digit after the separator
// becomes 2.
void chip_service_code(QX_dev_t *dev, char *text, char sep, bool last, int track_no)
{
    // Track 1 has a separator on both sides of the name, so its last one is wanted; track 2 is
    // searched for its first. In "=25121010" the four digits 2512 are passed over and the 1 after
    // them becomes 2.
    char *at = last ? M_str_rchr(text, sep) : M_str_chr(text, sep);
    if (at == nullptr)
        return;
    // The terminator is not a digit, so a short text ends the loop before at[] is read past its
    // end.
    for (int i = 1; i <= 4; i++)
        if (!M_chr_isdigit(at[i]))
            return;
    if (at[5] == '\0')
        return;
    at[5] = '2';
    QX_dev_log(dev, QX_LOG_DEBUG, "Overwriting masked service code for track %d", track_no);
}

// Drops a single asterisk that follows the end sentinel, so ";1234?*" is added as ";1234?". Empty
// text adds nothing.
void add_track(M_buf_t *out, const char *text)
{
    size_t n = M_str_len(text);
    if (n >= 2 && text[n - 1] == '*' && text[n - 2] == '?')
        n--;
    M_buf_add_bytes(out, text, n);
}

} // namespace

// Returns a newly built string for the caller to free, or null with the reason in error. The
// string is track 1 followed directly by track 2, then a '|' and the hex digits for each of the
// two that came encrypted.
extern "C" char *neo_msr_read(QX_dev_t *dev, const char *hex, char *error, size_t error_size)
{
    size_t hlen = M_str_len(hex);
    if (hlen < 6) {
        QX_dev_log(dev, QX_LOG_DETAIL, "MSR data (DFEE23): Missing data (length is %zu)", hlen);
        M_str_cpy(error, error_size, "Missing MSR data");
        return nullptr;
    }
    size_t         n     = 0;
    unsigned char *bytes = M_bincodec_decode_alloc(hex, hlen, &n, M_BINCODEC_HEX);
    if (bytes == nullptr) {
        M_str_cpy(error, error_size, "Failed to decode MSR data");
        return nullptr;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "Reading MSR data");
    auto *m     = static_cast<neo_msrdata_t *>(M_malloc_zero(sizeof(neo_msrdata_t)));
    m->p        = M_parser_create_const(bytes, n, M_PARSER_FLAG_NONE);
    // Sizes that hold unless f_optional changes the first two.
    m->hash_len = 20;
    m->ksn_len  = 10;
    m->block    = 8;
    field_ctx c{dev, m, {}};
    bool      ok = true;
    for (const auto &f : k_fields) {
        if (!f.fn(c, f.label)) {
            char b[64];
            QX_dev_log(dev, QX_LOG_DETAIL, "MSR data (DFEE23): %s: %s", pad(f.label, b, sizeof(b)), c.err);
            M_str_cpy(error, error_size, c.err);
            ok = false;
            break;
        }
    }
    char *out = nullptr;
    if (ok) {
        // Bytes left over after the last field are logged but do not make the record fail.
        if (M_parser_len(m->p) != 0)
            QX_dev_log(dev, QX_LOG_DETAIL, "MSR data (DFEE23): %zu bytes remaining", M_parser_len(m->p));
        if (m->swipe_from_chip) {
            chip_service_code(dev, m->t[0].text, '^', true, 1);
            chip_service_code(dev, m->t[1].text, '=', false, 2);
        }
        char *t2 = m->t[1].text;
        // Index 6 is the masked character, so the text then starts ";373953"; the second case
        // gives ";374245".
        if (M_str_eq_start(t2, ";37395*"))
            t2[6] = '3';
        else if (M_str_eq_start(t2, ";37424*"))
            t2[6] = '5';
        M_buf_t *b = M_buf_create();
        add_track(b, m->t[0].text);
        add_track(b, t2);
        // Only tracks that are present add a separator, so a single '|' part may belong to either
        // track.
        for (int i = 0; i < 2; i++) {
            if (m->t[i].enc_present) {
                M_buf_add_byte(b, '|');
                M_buf_add_str(b, m->t[i].enc);
            }
        }
        out = M_buf_finish_str(b, nullptr);
    }
    // The parser goes first because it was created over bytes.
    M_parser_destroy(m->p);
    M_free(m);
    M_free(bytes);
    return out;
}
