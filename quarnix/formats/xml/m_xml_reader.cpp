// XML reader: one forward scan over the text that builds the tree as it goes.
// Tags are taken apart in place; only names, values and text are copied.
#include "quarnix/formats/xml/m_xml_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

using namespace quarnix::xml;

namespace {

// Attributes of one tag kept in a single block when there are at most this
// many.
constexpr size_t M_XML_PACKED_ATTRS = 16;

// Chosen by read_tag from the first characters after '<'. The kind decides how the end of the tag
// is found: comments and CDATA look for their own terminator, the others for an unquoted '>'.
enum class tag_kind { element, close, pi, comment, cdata, declaration };

// State of one read, set up by read_text and passed down to the helpers. The tree hangs off doc
// from the start, so destroying doc releases everything read so far when an error ends the scan.
struct reader {
    const char   *data;
    size_t        len;
    uint32_t      flags;
    M_xml_node_t *doc;
    // Where new nodes go: the innermost open element, or doc when none is open.
    M_xml_node_t *cur;
    // Number of open elements; goes up and down together with cur.
    size_t        depth;
    // Set once the root element has been read or opened. With cur back at doc, it means the root
    // is complete.
    bool          doc_has_element;
    M_buf_t      *scratch; // decoded attribute values
};

inline size_t skip_ws(const char *s, size_t pos, size_t end)
{
    while (pos < end && is_ws(s[pos]))
        pos++;
    return pos;
}

// Never goes below start, so a range of only whitespace becomes empty rather than negative.
inline size_t trim_end(const char *s, size_t start, size_t end)
{
    while (end > start && is_ws(s[end - 1]))
        end--;
    return end;
}

char *dup_range(const char *s, size_t start, size_t end)
{
    const size_t n   = end - start;
    char        *out = static_cast<char *>(M_malloc(n + 1));
    if (n > 0)
        std::memcpy(out, s + start, n);
    out[n] = '\0';
    return out;
}

// First position at or after pos, outside single or double quotes, whose
// character stops the scan; end when there is none.
template <typename Stop> size_t scan_unquoted(const char *s, size_t pos, size_t end, Stop stop)
{
    // Holds the quote that opened the current quoted part, or 0 outside. Only the same character
    // closes it, so an apostrophe inside double quotes is ordinary content.
    char quote = 0;
    for (; pos < end; pos++) {
        const char c = s[pos];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (stop(c)) {
            break;
        }
    }
    return pos;
}

// First '>' at or after pos that is not inside single or double quotes.
bool find_tag_end(const char *s, size_t pos, size_t end, size_t *out)
{
    // In <a b="x>y"> the '>' between the quotes is passed over. A quote that is never closed runs
    // to the end of the input and the search fails.
    const size_t at = scan_unquoted(s, pos, end, [](char c) { return c == '>'; });
    if (at >= end)
        return false;
    *out = at;
    return true;
}

// Removes one pair of matching surrounding quotes from [*start, *end).
void strip_quotes(const char *s, size_t *start, size_t *end)
{
    // The length check keeps a lone quote character from counting as both its opening and its
    // closing mark.
    if (*end - *start >= 2 && (s[*start] == '"' || s[*start] == '\'') && s[*end - 1] == s[*start]) {
        (*start)++;
        (*end)--;
    }
}

// End of an unquoted-whitespace-delimited token starting at pos; with
// stop_eq also stops at an unquoted '='.
size_t token_end(const char *s, size_t pos, size_t end, bool stop_eq)
{
    return scan_unquoted(s, pos, end, [stop_eq](char c) { return is_ws(c) || (stop_eq && c == '='); });
}

// Called after strip_quotes, so a quote still present here is inside the name or unpaired. An
// empty name fails too.
bool name_is_clean(const char *s, size_t start, size_t end)
{
    if (start == end)
        return false;
    for (size_t i = start; i < end; i++) {
        const char c = s[i];
        if (is_ws(c) || c == '=' || c == '"' || c == '\'' || c == '>')
            return false;
    }
    return true;
}

// Offsets into the text being read, with surrounding quotes already removed; nothing is copied
// until the attributes are stored.
struct attr_span {
    size_t ns, ne; // name
    size_t vs, ve; // value as written
};

bool same_name(const char *s, const attr_span &a, size_t ns, size_t ne)
{
    return a.ne - a.ns == ne - ns && M_str_caseeq_max(s + a.ns, s + ns, ne - ns);
}

// Stores the attributes read so far in one block: the attribute array, then
// each key and value.
void pack_attributes(const reader &r, M_xml_node_t *node, const char *s, const attr_span *sp, size_t cnt)
{
    // The first pass decodes the values and adds up the block size; the second copies into the
    // block. The lengths of decoded values are not known before the first pass, hence the scratch
    // buffer.
    const bool decode = !(r.flags & M_XML_READER_DONT_DECODE_ATTRS);
    // Decoded values go to the scratch buffer, one after the other.
    size_t vlen[M_XML_PACKED_ATTRS];
    size_t total = cnt * sizeof(M_xml_attr);
    M_buf_truncate(r.scratch, 0);
    for (size_t i = 0; i < cnt; i++) {
        const size_t before = M_buf_len(r.scratch);
        if (decode)
            decode_into(r.scratch, s + sp[i].vs, sp[i].ve - sp[i].vs, true);
        else
            M_buf_add_bytes(r.scratch, s + sp[i].vs, sp[i].ve - sp[i].vs);
        vlen[i] = M_buf_len(r.scratch) - before;
        // Key and value each get a NUL. For a="1" and bc="&lt;" this adds 1+1+1+1 and 2+1+1+1, so
        // 9 bytes on top of the two array entries.
        total += (sp[i].ne - sp[i].ns) + 1 + vlen[i] + 1;
    }
    auto       *block = static_cast<unsigned char *>(M_malloc(total));
    // The array comes first so that its pointers sit at the aligned start of the block; the
    // strings after it need no alignment.
    auto       *arr   = reinterpret_cast<M_xml_attr *>(block);
    char       *p     = reinterpret_cast<char *>(block + cnt * sizeof(M_xml_attr));
    // Fetched only after the last append, because a growing buffer may move its content.
    const char *vals  = M_buf_peek(r.scratch);
    for (size_t i = 0; i < cnt; i++) {
        const size_t klen = sp[i].ne - sp[i].ns;
        arr[i].key        = p;
        std::memcpy(p, s + sp[i].ns, klen);
        p[klen] = '\0';
        p += klen + 1;
        arr[i].val = p;
        if (vlen[i] > 0)
            std::memcpy(p, vals, vlen[i]);
        p[vlen[i]] = '\0';
        p += vlen[i] + 1;
        // Steps by the value length alone: the values lie in the scratch buffer without NULs
        // between them.
        vals += vlen[i];
    }
    node->attrs        = arr;
    node->nattrs       = cnt;
    node->capattrs     = cnt;
    // Tells the attribute code that keys and values are not separate blocks; attr_unpack has to
    // split them before they change.
    node->attrs_packed = true;
}

void append_attribute(const reader &r, M_xml_node_t *node, const char *s, const attr_span &a)
{
    // Without decoding, or without an ampersand to decode, the value goes straight from the input
    // and skips the scratch buffer.
    if ((r.flags & M_XML_READER_DONT_DECODE_ATTRS) || std::memchr(s + a.vs, '&', a.ve - a.vs) == nullptr) {
        attr_append(node, s + a.ns, a.ne - a.ns, s + a.vs, a.ve - a.vs);
        return;
    }
    M_buf_truncate(r.scratch, 0);
    decode_into(r.scratch, s + a.vs, a.ve - a.vs, true);
    attr_append(node, s + a.ns, a.ne - a.ns, M_buf_peek(r.scratch), M_buf_len(r.scratch));
}

// Reads the attributes in s[pos, end) into node (a new node without
// attributes). Quoted parts stay verbatim; whitespace around '=' is dropped.
// An item without '=' or a repeated name fails with ATTR_EXISTS - except in
// a processing instruction, where the first item without '=' starts the
// instruction's tag data (what the writer puts after the attributes).
M_xml_error_t read_attributes(const reader &r, M_xml_node_t *node, const char *s, size_t pos, size_t end)
{
    const bool    is_pi = node->type == M_XML_NODE_TYPE_PROCESSING_INSTRUCTION;
    attr_span     sp[M_XML_PACKED_ATTRS];
    size_t        cnt    = 0;
    // While true, the attributes exist only as spans and node->attrs is still empty. Once false,
    // they live in the node and cnt stays 0.
    bool          packed = true; // still collecting spans; beyond the array, one by one
    M_xml_error_t err    = M_XML_ERROR_SUCCESS;
    for (;;) {
        pos = skip_ws(s, pos, end);
        if (pos >= end)
            break;
        const size_t item  = pos;
        size_t       nend  = token_end(s, pos, end, true);
        size_t       after = skip_ws(s, nend, end);
        // Whitespace before '=' was skipped, so "a = 1" is one item. A token with no '=' after it
        // is either instruction data or an error.
        if (after >= end || s[after] != '=') {
            if (is_pi)
                node->text = dup_range(s, item, trim_end(s, item, end));
            else
                err = M_XML_ERROR_ATTR_EXISTS;
            break;
        }
        size_t vstart = skip_ws(s, after + 1, end);
        // Only whitespace ends a value, not '=', so in a=b=c the name is a and the value is b=c.
        size_t vend   = token_end(s, vstart, end, false);
        // Saved before the quotes are stripped, so the next item starts after the closing quote
        // and not on it.
        pos           = vend;

        size_t nstart = item;
        strip_quotes(s, &nstart, &nend);
        // A name the writer could not write back as one name is refused.
        if (!name_is_clean(s, nstart, nend)) {
            err = M_XML_ERROR_ATTR_EXISTS;
            break;
        }
        strip_quotes(s, &vstart, &vend);

        // The spans and the node's own attributes are both searched, but only one of them is ever
        // filled, depending on packed. Names compare ignoring ASCII case whatever the reader flags
        // say.
        bool dup = false;
        for (size_t i = 0; i < cnt && !dup; i++)
            dup = same_name(s, sp[i], nstart, nend);
        for (size_t i = 0; i < node->nattrs && !dup; i++) {
            const char *k = node->attrs[i].key;
            dup           = std::strlen(k) == nend - nstart && M_str_caseeq_max(k, s + nstart, nend - nstart);
        }
        if (dup) {
            err = M_XML_ERROR_ATTR_EXISTS;
            break;
        }
        const attr_span a{nstart, nend, vstart, vend};
        if (packed && cnt < M_XML_PACKED_ATTRS) {
            sp[cnt++] = a;
            continue;
        }
        // The 17th attribute no longer fits the span array: the 16 collected ones move into the
        // node in order, and this one and those after it are appended one at a time.
        if (packed) {
            for (size_t i = 0; i < cnt; i++)
                append_attribute(r, node, s, sp[i]);
            cnt    = 0;
            packed = false;
        }
        append_attribute(r, node, s, a);
    }
    // Spans still waiting are stored here; attributes appended one by one are already in the node.
    // On an error nothing is packed, since the caller discards the whole tree.
    if (err == M_XML_ERROR_SUCCESS && packed && cnt > 0)
        pack_attributes(r, node, s, sp, cnt);
    return err;
}

bool names_match(const reader &r, const char *open, const char *s, size_t start, size_t end)
{
    const size_t n = end - start;
    // Equal lengths are checked first, so that the comparisons below stay inside open and a mere
    // prefix does not match.
    if (std::strlen(open) != n)
        return false;
    if (r.flags & M_XML_READER_TAG_CASECMP)
        return M_str_caseeq_max(open, s + start, n);
    return std::memcmp(open, s + start, n) == 0;
}

void add_text(reader &r, const char *s, size_t start, size_t end, bool literal)
{
    M_xml_node_t *t = nullptr;
    // literal is set for CDATA, which keeps its ampersands whatever the flags say.
    if (literal || (r.flags & M_XML_READER_DONT_DECODE_TEXT) || std::memchr(s + start, '&', end - start) == nullptr) {
        t = node_create_str(M_XML_NODE_TYPE_TEXT, s + start, end - start);
    } else {
        M_buf_truncate(r.scratch, 0);
        decode_into(r.scratch, s + start, end - start, false);
        t = node_create_str(M_XML_NODE_TYPE_TEXT, M_buf_peek(r.scratch), M_buf_len(r.scratch));
    }
    node_append(r.cur, t);
}

// Reads the tag starting at '<' at *pos; on success *pos is past it.
M_xml_error_t read_tag(reader &r, size_t *pos)
{
    const char  *s   = r.data;
    const size_t end = r.len;
    size_t       q   = skip_ws(s, *pos + 1, end);
    // The text ended right after '<'. M_xml_read depends on this code, among others, to recognise
    // a document cut short by a NUL.
    if (q >= end)
        return M_XML_ERROR_EMPTY_START_TAG;

    tag_kind kind = tag_kind::element;
    switch (s[q]) {
        case '!':
            q = skip_ws(s, q + 1, end);
            if (q >= end)
                return M_XML_ERROR_MISSING_DECLARATION_NAME;
            // The length is checked before each lookahead, because the data need not end in a NUL.
            if (end - q >= 2 && s[q] == '-' && s[q + 1] == '-') {
                kind = tag_kind::comment;
                q += 2;
            } else if (end - q >= 7 && std::memcmp(s + q, "[CDATA[", 7) == 0) {
                kind = tag_kind::cdata;
                q += 7;
            } else {
                kind = tag_kind::declaration;
            }
            break;
        case '/':
            kind = tag_kind::close;
            q    = skip_ws(s, q + 1, end);
            break;
        case '?':
            kind = tag_kind::pi;
            q    = skip_ws(s, q + 1, end);
            break;
        case '<':
            return M_XML_ERROR_INVALID_CHAR_IN_START_TAG;
        default:
            break;
    }

    // Content is s[q, cend); the tag ends before next.
    size_t cend = 0;
    size_t next = 0;
    // Quotes mean nothing in comments and CDATA, so the terminator is searched for directly. An
    // apostrophe in a comment would otherwise hide its end.
    if (kind == tag_kind::comment || kind == tag_kind::cdata) {
        const char *term = kind == tag_kind::comment ? "-->" : "]]>";
        // Starts after the opening marker, so the dashes of "<!-->" cannot serve as the terminator
        // as well.
        const void *hit  = M_mem_mem(s + q, end - q, term, 3);
        if (hit == nullptr)
            return M_XML_ERROR_MISSING_CLOSE_TAG;
        cend = static_cast<size_t>(static_cast<const char *>(hit) - s);
        next = cend + 3;
    } else {
        if (!find_tag_end(s, q, end, &cend))
            return M_XML_ERROR_MISSING_CLOSE_TAG;
        next = cend + 1;
    }

    if (kind == tag_kind::comment) {
        if (!(r.flags & M_XML_READER_IGNORE_COMMENTS)) {
            const size_t a = skip_ws(s, q, cend);
            node_append(r.cur, node_create_str(M_XML_NODE_TYPE_COMMENT, s + a, trim_end(s, a, cend) - a));
        }
        *pos = next;
        return M_XML_ERROR_SUCCESS;
    }
    if (kind == tag_kind::cdata) {
        // CDATA is literal: its content is never entity-decoded.
        const size_t a = skip_ws(s, q, cend);
        const size_t b = trim_end(s, a, cend);
        // CDATA with only whitespace leaves no text node, in line with read_text, which skips
        // whitespace between tags.
        if (b > a)
            add_text(r, s, a, b, true);
        *pos = next;
        return M_XML_ERROR_SUCCESS;
    }

    bool empty = false;
    // Trimmed first, so that the closing '?' or '/' is found even with whitespace before the '>'.
    cend       = trim_end(s, q, cend);
    if (kind == tag_kind::pi) {
        if (cend == q || s[cend - 1] != '?')
            return M_XML_ERROR_MISSING_PROCESSING_INSTRUCTION_END;
        // Drops the '?' so that it does not end up in the name, the last attribute or the tag
        // data.
        cend--;
    } else if (kind == tag_kind::element && cend > q && s[cend - 1] == '/') {
        // Only the last character counts: <a b="x/"> ends in a quote and stays open, while in <a
        // b=x/> the slash closes the element and is not part of the value.
        empty = true;
        cend--;
    }

    size_t nend = q;
    while (nend < cend && !is_ws(s[nend]))
        nend++;
    // Also catches "<>" and "<? ?>", where nothing is left for a name once the markers are
    // removed.
    if (nend == q)
        return M_XML_ERROR_INVALID_START_TAG;
    // A quote in an element or instruction name would pair with the quotes
    // of the attributes written after it: such a name is refused.
    if ((kind == tag_kind::element || kind == tag_kind::pi) &&
        (std::memchr(s + q, '"', nend - q) != nullptr || std::memchr(s + q, '\'', nend - q) != nullptr))
        return M_XML_ERROR_INVALID_START_TAG;

    switch (kind) {
        case tag_kind::close:
            // At the document level no element is open, so there is nothing this tag could close.
            if (r.cur->type != M_XML_NODE_TYPE_ELEMENT)
                return M_XML_ERROR_INELIGIBLE_FOR_CLOSE;
            if (!names_match(r, r.cur->name, s, q, nend))
                return M_XML_ERROR_UNEXPECTED_CLOSE;
            // An element becomes cur only after it was appended, so its parent is set.
            r.cur = r.cur->parent;
            r.depth--;
            break;
        case tag_kind::declaration: {
            M_xml_node_t *d = node_create_str(M_XML_NODE_TYPE_DECLARATION, s + q, nend - q);
            const size_t a  = skip_ws(s, nend, cend);
            d->text         = dup_range(s, a, trim_end(s, a, cend));
            node_append(r.cur, d);
            break;
        }
        case tag_kind::pi:
        case tag_kind::element: {
            // Limits how many elements can be open at once. An empty element opens no level and is
            // let through even at the limit.
            if (kind == tag_kind::element && !empty && r.depth >= M_XML_MAX_DEPTH)
                return M_XML_ERROR_GENERIC;
            M_xml_node_t *n = node_create_str(
                kind == tag_kind::pi ? M_XML_NODE_TYPE_PROCESSING_INSTRUCTION : M_XML_NODE_TYPE_ELEMENT, s + q,
                nend - q);
            // Appended before its attributes are read, so that a failure below leaves the node in
            // the tree, where read_text destroys it with the document.
            node_append(r.cur, n);
            const M_xml_error_t err = read_attributes(r, n, s, nend, cend);
            if (err != M_XML_ERROR_SUCCESS)
                return err;
            if (kind == tag_kind::element) {
                // Tested before cur moves into the new element; afterwards a root would no longer
                // be recognised.
                if (r.cur == r.doc)
                    r.doc_has_element = true;
                if (!empty) {
                    // Later nodes become children of this element until its closing tag sets cur
                    // back to the parent.
                    r.cur = n;
                    r.depth++;
                }
            }
            break;
        }
        // Comments and CDATA have already returned above.
        default:
            break;
    }
    *pos = next;
    // *pos moves only on success, so after an error it still points at the '<'.
    return M_XML_ERROR_SUCCESS;
}

// Alternates between tags and the text between them until the data ends. Returns a document the
// caller owns, or NULL with *error and *error_pos set; those two must not be NULL, while
// processed_len may be.
M_xml_node_t *read_text(const char *data, size_t data_len, uint32_t flags, size_t *processed_len,
                        M_xml_error_t *error, size_t *error_pos)
{
    reader r{data, data_len, flags, M_xml_create_doc(), nullptr, 0, false, M_buf_create()};
    r.cur              = r.doc;
    size_t        pos  = 0;
    M_xml_error_t err  = M_XML_ERROR_SUCCESS;
    size_t        epos = 0;
    for (;;) {
        // Whitespace before text or a tag is dropped here and whitespace after text by trim_end
        // below, so text nodes have none at either end.
        pos = skip_ws(data, pos, data_len);
        if (pos >= data_len)
            break;
        // Applies to anything after the root, even a comment. With processed_len the caller gets
        // the document and the offset of the rest: for "<a/> <b/>" that is 5. Without it the rest
        // is an error.
        if (r.cur == r.doc && r.doc_has_element) {
            if (processed_len != nullptr) {
                *processed_len = pos;
                M_buf_cancel(r.scratch);
                return r.doc;
            }
            err  = M_XML_ERROR_EXPECTED_END;
            epos = pos;
            break;
        }
        if (data[pos] == '<') {
            epos = pos;
            err  = read_tag(r, &pos);
            if (err != M_XML_ERROR_SUCCESS)
                break;
            continue;
        }
        const void  *lt   = std::memchr(data + pos, '<', data_len - pos);
        const size_t tend = lt == nullptr ? data_len : static_cast<size_t>(static_cast<const char *>(lt) - data);
        // data[pos] is neither whitespace nor '<', so the trimmed range holds at least one byte
        // and no empty text node arises.
        add_text(r, data, pos, trim_end(data, pos, tend), false);
        pos = tend;
    }
    if (err == M_XML_ERROR_SUCCESS) {
        // The data ended while an element was still open; the error points at the end of the data,
        // not at the element.
        if (r.cur != r.doc) {
            err  = M_XML_ERROR_MISSING_CLOSE_TAG;
            epos = data_len;
        } else if (!r.doc_has_element) {
            err  = M_XML_ERROR_NO_ELEMENTS;
            epos = data_len;
        }
    }
    M_buf_cancel(r.scratch);
    if (err != M_XML_ERROR_SUCCESS) {
        // Frees the partial tree as well, since each node was appended as soon as it was made.
        M_xml_node_destroy(r.doc);
        *error     = err;
        *error_pos = epos;
        return nullptr;
    }
    if (processed_len != nullptr)
        *processed_len = data_len;
    return r.doc;
}

} // namespace

extern "C" {

M_xml_node_t *M_xml_read(const char *data, size_t data_len, uint32_t flags, size_t *processed_len,
                         M_xml_error_t *error, size_t *error_line, size_t *error_pos)
{
    M_xml_error_t err_dummy  = M_XML_ERROR_SUCCESS;
    size_t        line_dummy = 0;
    size_t        pos_dummy  = 0;
    // Missing outputs are pointed at local variables, so the code below can write and read them
    // without checks.
    if (error == nullptr)
        error = &err_dummy;
    if (error_line == nullptr)
        error_line = &line_dummy;
    if (error_pos == nullptr)
        error_pos = &pos_dummy;
    *error      = M_XML_ERROR_SUCCESS;
    *error_line = 0;
    *error_pos  = 0;
    // processed_len stays NULL if it was passed as NULL: that choice decides whether data after
    // the root is accepted.
    if (processed_len != nullptr)
        *processed_len = 0;
    if (data == nullptr || data_len == 0) {
        *error = M_XML_ERROR_MISUSE;
        return nullptr;
    }

    // Names, values and text are C strings, so a NUL byte cannot be kept:
    // the text is read up to it, and the NUL counts as a byte after the
    // root element - or as the place the document breaks off.
    const void *nul = std::memchr(data, '\0', data_len);
    if (nul == nullptr)
        return read_text(data, data_len, flags, processed_len, error, error_pos);
    const size_t  z   = static_cast<size_t>(static_cast<const char *>(nul) - data);
    // Passed on even when the caller gave no processed_len, so that read_text stops after the root
    // instead of failing; what the rest means is settled further down.
    size_t        consumed = 0;
    M_xml_node_t *doc = z == 0 ? nullptr : read_text(data, z, flags, &consumed, error, error_pos);
    if (doc == nullptr) {
        // These errors can come from the text simply stopping at the NUL, so they are reported as
        // a generic error there: "<a>" followed by a NUL fails at position 3. Other errors keep
        // their own code and position.
        if (z == 0 || *error == M_XML_ERROR_NO_ELEMENTS || *error == M_XML_ERROR_EMPTY_START_TAG ||
            *error == M_XML_ERROR_MISSING_DECLARATION_NAME || *error == M_XML_ERROR_MISSING_CLOSE_TAG) {
            *error     = M_XML_ERROR_GENERIC;
            *error_pos = z;
        }
        return nullptr;
    }
    // The caller accepts data after the root, and the NUL counts as such: "<a/>" followed by a NUL
    // gives 4.
    if (processed_len != nullptr) {
        *processed_len = consumed;
        return doc;
    }
    // Without processed_len the NUL is unexpected data, so a document that was read completely is
    // thrown away again.
    M_xml_node_destroy(doc);
    *error     = M_XML_ERROR_EXPECTED_END;
    *error_pos = consumed;
    return nullptr;
}

M_xml_node_t *M_xml_read_file(const char *path, uint32_t flags, size_t max_read, M_xml_error_t *error,
                              size_t *error_line, size_t *error_pos)
{
    // Set here as well because a failed file read returns before M_xml_read could reset them.
    if (error != nullptr)
        *error = M_XML_ERROR_SUCCESS;
    if (error_line != nullptr)
        *error_line = 0;
    if (error_pos != nullptr)
        *error_pos = 0;
    unsigned char *buf = nullptr;
    size_t         len = 0;
    if (M_fs_file_read_bytes(path, max_read, &buf, &len) != M_FS_ERROR_SUCCESS) {
        if (error != nullptr)
            *error = M_XML_ERROR_GENERIC;
        return nullptr;
    }
    // No processed_len is passed, so a file must hold one root element with nothing but whitespace
    // after it. An empty file fails with M_XML_ERROR_MISUSE.
    M_xml_node_t *doc = M_xml_read(reinterpret_cast<const char *>(buf), len, flags, nullptr, error, error_line,
                                   error_pos);
    // The tree keeps its own copies of names, values and text, so the file content can go, whether
    // or not reading succeeded.
    M_free(buf);
    return doc;
}

} // extern "C"
