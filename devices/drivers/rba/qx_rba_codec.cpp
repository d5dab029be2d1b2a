// Data codecs of the RBA and UPP drivers: requested TLV tags as a terminal
// tag list, the check on caller texts placed inside messages, the pole
// message and the zero-padded values of the configuration XML leaves.
#include "devices/drivers/rba/qx_rba.h"
#include "devices/drivers/rba/qx_rba_int.hpp"

#include "tlv/m_tlv_int.hpp"

#include <quarnix/base.h>
#include <zorvane/tlv.h>

#include <cstring>

namespace zorvane::rba {

namespace {

// The requested tags read off a dictionary built by M_tlv_parse_tlv: the
// general path, and the one that words every error.
char *tlv_to_tags_dict(const char *tlv_hex, const char *tag_list, size_t *length, char *err, size_t err_len)
{
    M_hash_dict_t *tlv = M_tlv_parse_tlv(tlv_hex, err, err_len);
    if (tlv == nullptr)
        return nullptr;
    size_t num    = 0;
    char **pieces = M_str_explode_str('|', tag_list != nullptr ? tag_list : "", &num);
    M_buf_t *b    = M_buf_create();
    bool     any  = false;
    bool     ok   = true;
    for (size_t i = 0; i < num && ok; i++) {
        const char *tag      = pieces[i];
        bool        required = false;
        if (tag[0] == '*') {
            required = true;
            tag++;
        }
        if (tag[0] == '\0')
            continue;
        any             = true;
        const char *val = M_tlv_tag_get_data_raw(tlv, tag);
        if (val == nullptr) {
            if (required) {
                M_snprintf(err, err_len, "required tag (%s) not found", tag);
                ok = false;
            }
            continue;
        }
        M_buf_add_byte(b, 'T');
        M_buf_add_str(b, tag);
        M_buf_add_byte(b, ':');
        size_t nbytes = M_str_len(val) / 2;
        M_bprintf(b, "%02zX", nbytes);
        M_buf_add_str(b, ":h");
        M_buf_add_str(b, val);
        M_buf_add_byte(b, 0x1C);
    }
    M_str_explode_free(pieces, num);
    M_hash_dict_destroy(tlv);
    if (ok && !any) {
        M_snprintf(err, err_len, "no tags requested");
        ok = false;
    }
    if (!ok) {
        M_buf_cancel(b);
        return nullptr;
    }
    if (M_buf_len(b) != 0)
        M_buf_truncate(b, M_buf_len(b) - 1);
    size_t n   = 0;
    char  *out = M_buf_finish_str(b, &n);
    if (out == nullptr)
        out = M_strdup("");
    if (length != nullptr)
        *length = n;
    return out;
}

// One stored tag of a TLV text: its number, byte count and where its hex
// value lies in the text.
struct tlv_item {
    uint32_t tag;
    uint32_t tag_bytes;
    size_t   pos;
    size_t   hex_len;
};

constexpr size_t k_max_items = 64;

// The tags M_tlv_parse_tlv would store, read in place. False for anything
// that is not plainly well formed (an error, padding, more tags than fit):
// the dictionary path then decides, with its own words.
bool scan_tlv(const char *tlv, size_t len, tlv_item *items, size_t *count)
{
    using zorvane::tlv::hexval;
    *count = 0;
    if (len == 0 || len % 2 != 0 || !zorvane::tlv::all_hex(tlv, len))
        return false;
    size_t pos = 0;
    while (pos < len) {
        uint32_t tag  = 0;
        size_t   used = 0;
        if (zorvane::tlv::read_tag(tlv + pos, len - pos, &used, &tag) != zorvane::tlv::tag_read::ok)
            return false;
        const size_t tag_chars = used;
        pos += used;
        if (len - pos < 2)
            return false;
        const unsigned first = hexval(tlv[pos]) << 4 | hexval(tlv[pos + 1]);
        pos += 2;
        uint64_t vlen = first;
        if (first == 0x80)
            vlen = 0;
        else if (first > 0x80) {
            const unsigned cnt = first & 0x7F;
            vlen               = 0;
            for (unsigned i = 0; i < cnt; i++) {
                if (len - pos < 2 || (vlen >> 55) != 0)
                    return false;
                vlen = vlen << 8 | (hexval(tlv[pos]) << 4 | hexval(tlv[pos + 1]));
                pos += 2;
            }
        }
        if (vlen == 0)
            continue; // nothing stored
        if (vlen > (len - pos) / 2)
            return false;
        const M_tlv_tag_info *info = M_tlv_tag_lookup(tag);
        if (info != nullptr && ((info->min_len != 0 && vlen < info->min_len) ||
                                (info->max_len != 0 && vlen > info->max_len)))
            return false;
        const size_t hex_len = static_cast<size_t>(vlen * 2);
        if (tag != 0x9F66 || vlen == 4) {
            if (*count == k_max_items)
                return false;
            items[(*count)++] = tlv_item{tag, static_cast<uint32_t>(tag_chars / 2), pos, hex_len};
        }
        pos += hex_len;
    }
    return true;
}

// A requested tag name as the dictionary's key would match it (upper-case
// hex of whole bytes, no leading zero byte): its number and byte count.
bool request_tag(const char *name, size_t len, uint32_t *tag, uint32_t *bytes)
{
    if (len == 0 || len % 2 != 0 || len > 8)
        return false;
    uint32_t t = 0;
    for (size_t i = 0; i < len; i++) {
        if (!zorvane::tlv::ishex(name[i]))
            return false;
        t = t << 4 | zorvane::tlv::hexval(name[i]);
    }
    *tag   = t;
    *bytes = static_cast<uint32_t>(len / 2);
    return (t >> (8 * (*bytes - 1))) != 0;
}

void add_hex_len(M_buf_t *b, size_t n)
{
    static const char hx[] = "0123456789ABCDEF";
    char              tmp[2 * sizeof(size_t)];
    size_t            k = 0;
    do {
        tmp[k++] = hx[n & 0x0F];
        n >>= 4;
    } while (n != 0);
    if (k < 2)
        tmp[k++] = '0';
    char out[sizeof(tmp)];
    for (size_t i = 0; i < k; i++)
        out[i] = tmp[k - 1 - i];
    M_buf_add_bytes(b, out, k);
}

} // namespace

char *tlv_to_tags(const char *tlv_hex, const char *tag_list, size_t *length, char *err, size_t err_len)
{
    if (length != nullptr)
        *length = 0;
    if (err != nullptr && err_len != 0)
        err[0] = '\0';
    // The values are read in place from the TLV text; the text is not copied
    // and no dictionary is built. Input the scan does not take goes the
    // dictionary way, which gives the same output and words the errors.
    tlv_item     items[k_max_items];
    size_t       count = 0;
    const size_t tlen  = tlv_hex != nullptr ? M_str_len(tlv_hex) : 0;
    if (!scan_tlv(tlv_hex, tlen, items, &count))
        return tlv_to_tags_dict(tlv_hex, tag_list, length, err, err_len);

    const char *list = tag_list != nullptr ? tag_list : "";
    M_buf_t    *b    = M_buf_create();
    bool        any  = false;
    for (const char *piece = list;;) {
        const char *bar  = std::strchr(piece, '|');
        const char *tag  = piece;
        size_t      tl   = bar != nullptr ? static_cast<size_t>(bar - piece) : M_str_len(piece);
        bool        req  = false;
        piece            = bar != nullptr ? bar + 1 : nullptr;
        if (tl != 0 && tag[0] == '*') {
            req = true;
            tag++;
            tl--;
        }
        if (tl != 0) {
            any                = true;
            const tlv_item *it = nullptr;
            uint32_t        tn = 0, tb = 0;
            if (request_tag(tag, tl, &tn, &tb)) {
                // The last one of a repeated tag is the one kept.
                for (size_t i = count; i > 0 && it == nullptr; i--) {
                    if (items[i - 1].tag == tn && items[i - 1].tag_bytes == tb)
                        it = &items[i - 1];
                }
            }
            if (it == nullptr) {
                if (req) {
                    M_buf_cancel(b);
                    char *name = M_strdup_max(tag, tl);
                    M_snprintf(err, err_len, "required tag (%s) not found", name);
                    M_free(name);
                    return nullptr;
                }
            } else {
                M_buf_add_byte(b, 'T');
                M_buf_add_bytes(b, tag, tl);
                M_buf_add_byte(b, ':');
                if (it->tag == 0x8A && it->hex_len == 2) {
                    // One byte of 8A is kept as the character code of its
                    // first digit.
                    const uint8_t c = static_cast<uint8_t>(M_chr_toupper(tlv_hex[it->pos]));
                    M_buf_add_str(b, "01:h");
                    M_buf_add_str_hex(b, &c, 1);
                } else {
                    add_hex_len(b, it->hex_len / 2);
                    M_buf_add_bytes(b, ":h", 2);
                    M_buf_add_bytes(b, tlv_hex + it->pos, it->hex_len);
                }
                M_buf_add_byte(b, 0x1C);
            }
        }
        if (piece == nullptr)
            break;
    }
    if (!any) {
        M_buf_cancel(b);
        M_snprintf(err, err_len, "no tags requested");
        return nullptr;
    }
    if (M_buf_len(b) != 0)
        M_buf_truncate(b, M_buf_len(b) - 1);
    size_t n   = 0;
    char  *out = M_buf_finish_str(b, &n);
    if (out == nullptr)
        out = M_strdup("");
    if (length != nullptr)
        *length = n;
    return out;
}

} // namespace zorvane::rba

using namespace zorvane::rba;

extern "C" {

char *QX_dev_rba_tlv_to_rba_tags(const char *tlv_hex, const char *tag_list, size_t *length, char *err, size_t err_len)
{
    return tlv_to_tags(tlv_hex, tag_list, length, err, err_len);
}


bool QX_dev_rba_text_is_safe(const char *text)
{
    if (text == nullptr)
        return true;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == 0x02 || *p == 0x03 || *p == 0x1C || *p == 0x1D)
            return false;
    }
    return true;
}

char *QX_dev_rba_pole_message(const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return M_strdup("15.8");
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "28.90");
    M_buf_add_uint_just(b, 104, 6);
    M_buf_add_str(b, text);
    return M_buf_finish_str(b, nullptr);
}

bool QX_dev_rba_format_zero(char *buf, const char *value, const char *dflt, size_t width)
{
    if (buf == nullptr)
        return false;
    for (size_t i = 0; i < 31; i++)
        buf[i] = '0';
    buf[31]          = '\0';
    const char *text = (value != nullptr && value[0] != '\0') ? value : dflt;
    size_t      L    = M_str_len(text);
    if (L == 0)
        return false;
    size_t pad = (width != 0 && width > L) ? width - L : 0;
    if (pad >= 31)
        return false;
    size_t n = L < 31 - pad ? L : 31 - pad;
    M_mem_copy(buf + pad, text, n);
    buf[pad + n]  = '\0';
    size_t result = pad + n;
    if (width != 0 && result > width)
        M_mem_move(buf, buf + result - width, width + 1);
    return true;
}


} // extern "C"
