// XML writer: every node goes through the same steps in order - text,
// opening tag (start, name, attributes, tag data, end), children, closing
// tag - compact or indented.
#include "quarnix/base/internal/m_cxx.hpp"
#include "quarnix/formats/xml/m_xml_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

using namespace quarnix::xml;

namespace {

// Output of the writer. The tree is walked twice: once counting the bytes,
// then writing them into room reserved once, so a large document is never
// copied while its buffer grows.
struct writer {
    uint32_t       flags;
    bool           counting;
    size_t         count; // counting pass: bytes so far
    unsigned char *out;   // writing pass: next byte

    void add(const char *s, size_t n)
    {
        if (counting) {
            count += n;
        } else if (n > 0) {
            std::memcpy(out, s, n);
            out += n;
        }
    }
    void add_byte(char c)
    {
        if (counting)
            count++;
        else
            *out++ = static_cast<unsigned char>(c);
    }
    void add_str(const char *s) { add(s, std::strlen(s)); }
    void add_lower(const char *s)
    {
        const size_t n = std::strlen(s);
        if (counting) {
            count += n;
            return;
        }
        for (size_t i = 0; i < n; i++)
            *out++ = static_cast<unsigned char>(M_chr_tolower(s[i]));
    }
    void fill(char c, size_t n)
    {
        if (counting) {
            count += n;
        } else {
            std::memset(out, c, n);
            out += n;
        }
    }
    void add_encoded(const char *s, bool attr)
    {
        if (counting)
            count += encoded_len_str(s, attr);
        else
            out = encode_to_str(out, s, attr);
    }
};

inline bool pretty(const writer &w)
{
    return (w.flags & (M_XML_WRITER_PRETTYPRINT_SPACE | M_XML_WRITER_PRETTYPRINT_TAB)) != 0;
}

void write_indent(writer &w, size_t depth)
{
    if (depth == 0)
        return;
    if (w.flags & M_XML_WRITER_PRETTYPRINT_SPACE)
        w.fill(' ', depth * 2);
    else if (w.flags & M_XML_WRITER_PRETTYPRINT_TAB)
        w.fill('\t', depth);
}

void write_newline(writer &w)
{
    if (pretty(w))
        w.add_byte('\n');
}

// The node's neighbours within its parent, looked up once per node.
struct siblings {
    size_t              count = 0; // children of the parent
    const M_xml_node_t *prev  = nullptr;
    const M_xml_node_t *next  = nullptr;
};

inline bool is_text(const M_xml_node_t *n) { return n != nullptr && n->type == M_XML_NODE_TYPE_TEXT; }

inline bool only_child_is_text(const M_xml_node_t *n)
{
    return num_children(n) == 1 && is_text(child_at(n, 0));
}

void write_name(writer &w, const char *name, bool lower)
{
    if (lower)
        w.add_lower(name);
    else
        w.add_str(name);
}

void write_attribute(writer &w, const char *key, const char *val)
{
    w.add_byte(' ');
    write_name(w, key, (w.flags & M_XML_WRITER_LOWER_ATTRS) != 0);
    w.add("=\"", 2);
    if (w.flags & M_XML_WRITER_DONT_ENCODE_ATTRS)
        w.add_str(val);
    else
        w.add_encoded(val, true);
    w.add_byte('"');
}

const char *const k_decl_attrs[] = {"version", "encoding", "standalone"};

bool is_decl_attr(const char *key)
{
    for (const char *k : k_decl_attrs)
        if (M_str_caseeq(key, k))
            return true;
    return false;
}

void write_attributes(writer &w, const M_xml_node_t *n)
{
    if (n->nattrs == 0)
        return;
    const bool is_xml_decl = n->type == M_XML_NODE_TYPE_PROCESSING_INSTRUCTION && std::strcmp(n->name, "xml") == 0;
    if (is_xml_decl) {
        for (const char *k : k_decl_attrs) {
            const ptrdiff_t i = attr_find(n, k);
            if (i >= 0)
                write_attribute(w, n->attrs[i].key, n->attrs[i].val);
        }
    }
    for (size_t i = 0; i < n->nattrs; i++) {
        if (is_xml_decl && is_decl_attr(n->attrs[i].key))
            continue;
        write_attribute(w, n->attrs[i].key, n->attrs[i].val);
    }
}

// Everything of a node before its children: a text node whole, the opening
// tag of an element, a comment, processing instruction or declaration. True
// when children follow (a document, an element that has some).
inline __attribute__((always_inline)) bool write_open(writer &w, const M_xml_node_t *n, size_t depth, const siblings &sib)
{
    switch (n->type) {
        case M_XML_NODE_TYPE_DOC:
            return true;
        case M_XML_NODE_TYPE_TEXT: {
            if (sib.count > 1 && !is_text(sib.prev))
                write_indent(w, depth);
            const char *t = n->text == nullptr ? "" : n->text;
            if (w.flags & M_XML_WRITER_DONT_ENCODE_TEXT)
                w.add_str(t);
            else
                w.add_encoded(t, false);
            if (sib.count > 1 && !is_text(sib.next))
                write_newline(w);
            return false;
        }
        case M_XML_NODE_TYPE_COMMENT:
            if (w.flags & M_XML_WRITER_IGNORE_COMMENTS)
                return false;
            break;
        case M_XML_NODE_TYPE_ELEMENT:
        case M_XML_NODE_TYPE_PROCESSING_INSTRUCTION:
        case M_XML_NODE_TYPE_DECLARATION:
            break;
        default:
            return false;
    }

    // Opening tag.
    write_indent(w, depth);
    w.add_byte('<');
    if (n->type == M_XML_NODE_TYPE_COMMENT)
        w.add("!--", 3);
    else if (n->type == M_XML_NODE_TYPE_DECLARATION)
        w.add_byte('!');
    else if (n->type == M_XML_NODE_TYPE_PROCESSING_INSTRUCTION)
        w.add_byte('?');

    if (n->type != M_XML_NODE_TYPE_COMMENT)
        write_name(w, n->name, (w.flags & M_XML_WRITER_LOWER_TAGS) != 0);

    if (n->type == M_XML_NODE_TYPE_ELEMENT || n->type == M_XML_NODE_TYPE_PROCESSING_INSTRUCTION)
        write_attributes(w, n);

    if (n->type != M_XML_NODE_TYPE_ELEMENT && !M_str_isempty(n->text)) {
        w.add_byte(' ');
        w.add_str(n->text);
    }

    const size_t nchild = n->type == M_XML_NODE_TYPE_ELEMENT ? num_children(n) : 0;
    switch (n->type) {
        case M_XML_NODE_TYPE_ELEMENT:
            if (nchild == 0) {
                if (w.flags & M_XML_WRITER_SELFCLOSE_SPACE)
                    w.add_byte(' ');
                w.add("/>", 2);
            } else {
                w.add_byte('>');
            }
            break;
        case M_XML_NODE_TYPE_PROCESSING_INSTRUCTION:
            w.add("?>", 2);
            break;
        case M_XML_NODE_TYPE_DECLARATION:
            w.add_byte('>');
            break;
        default:
            w.add(" -->", 4);
            break;
    }
    const bool text_only = nchild == 1 && only_child_is_text(n);
    if (!text_only)
        write_newline(w);
    return nchild > 0;
}

// The closing tag of an element whose children were written.
inline __attribute__((always_inline)) void write_close(writer &w, const M_xml_node_t *n, size_t depth)
{
    if (n->type != M_XML_NODE_TYPE_ELEMENT)
        return;
    if (!only_child_is_text(n))
        write_indent(w, depth);
    w.add("</", 2);
    write_name(w, n->name, (w.flags & M_XML_WRITER_LOWER_TAGS) != 0);
    w.add_byte('>');
    if (n->parent == nullptr || n->parent->type != M_XML_NODE_TYPE_DOC)
        write_newline(w);
}

// Nodes whose children are being written, innermost last; the first levels
// need no allocation, any depth can be written.
struct open_frame {
    const M_xml_node_t *node;
    size_t              depth; // the node's own
    size_t              next;  // index of the next child
};
using open_stack = quarnix::m_small_stack<open_frame, 64>;

// A node and everything below it, without recursion. A document's children
// stand at depth 0, an element's one level below the element.
void write_tree(writer &w, const M_xml_node_t *root, const siblings &root_sib)
{
    if (!write_open(w, root, 0, root_sib))
        return;
    open_stack stack;
    stack.push(open_frame{root, 0, 0});
    while (!stack.empty()) {
        open_frame         &f   = stack.top();
        const M_xml_node_t *n   = f.node;
        const size_t        cnt = num_children(n);
        if (f.next == cnt) {
            const size_t depth = f.depth;
            stack.pop();
            write_close(w, n, depth);
            continue;
        }
        const size_t        i = f.next++;
        const M_xml_node_t *c = child_at(n, i);
        if (c->type == M_XML_NODE_TYPE_COMMENT && (w.flags & M_XML_WRITER_IGNORE_COMMENTS))
            continue;
        siblings sib;
        sib.count                = cnt;
        sib.prev                 = i > 0 ? child_at(n, i - 1) : nullptr;
        sib.next                 = i + 1 < cnt ? child_at(n, i + 1) : nullptr;
        const size_t child_depth = n->type == M_XML_NODE_TYPE_DOC ? 0 : f.depth + 1;
        if (write_open(w, c, child_depth, sib))
            stack.push(open_frame{c, child_depth, 0}); // f is not used after this
    }
}

// The node's siblings when it is a text node inside a parent (its
// indentation depends on them); false when the node cannot be written.
bool root_siblings(const M_xml_node_t *node, siblings *sib)
{
    if (node->parent != nullptr && node->type == M_XML_NODE_TYPE_TEXT) {
        const size_t idx = child_index(node);
        sib->count       = num_children(node->parent);
        sib->prev        = idx > 0 ? child_at(node->parent, idx - 1) : nullptr;
        sib->next        = idx + 1 < sib->count ? child_at(node->parent, idx + 1) : nullptr;
    }
    return node->type != M_XML_NODE_TYPE_UNKNOWN;
}

size_t count_tree(const M_xml_node_t *node, uint32_t flags, const siblings &sib)
{
    writer w{flags, true, 0, nullptr};
    write_tree(w, node, sib);
    return w.count;
}

// Writes the node's count bytes at p; the bytes written.
size_t write_tree_at(const M_xml_node_t *node, uint32_t flags, const siblings &sib, unsigned char *p)
{
    writer w{flags, false, 0, p};
    write_tree(w, node, sib);
    return static_cast<size_t>(w.out - p);
}

} // namespace

extern "C" {

bool M_xml_write_buf(M_buf_t *buf, const M_xml_node_t *node, uint32_t flags)
{
    if (buf == nullptr || node == nullptr)
        return false;
    siblings sib;
    if (!root_siblings(node, &sib))
        return false;
    const size_t count = count_tree(node, flags, sib);
    if (count == 0)
        return true;
    size_t         room = count;
    unsigned char *p    = M_buf_direct_write_start(buf, &room);
    if (p == nullptr || room < count)
        return false;
    M_buf_direct_write_end(buf, write_tree_at(node, flags, sib, p));
    return true;
}

char *M_xml_write(const M_xml_node_t *node, uint32_t flags, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (node == nullptr)
        return nullptr;
    siblings sib;
    if (!root_siblings(node, &sib))
        return nullptr;
    // Written straight into a block of the text's exact size.
    const size_t count = count_tree(node, flags, sib);
    if (count == 0)
        return nullptr;
    auto        *text = static_cast<unsigned char *>(M_malloc(count + 1));
    const size_t n    = write_tree_at(node, flags, sib, text);
    text[n]           = 0;
    if (len != nullptr)
        *len = n;
    return reinterpret_cast<char *>(text);
}

M_fs_error_t M_xml_write_file(const M_xml_node_t *node, const char *path, uint32_t flags)
{
    size_t len  = 0;
    char  *text = M_xml_write(node, flags, &len);
    if (text == nullptr || len == 0) {
        M_free(text);
        return M_FS_ERROR_INVALID;
    }
    const M_fs_error_t res = M_fs_file_write_bytes(path, reinterpret_cast<const unsigned char *>(text), len,
                                                   M_FS_FILE_MODE_OVERWRITE, nullptr);
    M_free(text);
    return res;
}

} // extern "C"
