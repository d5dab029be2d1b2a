// On-Guard card data of the RBA and UPP terminals: masked card images with
// the encrypted block and its KSN, or the clear keyed and swiped forms that
// On-Guard terminals also send.
#include "devices/drivers/rba/qx_rba.h"

#include <quarnix/base.h>

namespace {

// Turns card data from a terminal into entries of the device's result dictionary.
// QX_dev_rba_parse_enc_onguard first tells the clear forms from the masked image and passes most
// clear input to the two helper parsers. For a masked image it rebuilds a card text with zeros in
// the middle of the number, then walks the rest with a cursor. Depending on a flag digit, that
// rest holds an encrypted block or clear fields. Failures return false and put a text in err,
// though entries stored earlier stay in the dictionary.
constexpr char FS = 0x1C;

// Returns false so that callers can report and leave in one statement; err may be null.
bool fail(char *err, size_t err_len, const char *text)
{
    if (err != nullptr && err_len != 0)
        M_str_cpy(err, err_len, text);
    return false;
}

void put(QX_dev_t *dev, const char *key, const char *val)
{
    // The dictionary is created on the first stored value, so a parse that stores nothing leaves
    // it as it was.
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->result_dict, key, val);
}

// A cursor over the data.
struct cursor {
    const char *s;
    size_t      len;
    // pos must not pass len, or left() would wrap to a huge value; num2 and field check the
    // remaining length before they move it.
    size_t      pos = 0;
    size_t      left() const { return len - pos; }
    // Two decimal digits; false when unreadable.
    bool num2(size_t *out)
    {
        // The position moves only when both digits are there, so a failed read can be followed by
        // another try at the same place.
        if (left() < 2 || !M_chr_isdigit(s[pos]) || !M_chr_isdigit(s[pos + 1]))
            return false;
        *out = static_cast<size_t>((s[pos] - '0') * 10 + (s[pos + 1] - '0'));
        pos += 2;
        return true;
    }
    // A two-digit length and that many characters (cut at the end).
    bool field(M_buf_t *out)
    {
        // "05HELLO" yields HELLO and moves 7 characters on. A length past the end is shortened,
        // not refused, so false means only that the length was unreadable. A null out skips the
        // field.
        size_t n = 0;
        if (!num2(&n))
            return false;
        if (n > left())
            n = left();
        if (out != nullptr)
            M_buf_add_bytes(out, s + pos, n);
        pos += n;
        return true;
    }
};

} // namespace

extern "C" {

// Reads the account between the first FS, if there is one, and the '='. FS followed by
// "12345=2512" gives account 12345, and expdate 1225 if the stored keyed-verify value asks for it.
bool QX_dev_rba_parse_enc_onguard_unenc_keyed_non_onguard_unenc(QX_dev_t *dev, const char *data, char *err,
                                                                size_t err_len)
{
    if (dev == nullptr || data == nullptr)
        return fail(err, err_len, "Could not read account");
    const char *p = M_str_chr(data, FS);
    p             = p != nullptr ? p + 1 : data;
    const char *eq = M_str_chr(p, '=');
    size_t      n  = eq != nullptr ? static_cast<size_t>(eq - p) : M_str_len(p);
    if (n == 0)
        return fail(err, err_len, "Could not read account");
    char *acct = M_strdup_max(p, n);
    put(dev, "account", acct);
    M_free(acct);
    uint64_t verify = 0;
    if (dev->driver_store != nullptr)
        M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_KEYED_VERIFY, &verify);
    // Only the lowest bit of the value decides whether an expiry date is required.
    if ((verify & 1) == 0)
        return true;
    if (eq == nullptr || M_str_len(eq + 1) < 4)
        return fail(err, err_len, "Could not read expdate");
    const char *yymm = eq + 1;
    // Four zeros stand for no date: the call succeeds without storing an expdate.
    if (M_str_eq_max(yymm, "0000", 4))
        return true;
    // The data has the year first and the result has the month first, so 2512 becomes 1225.
    char mmyy[5] = {yymm[2], yymm[3], yymm[0], yymm[1], '\0'};
    put(dev, "expdate", mmyy);
    return true;
}

// Adds the start and end marks that the data lacks: "123=2512" is stored as ";123=2512?". The '^'
// is looked for first, so data holding both characters gets the '%' mark.
bool QX_dev_rba_parse_enc_onguard_unenc_swipe_non_onguard_unenc(QX_dev_t *dev, const char *data, char *err,
                                                                size_t err_len)
{
    if (dev == nullptr || M_str_isempty(data))
        return fail(err, err_len, "Could not read trackdata");
    char lead = 0;
    char tail = '?';
    if (M_str_chr(data, '^') != nullptr)
        lead = '%';
    else if (M_str_chr(data, '=') != nullptr)
        lead = ';';
    else
        return fail(err, err_len, "Could not read trackdata: Data present but no tracks");
    M_buf_t *b = M_buf_create();
    M_buf_add_byte(b, static_cast<unsigned char>(lead));
    M_buf_add_str(b, data);
    M_buf_add_byte(b, static_cast<unsigned char>(tail));
    char *t = M_buf_finish_str(b, nullptr);
    put(dev, "trackdata", t);
    M_free(t);
    return true;
}

// The checks run from the clear form ending in FS, through clear data behind the last FS, to the
// masked image. The order matters, since the fixed offsets used for the image mean nothing in the
// clear forms.
bool QX_dev_rba_parse_enc_onguard(QX_dev_t *dev, const char *data, bool swipe, char *err, size_t err_len)
{
    if (dev == nullptr)
        return fail(err, err_len, "Missing OnGuard account information: Empty");
    size_t len = M_str_len(data);
    QX_dev_log(dev, QX_LOG_DEBUG, "On-Guard data received (%zu bytes)", len);
    if (len == 0)
        return fail(err, err_len, "Missing OnGuard account information: Empty");

    // Clear form.
    char first = data[0];
    if ((M_chr_isdigit(first) || first == FS || first == 'B' || first == 'M') && data[len - 1] == FS) {
        if (!swipe)
            return QX_dev_rba_parse_enc_onguard_unenc_keyed_non_onguard_unenc(dev, data, err, err_len);
        const char *fs1 = M_str_chr(data, FS);
        const char *fs2 = fs1 != nullptr ? M_str_chr(fs1 + 1, FS) : nullptr;
        M_buf_t    *b   = M_buf_create();
        // Track 1 stands before the first FS and track 2 between the first and second. Data that
        // begins with FS has no track 1, and two FS in a row mean no track 2.
        if (fs1 != nullptr && fs1 != data) {
            M_buf_add_byte(b, '%');
            M_buf_add_bytes(b, data, static_cast<size_t>(fs1 - data));
            M_buf_add_byte(b, '?');
        }
        if (fs1 != nullptr && fs2 != nullptr && fs2 != fs1 + 1) {
            M_buf_add_byte(b, ';');
            M_buf_add_bytes(b, fs1 + 1, static_cast<size_t>(fs2 - fs1 - 1));
            M_buf_add_byte(b, '?');
        }
        if (M_buf_len(b) == 0) {
            M_buf_cancel(b);
            return fail(err, err_len, "Could not read trackdata");
        }
        char *t = M_buf_finish_str(b, nullptr);
        put(dev, "trackdata", t);
        M_free(t);
        return true;
    }

    // The payload follows the last FS.
    const char *payload = data;
    // Running to the end without stopping leaves payload behind the last FS; without an FS it
    // stays at the start of data.
    for (const char *p = data; *p != '\0'; p++) {
        if (*p == FS)
            payload = p + 1;
    }
    size_t plen = M_str_len(payload);
    if (plen == 0)
        return fail(err, err_len, "OnGuard data format error: Payload data not present or invalid");
    if (swipe) {
        const char *eq = M_str_chr(payload, '=');
        // A '^', or a '=' within the first 24 characters, means clear track data; a '=' further on
        // does not count.
        if (M_str_chr(payload, '^') != nullptr || (eq != nullptr && eq - payload < 24))
            return QX_dev_rba_parse_enc_onguard_unenc_swipe_non_onguard_unenc(dev, payload, err, err_len);
    } else if (plen < 23 || payload[22] != 'B') {
        // A masked keyed image has its flag digit at offset 21 and the 'B' of the encrypted block
        // at 22, so other payloads are read as clear keyed data.
        return QX_dev_rba_parse_enc_onguard_unenc_keyed_non_onguard_unenc(dev, payload, err, err_len);
    }

    // Masked card image.
    if (plen < 21)
        return fail(err, err_len, "failed to read masked data");
    cursor c{payload, plen};
    size_t panlen = 0;
    // In the image, offsets 0 to 5 hold the first six digits of the number, 6 to 9 the last four,
    // 10 and 11 its length, and 13 to 20 the expiry block. Variable fields begin at 21.
    c.pos         = 10;
    if (!c.num2(&panlen) || panlen == 0)
        return fail(err, err_len, "failed to determine PAN length");
    const char *exp8 = payload + 13;
    c.pos            = 21;
    M_buf_t *masked  = M_buf_create();
    // Puts zeros between the first six and last four digits: a length of 16 gives 6 digits, 6
    // zeros and 4 digits.
    auto     add_pan = [&] {
        M_buf_add_bytes(masked, payload, 6);
        for (size_t i = 10; i < panlen; i++)
            M_buf_add_byte(masked, '0');
        M_buf_add_bytes(masked, payload + 6, 4);
    };
    uint64_t flag = 0;
    if (swipe) {
        // Eight zeros in the expiry block select the track 1 layout with the name inside;
        // otherwise the track 2 layout is built and the name is stored on its own.
        bool track1 = M_str_eq_max(exp8, "00000000", 8);
        M_buf_add_str(masked, track1 ? "%B" : ";");
        add_pan();
        M_buf_t *name = M_buf_create();
        c.field(name);
        char *nm = M_buf_finish_str(name, nullptr);
        if (track1) {
            M_buf_add_byte(masked, '^');
            M_buf_add_str(masked, M_str_isempty(nm) ? "/" : nm);
            M_buf_add_byte(masked, '^');
        } else {
            if (!M_str_isempty(nm))
                put(dev, "cardholdername", nm);
            M_buf_add_byte(masked, '=');
        }
        M_free(nm);
        // The flag digit is consumed only if present; without it flag stays 0 and the rest is read
        // as clear fields.
        if (c.left() > 0 && M_chr_isdigit(c.s[c.pos]))
            flag = static_cast<uint64_t>(c.s[c.pos++] - '0');
        M_buf_add_bytes(masked, exp8, 8);
        M_buf_add_byte(masked, '?');
    } else {
        char mmyy[5] = {exp8[2], exp8[3], exp8[0], exp8[1], '\0'};
        put(dev, "expdate", mmyy);
        if (c.left() > 0 && M_chr_isdigit(c.s[c.pos]))
            flag = static_cast<uint64_t>(c.s[c.pos++] - '0');
        add_pan();
    }
    char *mtext = M_buf_finish_str(masked, nullptr);
    bool  ok    = true;
    if (flag == 1) {
        // Looks ahead without moving the cursor. If nothing but zeros follows the 'B', or there is
        // no 'B', the end is reached and the block counts as empty.
        size_t look = c.pos;
        while (look < plen && payload[look] != 'B')
            look++;
        if (look < plen)
            look++;
        while (look < plen && payload[look] == '0')
            look++;
        if (look >= plen) {
            ok = fail(err, err_len, "Invalid data returned (all 0's). Possible track 1 only read");
        } else if (c.left() == 0 || payload[c.pos] != 'B') {
            char text[64];
            M_snprintf(text, sizeof(text), "Invalid IC data format: %c", c.left() != 0 ? payload[c.pos] : ' ');
            ok = fail(err, err_len, text);
        } else {
            c.pos++;
            // The KSN has a fixed width of 24 characters and no length in front, so the remaining
            // size is checked before it is copied.
            if (c.left() < 24) {
                ok = fail(err, err_len, "Failed to read KSN: invalid length");
            } else {
                M_buf_t *eid = M_buf_create();
                M_buf_add_str(eid, "OnGuard|");
                M_buf_add_bytes(eid, payload + c.pos, 24);
                c.pos += 24;
                M_buf_t *enc = M_buf_create();
                // e_id is stored only after this field has been read, so a missing block leaves
                // neither e_id nor the encrypted entry.
                if (!c.field(enc) || M_buf_len(enc) == 0) {
                    M_buf_cancel(eid);
                    M_buf_cancel(enc);
                    ok = fail(err, err_len, "Failed to read encrypted card data: empty");
                } else {
                    // Two more length-prefixed fields follow the block; they are stepped over and
                    // not kept.
                    c.field(nullptr);
                    c.field(nullptr);
                    char *id = M_buf_finish_str(eid, nullptr);
                    put(dev, "e_id", id);
                    M_free(id);
                    M_buf_t *out = M_buf_create();
                    // The stored value is the masked card text, a '|' and the encrypted field.
                    M_buf_add_str(out, mtext);
                    M_buf_add_byte(out, '|');
                    M_buf_add_bytes(out, M_buf_peek(enc), M_buf_len(enc));
                    M_buf_cancel(enc);
                    char *o = M_buf_finish_str(out, nullptr);
                    put(dev, swipe ? "e_trackdata" : "e_account", o);
                    M_free(o);
                }
            }
        }
    } else if (swipe) {
        // With another flag a swipe holds two clear tracks, each with a length in front. Either
        // may be empty, and the start and end marks are added here; only when both are empty does
        // the parse fail.
        M_buf_t *t1 = M_buf_create();
        M_buf_t *t2 = M_buf_create();
        c.field(t1);
        c.field(t2);
        M_buf_t *td = M_buf_create();
        if (M_buf_len(t1) != 0) {
            M_buf_add_str(td, "%B");
            M_buf_add_bytes(td, M_buf_peek(t1), M_buf_len(t1));
            M_buf_add_byte(td, '?');
        }
        if (M_buf_len(t2) != 0) {
            M_buf_add_byte(td, ';');
            M_buf_add_bytes(td, M_buf_peek(t2), M_buf_len(t2));
            M_buf_add_byte(td, '?');
        }
        M_buf_cancel(t1);
        M_buf_cancel(t2);
        if (M_buf_len(td) == 0) {
            M_buf_cancel(td);
            ok = fail(err, err_len, "Trackdata not returned");
        } else {
            char *t = M_buf_finish_str(td, nullptr);
            put(dev, "trackdata", t);
            M_free(t);
        }
    } else {
        M_buf_t *acct = M_buf_create();
        c.field(acct);
        if (M_buf_len(acct) == 0) {
            M_buf_cancel(acct);
            ok = fail(err, err_len, "Missing unencrypted On-Guard account");
        } else {
            char *a = M_buf_finish_str(acct, nullptr);
            put(dev, "account", a);
            M_free(a);
            if (c.left() != 0)
                c.pos++;
        }
    }
    // The branches above set ok instead of returning, so the masked text is freed on each of their
    // paths.
    M_free(mtext);
    return ok;
}

bool QX_dev_upp_parse_enc_onguard(QX_dev_t *dev, const char *data, bool swipe, char *err, size_t err_len)
{
    return QX_dev_rba_parse_enc_onguard(dev, data, swipe, err, err_len);
}

} // extern "C"
