// XML writer: every node goes through the same steps in order - text,
// opening tag (start, name, attributes, tag data, end), children, closing
// tag - compact or indented.
#include "quarnix/formats/xml/m_xml_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

using namespace quarnix::xml;

namespace {

struct writer {
    M_buf_t *buf;
    uint32_t flags;
};

inline bool pretty(const writer &w)
{
    return (w.flags & (M_XML_WRITER_PRETTYPRINT_SPACE | M_XML_WRITER_PRETTYPRINT_TAB)) != 0;
}

void write_indent(const writer &w, size_t depth)
{
    if (depth == 0)
        return;
    if (w.flags & M_XML_WRITER_PRETTYPRINT_SPACE)
        M_buf_add_fill(w.buf, ' ', depth * 2);
    else if (w.flags & M_XML_WRITER_PRETTYPRINT_TAB)
        M_buf_add_fill(w.buf, '\t', depth);
}

void write_newline(const writer &w)
{
    if (pretty(w))
        M_buf_add_byte(w.buf, '\n');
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

void write_name(const writer &w, const char *name, bool lower)
{
    if (lower)
        M_buf_add_str_lower(w.buf, name);
    else
        M_buf_add_str(w.buf, name);
}

void write_attribute(const writer &w, const char *key, const char *val)
{
    M_buf_add_byte(w.buf, ' ');
    write_name(w, key, (w.flags & M_XML_WRITER_LOWER_ATTRS) != 0);
    M_buf_add_bytes(w.buf, "=\"", 2);
    if (val != nullptr) {
        if (w.flags & M_XML_WRITER_DONT_ENCODE_ATTRS)
            M_buf_add_str(w.buf, val);
        else
            encode_into(w.buf, val, std::strlen(val), true);
    }
    M_buf_add_byte(w.buf, '"');
}

const char *const k_decl_attrs[] = {"version", "encoding", "standalone"};

bool is_decl_attr(const char *key)
{
    for (const char *k : k_decl_attrs)
        if (M_str_caseeq(key, k))
            return true;
    return false;
}

void write_attributes(const writer &w, const M_xml_node_t *n)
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

void write_node(const writer &w, const M_xml_node_t *n, size_t depth, const siblings &sib);

void write_children(const writer &w, const M_xml_node_t *n, size_t depth)
{
    const size_t cnt = num_children(n);
    for (size_t i = 0; i < cnt; i++) {
        const M_xml_node_t *c = child_at(n, i);
        if (c->type == M_XML_NODE_TYPE_COMMENT && (w.flags & M_XML_WRITER_IGNORE_COMMENTS))
            continue;
        siblings sib;
        sib.count = cnt;
        sib.prev  = i > 0 ? child_at(n, i - 1) : nullptr;
        sib.next  = i + 1 < cnt ? child_at(n, i + 1) : nullptr;
        write_node(w, c, depth, sib);
    }
}

void write_node(const writer &w, const M_xml_node_t *n, size_t depth, const siblings &sib)
{
    switch (n->type) {
        case M_XML_NODE_TYPE_DOC:
            write_children(w, n, 0);
            return;
        case M_XML_NODE_TYPE_TEXT: {
            if (sib.count > 1 && !is_text(sib.prev))
                write_indent(w, depth);
            const char *t = n->text == nullptr ? "" : n->text;
            if (w.flags & M_XML_WRITER_DONT_ENCODE_TEXT)
                M_buf_add_str(w.buf, t);
            else
                encode_into(w.buf, t, std::strlen(t), false);
            if (sib.count > 1 && !is_text(sib.next))
                write_newline(w);
            return;
        }
        case M_XML_NODE_TYPE_COMMENT:
            if (w.flags & M_XML_WRITER_IGNORE_COMMENTS)
                return;
            break;
        case M_XML_NODE_TYPE_ELEMENT:
        case M_XML_NODE_TYPE_PROCESSING_INSTRUCTION:
        case M_XML_NODE_TYPE_DECLARATION:
            break;
        default:
            return;
    }

    // Opening tag.
    write_indent(w, depth);
    M_buf_add_byte(w.buf, '<');
    if (n->type == M_XML_NODE_TYPE_COMMENT)
        M_buf_add_bytes(w.buf, "!--", 3);
    else if (n->type == M_XML_NODE_TYPE_DECLARATION)
        M_buf_add_byte(w.buf, '!');
    else if (n->type == M_XML_NODE_TYPE_PROCESSING_INSTRUCTION)
        M_buf_add_byte(w.buf, '?');

    if (n->type != M_XML_NODE_TYPE_COMMENT)
        write_name(w, n->name, (w.flags & M_XML_WRITER_LOWER_TAGS) != 0);

    if (n->type == M_XML_NODE_TYPE_ELEMENT || n->type == M_XML_NODE_TYPE_PROCESSING_INSTRUCTION)
        write_attributes(w, n);

    if (n->type != M_XML_NODE_TYPE_ELEMENT && !M_str_isempty(n->text)) {
        M_buf_add_byte(w.buf, ' ');
        M_buf_add_str(w.buf, n->text);
    }

    const size_t nchild = n->type == M_XML_NODE_TYPE_ELEMENT ? num_children(n) : 0;
    switch (n->type) {
        case M_XML_NODE_TYPE_ELEMENT:
            if (nchild == 0) {
                if (w.flags & M_XML_WRITER_SELFCLOSE_SPACE)
                    M_buf_add_byte(w.buf, ' ');
                M_buf_add_bytes(w.buf, "/>", 2);
            } else {
                M_buf_add_byte(w.buf, '>');
            }
            break;
        case M_XML_NODE_TYPE_PROCESSING_INSTRUCTION:
            M_buf_add_bytes(w.buf, "?>", 2);
            break;
        case M_XML_NODE_TYPE_DECLARATION:
            M_buf_add_byte(w.buf, '>');
            break;
        default:
            M_buf_add_bytes(w.buf, " -->", 4);
            break;
    }
    const bool text_only = nchild == 1 && only_child_is_text(n);
    if (!text_only)
        write_newline(w);

    if (nchild == 0)
        return;
    write_children(w, n, depth + 1);

    // Closing tag.
    if (!text_only)
        write_indent(w, depth);
    M_buf_add_bytes(w.buf, "</", 2);
    write_name(w, n->name, (w.flags & M_XML_WRITER_LOWER_TAGS) != 0);
    M_buf_add_byte(w.buf, '>');
    if (n->parent == nullptr || n->parent->type != M_XML_NODE_TYPE_DOC)
        write_newline(w);
}

} // namespace

extern "C" {

bool M_xml_write_buf(M_buf_t *buf, const M_xml_node_t *node, uint32_t flags)
{
    if (buf == nullptr || node == nullptr)
        return false;
    const size_t start = M_buf_len(buf);
    writer       w{buf, flags};
    siblings     sib;
    if (node->parent != nullptr && node->type == M_XML_NODE_TYPE_TEXT) {
        const size_t idx = child_index(node);
        sib.count        = num_children(node->parent);
        sib.prev         = idx > 0 ? child_at(node->parent, idx - 1) : nullptr;
        sib.next         = idx + 1 < sib.count ? child_at(node->parent, idx + 1) : nullptr;
    }
    write_node(w, node, 0, sib);
    if (node->type == M_XML_NODE_TYPE_UNKNOWN) {
        M_buf_truncate(buf, start);
        return false;
    }
    return true;
}

char *M_xml_write(const M_xml_node_t *node, uint32_t flags, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (node == nullptr)
        return nullptr;
    M_buf_t *buf = M_buf_create();
    if (!M_xml_write_buf(buf, node, flags)) {
        M_buf_cancel(buf);
        return nullptr;
    }
    return M_buf_finish_str(buf, len);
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
