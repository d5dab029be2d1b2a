/* USB HID devices: enumeration records, creation of an I/O object whose
 * transport layer is named "HID", and report-descriptor parsing. On this
 * platform there is no HID back end: enumeration finds nothing and creation
 * reports that no device was found. */
#ifndef QUARNIX_IO_M_IO_HID_H
#define QUARNIX_IO_M_IO_HID_H

#include <quarnix/base/m_defs.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_layer.h>

M_BEGIN_IMPORTS

struct M_io_hid_enum_s;
typedef struct M_io_hid_enum_s M_io_hid_enum_t;

/* Devices matching the filters (vendor id 0: any; product-id list absent or
 * empty: any; serial NULL: any, else equal ignoring case). NULL when the
 * platform has no HID support. */
M_API M_io_hid_enum_t *M_io_hid_enum(uint16_t vendorid, const uint16_t *productids, size_t num_productids,
                                     const char *serial);
M_API M_io_hid_enum_t *M_io_hid_enum_init(void);
M_API void M_io_hid_enum_add(M_io_hid_enum_t *hidenum, const char *path, const char *manufacturer,
                             const char *product, const char *serialnumber, uint16_t vendorid, uint16_t productid,
                             uint16_t s_vendor_id, const uint16_t *s_product_ids, size_t s_num_product_ids,
                             const char *s_serialnumber);
M_API void M_io_hid_enum_destroy(M_io_hid_enum_t *hidenum);
M_API size_t M_io_hid_enum_count(const M_io_hid_enum_t *hidenum);
M_API const char *M_io_hid_enum_path(const M_io_hid_enum_t *hidenum, size_t idx);
M_API const char *M_io_hid_enum_manufacturer(const M_io_hid_enum_t *hidenum, size_t idx);
M_API const char *M_io_hid_enum_product(const M_io_hid_enum_t *hidenum, size_t idx);
M_API const char *M_io_hid_enum_serial(const M_io_hid_enum_t *hidenum, size_t idx);
M_API uint16_t M_io_hid_enum_vendorid(const M_io_hid_enum_t *hidenum, size_t idx);
M_API uint16_t M_io_hid_enum_productid(const M_io_hid_enum_t *hidenum, size_t idx);

/* 14 for a NULL output or vendor id 0; 16 when no device matches. */
M_API M_io_error_t M_io_hid_create_one(M_io_t **io_out, uint16_t vendorid, const uint16_t *productids,
                                       size_t num_productids, const char *serial);
M_API M_io_error_t M_io_hid_create(M_io_t **io_out, uint16_t vendorid, uint16_t productid, const char *serial);

/* Device details of an open object (NULL or 0 without a back end). */
M_API char *M_io_hid_get_path(M_io_t *io);
M_API char *M_io_hid_get_manufacturer(M_io_t *io);
M_API char *M_io_hid_get_product(M_io_t *io);
M_API char *M_io_hid_get_serial(M_io_t *io);
M_API uint16_t M_io_hid_get_vendorid(M_io_t *io);
M_API uint16_t M_io_hid_get_productid(M_io_t *io);
M_API void M_io_hid_get_max_report_sizes(M_io_t *io, size_t *max_input_size, size_t *max_output_size);

/* The topmost "HID" layer, acquired (release it), or NULL. */
M_API M_io_layer_t *M_io_hid_get_top_hid_layer(M_io_t *io);

/* Report descriptors: whether report ids are declared; the largest Input and
 * Output item sizes in bytes (each at most 65536), true when the whole
 * descriptor parsed. */
M_API bool hid_uses_report_descriptors(const unsigned char *desc, size_t len);
M_API bool hid_get_max_report_sizes(const unsigned char *desc, size_t len, size_t *max_input, size_t *max_output);

M_END_IMPORTS

#endif
