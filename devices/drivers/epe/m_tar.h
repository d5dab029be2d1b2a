/* Reader of tar archives held in memory (ustar headers; GNU and pax
 * extension records are kept as records of their own type). */
#ifndef ZORVANE_DEVICES_DRIVERS_EPE_M_TAR_H
#define ZORVANE_DEVICES_DRIVERS_EPE_M_TAR_H

#include <quarnix/base.h>

#ifdef __cplusplus
extern "C" {
#endif

struct M_tar;
typedef struct M_tar M_tar_t;

typedef enum {
    M_TAR_RECORD_ADDED  = 0, /* one record was taken */
    M_TAR_MORE_DATA     = 1, /* the data ends inside a header or a record */
    M_TAR_END           = 2, /* the all-zero end block was reached */
    M_TAR_INVALID_ARGS  = 3
} M_tar_result_t;

M_API M_tar_t *M_tar_create(void) M_MALLOC;
M_API void M_tar_destroy(M_tar_t *tar);

/* Reads one record from the front of data. *length goes in as the bytes
 * available and comes back as the bytes consumed (0 unless a record was
 * taken). */
M_API M_tar_result_t M_tar_load_record(M_tar_t *tar, const unsigned char *data, size_t *length);
/* M_tar_load_record until it answers anything but M_TAR_RECORD_ADDED;
 * M_TAR_END means the whole archive was read. */
M_API M_tar_result_t M_tar_load_all_records(M_tar_t *tar, const unsigned char *data, size_t length);

M_API size_t M_tar_num_records(const M_tar_t *tar);
/* The header's type flag as stored ('0' regular file, '5' directory, 'x'
 * pax header, 'L' GNU long name, ...); 0 out of range. */
M_API char M_tar_get_record_type(const M_tar_t *tar, size_t idx);
M_API const char *M_tar_get_record_name(const M_tar_t *tar, size_t idx);
M_API const unsigned char *M_tar_get_record_data(const M_tar_t *tar, size_t idx, size_t *len);
/* Made from the header on the first call for a record (not to be called
 * for one archive from two threads at once). */
M_API const M_fs_perms_t *M_tar_get_record_perms(const M_tar_t *tar, size_t idx);

#ifdef __cplusplus
}
#endif

#endif
