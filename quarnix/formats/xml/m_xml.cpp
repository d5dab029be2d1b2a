// XML tree: nodes, their names, text, tag data, attributes and children.
#include "quarnix/formats/xml/m_xml_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <cstring>

namespace quarnix::xml {

M_xml_node_t *node_create(M_xml_node_type_t type)
{
    auto *n = static_cast<M_xml_node_t *>(M_malloc_zero(sizeof(M_xml_node_t)));
    n->type = type;
    return n;
}

bool node_append(M_xml_node_t *parent, M_xml_node_t *node)
{
    if (parent->children == nullptr)
        parent->children = M_list_create(nullptr, M_LIST_NONE);
    if (!M_list_insert(parent->children, node))
        return false;
    node->parent = parent;
    return true;
}

M_hash_dict_t *node_attrs(M_xml_node_t *node)
{
    if (node->attrs == nullptr)
        node->attrs = M_hash_dict_create(4, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    return node->attrs;
}

} // namespace quarnix::xml

using namespace quarnix::xml;

namespace {

// Frees one node's own fields (not its children).
void node_free_self(M_xml_node_t *n)
{
    M_free(n->name);
    M_free(n->text);
    M_list_destroy(n->children, false);
    M_hash_dict_destroy(n->attrs);
    M_free(n);
}

// Frees a detached subtree without recursion, so any depth is safe: children
// are taken off from the end and freed once their own children are gone.
void subtree_free(M_xml_node_t *root)
{
    M_xml_node_t *cur = root;
    for (;;) {
        if (cur->children != nullptr && M_list_len(cur->children) > 0) {
            cur = static_cast<M_xml_node_t *>(M_list_take_last(cur->children));
            continue;
        }
        M_xml_node_t *up = (cur == root) ? nullptr : cur->parent;
        node_free_self(cur);
        if (up == nullptr)
            return;
        cur = up;
    }
}

bool is_named_kind(const M_xml_node_t *n)
{
    return n != nullptr && (n->type == M_XML_NODE_TYPE_ELEMENT || n->type == M_XML_NODE_TYPE_PROCESSING_INSTRUCTION ||
                            n->type == M_XML_NODE_TYPE_DECLARATION);
}

bool is_tag_data_kind(const M_xml_node_t *n)
{
    return n != nullptr && (n->type == M_XML_NODE_TYPE_PROCESSING_INSTRUCTION ||
                            n->type == M_XML_NODE_TYPE_DECLARATION || n->type == M_XML_NODE_TYPE_COMMENT);
}

// Hands a freshly made node to its parent, or frees it when that fails.
M_xml_node_t *attach_or_free(M_xml_node_t *node, M_xml_node_t *parent)
{
    if (parent == nullptr)
        return node;
    if (!has_children_kind(parent) || !node_append(parent, node)) {
        subtree_free(node);
        return nullptr;
    }
    return node;
}

bool parent_ok(const M_xml_node_t *parent) { return parent == nullptr || has_children_kind(parent); }

bool text_fits(const char *text, size_t max_len, bool attr)
{
    return max_len == 0 || encoded_len(text, M_str_len(text), attr) <= max_len;
}

} // namespace

extern "C" {

M_xml_node_t *M_xml_create_doc(void) { return node_create(M_XML_NODE_TYPE_DOC); }

M_xml_node_t *M_xml_create_element(const char *name, M_xml_node_t *parent)
{
    if (M_str_isempty(name) || !parent_ok(parent))
        return nullptr;
    M_xml_node_t *n = node_create(M_XML_NODE_TYPE_ELEMENT);
    n->name         = M_strdup(name);
    return attach_or_free(n, parent);
}

M_xml_node_t *M_xml_create_element_with_text(const char *name, const char *text, size_t max_len,
                                             M_xml_node_t *parent)
{
    if (M_str_isempty(name) || !parent_ok(parent) || !text_fits(text, max_len, false))
        return nullptr;
    M_xml_node_t *n = node_create(M_XML_NODE_TYPE_ELEMENT);
    n->name         = M_strdup(name);
    if (M_xml_create_text(text, max_len, n) == nullptr) {
        subtree_free(n);
        return nullptr;
    }
    return attach_or_free(n, parent);
}

M_xml_node_t *M_xml_create_element_with_num(const char *name, int64_t num, size_t max_len, M_xml_node_t *parent)
{
    char tmp[32];
    M_snprintf(tmp, sizeof(tmp), "%lld", static_cast<long long>(num));
    return M_xml_create_element_with_text(name, tmp, max_len, parent);
}

M_xml_node_t *M_xml_create_text(const char *text, size_t max_len, M_xml_node_t *parent)
{
    if (!parent_ok(parent) || !text_fits(text, max_len, false))
        return nullptr;
    M_xml_node_t *n = node_create(M_XML_NODE_TYPE_TEXT);
    n->text         = M_strdup(text == nullptr ? "" : text);
    return attach_or_free(n, parent);
}

M_xml_node_t *M_xml_create_xml_declaration(const char *encoding, M_xml_node_t *parent)
{
    if (!parent_ok(parent))
        return nullptr;
    M_xml_node_t *n = node_create(M_XML_NODE_TYPE_PROCESSING_INSTRUCTION);
    n->name         = M_strdup("xml");
    M_hash_dict_t *a = node_attrs(n);
    M_hash_dict_insert(a, "version", "1.0");
    M_hash_dict_insert(a, "encoding", M_str_isempty(encoding) ? "UTF-8" : encoding);
    return attach_or_free(n, parent);
}

M_xml_node_t *M_xml_create_declaration(const char *name, M_xml_node_t *parent)
{
    return M_xml_create_declaration_with_tag_data(name, nullptr, parent);
}

M_xml_node_t *M_xml_create_declaration_with_tag_data(const char *name, const char *data, M_xml_node_t *parent)
{
    if (M_str_isempty(name) || !parent_ok(parent))
        return nullptr;
    M_xml_node_t *n = node_create(M_XML_NODE_TYPE_DECLARATION);
    n->name         = M_strdup(name);
    if (data != nullptr)
        n->text = M_strdup(data);
    return attach_or_free(n, parent);
}

M_xml_node_t *M_xml_create_processing_instruction(const char *name, M_xml_node_t *parent)
{
    if (M_str_isempty(name) || !parent_ok(parent))
        return nullptr;
    M_xml_node_t *n = node_create(M_XML_NODE_TYPE_PROCESSING_INSTRUCTION);
    n->name         = M_strdup(name);
    return attach_or_free(n, parent);
}

M_xml_node_t *M_xml_create_comment(const char *comment, M_xml_node_t *parent)
{
    if (!parent_ok(parent))
        return nullptr;
    M_xml_node_t *n = node_create(M_XML_NODE_TYPE_COMMENT);
    n->text         = M_strdup(comment == nullptr ? "" : comment);
    return attach_or_free(n, parent);
}

bool M_xml_node_set_name(M_xml_node_t *node, const char *name)
{
    if (!is_named_kind(node) || M_str_isempty(name))
        return false;
    M_free(node->name);
    node->name = M_strdup(name);
    return true;
}

bool M_xml_node_set_text(M_xml_node_t *node, const char *text, size_t max_len)
{
    if (node == nullptr || node->type != M_XML_NODE_TYPE_TEXT || !text_fits(text, max_len, false))
        return false;
    M_free(node->text);
    node->text = M_strdup(text == nullptr ? "" : text);
    return true;
}

bool M_xml_node_set_tag_data(M_xml_node_t *node, const char *data)
{
    if (!is_tag_data_kind(node))
        return false;
    M_free(node->text);
    node->text = data == nullptr ? nullptr : M_strdup(data);
    return true;
}

bool M_xml_node_insert_attribute(M_xml_node_t *node, const char *key, const char *val, size_t max_len,
                                 bool overwrite)
{
    if (!has_attrs_kind(node) || M_str_isempty(key) || val == nullptr || !text_fits(val, max_len, true))
        return false;
    M_hash_dict_t *a = node_attrs(node);
    if (!overwrite && M_hash_dict_get(a, key, nullptr))
        return false;
    return M_hash_dict_insert(a, key, val);
}

bool M_xml_node_remove_attribute(M_xml_node_t *node, const char *key)
{
    if (!has_attrs_kind(node) || node->attrs == nullptr)
        return false;
    return M_hash_dict_remove(node->attrs, key);
}

const char *M_xml_node_attribute(const M_xml_node_t *node, const char *key)
{
    if (!has_attrs_kind(node) || node->attrs == nullptr)
        return nullptr;
    return M_hash_dict_get_direct(node->attrs, key);
}

const M_hash_dict_t *M_xml_node_attributes(const M_xml_node_t *node)
{
    if (!has_attrs_kind(node))
        return nullptr;
    // The dictionary is made on first use; that changes no observable state.
    return node_attrs(const_cast<M_xml_node_t *>(node));
}

M_list_str_t *M_xml_node_attribute_keys(const M_xml_node_t *node)
{
    if (!has_attrs_kind(node))
        return nullptr;
    M_list_str_t *keys = M_list_str_create(M_LIST_STR_NONE);
    if (node->attrs == nullptr)
        return keys;
    M_hash_dict_enum_t *e   = nullptr;
    const char         *key = nullptr;
    M_hash_dict_enumerate(node->attrs, &e);
    while (M_hash_dict_enumerate_next(node->attrs, e, &key, nullptr))
        M_list_str_insert(keys, key);
    M_hash_dict_enumerate_free(e);
    return keys;
}

M_xml_node_type_t M_xml_node_type(const M_xml_node_t *node)
{
    return node == nullptr ? M_XML_NODE_TYPE_UNKNOWN : node->type;
}

M_xml_node_t *M_xml_node_parent(const M_xml_node_t *node) { return node == nullptr ? nullptr : node->parent; }

const char *M_xml_node_name(const M_xml_node_t *node) { return is_named_kind(node) ? node->name : nullptr; }

const char *M_xml_node_text(const M_xml_node_t *node)
{
    return (node != nullptr && node->type == M_XML_NODE_TYPE_TEXT) ? node->text : nullptr;
}

const char *M_xml_node_tag_data(const M_xml_node_t *node) { return is_tag_data_kind(node) ? node->text : nullptr; }

size_t M_xml_node_num_children(const M_xml_node_t *node)
{
    return has_children_kind(node) ? num_children(node) : 0;
}

M_xml_node_t *M_xml_node_child(const M_xml_node_t *node, size_t idx)
{
    if (!has_children_kind(node) || idx >= num_children(node))
        return nullptr;
    return child_at(node, idx);
}

M_xml_node_t *M_xml_node_sibling(const M_xml_node_t *node, bool after)
{
    if (node == nullptr || node->parent == nullptr)
        return nullptr;
    size_t idx = 0;
    if (!M_list_index_of(node->parent->children, node, M_LIST_MATCH_PTR, &idx))
        return nullptr;
    if (after)
        return idx + 1 < num_children(node->parent) ? child_at(node->parent, idx + 1) : nullptr;
    return idx > 0 ? child_at(node->parent, idx - 1) : nullptr;
}

bool M_xml_node_insert_node_at(M_xml_node_t *parent, M_xml_node_t *node, size_t idx)
{
    if (!has_children_kind(parent) || node == nullptr || node->parent != nullptr ||
        node->type == M_XML_NODE_TYPE_DOC || node->type == M_XML_NODE_TYPE_UNKNOWN)
        return false;
    // A node placed below itself would make a cycle.
    for (const M_xml_node_t *p = parent; p != nullptr; p = p->parent) {
        if (p == node)
            return false;
    }
    if (idx >= num_children(parent))
        return node_append(parent, node);
    if (!M_list_insert_at(parent->children, node, idx))
        return false;
    node->parent = parent;
    return true;
}

bool M_xml_node_insert_node(M_xml_node_t *parent, M_xml_node_t *node)
{
    return M_xml_node_insert_node_at(parent, node, SIZE_MAX);
}

M_xml_node_t *M_xml_take_from_parent(M_xml_node_t *node)
{
    if (node == nullptr || node->parent == nullptr)
        return node;
    size_t idx = 0;
    if (M_list_index_of(node->parent->children, node, M_LIST_MATCH_PTR, &idx))
        M_list_take_at(node->parent->children, idx);
    node->parent = nullptr;
    return node;
}

void M_xml_node_destroy(M_xml_node_t *node)
{
    if (node == nullptr)
        return;
    subtree_free(M_xml_take_from_parent(node));
}

const char *M_xml_errcode_to_str(M_xml_error_t err)
{
    static const char *const names[] = {
        "M_XML_ERROR_SUCCESS",
        "M_XML_ERROR_GENERIC",
        "M_XML_ERROR_MISUSE",
        "M_XML_ERROR_ATTR_EXISTS",
        "M_XML_ERROR_NO_ELEMENTS",
        "M_XML_ERROR_INVALID_START_TAG",
        "M_XML_ERROR_INVALID_CHAR_IN_START_TAG",
        "M_XML_ERROR_EMPTY_START_TAG",
        "M_XML_ERROR_MISSING_DECLARATION_NAME",
        "M_XML_ERROR_INELIGIBLE_FOR_CLOSE",
        "M_XML_ERROR_UNEXPECTED_CLOSE",
        "M_XML_ERROR_MISSING_CLOSE_TAG",
        "M_XML_ERROR_MISSING_PROCESSING_INSTRUCTION_END",
        "M_XML_ERROR_EXPECTED_END",
    };
    const int code = static_cast<int>(err);
    if (code < 0 || code >= static_cast<int>(M_ARRAY_LEN(names)))
        return "unknown";
    return names[code];
}

} // extern "C"
