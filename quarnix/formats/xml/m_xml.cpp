// XML tree: nodes, their names, text, tag data, attributes and children.
#include "quarnix/formats/xml/m_xml_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <cstring>

namespace quarnix::xml {

// Builds, edits and frees a tree of XML nodes, each holding its kind, name, text, attributes and a
// growable array of children with links back to the parent. The public calls check kinds and
// arguments and then use the lower-level helpers, which trust their input. A node's first string
// may sit in the same allocation as the node, and its attributes may be in a packed form, so
// strings must be released through node_free_str and attributes unpacked before they change. A
// node without a parent belongs to the caller; once attached, it is freed with its parent's tree.
M_xml_node_t *node_create(M_xml_node_type_t type)
{
    auto *n = static_cast<M_xml_node_t *>(M_malloc_zero(sizeof(M_xml_node_t)));
    n->type = type;
    return n;
}

// Puts the node and its string into one allocation, the text directly behind the struct. Text and
// comment nodes get it as text, other kinds as name. s needs no terminator, since len governs the
// copy.
M_xml_node_t *node_create_str(M_xml_node_type_t type, const char *s, size_t len)
{
    auto *n = static_cast<M_xml_node_t *>(M_malloc(sizeof(M_xml_node_t) + len + 1));
    // Only the struct is cleared; the string area is filled just below.
    std::memset(n, 0, sizeof(M_xml_node_t));
    n->type   = type;
    char *own = reinterpret_cast<char *>(n + 1);
    if (len > 0)
        std::memcpy(own, s, len);
    own[len] = '\0';
    if (type == M_XML_NODE_TYPE_TEXT || type == M_XML_NODE_TYPE_COMMENT)
        n->text = own;
    else
        n->name = own;
    return n;
}

// A string lying right behind the node is part of the node's own allocation and must not be freed
// alone. Anything else came from its own allocation, for example after a rename.
void node_free_str(const M_xml_node_t *n, char *s)
{
    if (s != reinterpret_cast<const char *>(n + 1))
        M_free(s);
}

// Does no checking: idx must be at most nkids, and node must not have a parent yet.
void node_insert(M_xml_node_t *parent, M_xml_node_t *node, size_t idx)
{
    if (parent->nkids == parent->capkids) {
        // Capacity goes 0, 4, 8, 16, so the fifth child causes the second allocation.
        const size_t ncap = parent->capkids == 0 ? 4 : parent->capkids * 2;
        auto        *kids = static_cast<M_xml_node_t **>(M_malloc(ncap * sizeof(M_xml_node_t *)));
        if (parent->nkids > 0)
            std::memcpy(kids, parent->kids, parent->nkids * sizeof(M_xml_node_t *));
        M_free(parent->kids);
        parent->kids    = kids;
        parent->capkids = ncap;
    }
    // memmove because the ranges overlap. Inserting at 1 among three children shifts two pointers.
    if (idx < parent->nkids)
        std::memmove(parent->kids + idx + 1, parent->kids + idx, (parent->nkids - idx) * sizeof(M_xml_node_t *));
    parent->kids[idx] = node;
    parent->nkids++;
    node->parent = parent;
}

// Linear search that requires n to have a parent. The child count as result means "not found".
size_t child_index(const M_xml_node_t *n)
{
    const M_xml_node_t *p = n->parent;
    for (size_t i = 0; i < p->nkids; i++) {
        if (p->kids[i] == n)
            return i;
    }
    return p->nkids;
}

// Names compare without regard to case, and the first match wins; -1 means absent.
ptrdiff_t attr_find(const M_xml_node_t *n, const char *key)
{
    for (size_t i = 0; i < n->nattrs; i++) {
        if (M_str_caseeq(n->attrs[i].key, key))
            return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

const char *attr_get(const M_xml_node_t *n, const char *key)
{
    const ptrdiff_t i = attr_find(n, key);
    return i < 0 ? nullptr : n->attrs[i].val;
}

namespace {

// Key and value share one allocation, so freeing the key frees both and the value must never be
// freed by itself. For "id" and "7" the block has 2 + 1 + 2 = 5 bytes and the value starts at
// offset 3.
char *attr_block(const char *key, size_t klen, const char *val, size_t vlen)
{
    char *block = static_cast<char *>(M_malloc(klen + vlen + 2));
    std::memcpy(block, key, klen);
    block[klen] = '\0';
    if (vlen > 0)
        std::memcpy(block + klen + 1, val, vlen);
    block[klen + 1 + vlen] = '\0';
    return block;
}

} // namespace

// Turns packed attributes, whose strings are not separate allocations, into one block per
// attribute, so that single ones can be replaced or freed. The order is kept, so an index found
// beforehand remains valid.
void attr_unpack(M_xml_node_t *n)
{
    if (!n->attrs_packed)
        return;
    M_xml_attr  *packed = n->attrs;
    const size_t cnt    = n->nattrs;
    n->attrs            = static_cast<M_xml_attr *>(M_malloc(cnt * 2 * sizeof(M_xml_attr)));
    n->capattrs         = cnt * 2;
    for (size_t i = 0; i < cnt; i++) {
        const size_t klen = std::strlen(packed[i].key);
        char        *b    = attr_block(packed[i].key, klen, packed[i].val, std::strlen(packed[i].val));
        n->attrs[i].key   = b;
        n->attrs[i].val   = b + klen + 1;
    }
    // Released last, after the loop has finished reading the old entries.
    M_free(packed);
    n->attrs_packed = false;
}

// Adds without looking for an existing attribute of that name; attr_set makes that test. Key and
// value are taken by length.
void attr_append(M_xml_node_t *n, const char *key, size_t klen, const char *val, size_t vlen)
{
    attr_unpack(n);
    // The cached dictionary would no longer match the attributes, so it is dropped and rebuilt on
    // the next request.
    M_hash_dict_destroy(n->attr_view);
    n->attr_view = nullptr;
    if (n->nattrs == n->capattrs) {
        const size_t ncap = n->capattrs == 0 ? 2 : n->capattrs * 2;
        auto        *arr  = static_cast<M_xml_attr *>(M_malloc(ncap * sizeof(M_xml_attr)));
        if (n->nattrs > 0)
            std::memcpy(arr, n->attrs, n->nattrs * sizeof(M_xml_attr));
        M_free(n->attrs);
        n->attrs    = arr;
        n->capattrs = ncap;
    }
    char *block             = attr_block(key, klen, val, vlen);
    n->attrs[n->nattrs].key = block;
    n->attrs[n->nattrs].val = block + klen + 1;
    n->nattrs++;
}

// Replaces the value when the name exists, else appends. key must be terminated even though klen
// is given, because attr_find reads it as a C string.
void attr_set(M_xml_node_t *n, const char *key, size_t klen, const char *val, size_t vlen)
{
    const ptrdiff_t idx = attr_find(n, key);
    if (idx < 0) {
        attr_append(n, key, klen, val, vlen);
        return;
    }
    attr_unpack(n);
    M_hash_dict_destroy(n->attr_view);
    n->attr_view = nullptr;
    // The name stays as first written; the value is replaced.
    M_xml_attr &a     = n->attrs[idx];
    const size_t olen = std::strlen(a.key);
    char        *block = attr_block(a.key, olen, val, vlen);
    // Freed only now because the new block was built from the old name.
    M_free(a.key);
    a.key = block;
    a.val = block + olen + 1;
}

} // namespace quarnix::xml

using namespace quarnix::xml;

namespace {

// Frees one node's own fields (not its children).
void node_free_self(M_xml_node_t *n)
{
    node_free_str(n, n->name);
    node_free_str(n, n->text);
    // Freeing the key also releases its value. Packed attributes have no blocks of their own and
    // go with the array.
    if (!n->attrs_packed) {
        for (size_t i = 0; i < n->nattrs; i++)
            M_free(n->attrs[i].key);
    }
    M_free(n->attrs);
    M_hash_dict_destroy(n->attr_view);
    M_free(n->kids);
    M_free(n);
}

// Frees a detached subtree without recursion, so any depth is safe: children
// are taken off from the end and freed once their own children are gone.
void subtree_free(M_xml_node_t *root)
{
    M_xml_node_t *cur = root;
    for (;;) {
        if (cur->nkids > 0) {
            // Lowering the count on the way down detaches the child, so the parent no longer sees
            // it when the walk returns. For a root with children a and b, where b holds c, the
            // order is c, b, a, root.
            cur = cur->kids[--cur->nkids];
            continue;
        }
        // The parent must be read before the node is freed. The root ends the walk whatever its
        // parent field holds.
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

// Tag data shares the text field with text nodes, so the accessors tell the two apart by kind.
bool is_tag_data_kind(const M_xml_node_t *n)
{
    return n != nullptr && (n->type == M_XML_NODE_TYPE_PROCESSING_INSTRUCTION ||
                            n->type == M_XML_NODE_TYPE_DECLARATION || n->type == M_XML_NODE_TYPE_COMMENT);
}

// Hands a freshly made node to its parent, or frees it when that fails.
M_xml_node_t *attach_or_free(M_xml_node_t *node, M_xml_node_t *parent)
{
    // Without a parent the node is returned as it is and the caller owns it.
    if (parent == nullptr)
        return node;
    if (!has_children_kind(parent)) {
        subtree_free(node);
        return nullptr;
    }
    node_append(parent, node);
    return node;
}

// The create calls test this before allocating; no parent at all is fine.
bool parent_ok(const M_xml_node_t *parent) { return parent == nullptr || has_children_kind(parent); }

// The limit applies to the encoded length, not the raw one, and 0 means no limit. attr selects the
// encoding for attribute values.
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

// The text child is added before the element is attached, so a parent never receives an unfinished
// element.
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
    // The longest 64-bit value, -9223372036854775808, needs 20 characters and a terminator, so 32
    // bytes suffice.
    char tmp[32];
    M_snprintf(tmp, sizeof(tmp), "%lld", static_cast<long long>(num));
    return M_xml_create_element_with_text(name, tmp, max_len, parent);
}

M_xml_node_t *M_xml_create_text(const char *text, size_t max_len, M_xml_node_t *parent)
{
    if (!parent_ok(parent) || !text_fits(text, max_len, false))
        return nullptr;
    M_xml_node_t *n = node_create(M_XML_NODE_TYPE_TEXT);
    // NULL text is stored as "", so a text node created here has a string to return.
    n->text         = M_strdup(text == nullptr ? "" : text);
    return attach_or_free(n, parent);
}

// The declaration is an ordinary processing instruction named "xml" with two attributes, so the
// attribute calls work on it too. A missing encoding becomes UTF-8.
M_xml_node_t *M_xml_create_xml_declaration(const char *encoding, M_xml_node_t *parent)
{
    if (!parent_ok(parent))
        return nullptr;
    M_xml_node_t *n = node_create(M_XML_NODE_TYPE_PROCESSING_INSTRUCTION);
    n->name         = M_strdup("xml");
    const char *enc = M_str_isempty(encoding) ? "UTF-8" : encoding;
    // The lengths are written by hand and must match the literals: 7 for "version", 3 for "1.0"
    // and 8 for "encoding".
    attr_set(n, "version", 7, "1.0", 3);
    attr_set(n, "encoding", 8, enc, std::strlen(enc));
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
    // NULL data leaves the field NULL, which stays distinct from empty data.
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
    // The old name may lie inside the node's allocation or outside it; node_free_str handles both,
    // and the replacement is always separate.
    node_free_str(node, node->name);
    node->name = M_strdup(name);
    return true;
}

bool M_xml_node_set_text(M_xml_node_t *node, const char *text, size_t max_len)
{
    if (node == nullptr || node->type != M_XML_NODE_TYPE_TEXT || !text_fits(text, max_len, false))
        return false;
    node_free_str(node, node->text);
    node->text = M_strdup(text == nullptr ? "" : text);
    return true;
}

bool M_xml_node_set_tag_data(M_xml_node_t *node, const char *data)
{
    if (!is_tag_data_kind(node))
        return false;
    node_free_str(node, node->text);
    // NULL clears the data rather than storing an empty string.
    node->text = data == nullptr ? nullptr : M_strdup(data);
    return true;
}

// A value is required, though it may be empty. max_len is measured on the value in its attribute
// encoding.
bool M_xml_node_insert_attribute(M_xml_node_t *node, const char *key, const char *val, size_t max_len,
                                 bool overwrite)
{
    if (!has_attrs_kind(node) || M_str_isempty(key) || val == nullptr || !text_fits(val, max_len, true))
        return false;
    // Without overwrite an existing name is refused, even if it differs only in case.
    if (!overwrite && attr_find(node, key) >= 0)
        return false;
    attr_set(node, key, std::strlen(key), val, std::strlen(val));
    return true;
}

bool M_xml_node_remove_attribute(M_xml_node_t *node, const char *key)
{
    if (!has_attrs_kind(node) || M_str_isempty(key))
        return false;
    const ptrdiff_t idx = attr_find(node, key);
    if (idx < 0)
        return false;
    // Unpacking has to come before the free below, as packed strings cannot be freed one by one;
    // idx still points at the same attribute.
    attr_unpack(node);
    M_hash_dict_destroy(node->attr_view);
    node->attr_view = nullptr;
    M_free(node->attrs[idx].key);
    const size_t i = static_cast<size_t>(idx);
    if (i + 1 < node->nattrs)
        std::memmove(node->attrs + i, node->attrs + i + 1, (node->nattrs - i - 1) * sizeof(M_xml_attr));
    node->nattrs--;
    return true;
}

const char *M_xml_node_attribute(const M_xml_node_t *node, const char *key)
{
    if (!has_attrs_kind(node) || M_str_isempty(key))
        return nullptr;
    return attr_get(node, key);
}

// Returns a dictionary cached on the node, which owns it. Adding, replacing or removing an
// attribute destroys it, so callers must not keep or free the pointer.
const M_hash_dict_t *M_xml_node_attributes(const M_xml_node_t *node)
{
    if (!has_attrs_kind(node))
        return nullptr;
    // The view is made on request; that changes no observable state.
    auto *n = const_cast<M_xml_node_t *>(node);
    if (n->attr_view == nullptr) {
        n->attr_view = M_hash_dict_create(4, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
        for (size_t i = 0; i < n->nattrs; i++)
            M_hash_dict_insert(n->attr_view, n->attrs[i].key, n->attrs[i].val);
    }
    return n->attr_view;
}

// Lists names in stored order. The list is new on each call and is the caller's to free.
M_list_str_t *M_xml_node_attribute_keys(const M_xml_node_t *node)
{
    if (!has_attrs_kind(node))
        return nullptr;
    M_list_str_t *keys = M_list_str_create(M_LIST_STR_NONE);
    for (size_t i = 0; i < node->nattrs; i++)
        M_list_str_insert(keys, node->attrs[i].key);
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

// Finds the node's own position by search, so stepping through many siblings this way costs more
// than indexing the parent's children. NULL is returned at either end.
M_xml_node_t *M_xml_node_sibling(const M_xml_node_t *node, bool after)
{
    if (node == nullptr || node->parent == nullptr)
        return nullptr;
    const size_t idx = child_index(node);
    if (after)
        return idx + 1 < num_children(node->parent) ? child_at(node->parent, idx + 1) : nullptr;
    return idx > 0 ? child_at(node->parent, idx - 1) : nullptr;
}

// Attaches a node that has no parent; one already in a tree must first go through
// M_xml_take_from_parent. On failure the caller still owns it.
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
    // An index past the end is clamped and appends, which M_xml_node_insert_node relies on when it
    // passes SIZE_MAX.
    node_insert(parent, node, idx < parent->nkids ? idx : parent->nkids);
    return true;
}

bool M_xml_node_insert_node(M_xml_node_t *parent, M_xml_node_t *node)
{
    return M_xml_node_insert_node_at(parent, node, SIZE_MAX);
}

// Detaches the node with its whole subtree and hands it to the caller. A node without a parent is
// returned unchanged.
M_xml_node_t *M_xml_take_from_parent(M_xml_node_t *node)
{
    if (node == nullptr || node->parent == nullptr)
        return node;
    M_xml_node_t *p   = node->parent;
    const size_t  idx = child_index(node);
    if (idx < p->nkids) {
        // Closes the gap: removing index 1 of four children moves two pointers.
        std::memmove(p->kids + idx, p->kids + idx + 1, (p->nkids - idx - 1) * sizeof(M_xml_node_t *));
        p->nkids--;
    }
    node->parent = nullptr;
    return node;
}

void M_xml_node_destroy(M_xml_node_t *node)
{
    if (node == nullptr)
        return;
    // Detaching first keeps the parent from holding a pointer to freed memory.
    subtree_free(M_xml_take_from_parent(node));
}

const char *M_xml_errcode_to_str(M_xml_error_t err)
{
    // Indexed directly by the error code, so the order must follow the enum's values.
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
    // Compared as a signed number so that negative codes also fall through to "unknown".
    const int code = static_cast<int>(err);
    if (code < 0 || code >= static_cast<int>(M_ARRAY_LEN(names)))
        return "unknown";
    return names[code];
}

} // extern "C"
