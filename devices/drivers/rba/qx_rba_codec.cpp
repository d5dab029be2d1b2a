// Data codecs of the RBA and UPP drivers: requested TLV tags as a terminal
// tag list, the check on caller texts placed inside messages, the pole
// message and the zero-padded values of the configuration XML leaves.
#include "devices/drivers/rba/qx_rba.h"
#include "devices/drivers/rba/qx_rba_int.hpp"

#include <quarnix/base.h>
#include <zorvane/tlv.h>

namespace zorvane::rba {

char *tlv_to_tags(const char *tlv_hex, const char *tag_list, size_t *length, char *err, size_t err_len)
{
    if (length != nullptr)
        *length = 0;
    if (err != nullptr && err_len != 0)
        err[0] = '\0';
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
