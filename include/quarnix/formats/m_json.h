/* JSON documents: a tree of nodes, a tolerant reader that reports errors by
 * code, line and column, and a compact or pretty-printing writer.
 *
 * Numbers stay exact: integers are signed 64-bit values and fractions are
 * fixed-point decimals (M_decimal_t), never floating point. A number whose
 * reduced value has no decimal places is an integer node (1.0 and 1e5 are
 * integers), any other a decimal node.
 *
 * Ownership: a tree is owned through its root. Inserting a node hands it to
 * its new parent; M_json_take_from_parent hands it back. Destroying a node
 * detaches it from its parent first and frees everything below it. Getters
 * return pointers into the tree, valid until the node changes or is freed.
 * Object keys are case-sensitive, kept in insertion order, and never empty.
 *
 * Differences from RFC 8259 on reading: comments ("//" to the end of the
 * line, "/" "*" to "*" "/") are skipped unless M_JSON_READER_DISALLOW_COMMENTS
 * is given; array elements and object members separated only by white space
 * are accepted as if a comma stood between them. The top value must be an
 * object or an array. Refused although RFC 8259 allows them: numbers the
 * decimal type cannot hold (exponents beyond 18, more than 18 fraction digits
 * without M_JSON_READER_ALLOW_DECIMAL_TRUNCATION), "\u" escapes of
 * noncharacters and of U+0000 (a NUL would cut the text), unpaired surrogate
 * halves, empty object keys, and nesting deeper than M_JSON_MAX_DEPTH. A
 * "\u" surrogate pair (as the writer produces for characters above U+FFFF)
 * is read back as the one character it encodes.
 *
 * Trees are not thread-safe; readers and writers keep no global state. */
#ifndef QUARNIX_FORMATS_M_JSON_H
#define QUARNIX_FORMATS_M_JSON_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_math.h>

M_BEGIN_IMPORTS

struct M_json_node;
typedef struct M_json_node M_json_node_t;

/* Deepest nesting of arrays and objects the reader accepts from text; a
 * deeper document fails with M_JSON_ERROR_MAX_DEPTH. */
#define M_JSON_MAX_DEPTH 512

typedef enum {
    M_JSON_TYPE_UNKNOWN = 0,
    M_JSON_TYPE_OBJECT  = 1,
    M_JSON_TYPE_ARRAY   = 2,
    M_JSON_TYPE_STRING  = 3,
    M_JSON_TYPE_INTEGER = 4,
    M_JSON_TYPE_DECIMAL = 5,
    M_JSON_TYPE_BOOL    = 6,
    M_JSON_TYPE_NULL    = 7
} M_json_type_t;

typedef enum {
    M_JSON_READER_NONE                     = 0,
    M_JSON_READER_ALLOW_DECIMAL_TRUNCATION = 1 << 0, /* truncate numbers with too many fraction digits */
    M_JSON_READER_DISALLOW_COMMENTS        = 1 << 1, /* only white space between tokens */
    M_JSON_READER_OBJECT_UNIQUE_KEYS       = 1 << 2, /* a repeated key is an error */
    M_JSON_READER_DONT_DECODE_UNICODE      = 1 << 3, /* keep "\u" escapes as their characters */
    M_JSON_READER_REPLACE_BAD_CHARS        = 1 << 4  /* "?" before raw control bytes, for bad "\u" escapes */
} M_json_reader_flags_t;

typedef enum {
    M_JSON_WRITER_NONE                = 0,
    M_JSON_WRITER_PRETTYPRINT_SPACE   = 1 << 0, /* two spaces per level */
    M_JSON_WRITER_PRETTYPRINT_TAB     = 1 << 1, /* one tab per level (SPACE wins) */
    M_JSON_WRITER_PRETTYPRINT_WINLINEENDING = 1 << 2, /* "\r\n" line ends when pretty-printing */
    M_JSON_WRITER_DONT_ENCODE_UNICODE = 1 << 3, /* non-ASCII characters as UTF-8 bytes */
    M_JSON_WRITER_REPLACE_BAD_CHARS   = 1 << 4, /* "?" for invalid UTF-8 instead of failing */
    M_JSON_WRITER_NUMBERS_BARE        = 1 << 5  /* never quote numbers beyond 2^53 or 15 places */
} M_json_writer_flags_t;

typedef enum {
    M_JSON_ERROR_SUCCESS                  = 0,
    M_JSON_ERROR_GENERIC                  = 1,  /* the file cannot be read */
    M_JSON_ERROR_MISUSE                   = 2,  /* NULL or empty input */
    M_JSON_ERROR_INVALID_START            = 3,  /* the top value is not an object or array */
    M_JSON_ERROR_EXPECTED_END             = 4,  /* text follows the top value */
    M_JSON_ERROR_MISSING_COMMENT_CLOSE    = 5,
    M_JSON_ERROR_UNEXPECTED_COMMENT_START = 6,
    M_JSON_ERROR_INVALID_PAIR_START       = 7,  /* a member does not start with a quote, or its key is empty */
    M_JSON_ERROR_DUPLICATE_KEY            = 8,
    M_JSON_ERROR_MISSING_PAIR_SEPARATOR   = 9,
    M_JSON_ERROR_OBJECT_UNEXPECTED_CHAR   = 10, /* the text ends right after a member */
    M_JSON_ERROR_EXPECTED_VALUE           = 11, /* "," followed by a closing bracket or the end */
    M_JSON_ERROR_UNCLOSED_OBJECT          = 12,
    M_JSON_ERROR_ARRAY_UNEXPECTED_CHAR    = 13, /* the text ends right after an element */
    M_JSON_ERROR_UNCLOSED_ARRAY           = 14,
    M_JSON_ERROR_UNEXPECTED_NEWLINE       = 15,
    M_JSON_ERROR_UNEXPECTED_CONTROL_CHAR  = 16,
    M_JSON_ERROR_INVALID_UNICODE_ESACPE   = 17,
    M_JSON_ERROR_UNEXPECTED_ESCAPE        = 18,
    M_JSON_ERROR_UNCLOSED_STRING          = 19,
    M_JSON_ERROR_INVALID_BOOL             = 20,
    M_JSON_ERROR_INVALID_NULL             = 21,
    M_JSON_ERROR_INVALID_NUMBER           = 22,
    M_JSON_ERROR_UNEXPECTED_TERMINATION   = 23, /* NUL where a value should start */
    M_JSON_ERROR_INVALID_IDENTIFIER       = 24,
    M_JSON_ERROR_UNEXPECTED_END           = 25,
    M_JSON_ERROR_MAX_DEPTH                = 26  /* nesting deeper than M_JSON_MAX_DEPTH */
} M_json_error_t;

/* ---- nodes (a NULL node gives false, 0 or NULL) ----------------------------- */

/* New node without parent: empty object or array, NULL string, 0, false. */
M_API M_json_node_t *M_json_node_create(M_json_type_t type) M_MALLOC;
M_API void M_json_node_destroy(M_json_node_t *node);
/* Detaches the node from its parent; the caller then owns it. */
M_API void M_json_take_from_parent(M_json_node_t *node);
M_API M_json_node_t *M_json_get_parent(const M_json_node_t *node);
M_API M_json_type_t M_json_node_type(const M_json_node_t *node);

/* Replace the node's content and type (children are freed). */
M_API bool M_json_set_string(M_json_node_t *node, const char *value);
M_API bool M_json_set_int(M_json_node_t *node, int64_t value);
M_API bool M_json_set_decimal(M_json_node_t *node, const M_decimal_t *value);
M_API bool M_json_set_bool(M_json_node_t *node, bool value);
M_API bool M_json_set_null(M_json_node_t *node);

M_API const char *M_json_get_string(const M_json_node_t *node);
/* Integer; string converted; decimal's integer part; bool 1/0; array length. */
M_API int64_t M_json_get_int(const M_json_node_t *node);
M_API const M_decimal_t *M_json_get_decimal(const M_json_node_t *node);
/* Bool; truth test of a string; number above 0; non-empty array. */
M_API bool M_json_get_bool(const M_json_node_t *node);
/* A scalar as text; false for objects, arrays, size 0 or text that does not fit. */
M_API bool M_json_get_value(const M_json_node_t *node, char *buf, size_t buf_len);
M_API char *M_json_get_value_dup(const M_json_node_t *node) M_MALLOC;

M_API M_json_node_t *M_json_object_value(const M_json_node_t *node, const char *key);
M_API const char *M_json_object_value_string(const M_json_node_t *node, const char *key);
M_API int64_t M_json_object_value_int(const M_json_node_t *node, const char *key);
M_API const M_decimal_t *M_json_object_value_decimal(const M_json_node_t *node, const char *key);
M_API bool M_json_object_value_bool(const M_json_node_t *node, const char *key);
/* Keys in insertion order (destroy the list); NULL when not an object. */
M_API M_list_str_t *M_json_object_keys(const M_json_node_t *node) M_MALLOC;
M_API size_t M_json_object_num_children(const M_json_node_t *node);
/* Replaces (and frees) a member with the same key. False when node is not an
 * object, value is NULL or has a parent, or the key is empty. */
M_API bool M_json_object_insert(M_json_node_t *node, const char *key, M_json_node_t *value);
M_API bool M_json_object_insert_string(M_json_node_t *node, const char *key, const char *value);
M_API bool M_json_object_insert_int(M_json_node_t *node, const char *key, int64_t value);
M_API bool M_json_object_insert_decimal(M_json_node_t *node, const char *key, const M_decimal_t *value);
M_API bool M_json_object_insert_bool(M_json_node_t *node, const char *key, bool value);

M_API size_t M_json_array_len(const M_json_node_t *node);
M_API M_json_node_t *M_json_array_at(const M_json_node_t *node, size_t idx);
M_API const char *M_json_array_at_string(const M_json_node_t *node, size_t idx);
M_API int64_t M_json_array_at_int(const M_json_node_t *node, size_t idx);
M_API const M_decimal_t *M_json_array_at_decimal(const M_json_node_t *node, size_t idx);
M_API bool M_json_array_at_bool(const M_json_node_t *node, size_t idx);
/* An index past the end appends. */
M_API bool M_json_array_insert(M_json_node_t *node, M_json_node_t *value);
M_API bool M_json_array_insert_at(M_json_node_t *node, M_json_node_t *value, size_t idx);
M_API bool M_json_array_insert_string(M_json_node_t *node, const char *value);
M_API bool M_json_array_insert_int(M_json_node_t *node, int64_t value);
M_API bool M_json_array_insert_decimal(M_json_node_t *node, const M_decimal_t *value);
M_API bool M_json_array_insert_bool(M_json_node_t *node, bool value);
M_API bool M_json_array_insert_at_string(M_json_node_t *node, const char *value, size_t idx);
M_API bool M_json_array_insert_at_int(M_json_node_t *node, int64_t value, size_t idx);
M_API bool M_json_array_insert_at_decimal(M_json_node_t *node, const M_decimal_t *value, size_t idx);
M_API bool M_json_array_insert_at_bool(M_json_node_t *node, bool value, size_t idx);

/* Name of an error code ("unknown" for a code out of range). */
M_API const char *M_json_errcode_to_str(M_json_error_t err);

/* ---- reading and writing ------------------------------------------------------ */

/* Parses one object or array. With processed_len, text may follow the top
 * value and the bytes used (white space and comments after it included) are
 * returned; without it anything but white space and comments after the value
 * is M_JSON_ERROR_EXPECTED_END. error, error_line and error_pos (1-based line
 * and column) may be NULL; they are 0 on success. */
M_API M_json_node_t *M_json_read(const char *data, size_t data_len, uint32_t flags, size_t *processed_len,
                                 M_json_error_t *error, size_t *error_line, size_t *error_pos) M_MALLOC;
/* max_read 0: no limit; a larger file counts as unreadable (M_JSON_ERROR_GENERIC). */
M_API M_json_node_t *M_json_read_file(const char *path, uint32_t flags, size_t max_read, M_json_error_t *error,
                                      size_t *error_line, size_t *error_pos) M_MALLOC;
/* New text of the node and everything below it (free with M_free); NULL when
 * node is NULL or a string is not valid UTF-8 (without REPLACE_BAD_CHARS). */
M_API char *M_json_write(const M_json_node_t *node, uint32_t flags, size_t *len) M_MALLOC;
/* Replaces the file; M_FS_ERROR_INVALID when there is no text. */
M_API M_fs_error_t M_json_write_file(const M_json_node_t *node, const char *path, uint32_t flags);

M_END_IMPORTS

#endif
