// Shared internals of the RBA and UPP drivers (one source, two variants).
#ifndef ZORVANE_DEVICES_DRIVERS_RBA_QX_RBA_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_RBA_QX_RBA_INT_HPP

#include "devices/drivers/rba/qx_rba.h"

namespace zorvane::rba {

// Declares the routines shared by the two terminal families. Those whose behaviour depends on the
// family take a variant, so one implementation serves both. Sending a file or a print job takes
// two steps: a prepare call stores the data on the device, then the matching add call is repeated
// until it returns 1.
enum class variant { rba, upp };

// A returned parser belongs to the caller, which destroys it; null means that nothing usable was
// read.
M_parser_t *get_message(QX_dev_t *dev, int64_t *id, bool *acked);
M_parser_t *get_response(QX_dev_t *dev, int64_t wanted, bool *acked);
bool        get_ack(QX_dev_t *dev);
void        log_unexpected(QX_dev_t *dev, int64_t id, size_t length, bool sub);
M_parser_t *encode_8bit(const unsigned char *bytes, size_t length);
bool        prepare_upload(QX_dev_t *dev, variant v, const unsigned char *bytes, size_t length, const char *name);
size_t      upload_chunk_size(QX_dev_t *dev, variant v);
int         add_upload_message(QX_dev_t *dev, variant v);
bool        prepare_print(QX_dev_t *dev, const unsigned char *bytes, size_t length);
int         add_print_message(QX_dev_t *dev);

QX_result_t tags_to_tlv(QX_dev_t *dev, variant v, M_parser_t *data, char **tlv_text, uint32_t *cvm_out,
                        bool cless_post, char *err, size_t err_len);
QX_result_t tags_parse_enc(QX_dev_t *dev, variant v, const char *data, char *err, size_t err_len);
int32_t     model_from_str(variant v, const char *text);
bool        can_pole(variant v, int32_t model);
uint32_t    caps(variant v, int32_t model, uint32_t firmware);
bool        version_can_run_trans(variant v, uint32_t firmware);
char       *loa_table(variant v, uint32_t kernel, int32_t model);
bool        amount_message(M_buf_t *buf, variant v, uint32_t trantype, uint64_t amount, uint32_t firmware,
                           uint64_t placeholder);
// Returns text the caller frees, or null when data is empty or, in enhanced mode, not a
// well-formed list.
char       *mac_data(QX_dev_t *dev, variant v, const char *data, bool enhanced);

char *tlv_to_tags(const char *tlv_hex, const char *tag_list, size_t *length, char *err, size_t err_len);

} // namespace zorvane::rba

#endif
