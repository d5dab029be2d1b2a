// Internal layout of XML nodes and helpers shared by the tree, the reader,
// the writer and the XPath search.
#ifndef QUARNIX_FORMATS_XML_M_XML_INT_HPP
#define QUARNIX_FORMATS_XML_M_XML_INT_HPP

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>
#include <quarnix/formats/m_xml.h>

#include <cstddef>

// One attribute: key and value share one block ("key\0value\0").
struct M_xml_attr {
    char *key;
    char *val;
};

// Children and attributes are plain arrays (grown by doubling) instead of a
// list and a dictionary per node: a document has one node per element and
// most have a few attributes, so per-node containers would dominate reading.
// The attribute dictionary handed out by M_xml_node_attributes is a view
// made on request and dropped whenever the attributes change.
struct M_xml_node {
    M_xml_node_type_t type;
    M_xml_node_t     *parent; // borrowed; NULL for a document or a free node
    char             *name;   // element, processing instruction, declaration
    char             *text;   // text of a text node; tag data otherwise
    M_xml_node_t    **kids;   // document and element
    size_t            nkids;
    size_t            capkids;
    M_xml_attr       *attrs; // element and processing instruction
    size_t            nattrs;
    size_t            capattrs;
    M_hash_dict_t    *attr_view;
    bool              attrs_packed; // attrs, keys and values share one block (as read)
};

namespace quarnix::xml {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline bool has_children_kind(const M_xml_node_t *n)
{
    return n != nullptr && (n->type == M_XML_NODE_TYPE_DOC || n->type == M_XML_NODE_TYPE_ELEMENT);
}

inline bool has_attrs_kind(const M_xml_node_t *n)
{
    return n != nullptr && (n->type == M_XML_NODE_TYPE_ELEMENT || n->type == M_XML_NODE_TYPE_PROCESSING_INSTRUCTION);
}

inline size_t num_children(const M_xml_node_t *n) { return n->nkids; }

inline M_xml_node_t *child_at(const M_xml_node_t *n, size_t i) { return n->kids[i]; }

// Index of a child within its parent (the node must have a parent).
size_t child_index(const M_xml_node_t *n);

// Makes a node of the given type (no parent).
M_xml_node_t *node_create(M_xml_node_type_t type);
// Makes a node whose name (element, processing instruction, declaration) or
// text (text, comment) is s[0..len), stored in the node's own block.
M_xml_node_t *node_create_str(M_xml_node_type_t type, const char *s, size_t len);
// Frees a name or text unless it lives in the node's own block.
void node_free_str(const M_xml_node_t *n, char *s);
// Inserts a node without a parent into a document or element at idx (at
// most the child count); no checks.
void node_insert(M_xml_node_t *parent, M_xml_node_t *node, size_t idx);
inline void node_append(M_xml_node_t *parent, M_xml_node_t *node) { node_insert(parent, node, parent->nkids); }

// Attributes: names compare ignoring ASCII case.
ptrdiff_t attr_find(const M_xml_node_t *n, const char *key);
const char *attr_get(const M_xml_node_t *n, const char *key);
// Gives a node read with packed attributes one block per attribute again,
// before they change.
void attr_unpack(M_xml_node_t *n);
// Appends an attribute known to be new (key and value need no NUL).
void attr_append(M_xml_node_t *n, const char *key, size_t klen, const char *val, size_t vlen);
// Adds the attribute, or replaces the value of an existing one in place.
void attr_set(M_xml_node_t *n, const char *key, size_t klen, const char *val, size_t vlen);

// Entity tables: text or attribute. Appends str[0..len) with the table's
// substitutions applied to buf.
void encode_into(M_buf_t *buf, const char *str, size_t len, bool attr);
void decode_into(M_buf_t *buf, const char *str, size_t len, bool attr);
// Length of str once encoded.
size_t encoded_len(const char *str, size_t len, bool attr);
// The same for a NUL-terminated str, read once.
size_t         encoded_len_str(const char *str, bool attr);
unsigned char *encode_to_str(unsigned char *out, const char *str, bool attr);
// New decoded string of str[0..len) (never NULL).
char *decode_dup(const char *str, size_t len, bool attr);

} // namespace quarnix::xml

#endif
