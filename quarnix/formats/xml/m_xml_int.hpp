// Internal layout of XML nodes and helpers shared by the tree, the reader,
// the writer and the XPath search.
#ifndef QUARNIX_FORMATS_XML_M_XML_INT_HPP
#define QUARNIX_FORMATS_XML_M_XML_INT_HPP

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>
#include <quarnix/formats/m_xml.h>

#include <cstddef>

struct M_xml_node {
    M_xml_node_type_t type;
    M_xml_node_t     *parent;   // borrowed; NULL for a document or a free node
    char             *name;     // element, processing instruction, declaration
    char             *text;     // text of a text node; tag data otherwise
    M_list_t         *children; // document and element; made on first insert
    M_hash_dict_t    *attrs;    // element and processing instruction; made on first use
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

inline size_t num_children(const M_xml_node_t *n) { return n->children == nullptr ? 0 : M_list_len(n->children); }

inline M_xml_node_t *child_at(const M_xml_node_t *n, size_t i)
{
    return static_cast<M_xml_node_t *>(const_cast<void *>(M_list_at(n->children, i)));
}

// Makes a node of the given type (no parent).
M_xml_node_t *node_create(M_xml_node_type_t type);
// Appends a node without a parent to a document or element; no checks.
bool node_append(M_xml_node_t *parent, M_xml_node_t *node);
// The node's attribute dictionary, made when missing.
M_hash_dict_t *node_attrs(M_xml_node_t *node);

// Entity tables: text or attribute. Appends str[0..len) with the table's
// substitutions applied to buf.
void encode_into(M_buf_t *buf, const char *str, size_t len, bool attr);
void decode_into(M_buf_t *buf, const char *str, size_t len, bool attr);
// Length of str once encoded.
size_t encoded_len(const char *str, size_t len, bool attr);
// New decoded string of str[0..len) (never NULL).
char *decode_dup(const char *str, size_t len, bool attr);

} // namespace quarnix::xml

#endif
