// Internal layout of INI documents, element lists, value stores and
// settings, shared by the reader, the writer and the merge.
#ifndef QUARNIX_FORMATS_INI_M_INI_INT_H
#define QUARNIX_FORMATS_INI_M_INI_INT_H

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_ini.h>

// One line. Comment: text. Section: text is the (normalised) name, comment
// the trailing comment. Key/value: text is the (normalised) key, val the
// value (NULL: the line had no delimiter), comment the trailing comment.
struct M_ini_element {
    M_ini_element_type_t type;
    char                *text;
    char                *val;
    char                *comment;
};

struct M_ini_elements {
    M_list_t *list; // of M_ini_element_t *, owned
};

// Value list of one key in the store. mark is scratch space of the writer.
struct ini_kv_entry {
    M_list_str_t *vals;
    size_t        mark;
};

struct M_ini_kvs {
    M_hash_strvp_t *map;   // key -> ini_kv_entry *, case-insensitive, insertion order
    M_list_str_t   *keys;  // keys in insertion order
    uint64_t        nvals; // total number of values
};

struct M_ini_kvs_enum {
    size_t key_idx;
    size_t val_idx;
};

struct M_ini_settings {
    unsigned char          element_delim;
    unsigned char          quote;
    unsigned char          escape;
    unsigned char          comment;
    unsigned char          kv_delim;
    uint32_t               padding;
    M_ini_dupkvs_t         dupkvs;
    M_ini_multivals_t      multivals;
    char                  *line_ending;
    uint32_t               merge_flags;
    M_ini_merge_resolver_t resolver;
};

struct M_ini {
    M_ini_elements_t *root;     // elements before the first header and every header
    M_hash_strvp_t   *sections; // normalised section name -> M_ini_elements_t *
    M_ini_kvs_t      *kvs;      // normalised full key -> values
    M_hash_dict_t    *display;  // normalised full key (or "section/") -> display text
    bool              ignore_whitespace;
};

namespace quarnix {
namespace ini {

M_hash_strvp_t *sections_create();
M_hash_dict_t  *display_create();

// Normalised full name of a name as passed (each part run through
// M_ini_internal_key with the document's flag). New string.
char *norm_name(const M_ini_t *ini, const char *name);

ini_kv_entry *kvs_entry(const M_ini_kvs_t *kvs, const char *key);

// Stores a key by mode: 0 set, 1 insert, 2 add the key only. The name is
// already normalised; display is the name as passed (NULL: record nothing).
bool kv_insert_int(M_ini_t *ini, const char *norm, const char *display, const char *val, int mode);

// The "/" that separates section and key in a normalised full name (the
// longest known section wins), or NULL.
const char *section_split(const M_ini_t *ini, const char *norm);
size_t      split_slash(const M_ini_t *ini, const char *norm);

// Display full name of a stored key (new string).
char *display_full(const M_ini_t *ini, const char *key);

// Records the display names of a key stored for the first time: the key part
// of the name as passed, and its section part when not yet recorded.
void record_display(M_ini_t *ini, const char *norm, const char *display);

// Appends the writer's form of a key/value line without its line ending.
bool write_kv_body(M_buf_t *buf, const M_ini_element_t *elem, const char *key, const M_ini_settings_t *info);

} // namespace ini
} // namespace quarnix

#endif
