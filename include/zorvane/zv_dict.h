/* The host application's dictionaries on this platform: the request handed
 * to the library and the answer handed back. Keys are UTF-8 texts; a value
 * is a text, a number (signed, unsigned, real or boolean) or some other kind
 * of object (a list, a date, ...), which the library does not take.
 *
 * A real platform back end passes its own dictionaries instead; this one is
 * what a program on Linux builds its requests with. */
#ifndef ZORVANE_ZV_DICT_H
#define ZORVANE_ZV_DICT_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

typedef struct zv_dict zv_dict_t;

typedef enum {
    ZV_VALUE_NONE   = 0, /* no such entry */
    ZV_VALUE_STRING = 1,
    ZV_VALUE_INT    = 2,
    ZV_VALUE_UINT   = 3,
    ZV_VALUE_REAL   = 4,
    ZV_VALUE_BOOL   = 5,
    ZV_VALUE_OTHER  = 6  /* any other kind of object */
} zv_value_type_t;

M_API zv_dict_t *zv_dict_create(void) M_MALLOC;
M_API void       zv_dict_destroy(zv_dict_t *d);

/* Each setter replaces an entry with the same key (keys compare exactly).
 * False for a NULL dictionary, key or text. */
M_API bool zv_dict_set_string(zv_dict_t *d, const char *key, const char *val);
M_API bool zv_dict_set_int(zv_dict_t *d, const char *key, int64_t val);
M_API bool zv_dict_set_uint(zv_dict_t *d, const char *key, uint64_t val);
M_API bool zv_dict_set_real(zv_dict_t *d, const char *key, double val);
M_API bool zv_dict_set_bool(zv_dict_t *d, const char *key, bool val);
/* An object that is neither text nor number; kind names it ("array", ...). */
M_API bool zv_dict_set_other(zv_dict_t *d, const char *key, const char *kind);

/* Entries in byte order of their keys. */
M_API size_t          zv_dict_len(const zv_dict_t *d);
M_API const char     *zv_dict_key_at(const zv_dict_t *d, size_t idx);
M_API zv_value_type_t zv_dict_type_at(const zv_dict_t *d, size_t idx);
/* The value as text, as the platform's number objects write themselves:
 * 5 gives "5", -2 "-2", 1.5 "1.5", true "1", false "0". NULL for another
 * kind of object or a bad index. Free with M_free. */
M_API char           *zv_dict_text_at(const zv_dict_t *d, size_t idx) M_MALLOC;
/* The text value of a key (borrowed); NULL when absent or not a text. */
M_API const char     *zv_dict_get_string(const zv_dict_t *d, const char *key);
M_API zv_value_type_t zv_dict_get_type(const zv_dict_t *d, const char *key);

M_END_IMPORTS

#endif
