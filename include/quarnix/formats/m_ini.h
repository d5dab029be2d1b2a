/* INI documents: reader, writer, dialect settings and the three-way merge.
 *
 * A document keeps two views of one file: the element tree (every comment,
 * blank line, section header and key/value line in file order, so that a file
 * can be changed and written back with its layout intact) and a key/value
 * store addressed by full names ("section/key", or "key" outside any section;
 * a name ending in "/" denotes a section) that may hold several values per
 * key. Lookups ignore ASCII case. A document made with the ignore-whitespace
 * flag also drops every space, underscore, hyphen and tab from section and key
 * names, so "Log Level", "log_level" and "LOGLEVEL" are one key; the text
 * first stored is kept for display.
 *
 * Key and section operations change only the store and the display names;
 * M_ini_write() brings the tree in line with the store before printing it.
 * Nothing here is thread-safe: callers serialise access to a document. */
#ifndef QUARNIX_FORMATS_M_INI_H
#define QUARNIX_FORMATS_M_INI_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_buf.h>

M_BEGIN_IMPORTS

struct M_ini;
typedef struct M_ini M_ini_t;
struct M_ini_element;
typedef struct M_ini_element M_ini_element_t;
struct M_ini_elements;
typedef struct M_ini_elements M_ini_elements_t;
struct M_ini_kvs;
typedef struct M_ini_kvs M_ini_kvs_t;
struct M_ini_kvs_enum;
typedef struct M_ini_kvs_enum M_ini_kvs_enum_t;
struct M_ini_settings;
typedef struct M_ini_settings M_ini_settings_t;

/* Characters dropped from names by the ignore-whitespace flag. */
#define M_ini_whitespace_chars " _-\t"

typedef enum {
    M_INI_ELEMENT_TYPE_UNKNOWN = 0,
    M_INI_ELEMENT_TYPE_COMMENT = 1,
    M_INI_ELEMENT_TYPE_EMPTY_LINE = 2,
    M_INI_ELEMENT_TYPE_SECTION = 3,
    M_INI_ELEMENT_TYPE_KV = 4
} M_ini_element_type_t;

/* Writer spacing (bit set). */
typedef enum {
    M_INI_PADDING_NONE = 0,
    M_INI_PADDING_BEFORE_KV_DELIM = 1 << 0,      /* "key =value" */
    M_INI_PADDING_AFTER_KV_DELIM = 1 << 1,       /* "key= value" */
    M_INI_PADDING_BEFORE_COMMENT_CHAR = 1 << 2,  /* "value #comment" */
    M_INI_PADDING_AFTER_COMMENT_CHAR = 1 << 3    /* "# comment" unless the text starts with whitespace */
} M_ini_padding_t;

/* What the reader does with a key/value line whose key already has a value. */
typedef enum {
    M_INI_DUPKVS_COMMENT_PREV = 0, /* the earlier line becomes a comment, the new value counts */
    M_INI_DUPKVS_REMOVE_PREV = 1,  /* the earlier line is removed, the new value counts */
    M_INI_DUPKVS_COMMENT = 2,      /* the new line becomes a comment, the earlier value stays */
    M_INI_DUPKVS_REMOVE = 3,       /* the new line is dropped, the earlier value stays */
    M_INI_DUPKVS_COLLECT = 4       /* both lines stay, the value is added as a further value */
} M_ini_dupkvs_t;

/* How the writer writes a key holding more than one value. */
typedef enum {
    M_INI_MULTIVALS_USE_LAST = 0,      /* one line with the last value */
    M_INI_MULTIVALS_USE_FIRST = 1,     /* one line with the first value */
    M_INI_MULTIVALS_KEEP_EXISTING = 2, /* lines whose value remains stay; others go; new values at section end */
    M_INI_MULTIVALS_MAINTAIN_ORDER = 3 /* every line goes; one new line per value at section end */
} M_ini_multivals_t;

/* Conflict flags of M_ini_merge() (bit set). */
typedef enum {
    M_INI_MERGE_CONFLICT_NONE = 0,
    M_INI_MERGE_NEW_REMOVED_KEEP = 1 << 0,       /* keep keys the new document removed */
    M_INI_MERGE_NEW_CHANGED_USE_CUR = 1 << 1,    /* on a single-value conflict keep the current value */
    M_INI_MERGE_MULTI_NEW_REMOVED_KEEP = 1 << 3  /* keep values of a multi-valued key the new document removed */
} M_ini_merge_conflict_t;

/* Merge resolver: true keeps the current side. Called with the key, the
 * current value and the new value (NULL when the new document removed the
 * key or the value). Consulted only when the conflict flags are 0. */
typedef bool (*M_ini_merge_resolver_t)(const char *key, const char *val_cur, const char *val_new);

/* ---- Documents and names ----------------------------------------------- */

M_API M_ini_t *M_ini_create(bool ignore_whitespace) M_MALLOC;
M_API M_ini_t *M_ini_duplicate(const M_ini_t *ini) M_MALLOC;
M_API void M_ini_destroy(M_ini_t *ini);

/* New string "section/key"; "section/" for a NULL key; the key alone for a
 * NULL section; NULL when both are NULL. */
M_API char *M_ini_full_key(const char *section, const char *key) M_MALLOC;
/* Splits at the first "/": section before it (possibly ""), key after it when
 * not empty. Without "/" the whole name is the key. Outputs are new strings
 * or NULL. */
M_API void M_ini_split_key(const char *s, char **section, char **key);
M_API char *M_ini_delete_whitespace(char *s);
M_API char *M_ini_internal_key(char *s, bool ignore_whitespace);

M_API bool M_ini_kv_has_key(const M_ini_t *ini, const char *key);
M_API bool M_ini_kv_get(const M_ini_t *ini, const char *key, size_t idx, const char **val);
M_API const char *M_ini_kv_get_direct(const M_ini_t *ini, const char *key, size_t idx);
M_API M_list_str_t *M_ini_kv_get_vals(const M_ini_t *ini, const char *key) M_MALLOC;
M_API size_t M_ini_kv_len(const M_ini_t *ini, const char *key);
M_API M_list_str_t *M_ini_kv_keys(const M_ini_t *ini) M_MALLOC;
M_API M_list_str_t *M_ini_kv_sections(const M_ini_t *ini) M_MALLOC;
M_API bool M_ini_kv_set(M_ini_t *ini, const char *key, const char *val);
M_API bool M_ini_kv_insert(M_ini_t *ini, const char *key, const char *val);
M_API bool M_ini_kv_add_key(M_ini_t *ini, const char *key);
M_API bool M_ini_kv_remove(M_ini_t *ini, const char *key);
M_API bool M_ini_kv_remove_vals(M_ini_t *ini, const char *key);
M_API bool M_ini_kv_remove_val_at(M_ini_t *ini, const char *key, size_t idx);
M_API bool M_ini_kv_rename(M_ini_t *ini, const char *key, const char *new_key);

M_API bool M_ini_section_insert(M_ini_t *ini, const char *name);
M_API bool M_ini_section_get(const M_ini_t *ini, const char *name, M_ini_elements_t **elems);
M_API M_ini_elements_t *M_ini_section_get_direct(const M_ini_t *ini, const char *name);
M_API bool M_ini_section_remove(M_ini_t *ini, const char *name);

/* ---- Elements (one line each) ------------------------------------------ */

M_API M_ini_element_t *M_ini_element_create(M_ini_element_type_t type) M_MALLOC;
M_API void M_ini_element_destroy(M_ini_element_t *elem);
M_API M_ini_element_type_t M_ini_element_get_type(const M_ini_element_t *elem);
M_API M_ini_element_t *M_ini_element_duplicate(const M_ini_element_t *elem) M_MALLOC;
M_API const char *M_ini_element_comment_get_val(const M_ini_element_t *elem);
M_API const char *M_ini_element_section_get_name(const M_ini_element_t *elem);
M_API const char *M_ini_element_section_get_comment(const M_ini_element_t *elem);
M_API const char *M_ini_element_kv_get_key(const M_ini_element_t *elem);
M_API const char *M_ini_element_kv_get_val(const M_ini_element_t *elem);
M_API const char *M_ini_element_kv_get_comment(const M_ini_element_t *elem);
M_API bool M_ini_element_comment_set_val(M_ini_element_t *elem, const char *val);
M_API bool M_ini_element_section_set_name(M_ini_element_t *elem, const char *name);
M_API bool M_ini_element_section_set_comment(M_ini_element_t *elem, const char *comment);
M_API bool M_ini_element_kv_set_key(M_ini_element_t *elem, const char *key);
M_API bool M_ini_element_kv_set_val(M_ini_element_t *elem, const char *val);
M_API bool M_ini_element_kv_set_comment(M_ini_element_t *elem, const char *comment);
/* Turns a key/value element into a comment holding the line the writer
 * produces for it (its own key, no line ending). */
M_API bool M_ini_element_kv_to_comment(M_ini_element_t *elem, const M_ini_settings_t *info);
M_API bool M_ini_element_destroy_kv(M_ini_element_t *elem);
M_API bool M_ini_element_destroy_comment(M_ini_element_t *elem);
M_API bool M_ini_element_destroy_section(M_ini_element_t *elem);

/* ---- Element lists (owning their elements) ------------------------------ */

M_API M_ini_elements_t *M_ini_elements_create(void) M_MALLOC;
M_API void M_ini_elements_destroy(M_ini_elements_t *d);
M_API bool M_ini_elements_insert(M_ini_elements_t *d, M_ini_element_t *val);
M_API bool M_ini_elements_insert_at(M_ini_elements_t *d, M_ini_element_t *val, size_t idx);
M_API size_t M_ini_elements_len(const M_ini_elements_t *d);
M_API M_ini_element_t *M_ini_elements_at(const M_ini_elements_t *d, size_t idx);
M_API M_ini_element_t *M_ini_elements_take_at(M_ini_elements_t *d, size_t idx);
M_API bool M_ini_elements_remove_at(M_ini_elements_t *d, size_t idx);
M_API M_ini_elements_t *M_ini_elements_duplicate(const M_ini_elements_t *d) M_MALLOC;

/* ---- Value store (keys used exactly as passed) -------------------------- */

M_API M_ini_kvs_t *M_ini_kvs_create(void) M_MALLOC;
M_API void M_ini_kvs_destroy(M_ini_kvs_t *dict);
M_API M_ini_kvs_t *M_ini_kvs_duplicate(const M_ini_kvs_t *dict) M_MALLOC;
M_API M_list_str_t *M_ini_kvs_keys(const M_ini_kvs_t *dict) M_MALLOC;
M_API bool M_ini_kvs_has_key(const M_ini_kvs_t *dict, const char *key);
M_API bool M_ini_kvs_rename(M_ini_kvs_t *dict, const char *key, const char *new_key);
M_API bool M_ini_kvs_val_add_key(M_ini_kvs_t *dict, const char *key);
M_API bool M_ini_kvs_val_set(M_ini_kvs_t *dict, const char *key, const char *val);
M_API bool M_ini_kvs_val_insert(M_ini_kvs_t *dict, const char *key, const char *val);
M_API bool M_ini_kvs_val_remove_all(M_ini_kvs_t *dict, const char *key);
M_API bool M_ini_kvs_val_remove_at(M_ini_kvs_t *dict, const char *key, size_t idx);
M_API size_t M_ini_kvs_val_len(const M_ini_kvs_t *dict, const char *key);
M_API bool M_ini_kvs_val_get(const M_ini_kvs_t *dict, const char *key, size_t idx, const char **val);
M_API const char *M_ini_kvs_val_get_direct(const M_ini_kvs_t *dict, const char *key, size_t idx);
M_API bool M_ini_kvs_remove(M_ini_kvs_t *dict, const char *key);
M_API uint32_t M_ini_kvs_size(const M_ini_kvs_t *dict);
M_API size_t M_ini_kvs_num_collisions(const M_ini_kvs_t *dict);
M_API size_t M_ini_kvs_num_expansions(const M_ini_kvs_t *dict);
M_API size_t M_ini_kvs_num_keys(const M_ini_kvs_t *dict);
/* Returns the total number of values; *dictenum is freed with
 * M_ini_kvs_enumerate_free(). A key without values yields one pair with a
 * NULL value. */
M_API size_t M_ini_kvs_enumerate(const M_ini_kvs_t *dict, M_ini_kvs_enum_t **dictenum);
M_API bool M_ini_kvs_enumerate_next(const M_ini_kvs_t *dict, M_ini_kvs_enum_t *dictenum, const char **key,
                                    size_t *idx, const char **val);
M_API void M_ini_kvs_enumerate_free(M_ini_kvs_enum_t *dictenum);
/* With *dest NULL src becomes it; otherwise every pair of src is appended to
 * *dest and src is destroyed. */
M_API void M_ini_kvs_merge(M_ini_kvs_t **dest, M_ini_kvs_t *src);

/* ---- Dialect settings --------------------------------------------------- */

M_API M_ini_settings_t *M_ini_settings_create(void) M_MALLOC;
M_API void M_ini_settings_destroy(M_ini_settings_t *info);
M_API unsigned char M_ini_settings_get_element_delim_char(const M_ini_settings_t *info);
M_API unsigned char M_ini_settings_get_quote_char(const M_ini_settings_t *info);
M_API unsigned char M_ini_settings_get_escape_char(const M_ini_settings_t *info);
M_API unsigned char M_ini_settings_get_comment_char(const M_ini_settings_t *info);
M_API unsigned char M_ini_settings_get_kv_delim_char(const M_ini_settings_t *info);
M_API uint32_t M_ini_settings_get_padding(const M_ini_settings_t *info);
M_API M_ini_dupkvs_t M_ini_settings_reader_get_dupkvs_handling(const M_ini_settings_t *info);
M_API M_ini_multivals_t M_ini_settings_writer_get_multivals_handling(const M_ini_settings_t *info);
M_API const char *M_ini_settings_writer_get_line_ending(const M_ini_settings_t *info);
M_API uint32_t M_ini_settings_merger_get_conflict_flags(const M_ini_settings_t *info);
M_API M_ini_merge_resolver_t M_ini_settings_merger_get_resolver(const M_ini_settings_t *info);
M_API void M_ini_settings_set_element_delim_char(M_ini_settings_t *info, unsigned char val);
M_API void M_ini_settings_set_quote_char(M_ini_settings_t *info, unsigned char val);
M_API void M_ini_settings_set_escape_char(M_ini_settings_t *info, unsigned char val);
M_API void M_ini_settings_set_comment_char(M_ini_settings_t *info, unsigned char val);
M_API void M_ini_settings_set_kv_delim_char(M_ini_settings_t *info, unsigned char val);
M_API void M_ini_settings_set_padding(M_ini_settings_t *info, uint32_t val);
M_API void M_ini_settings_reader_set_dupkvs_handling(M_ini_settings_t *info, M_ini_dupkvs_t val);
M_API void M_ini_settings_writer_set_multivals_handling(M_ini_settings_t *info, M_ini_multivals_t val);
M_API void M_ini_settings_writer_set_line_ending(M_ini_settings_t *info, const char *val);
M_API void M_ini_settings_merger_set_conflict_flags(M_ini_settings_t *info, uint32_t val);
M_API void M_ini_settings_merger_set_resolver(M_ini_settings_t *info, M_ini_merge_resolver_t resolver);

/* ---- Reading and writing ------------------------------------------------ */

/* NULL for NULL or empty text, NULL settings, or a malformed section header
 * (its line number, 1-based, goes to *err_line). */
M_API M_ini_t *M_ini_read(const char *s, const M_ini_settings_t *info, bool ignore_whitespace, size_t *err_line)
    M_MALLOC;
/* max_read 0: no limit; a larger file counts as unreadable (err_line unset). */
M_API M_ini_t *M_ini_read_file(const char *path, const M_ini_settings_t *info, bool ignore_whitespace,
                               size_t *err_line, size_t max_read) M_MALLOC;
/* New text of the whole document; NULL when nothing is written, or when a
 * name or value could not be read back as it is in this dialect (for example
 * a value holding the comment character in a dialect without quoting). */
M_API char *M_ini_write(M_ini_t *ini, const M_ini_settings_t *info) M_MALLOC;
/* Appends one key/value line (display key, delimiter, quoted value, comment,
 * line ending). False when the line could not be read back as it is. */
M_API bool M_ini_writer_write_element_kv(const M_ini_element_t *elem, const char *key, const M_ini_settings_t *info,
                                         M_buf_t *buf);
/* Writes through a temporary file in the same directory that then replaces
 * the path, so a failure leaves the old file as it was. M_FS_ERROR_INVALID
 * when there is no text. */
M_API M_fs_error_t M_ini_write_file(M_ini_t *ini, const char *path, const M_ini_settings_t *info);

/* ---- Three-way merge ---------------------------------------------------- */

/* Merges the user's current document with a newly shipped one, using the
 * previously shipped document as the common base. New document owned by the
 * caller; NULL when any document is NULL. The settings may be NULL. */
M_API M_ini_t *M_ini_merge(const M_ini_t *cur_ini, const M_ini_t *new_ini, const M_ini_t *orig_ini,
                           const M_ini_settings_t *info) M_MALLOC;

M_END_IMPORTS

#endif
