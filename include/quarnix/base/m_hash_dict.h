/* String dictionary: string keys mapped to string values, both copied on
 * insert and owned by the dictionary; getters return pointers into it that
 * stay valid until the key is replaced, removed or the dictionary destroyed.
 *
 * The dictionary also has a text form: a delimited key/value list with
 * quoting and escaping (M_hash_dict_serialize, M_hash_dict_deserialize).
 * Keys are written as they are, so a key holding either delimiter, the quote
 * or the escape byte cannot be written: the serialiser refuses such a
 * dictionary instead of writing text that would read back differently. A
 * value is quoted when it needs to be, and quote and escape bytes inside it
 * are escaped; a NULL value is written as nothing after the key/value
 * delimiter and reads back as NULL, an empty value is written as two quote
 * bytes. Not thread-safe. */
#ifndef QUARNIX_BASE_M_HASH_DICT_H
#define QUARNIX_BASE_M_HASH_DICT_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>

M_BEGIN_IMPORTS

struct M_hash_dict;
typedef struct M_hash_dict M_hash_dict;
typedef struct M_hash_dict M_hash_dict_t;

struct M_hash_dict_enum;
typedef struct M_hash_dict_enum M_hash_dict_enum;
typedef struct M_hash_dict_enum M_hash_dict_enum_t;

/* Dictionary flags. KEYS_UPPER / KEYS_LOWER change only the stored form of
 * a key (a lookup uses the key as passed): combine them with CASECMP. A
 * combination the hash table refuses (for example MULTI_SORTASC without
 * MULTI_VALUE) makes create return NULL. */
typedef enum {
    M_HASH_DICT_NONE            = 0,
    M_HASH_DICT_CASECMP         = 1 << 0,  /* keys hashed and compared ignoring ASCII case */
    M_HASH_DICT_KEYS_UPPER      = 1 << 1,  /* keys stored upper-cased */
    M_HASH_DICT_KEYS_LOWER      = 1 << 2,  /* keys stored lower-cased (wins over UPPER) */
    M_HASH_DICT_KEYS_ORDERED    = 1 << 3,  /* enumeration in insertion order */
    M_HASH_DICT_KEYS_SORTASC    = 1 << 4,  /* with ORDERED: keys sorted ascending */
    M_HASH_DICT_KEYS_SORTDESC   = 1 << 5,  /* with ORDERED: keys sorted descending */
    M_HASH_DICT_MULTI_VALUE     = 1 << 6,  /* several values per key */
    M_HASH_DICT_MULTI_SORTASC   = 1 << 7,  /* with MULTI_VALUE: values sorted ascending */
    M_HASH_DICT_MULTI_SORTDESC  = 1 << 8,  /* with MULTI_VALUE: values sorted descending (wins) */
    M_HASH_DICT_MULTI_GETLAST   = 1 << 9,  /* with MULTI_VALUE: a plain get gives the last value */
    M_HASH_DICT_MULTI_CASECMP   = 1 << 10, /* value sorting ignores ASCII case */
    M_HASH_DICT_STATIC_SEED     = 1 << 11, /* fixed hash seed */
    M_HASH_DICT_DESER_TRIM_WHITESPACE = 1 << 26 /* deserialise only: trim entries, keys and values */
} M_hash_dict_flags_t;

/* Serialiser flags. */
typedef enum {
    M_HASH_DICT_SER_FLAG_NONE            = 0,
    M_HASH_DICT_SER_FLAG_ALWAYS_QUOTE    = 1 << 0, /* quote every value */
    M_HASH_DICT_SER_FLAG_QUOTE_NON_ANS   = 1 << 1, /* quote a value holding a byte that is not a letter, digit or space */
    M_HASH_DICT_SER_FLAG_HEXENCODE_NONPRINT = 1 << 2, /* write non-printable bytes as [XX] (not decoded on reading) */
    M_HASH_DICT_SER_FLAG_LF_TO_CRLF      = 1 << 3  /* a line-feed delimiter is written as CR LF */
} M_hash_dict_ser_flag_t;

M_API M_hash_dict_t *M_hash_dict_create(size_t size, uint8_t fillpct, uint32_t flags) M_MALLOC;
M_API void M_hash_dict_destroy(M_hash_dict_t *d);

/* Refuses a NULL or empty key. Replaces the value of an existing key, or
 * adds a value on a multi-value dictionary. A NULL value is stored as NULL. */
M_API bool M_hash_dict_insert(M_hash_dict_t *d, const char *key, const char *val);
/* As M_hash_dict_insert, the value being the first len bytes at val (up to a
 * NUL among them): no NUL-terminated copy of it is needed first. */
M_API bool M_hash_dict_insert_len(M_hash_dict_t *d, const char *key, const char *val, size_t len);
M_API bool M_hash_dict_remove(M_hash_dict_t *d, const char *key);
/* True when the key exists (also when its value is NULL). */
M_API bool M_hash_dict_get(const M_hash_dict_t *d, const char *key, const char **val);
M_API const char *M_hash_dict_get_direct(const M_hash_dict_t *d, const char *key);
/* The default when the key is missing or its value is NULL. */
M_API const char *M_hash_dict_get_direct_default(const M_hash_dict_t *d, const char *key, const char *def);

M_API bool M_hash_dict_is_multi(const M_hash_dict_t *d);
M_API bool M_hash_dict_multi_len(const M_hash_dict_t *d, const char *key, size_t *len);
M_API bool M_hash_dict_multi_get(const M_hash_dict_t *d, const char *key, size_t idx, const char **val);
M_API const char *M_hash_dict_multi_get_direct(const M_hash_dict_t *d, const char *key, size_t idx);
M_API bool M_hash_dict_multi_remove(M_hash_dict_t *d, const char *key, size_t idx);

M_API uint32_t M_hash_dict_size(const M_hash_dict_t *d);
M_API size_t M_hash_dict_num_collisions(const M_hash_dict_t *d);
M_API size_t M_hash_dict_num_expansions(const M_hash_dict_t *d);
M_API size_t M_hash_dict_num_keys(const M_hash_dict_t *d);

/* Allocates a cursor; returns the number of values. With 0 the cursor is
 * freed and *dictenum set to NULL. */
M_API size_t M_hash_dict_enumerate(const M_hash_dict_t *d, M_hash_dict_enum_t **dictenum);
M_API bool M_hash_dict_enumerate_next(const M_hash_dict_t *d, M_hash_dict_enum_t *dictenum, const char **key,
                                      const char **value);
M_API void M_hash_dict_enumerate_free(M_hash_dict_enum_t *dictenum);

/* Moves src's entries into *dest and destroys src; a NULL *dest takes src. */
M_API void M_hash_dict_merge(M_hash_dict_t **dest, M_hash_dict_t *src);
M_API M_hash_dict_t *M_hash_dict_duplicate(const M_hash_dict_t *d) M_MALLOC;

/* Appends the text form: for every entry the key, kv_delim, the value
 * (quoted and escaped as needed) and delim. False for a NULL dictionary or
 * buffer, and when the dictionary cannot be written safely with these bytes
 * (a key holding delim, kv_delim, quote or escape; a value that needs quoting
 * with a NUL quote byte or escaping with a NUL escape byte; delim equal to
 * kv_delim; a NUL kv_delim; a delimiter equal to the quote or escape byte);
 * the buffer is then left as it was. An empty dictionary writes nothing and
 * gives true. A NUL delim is allowed here: the buffer keeps the length. */
M_API bool M_hash_dict_serialize_buf(const M_hash_dict_t *d, M_buf_t *buf, char delim, char kv_delim, char quote,
                                     char escape, uint32_t flags);
/* The same as a new string (free with M_free): "" for an empty dictionary,
 * NULL for a NULL dictionary or a refused one, and for a NUL delim (the
 * string would seem to end after the first entry). */
M_API char *M_hash_dict_serialize(const M_hash_dict_t *d, char delim, char kv_delim, char quote, char escape,
                                  uint32_t flags) M_MALLOC;
/* Reads the text form into a new dictionary created with the given flags.
 * All len bytes are split into entries; each entry ends at its first NUL
 * (so a NUL delim separates entries). NULL for empty text, an entry without
 * kv_delim, or a quote left open at the end of the text. */
M_API M_hash_dict_t *M_hash_dict_deserialize(const char *str, size_t len, char delim, char kv_delim, char quote,
                                             char escape, uint32_t flags) M_MALLOC;

M_END_IMPORTS

#endif
