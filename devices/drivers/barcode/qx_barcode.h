/* Barcode scanner driver: the generic scanner (device type 12,
 * "generic_barcode") and the Inateck scanner (device type 13, "inateck").
 * A scanner only sends: each scan arrives as a line of text, which the
 * read-barcode operation returns under "barcode". Over BLE the driver adds
 * its "BARCODE BLE" layer, which subscribes to the scanner's notifying
 * characteristic and passes the scan bytes up; over USB HID its "BARCODE
 * HID" layer, which passes each report up without its report id. */
#ifndef ZORVANE_DEVICES_DRIVERS_BARCODE_QX_BARCODE_H
#define ZORVANE_DEVICES_DRIVERS_BARCODE_QX_BARCODE_H

#include <quarnix/base.h>
#include <quarnix/io.h>
#include <zorvane/qx_dev.h>
#include <zorvane/qx_life.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Private data of a scanner handle. */
typedef struct {
    int32_t vendor;       /* 0 generic, 1 Inateck */
    int32_t ble_state;    /* 0 none, 1 layer added, 2 notifications requested, 3 traffic seen */
    char    ble_service[40];
    char    ble_char[40];
} barcode_data_t;

/* Longest barcode taken from one line. */
#define BARCODE_MAX_LEN 255
/* A scan without a line end is taken once no byte arrived for this long
 * (scanners that end no line, or end it late): pieces of one scan arriving
 * closer together are one barcode. */
#define BARCODE_QUIET_GAP_MS 100
/* The BLE layer waits this long for the first notification traffic. */
#define BARCODE_BLE_WAIT_MS 5000

/* One barcode from the front of buf. Line ends (CR, LF) in front are
 * skipped first (*skipped counts them). Returns the bytes the line uses from
 * the first text byte on, up to and including the first line end, or 0 when
 * no line end lies within the first BARCODE_MAX_LEN text bytes and fewer
 * than BARCODE_MAX_LEN text bytes are there (then force takes what is
 * there). out receives the text up to the line end, at most
 * BARCODE_MAX_LEN bytes, cut at a NUL. */
M_API size_t barcode_line_take(const unsigned char *buf, size_t len, bool force, size_t *skipped, char *out,
                               size_t out_size);

/* Adds the "BARCODE BLE" layer for the scanner's service and
 * characteristic (both non-empty hex text); false when nothing was added. */
M_API bool barcode_add_ble_layer(M_io_t *io, barcode_data_t *scanner);
/* A layer's read of the scan bytes it holds: as many as asked, Would Block
 * when none. */
M_API M_io_error_t barcode_take_buffered(M_buf_t *data, unsigned char *buf, size_t *read_len);
/* Adds the "BARCODE HID" layer, which drops the report id in front of each
 * input report so that only the scanner's bytes go up. */
M_API bool barcode_add_hid_layer(M_io_t *io);

M_API bool QX_dev_create_generic_barcode(QX_dev_t *dev);
M_API bool QX_dev_create_inateck(QX_dev_t *dev);
M_API const char *QX_dev_model_generic_barcode(void);
M_API const char *QX_dev_model_inateck(void);
M_API const char *QX_dev_manuf_generic_barcode(void);
M_API const char *QX_dev_manuf_inateck(void);
M_API uint32_t QX_dev_conns_generic_barcode(void);
M_API uint32_t QX_dev_conns_inateck(void);
M_API const QX_hid_ids *QX_dev_hid_ids_generic_barcode(void);
M_API const QX_hid_ids *QX_dev_hid_ids_inateck(void);
M_API QX_service_uuids QX_dev_ble_uuids_inateck(void);
M_API int QX_dev_messaging_type_generic_barcode(void);
M_API int QX_dev_messaging_type_inateck(void);
M_API uint32_t QX_dev_generic_capabilities_generic_barcode(void);
M_API uint32_t QX_dev_generic_capabilities_inateck(void);

/* Registers device types 12 and 13. */
M_API bool QX_dev_barcode_register(void);

#ifdef __cplusplus
}
#endif

#endif
