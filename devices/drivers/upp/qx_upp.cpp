// UPP driver: the UPP names of the shared RBA/UPP source, each calling it
// with the UPP variant (chunk sizes, package flag, encrypted-tag forms,
// language from chip data, amount message, capability and model tables,
// MAC data logging).
#include "devices/drivers/rba/qx_rba.h"
#include "devices/drivers/rba/qx_rba_int.hpp"

#include <quarnix/base.h>

using namespace zorvane::rba;

extern "C" {

// Plain C entry points that hand their calls to the code shared with RBA and return its answer
// unchanged. No state is kept here: what lasts between calls lives in the QX_dev_t or QX_upp_sig
// the caller passes. Calls that pass variant::upp can act differently than for RBA; message reads,
// ACKs, printing and signatures name no variant, so changing the shared code behind them touches
// both drivers. The encrypted-tag parse also copies its input, and the firmware support check is
// decided here.
M_parser_t *QX_dev_upp_get_message(QX_dev_t *dev, int64_t *id, bool *acked) { return get_message(dev, id, acked); }
M_parser_t *QX_dev_upp_get_response(QX_dev_t *dev, int64_t w, bool *acked) { return get_response(dev, w, acked); }
bool        QX_dev_upp_get_ack(QX_dev_t *dev) { return get_ack(dev); }
void QX_upp_log_unexpected_response(QX_dev_t *dev, int64_t id, size_t n, bool sub) { log_unexpected(dev, id, n, sub); }
M_parser_t *QX_dev_upp_encode_8bit(const unsigned char *b, size_t n) { return encode_8bit(b, n); }
// Has to run before QX_dev_upp_add_file_upload_message, which gets only the device and so depends
// on what was stored by this call.
bool QX_dev_upp_prepare_file_upload_data(QX_dev_t *dev, const unsigned char *b, size_t n, const char *name)
{
    return prepare_upload(dev, variant::upp, b, n, name);
}
int  QX_dev_upp_add_file_upload_message(QX_dev_t *dev) { return add_upload_message(dev, variant::upp); }
bool QX_dev_upp_prepare_print_data(QX_dev_t *dev, const unsigned char *b, size_t n) { return prepare_print(dev, b, n); }
int  QX_dev_upp_add_print_message(QX_dev_t *dev) { return add_print_message(dev); }
char *QX_dev_upp_tlv_to_upp_tags(const char *tlv_hex, const char *tag_list, size_t *length, char *err, size_t err_len)
{
    return tlv_to_tags(tlv_hex, tag_list, length, err, err_len);
}
bool QX_dev_upp_format_zero(char *buf, const char *value, const char *dflt, size_t width)
{
    return QX_dev_rba_format_zero(buf, value, dflt, width);
}
QX_result_t QX_dev_upp_tags_to_tlv(QX_dev_t *dev, M_parser_t *data, char **tlv_text, uint32_t *cvm_flags,
                                   bool cless_post, char *err, size_t err_len)
{
    return tags_to_tlv(dev, variant::upp, data, tlv_text, cvm_flags, cless_post, err, err_len);
}
QX_result_t QX_dev_upp_tags_parse_enc(QX_dev_t *dev, M_parser_t *data, char *err, size_t err_len)
{
    // Checked here because the reader is used before the shared code is called. This path leaves
    // err unwritten.
    if (dev == nullptr || data == nullptr)
        return QX_RESULT_DEVICE_ERROR;
    // The reader's bytes carry their own length and need no ending NUL, so the parse gets a
    // terminated copy. Peeking leaves the reader's position unchanged.
    char       *text = M_strdup_max(reinterpret_cast<const char *>(M_parser_peek(data)), M_parser_len(data));
    QX_result_t r    = tags_parse_enc(dev, variant::upp, text, err, err_len);
    // The text lives only until here, so the result is held in r first.
    M_free(text);
    return r;
}
int32_t  QX_upp_model_from_str(const char *text) { return model_from_str(variant::upp, text); }
bool     QX_dev_upp_can_pole_model(int32_t model) { return can_pole(variant::upp, model); }
uint32_t QX_dev_upp_caps_for(int32_t model) { return caps(variant::upp, model, 0); }
// Compares the packed number directly, whatever the model: 50399 is refused, 50400 accepted.
bool     QX_dev_upp_version_is_supported(uint32_t firmware) { return firmware >= 50400; }
bool     QX_dev_upp_version_can_run_trans(uint32_t firmware) { return version_can_run_trans(variant::upp, firmware); }
char    *QX_dev_upp_loa_table(uint32_t kernel, int32_t model) { return loa_table(variant::upp, kernel, model); }
char *QX_dev_upp_mac_data(QX_dev_t *dev, const char *data, bool enhanced)
{
    return mac_data(dev, variant::upp, data, enhanced);
}
bool QX_dev_upp_add_xml_node(M_xml_node_t *parent, const char *value, const char *dflt, size_t width, const char *tag,
                             bool is_amount)
{
    return QX_dev_rba_add_xml_node(parent, value, dflt, width, tag, is_amount);
}
QX_upp_sig *QX_upp_sig_create(M_parser_t *parser) { return QX_rba_sig_create(parser); }
void        QX_upp_sig_destroy(QX_upp_sig *sig) { QX_rba_sig_destroy(sig); }
float       QX_upp_sig_aspect(const QX_upp_sig *sig) { return QX_rba_sig_aspect(sig); }
float       QX_upp_sig_norm_pen(const QX_upp_sig *sig) { return QX_rba_sig_norm_pen(sig); }
// The signature arrives as void *, so the compiler cannot catch a wrong pointer; pass the one from
// QX_upp_sig_create.
bool        QX_upp_sig_seg_cb(float *x0, float *y0, float *x1, float *y1, void *sig)
{
    return QX_rba_sig_seg_cb(x0, y0, x1, y1, sig);
}

} // extern "C"
