/* In-memory ZIP writer: entries stored without compression, packed into one
 * archive (local headers with the data, central directory, end record).
 * Entry names compare ignoring ASCII case; entries keep the order their names
 * were first added. No ZIP64: more than 65535 entries, a name longer than
 * 65535 bytes or an archive that would pass 4 GiB is refused when added. */
#ifndef ZORVANE_QX_ZIP_H
#define ZORVANE_QX_ZIP_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

struct QX_zip;
typedef struct QX_zip QX_zip_t;

M_API QX_zip_t *QX_zip_create(void) M_MALLOC;
/* Copies the bytes; replaces the data of a name already present (any case).
 * False for a missing builder, an empty name, no data or length 0, or an
 * entry the format cannot record. */
M_API bool QX_zip_add(QX_zip_t *zip, const char *name, const unsigned char *data, size_t len);
/* The archive (free with M_free) and its length; the builder is consumed.
 * NULL when zip or len is NULL. */
M_API unsigned char *QX_zip_finish(QX_zip_t *zip, size_t *len) M_MALLOC;
M_API void QX_zip_cancel(QX_zip_t *zip);
/* MS-DOS date and time of seconds since the epoch (UTC); a year of 1980 or
 * earlier gives date 0. Either output may be NULL. */
M_API void QX_zip_time_to_dos_dt(int64_t t, uint16_t *dos_date, uint16_t *dos_time);

M_END_IMPORTS

#endif
