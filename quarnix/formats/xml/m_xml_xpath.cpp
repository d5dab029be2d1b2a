// XPath subset: the path is cut into segments once, then searched depth
// first from the start node, collecting matches in document order.
#include "quarnix/formats/xml/m_xml_int.hpp"

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

using namespace quarnix::xml;

namespace {

// The step kinds (text, tag_any, tag_ns_any, tag) move the search on to children, the attr kinds
// test the node already reached, and pos is consumed together with the step before it. The kind
// none comes from an empty predicate and ends its branch without a match.
enum class seg_kind { descendant, parent, text, tag_any, tag_ns_any, tag, attr_any, attr_has, attr_val, pos, none };

// A segment owns nothing and is valid only as long as the query's copy. Step names are not
// NUL-terminated, since a '/' or '[' may follow them, so they have to be compared by length;
// attribute names are terminated by predicate_segment.
struct segment {
    seg_kind    kind;
    const char *str; // name, attribute name or position expression (into the query copy)
    size_t      len;
    const char *val; // attribute value to compare with (attr_val)
    size_t      val_len;
};

struct query {
    segment      *segs = nullptr;
    size_t        nsegs = 0;
    size_t        cap   = 0;
    char         *copy  = nullptr; // working copy of the path; attr values are rewritten in it
    uint32_t      flags = 0;
    M_xml_node_t **out  = nullptr;
    size_t        nout  = 0;
    size_t        outcap = 0;

    // The out array is not freed here because M_xml_xpath hands it to its caller. Pass a query by
    // reference: a plain copy would free segs and copy a second time.
    ~query()
    {
        M_free(segs);
        M_free(copy);
    }
};

// Room grows 8, 16, 32 and so on. The old array is freed before s is read, so s must not refer to
// an element of q.segs.
void add_segment(query &q, const segment &s)
{
    if (q.nsegs == q.cap) {
        const size_t ncap = q.cap == 0 ? 8 : q.cap * 2;
        auto        *n    = static_cast<segment *>(M_malloc(ncap * sizeof(segment)));
        if (q.nsegs > 0)
            std::memcpy(n, q.segs, q.nsegs * sizeof(segment));
        M_free(q.segs);
        q.segs = n;
        q.cap  = ncap;
    }
    q.segs[q.nsegs++] = s;
}

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Classifies a predicate: str points at '[' and len includes the ']'.
segment predicate_segment(char *str, size_t len)
{
    segment s{seg_kind::none, nullptr, 0, nullptr, 0};
    // "[]" has two bytes and stays none; "[1]" with three is the shortest predicate that has
    // content.
    if (len < 3)
        return s;
    char  *in  = str + 1;
    size_t ilen = len - 2; // without the brackets
    // Text without '@' is taken as a position expression unchecked. position_range refuses a
    // malformed one during the search, so it gives no match instead of failing the parse.
    if (in[0] != '@') {
        s.kind = seg_kind::pos;
        s.str  = in;
        s.len  = ilen;
        return s;
    }
    in++;
    ilen--;
    if (ilen == 1 && in[0] == '*') {
        s.kind = seg_kind::attr_any;
        return s;
    }
    char *eq = static_cast<char *>(std::memchr(in, '=', ilen));
    // "[@]" also ends up here, with a name length of 0, which match_attr rejects.
    if (eq == nullptr) {
        s.kind   = seg_kind::attr_has;
        s.str    = in;
        s.len    = ilen;
        in[ilen] = '\0'; // the ']': the name is used as a C string
        return s;
    }
    s.kind = seg_kind::attr_val;
    s.str  = in;
    s.len  = static_cast<size_t>(eq - in);
    // The value: everything after the first '=' with further '=' dropped,
    // one leading quote removed and trailing quotes and ']' removed. It is
    // compacted in place (it only ever shrinks).
    *eq         = '\0'; // the name is used as a C string
    char  *v    = eq + 1;
    size_t vlen = 0;
    // The loop runs to the end of the predicate, so the closing ']' is copied too and has to be
    // trimmed below. For [@id="5"] the four bytes "5"] follow the '='; vstart becomes 1 and the
    // trim lowers vlen to 2, which leaves 5 with a val_len of 1.
    for (char *p = eq + 1; p < str + len; p++) {
        if (*p != '=')
            v[vlen++] = *p;
    }
    size_t vstart = 0;
    if (vlen > 0 && (v[0] == '"' || v[0] == '\''))
        vstart = 1;
    // Stopping at vstart keeps val_len from wrapping below zero when the value is a single quote
    // character.
    while (vlen > vstart && (v[vlen - 1] == '"' || v[vlen - 1] == '\'' || v[vlen - 1] == ']'))
        vlen--;
    s.val     = v + vstart;
    s.val_len = vlen - vstart;
    return s;
}

// The special forms must match the whole piece; anything else is a literal name, prefix included,
// so "ns:a" is compared with the full node name. An empty piece is what lies between the two
// slashes of "//".
segment step_segment(const char *str, size_t len)
{
    segment s{seg_kind::tag, str, len, nullptr, 0};
    if (len == 0 || (len == 1 && str[0] == '.'))
        s.kind = seg_kind::descendant;
    else if (len == 2 && str[0] == '.' && str[1] == '.')
        s.kind = seg_kind::parent;
    else if (len == 6 && std::memcmp(str, "text()", 6) == 0)
        s.kind = seg_kind::text;
    else if (len == 1 && str[0] == '*')
        s.kind = seg_kind::tag_any;
    else if (len >= 2 && str[0] == '*' && str[1] == ':') {
        s.kind = seg_kind::tag_ns_any;
        s.str  = str + 2;
        s.len  = len - 2;
    }
    return s;
}

// Cuts the path into segments; false when a predicate lacks its "]".
bool parse_query(query &q, const char *path)
{
    // The parse works on a copy because predicate_segment writes terminators and compacted values
    // into the text.
    const size_t plen = std::strlen(path);
    q.copy            = static_cast<char *>(M_malloc(plen + 1));
    std::memcpy(q.copy, path, plen + 1);
    char  *p     = q.copy;
    size_t start = 0;
    // A leading "/" only says where the search starts.
    if (plen > 0 && p[0] == '/')
        start = 1;
    // "/a//b[2]" gives four segments: tag a, descendant, tag b, pos. A path ending in '/' gets a
    // last empty piece, which becomes a descendant segment with nothing after it and so selects
    // nothing.
    for (;;) {
        char        *slash = static_cast<char *>(std::memchr(p + start, '/', plen - start));
        const size_t end   = slash == nullptr ? plen : static_cast<size_t>(slash - p);
        char        *piece = p + start;
        const size_t len   = end - start;
        char        *br    = static_cast<char *>(std::memchr(piece, '[', len));
        const size_t slen  = br == nullptr ? len : static_cast<size_t>(br - piece);
        // A piece that starts with '[' adds no step, so its predicate applies to the node reached
        // by the segments before it.
        if (slen > 0 || br == nullptr)
            add_segment(q, step_segment(piece, slen));
        while (br != nullptr) {
            char  *pend = piece + len;
            char  *nbr  = static_cast<char *>(std::memchr(br + 1, '[', static_cast<size_t>(pend - br - 1)));
            char  *part_end = nbr == nullptr ? pend : nbr;
            size_t plen2    = static_cast<size_t>(part_end - br);
            if (plen2 < 2 || br[plen2 - 1] != ']')
                return false;
            // The next '[' was located before this call, which changes bytes only within its own
            // predicate, so in "[@a][@b]" the second one is still intact when its turn comes.
            add_segment(q, predicate_segment(br, plen2));
            br = nbr;
        }
        if (slash == nullptr)
            break;
        start = end + 1;
    }
    return true;
}

bool names_eq(const query &q, const char *name, const char *s, size_t len)
{
    // Equal lengths are required first, so "ab" does not match "abc" and memcmp stays within both
    // strings.
    if (std::strlen(name) != len)
        return false;
    if (q.flags & M_XML_XPATH_CASECMP)
        return M_str_caseeq_max(name, s, len);
    return std::memcmp(name, s, len) == 0;
}

bool match_tag(const query &q, const segment &seg, const M_xml_node_t *n)
{
    if (n->type != M_XML_NODE_TYPE_ELEMENT)
        return false;
    switch (seg.kind) {
        case seg_kind::tag_any:
            return true;
        case seg_kind::tag_ns_any: {
            // The prefix ends at the first colon, and a name without one is compared whole:
            // "*:item" matches both "x:item" and "item".
            const char *colon = std::strchr(n->name, ':');
            return names_eq(q, colon == nullptr ? n->name : colon + 1, seg.str, seg.len);
        }
        case seg_kind::tag:
            return names_eq(q, n->name, seg.str, seg.len);
        default:
            return false;
    }
}

// Whether a child matches the step segment (tag or text step).
bool match_step(const query &q, const segment &seg, const M_xml_node_t *n)
{
    if (seg.kind == seg_kind::text)
        return n->type == M_XML_NODE_TYPE_TEXT;
    return match_tag(q, seg, n);
}

// Parses a position number that may be "last()" or "last()" with an
// offset. *out is the position, counted from 1; false for no match.
bool parse_position_number(const char *s, size_t len, size_t n, int64_t *out)
{
    // Drop blanks so a sign separated from its digits is joined to them.
    char   tmp[64];
    size_t tl = 0;
    for (size_t i = 0; i < len; i++) {
        if (is_space(s[i]))
            continue;
        // One byte is kept for the terminator, so an expression with more than 63 non-blank
        // characters matches nothing.
        if (tl + 1 >= sizeof(tmp))
            return false;
        tmp[tl++] = s[i];
    }
    tmp[tl] = '\0';
    if (tl == 0)
        return false;

    const char *last = std::strstr(tmp, "last()");
    if (last != nullptr) {
        // The rest around "last()" is its offset.
        char   rest[64];
        size_t rl = static_cast<size_t>(last - tmp);
        std::memcpy(rest, tmp, rl);
        const size_t after = static_cast<size_t>(last - tmp) + 6;
        std::memcpy(rest + rl, tmp + after, tl - after);
        rl += tl - after;
        rest[rl]       = '\0';
        int64_t offset = 0;
        if (rl > 0) {
            const char *endp = nullptr;
            // The number must use up the whole rest. "last() - 1" leaves "-1", which among 5
            // siblings gives position 4; trailing characters after the digits make the predicate
            // fail.
            if (M_str_to_int64_ex(rest, rl, 10, &offset, &endp) != M_STR_INT_SUCCESS || endp != rest + rl)
                return false;
        }
        // An offset past the last sibling can't match. Refusing it here also means the sum below
        // adds only zero or a negative number to n.
        if (offset > 0)
            return false;
        const int64_t v = static_cast<int64_t>(n) + offset;
        if (v <= 0)
            return false;
        *out = v;
        return true;
    }
    int64_t     v    = 0;
    const char *endp = nullptr;
    if (M_str_to_int64_ex(tmp, tl, 10, &v, &endp) != M_STR_INT_SUCCESS || endp != tmp + tl || v == 0)
        return false;
    if (v < 0) {
        // Counted from the end: -1 is the last node.
        v = static_cast<int64_t>(n) + 1 + v;
        if (v <= 0)
            return false;
    }
    *out = v;
    return true;
}

// The positions a position predicate accepts among total matching
// siblings: lo to hi (hi 0: no upper bound). False when it accepts none.
bool position_range(const segment &seg, size_t total, int64_t *lo_out, int64_t *hi_out)
{
    if (total == 0)
        return false;
    const char *e  = seg.str;
    size_t      el = seg.len;
    while (el > 0 && is_space(*e)) {
        e++;
        el--;
    }
    while (el > 0 && is_space(e[el - 1]))
        el--;

    int64_t lo = 0;
    int64_t hi = 0;
    if (el >= 10 && std::memcmp(e, "position()", 10) == 0) {
        const char              *op    = e + 10;
        const size_t             oplen = el - 10;
        // The two-character operators come first, because "<=" also contains "<" and "=" and would
        // otherwise be taken for one of them.
        static const char *const ops[] = {"<=", ">=", "<", ">", "="};
        size_t                   which = M_ARRAY_LEN(ops);
        size_t                   at    = 0;
        for (size_t k = 0; k < M_ARRAY_LEN(ops) && which == M_ARRAY_LEN(ops); k++) {
            const void *hit = M_mem_mem(op, oplen, ops[k], std::strlen(ops[k]));
            if (hit != nullptr) {
                which = k;
                at    = static_cast<size_t>(static_cast<const char *>(hit) - op);
            }
        }
        if (which == M_ARRAY_LEN(ops))
            return false;
        // The operator was searched for anywhere in the rest, so only blanks may stand between it
        // and "position()".
        for (size_t k = 0; k < at; k++) {
            if (!is_space(op[k]))
                return false;
        }
        const size_t ol  = std::strlen(ops[which]);
        int64_t      num = 0;
        if (!parse_position_number(op + at + ol, oplen - at - ol, total, &num))
            return false;
        // The number is at least 1 here, whichever form it was written in. For "position() <= 3"
        // the range is 1 to 3, for "position() > 3" it is 4 with no upper bound.
        switch (which) {
            case 0: lo = 1; hi = num; break;
            case 1: lo = num; hi = 0; break;
            case 2:
                // Without this test "position() < 1" would set hi to 0, which means no upper
                // bound, and would accept every sibling.
                if (num <= 1)
                    return false;
                lo = 1;
                hi = num - 1;
                break;
            case 3: lo = num + 1; hi = 0; break;
            default: lo = num; hi = num; break;
        }
    } else {
        int64_t num = 0;
        if (!parse_position_number(e, el, total, &num))
            return false;
        lo = hi = num;
    }
    if (static_cast<int64_t>(total) < lo)
        return false;
    *lo_out = lo;
    *hi_out = hi;
    return true;
}

// The query's flags are not passed in, so M_XML_XPATH_CASECMP has no part in attribute tests.
// attr_get takes the name as a C string, which is why predicate_segment terminates it.
bool match_attr(const segment &seg, const M_xml_node_t *n)
{
    if (!has_attrs_kind(n) || n->nattrs == 0)
        return false;
    if (seg.kind == seg_kind::attr_any)
        return true;
    if (seg.len == 0)
        return false;
    const char *val = attr_get(n, seg.str);
    if (val == nullptr)
        return false;
    if (seg.kind == seg_kind::attr_has)
        return true;
    if (val == nullptr)
        return seg.val_len == 0;
    return std::strlen(val) == seg.val_len && std::memcmp(val, seg.val, seg.val_len) == 0;
}

// Capacity starts at 1 and doubles. Nodes are appended without looking for duplicates, so "//a/.."
// lists a parent once for each of its matching children.
void add_result(query &q, M_xml_node_t *n)
{
    if (q.nout == q.outcap) {
        const size_t ncap = q.outcap == 0 ? 1 : q.outcap * 2;
        auto        *arr  = static_cast<M_xml_node_t **>(M_malloc(ncap * sizeof(M_xml_node_t *)));
        if (q.nout > 0)
            std::memcpy(arr, q.out, q.nout * sizeof(M_xml_node_t *));
        M_free(q.out);
        q.out    = arr;
        q.outcap = ncap;
    }
    q.out[q.nout++] = n;
}

// Each call handles segment idx for node n and recurses with the next one; running out of segments
// makes n a match. With desc set, a step is also tried at all levels below n, not just among its
// children.
void search(query &q, M_xml_node_t *n, size_t idx, bool desc)
{
    if (idx >= q.nsegs) {
        add_result(q, n);
        return;
    }
    if (n->type != M_XML_NODE_TYPE_DOC && n->type != M_XML_NODE_TYPE_ELEMENT && n->type != M_XML_NODE_TYPE_TEXT)
        return;
    const segment &seg = q.segs[idx];
    switch (seg.kind) {
        case seg_kind::descendant:
            // The node stays the same; only desc is set for the following segment.
            if (idx + 1 < q.nsegs)
                search(q, n, idx + 1, true);
            return;
        case seg_kind::parent:
            // At the top of the tree the step stays on the node itself.
            search(q, n->parent != nullptr ? n->parent : n, idx + 1, false);
            return;
        case seg_kind::tag:
        case seg_kind::tag_any:
        case seg_kind::tag_ns_any:
        case seg_kind::text: {
            if (!has_children_kind(n))
                return;
            const size_t cnt = num_children(n);
            // A position predicate right after the step ranks the matching
            // children among themselves: count them once, rank as we go.
            const bool has_pos = idx + 1 < q.nsegs && q.segs[idx + 1].kind == seg_kind::pos;
            bool       any_pos = false;
            int64_t    lo = 0, hi = 0, rank = 0;
            if (has_pos) {
                size_t total = 0;
                for (size_t i = 0; i < cnt; i++)
                    total += match_step(q, seg, child_at(n, i)) ? 1 : 0;
                // The count covers one parent's children, so "//a[1]" finds the first a of every
                // parent, not just the first in the document. When the range is empty the loop
                // below still runs, as desc may lead to deeper parents with their own counts.
                any_pos = position_range(q.segs[idx + 1], total, &lo, &hi);
            }
            for (size_t i = 0; i < cnt; i++) {
                M_xml_node_t *c = child_at(n, i);
                if (match_step(q, seg, c)) {
                    if (!has_pos) {
                        search(q, c, idx + 1, false);
                    } else {
                        rank++;
                        // Rejected siblings still advance rank. Going to idx + 2 skips the
                        // position segment just applied, so "a[2][@x]" takes the second a and then
                        // tests its attribute.
                        if (any_pos && rank >= lo && (hi == 0 || rank <= hi))
                            search(q, c, idx + 2, false);
                    }
                }
                // The same idx is tried again below the child, after the child itself was handled,
                // so an outer match comes before those nested in it.
                if (desc && c->type == M_XML_NODE_TYPE_ELEMENT)
                    search(q, c, idx, true);
            }
            return;
        }
        case seg_kind::attr_any:
        case seg_kind::attr_has:
        case seg_kind::attr_val:
            if (match_attr(seg, n))
                search(q, n, idx + 1, false);
            return;
        case seg_kind::pos:
            // Reached only when the segment before is no step (steps take
            // their position predicate with them): nothing to rank by.
            return;
        case seg_kind::none:
            return;
    }
}

} // namespace

extern "C" {

// On success the caller owns the returned array and releases it with M_free; the nodes still
// belong to the tree. No match, a malformed path and a null argument all return null, with the
// count set to 0 if it was given.
M_xml_node_t **M_xml_xpath(M_xml_node_t *node, const char *search_path, uint32_t flags, size_t *num_matches)
{
    if (num_matches == nullptr)
        return nullptr;
    *num_matches = 0;
    if (node == nullptr || search_path == nullptr)
        return nullptr;
    query q;
    q.flags = flags;
    if (!parse_query(q, search_path) || q.nsegs == 0)
        return nullptr;
    M_xml_node_t *start = node;
    // The steps look at children of the start node, so the topmost node itself is not compared
    // with the first name.
    if (search_path[0] == '/') {
        while (start->parent != nullptr)
            start = start->parent;
    }
    search(q, start, 0, false);
    if (q.nout == 0) {
        M_free(q.out);
        return nullptr;
    }
    *num_matches = q.nout;
    return q.out;
}

// Null means no match, while "" means a match without a text child. The text is not copied: the
// pointer belongs to the node and must not be freed by the caller.
const char *M_xml_xpath_text_first(M_xml_node_t *node, const char *search_path)
{
    size_t         n   = 0;
    M_xml_node_t **res = M_xml_xpath(node, search_path, M_XML_XPATH_NONE, &n);
    if (res == nullptr)
        return nullptr;
    const M_xml_node_t *first = res[0];
    // Only the array is released; first points into the tree and stays usable.
    M_free(res);
    if (first->type == M_XML_NODE_TYPE_TEXT)
        return first->text;
    const size_t cnt = has_children_kind(first) ? num_children(first) : 0;
    // Just direct children count, and only the first text among them: for <a><b>x</b>y</a> the
    // result is "y".
    for (size_t i = 0; i < cnt; i++) {
        const M_xml_node_t *c = child_at(first, i);
        if (c->type == M_XML_NODE_TYPE_TEXT)
            return c->text;
    }
    return "";
}

} // extern "C"
