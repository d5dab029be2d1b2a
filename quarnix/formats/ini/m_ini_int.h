// Internal layout of INI documents, element lists, value stores and
// settings, shared by the reader, the writer and the merge.
#ifndef QUARNIX_FORMATS_INI_M_INI_INT_H
#define QUARNIX_FORMATS_INI_M_INI_INT_H

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_hashtable.h>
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
    uint8_t              inline_texts; // bits 1 text, 2 val, 4 comment: inside the element's block
};

struct M_ini_elements {
    M_list_t *list; // of M_ini_element_t *, owned
};

// One key of the store with its values, in one block with the key text
// (and the first value when it came with the key). mark is scratch space of
// the writer.
struct ini_kv_entry {
    char         *key;       // inside the block
    char         *v0;        // first value (may be NULL)
    M_list_str_t *rest;      // values after the first, or NULL
    size_t        n;         // number of values
    char         *display;   // the key's display text, or NULL
    size_t        mark;
    size_t        block_len;      // bytes of the entry's block inside the store's blocks
    bool          v0_inline;      // v0 lies inside the block
    bool          display_inline; // display lies inside the block
};

// Memory the store carves its entries from: far fewer allocations than one
// per key. An entry given up is wiped at once; the blocks are wiped when freed.
struct ini_kv_block {
    ini_kv_block *next;
    size_t        used;
    size_t        cap;
};

struct M_ini_kvs {
    M_hashtable  *map;    // key -> ini_kv_entry *, ASCII case ignored; keys point into the entries
    M_list_t     *order;  // entries in insertion order
    uint64_t      nvals;  // total number of values
    ini_kv_block *blocks; // newest first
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

// Key/value element with its texts in one block.
M_ini_element_t *element_create_kv(const char *key, const char *val, const char *comment);
// Replaces the value (NULL allowed) unless it is already the same.
void element_set_val(M_ini_element_t *elem, const char *val);

ini_kv_entry *kvs_entry(const M_ini_kvs_t *kvs, const char *key);
size_t        kvs_nkeys(const M_ini_kvs_t *kvs);
ini_kv_entry *kvs_entry_at(const M_ini_kvs_t *kvs, size_t idx);
// Adds a key that is not in the store yet, with one value.
ini_kv_entry *kvs_add_new(M_ini_kvs_t *kvs, const char *key, const char *val, const char *display);
const char   *key_display_get(const M_ini_t *ini, const char *norm);
void          key_display_set(M_ini_t *ini, const char *norm, const char *display);
// Creates the key map sized for about n keys (an empty store only).
void kvs_presize(M_ini_kvs_t *kvs, size_t n);

inline const char *entry_val(const ini_kv_entry *e, size_t idx)
{
    return idx == 0 ? e->v0 : M_list_str_at(e->rest, idx - 1);
}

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
