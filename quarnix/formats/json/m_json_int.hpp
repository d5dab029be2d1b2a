// Private layout of JSON nodes, shared by the tree, reader and writer.
#ifndef QUARNIX_FORMATS_JSON_M_JSON_INT_HPP
#define QUARNIX_FORMATS_JSON_M_JSON_INT_HPP

#include <quarnix/formats/m_json.h>

#include <cstddef>
#include <cstdint>

struct M_json_index; // an object's key index (m_json.cpp)

// One object member: the key and its value. The key is an owned copy, or,
// for members made by the reader, text stored in the value's own block.
struct M_json_member {
    char          *key;
    size_t         key_len;
    M_json_node_t *value;
    bool           key_inline;
};

struct M_json_node {
    M_json_type_t  type;
    uint32_t       storage; // NODE_STR_INLINE: the string lives in the node's block
    M_json_node_t *parent;
    union {
        struct {
            M_json_member *members; // insertion order
            size_t         len;
            size_t         cap;
            M_json_index  *index;   // key -> position, built once an object grows large
        } obj;
        struct {
            M_json_node_t **items;
            size_t          len;
            size_t          cap;
        } arr;
        char       *str;
        int64_t     i;
        M_decimal_t dec;
        bool        b;
    } u;
};

namespace quarnix::json {

constexpr uint32_t NODE_STR_INLINE = 1;

// Node whose block also holds a copy of key (when given; *key_out receives
// it) and, for strings, of the text.
M_json_node_t *node_new_inline(M_json_type_t type, const unsigned char *key, size_t key_len, char **key_out,
                               const unsigned char *str, size_t str_len);

// Node of the given type without content (objects and arrays empty).
M_json_node_t *node_new(M_json_type_t type);
// Appends without the checks of the public insert (reader use); takes ownership.
void array_append(M_json_node_t *arr, M_json_node_t *value);
// True when candidate is node or one of its ancestors (inserting it would make a cycle).
bool is_ancestor_or_self(const M_json_node_t *candidate, const M_json_node_t *node);
// Finds a member by key; nullptr when absent.
M_json_member *object_find(const M_json_node_t *obj, const char *key, size_t key_len);
// Adds or replaces a member. key is a M_malloc'd copy whose ownership moves
// in, or (key_inline) text inside value's block.
void object_put(M_json_node_t *obj, char *key, size_t key_len, bool key_inline, M_json_node_t *value);

} // namespace quarnix::json

#endif
