// ID TECH magnetic-stripe card record: plain tracks, or masked and encrypted
// tracks with hashes, the reader's serial number and the KSN or key id. The
// card data reach the result dictionary only once the whole record read.
#include "devices/drivers/idtech/qx_idtech.h"

#include <quarnix/base.h>

namespace {

// Indexed by encryption type minus one, so the order has to follow the type numbers 1 to 7. From
// the second entry on, the names are also what QX_idtech_string_to_e2e matches, so a renamed entry
// no longer reads back from text stored earlier.
const char *const k_e2e_names[] = {"NONE", "Lumifrayte", "AES", "TransArmor", "Voltage", "VISA FPE", "Verifone FPE"};

constexpr const char *k_missing_tracks = "unencrypted or masked+encrypted track data missing (need at least one track with both)";

void put_result(QX_dev_t *dev, const char *key, const char *val)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->result_dict, key, val);
}

// Rounds v up to a multiple of m, which must not be zero: 37 with m = 8 gives (37 + 7) / 8 * 8 =
// 40. Zero stays zero, so an absent track gets no encrypted bytes.
uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// Plain swipe: track 1 from its "%" to its "?", then track 2 from its ";" to
// its "?".
char *plain_tracks(M_parser_t *p)
{
    // The bytes are only peeked at and the parser never moves. The result is a new string the
    // caller frees, or null when neither track is complete. For example "%%B1?;2?" yields
    // "%B1?;2?".
    const char *s   = reinterpret_cast<const char *>(M_parser_peek(p));
    size_t      len = M_parser_len(p);
    size_t      i   = 0;
    while (i < len && s[i] != '%' && s[i] != ';')
        i++;
    M_buf_t *out = M_buf_create();
    if (i < len && s[i] == '%') {
        size_t j = i + 1;
        if (j < len && s[j] == '%')
            j++; // one doubled percent sign
        size_t k = j;
        while (k < len && s[k] != '?')
            k++;
        if (k < len) {
            M_buf_add_char(out, '%');
            M_buf_add_bytes(out, s + j, k + 1 - j);
        }
        // Without an end mark, track 1 is dropped and the scan jumps to the end, so a ";" inside
        // the unfinished text is not taken for the start of track 2.
        i = k < len ? k + 1 : len;
    }
    while (i < len && s[i] != ';')
        i++;
    if (i < len) {
        size_t j = i;
        while (j < len && s[j] != '?')
            j++;
        if (j < len)
            M_buf_add_bytes(out, s + i, j + 1 - i);
    }
    if (M_buf_len(out) == 0) {
        M_buf_cancel(out);
        return nullptr;
    }
    return M_buf_finish_str(out, nullptr);
}

} // namespace

extern "C" {

const char *QX_idtech_e2e_to_string(int type)
{
    // The range check comes first because the table has no entry for 0, which is also what
    // QX_idtech_string_to_e2e returns for an unknown name.
    if (type < 1 || type > 7)
        return "ERROR";
    return k_e2e_names[type - 1];
}

int QX_idtech_string_to_e2e(const char *name)
{
    if (M_str_caseeq(name, "None"))
        return QX_IDTECH_E2E_NONE;
    for (int i = 2; i <= 7; i++)
        if (M_str_caseeq(name, k_e2e_names[i - 1]))
            return i;
    return 0;
}

// Reads the record strictly front to back, since each field's presence and length depend on the
// status bytes before it. After the null check every exit goes through "done", which frees the
// temporaries and fills info_out, on failure too, with whatever was read until then.
QX_result_t QX_idtech_read_msr(QX_dev_t *dev, M_parser_t *p, const char **error, QX_idtech_carddata_info_t *info_out)
{
    QX_idtech_carddata_info_t info;
    M_mem_set(&info, 0, sizeof(info));
    // A caller that passes no error pointer gets this local one instead, so the code below can set
    // the text without testing. The texts are literals: nobody frees them.
    const char *dummy = nullptr;
    if (error == nullptr)
        error = &dummy;
    *error = nullptr;
    if (dev == nullptr || p == nullptr) {
        *error = "track status byte was missing";
        return QX_RESULT_DEVICE_ERROR;
    }
    // These are declared ahead of the first "goto done" because C++ does not allow a jump past an
    // initialised variable into its scope. Later locals sit in inner blocks for the same reason.
    QX_result_t   res    = QX_RESULT_DEVICE_ERROR;
    char         *e_track     = nullptr;
    size_t        e_track_len = 0;
    char         *e_id        = nullptr;
    unsigned char status = 0, cm = 0, eh = 0;
    unsigned char lens[3];
    auto fail = [&](QX_result_t r, const char *text) {
        res    = r;
        *error = text;
    };

    if (!M_parser_read_byte(p, &status)) {
        fail(QX_RESULT_DEVICE_ERROR, "track status byte was missing");
        goto done;
    }
    if (!M_parser_read_bytes(p, 3, lens)) {
        fail(QX_RESULT_DEVICE_ERROR, "track lengths were missing");
        goto done;
    }
    if (!M_parser_read_byte(p, &cm)) {
        fail(QX_RESULT_DEVICE_ERROR, "cleared/masked status byte was missing");
        goto done;
    }
    if (!M_parser_read_byte(p, &eh)) {
        fail(QX_RESULT_DEVICE_ERROR, "encrypted/hashed status byte was missing");
        goto done;
    }
    {
        bool any_enc = false;
        for (int i = 0; i < 3; i++) {
            info.track_len[i] = lens[i];
            // A set bit counts only when the track has a length. Bits 0 to 2 of cm mark masked
            // tracks, and the same bits of eh mark encrypted ones.
            info.masked[i]    = (cm & (1 << i)) != 0 && lens[i] != 0;
            info.encrypted[i] = (eh & (1 << i)) != 0 && lens[i] != 0;
            // The hash bits are the next three of eh. With eh = 0x9B, tracks 1 and 2 are encrypted
            // (bits 0 and 1), both are hashed (bits 3 and 4), and bit 7 announces a KSN.
            info.hashed[i]    = (eh & (1 << (3 + i))) != 0;
            any_enc           = any_enc || info.encrypted[i] != 0;
        }
        info.has_serial = (cm & 0x80) != 0;
        info.has_ksn    = (eh & 0x80) != 0;
        info.fallback   = (cm & 0x20) != 0;
        info.e2e        = (cm & 0x10) != 0 ? QX_IDTECH_E2E_AES : QX_IDTECH_E2E_LUMIFRAYTE;
        // The length limits apply only when some track is encrypted. A plain swipe is scanned for
        // its start and end marks, and its length bytes are not used to cut it.
        if (!any_enc) {
            info.e2e = QX_IDTECH_E2E_NONE;
        } else if (lens[0] > 79) {
            fail(QX_RESULT_DEVICE_ERROR, "card data corrupted, track length 1 exceeds max (79 chars)");
            goto done;
        } else if (lens[1] > 40) {
            fail(QX_RESULT_DEVICE_ERROR, "card data corrupted, track length 2 exceeds max (40 chars)");
            goto done;
        } else if (lens[2] > 107) {
            fail(QX_RESULT_DEVICE_ERROR, "card data corrupted, track legnth 3 exceeds max (107 chars)");
            goto done;
        }
    }
    info.hash_len = 20;
    info.ksn_len  = 10;
    if ((status & 0x40) != 0) {
        unsigned char a1 = 0, a2 = 0;
        if (!M_parser_read_byte(p, &a1)) {
            fail(QX_RESULT_DEVICE_ERROR, "additional status byte was missing");
            goto done;
        }
        // The second extra byte exists only when the first is nonzero. Otherwise a2 stays zero,
        // and the defaults set above hold.
        if (a1 != 0 && !M_parser_read_byte(p, &a2)) {
            fail(QX_RESULT_DEVICE_ERROR, "additional status byte was missing");
            goto done;
        }
        if ((a2 & 0x01) != 0)
            info.hash_len = 32;
        // This choice replaces the type taken from cm. Two bits select the entry: a2 = 0x06 has
        // 0x02 set and (6 >> 2) & 3 = 1, hence QX_IDTECH_E2E_VOLTAGE. It has to precede the
        // enc_len loop, which depends on the final type.
        if ((a2 & 0x02) != 0) {
            if ((a2 & 0x10) != 0) {
                fail(QX_RESULT_DEVICE_UNSUPPORTED, "unrecognized card data encryption type");
                goto done;
            }
            static const uint32_t k_types[] = {QX_IDTECH_E2E_TRANSARMOR, QX_IDTECH_E2E_VOLTAGE, QX_IDTECH_E2E_VISAFPE,
                                               QX_IDTECH_E2E_VERIFONE};
            info.e2e = k_types[(a2 >> 2) & 0x03];
        }
        info.has_mac = (a2 & 0x20) != 0;
        // The key id of this type is one byte longer than the 10-byte KSN, and the size of e_id
        // follows from ksn_len.
        if (info.e2e == QX_IDTECH_E2E_TRANSARMOR)
            info.ksn_len = 11;
    }
    for (int i = 0; i < 3; i++) {
        switch (info.e2e) {
            case QX_IDTECH_E2E_AES:
                info.enc_len[i] = round_up(lens[i], 16);
                break;
            case QX_IDTECH_E2E_LUMIFRAYTE:
                info.enc_len[i] = round_up(lens[i], 8);
                break;
            case QX_IDTECH_E2E_TRANSARMOR:
                // A fixed size whatever the track length, unlike the two block-cipher cases above,
                // which pad the track to 16 or 8 bytes.
                info.enc_len[i] = lens[i] != 0 ? 344 : 0;
                break;
            default:
                info.enc_len[i] = 0;
                break;
        }
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "card swipe status values:\n  encryption type:      %s\n  is fallback from ICC: %s\n",
               QX_idtech_e2e_to_string(static_cast<int>(info.e2e)), info.fallback ? "yes" : "no");

    if (info.e2e == QX_IDTECH_E2E_NONE) {
        char *plain = plain_tracks(p);
        if (plain == nullptr) {
            fail(QX_RESULT_UNSUPPORTEDCARD, k_missing_tracks);
            goto done;
        }
        put_result(dev, "trackdata", plain);
        M_free(plain);
        res = QX_RESULT_SUCCESS;
        goto done;
    }

    {
        // e_trackdata in one allocation of its exact size: the masked text
        // of each of tracks 1 and 2 that is masked and encrypted, then "|"
        // and the encrypted bytes as hex of each.
        size_t cap = 1;
        // The initial 1 is for the terminating zero. A single 37-byte track 2 padded to 40 needs 1
        // + 37 + 1 + 80 = 119 bytes. The conditions must stay the same as in the two copy loops
        // below, or they would write past the allocation.
        for (int i = 0; i < 2; i++)
            if (info.masked[i] && info.encrypted[i])
                cap += lens[i] + 1 + 2 * static_cast<size_t>(info.enc_len[i]);
        e_track     = static_cast<char *>(M_malloc(cap));
        e_track_len = 0;
    }
    for (int i = 0; i < 3; i++) {
        if (!info.masked[i])
            continue;
        if (M_parser_len(p) < lens[i]) {
            fail(QX_RESULT_DEVICE_ERROR, "masked track data was incorrectly formatted");
            goto done;
        }
        // Track 3, and a track that is masked but not encrypted, is stepped over without being
        // kept, so that the parser stands at the next field.
        if (i < 2 && info.encrypted[i]) {
            const char *t   = reinterpret_cast<const char *>(M_parser_peek(p));
            size_t      len = lens[i];
            M_mem_copy(e_track + e_track_len, t, len);
            // The masking also hides the format letter after "%", and it is put back here as "B".
            if (len >= 2 && t[0] == '%' && t[1] == '*')
                e_track[e_track_len + 1] = 'B';
            // Drops the masked character behind the end mark. The next write starts on top of it,
            // while the parser still moves by the full lens[i].
            if (len >= 2 && t[len - 2] == '?' && t[len - 1] == '*')
                len--;
            e_track_len += len;
        }
        M_parser_consume(p, lens[i]);
    }
    if (e_track_len == 0) {
        fail(QX_RESULT_UNSUPPORTEDCARD, k_missing_tracks);
        goto done;
    }
    for (int i = 0; i < 3; i++) {
        if (!info.encrypted[i])
            continue;
        if (M_parser_len(p) < info.enc_len[i]) {
            fail(QX_RESULT_DEVICE_ERROR, "encrypted track data was incorrectly formatted");
            goto done;
        }
        if (i < 2 && info.masked[i]) {
            size_t n               = static_cast<size_t>(info.enc_len[i]);
            // With both tracks present the text becomes masked1, masked2, "|", hex1, "|", hex2:
            // the masked parts come from the earlier loop and have no separator between them.
            e_track[e_track_len++] = '|';
            M_hex_encode(M_parser_peek(p), n, e_track + e_track_len, 2 * n, 0);
            e_track_len += 2 * n;
        }
        M_parser_consume(p, static_cast<size_t>(info.enc_len[i]));
    }
    e_track[e_track_len] = '\0';
    for (int i = 0; i < 3; i++) {
        if (!info.hashed[i])
            continue;
        if (M_parser_len(p) < info.hash_len) {
            fail(QX_RESULT_DEVICE_ERROR, "hashed track data was incorrectly formatted");
            goto done;
        }
        // Hashes are checked for presence only and then skipped.
        M_parser_consume(p, static_cast<size_t>(info.hash_len));
    }
    if (info.has_serial) {
        if (M_parser_len(p) < 10) {
            fail(QX_RESULT_DEVICE_ERROR, "device serial number was incorrectly formatted");
            goto done;
        }
        char       *sn     = M_parser_read_strdup(p, 10);
        const char *stored = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "serialnum") : nullptr;
        // The comparison takes place only when a serial number is stored for the device. The
        // number read is used for nothing else.
        bool        swap   = !M_str_isempty(stored) && !M_str_eq(stored, sn);
        M_free(sn);
        if (swap) {
            fail(QX_RESULT_DEVICE_SWAPPED,
                 "Unexpected device swap! Device serial number in MSR card data doesn't match stored value.");
            goto done;
        }
    }
    if (info.has_ksn) {
        if (info.e2e != QX_IDTECH_E2E_LUMIFRAYTE && info.e2e != QX_IDTECH_E2E_TRANSARMOR) {
            fail(QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type");
            goto done;
        }
        if (M_parser_len(p) < info.ksn_len) {
            fail(QX_RESULT_DEVICE_ERROR, "Auxiliary encryption info (KSN/KeyID) incorrectly formatted");
            goto done;
        }
        size_t n = static_cast<size_t>(info.ksn_len);
        // Both prefixes are 11 characters long, which the offsets below rely on. A 10-byte KSN
        // takes 11 + 20 + 1 = 32 bytes.
        e_id     = static_cast<char *>(M_malloc(11 + 2 * n + 1));
        M_mem_copy(e_id, info.e2e == QX_IDTECH_E2E_LUMIFRAYTE ? "Lumifrayte|" : "TransArmor|", 11);
        M_hex_encode(M_parser_peek(p), n, e_id + 11, 2 * n, 0);
        e_id[11 + 2 * n] = '\0';
        M_parser_consume(p, n);
    } else if (info.e2e == QX_IDTECH_E2E_TRANSARMOR) {
        fail(QX_RESULT_DEVICE_ERROR, "TransArmor KeyID missing from card data");
        goto done;
    } else if (info.e2e == QX_IDTECH_E2E_LUMIFRAYTE) {
        fail(QX_RESULT_DEVICE_ERROR, "DUKPT KSN missing from card data");
        goto done;
    }
    // The MAC, its length and the 10-byte KSN after it are consumed but not verified or reported.
    // Reading them is what makes the end-of-record test below meaningful.
    if (info.has_mac) {
        size_t mac_len = 0;
        if (!QX_nga_read_len(p, &mac_len)) {
            fail(QX_RESULT_DEVICE_ERROR, "MAC sent, but MAC length is missing");
            goto done;
        }
        if (!M_parser_consume(p, mac_len)) {
            fail(QX_RESULT_DEVICE_ERROR, "MAC sent, but MAC value is missing");
            goto done;
        }
        if (!M_parser_consume(p, 10)) {
            fail(QX_RESULT_DEVICE_ERROR, "MAC sent, but MAC DUKPT KSN is missing");
            goto done;
        }
    }
    // Leftover bytes mean that the lengths and the status bits did not describe this record, so it
    // is refused as a whole.
    if (M_parser_len(p) != 0) {
        fail(QX_RESULT_DEVICE_ERROR, "Unrecognized additional card data at end of message.");
        goto done;
    }
    // The results are stored only here, after the last check, so a failed encrypted record adds
    // nothing to the dictionary.
    put_result(dev, "e_trackdata", e_track);
    if (e_id != nullptr)
        put_result(dev, "e_id", e_id);
    res = QX_RESULT_SUCCESS;

done:
    M_free(e_track);
    M_free(e_id);
    if (info_out != nullptr)
        *info_out = info;
    return res;
}

} // extern "C"
