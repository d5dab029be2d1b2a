// JSON writer: a node tree to compact or pretty-printed text.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/formats/m_json.h>

#include "quarnix/base/internal/m_cxx.hpp"
#include "quarnix/formats/json/m_json_int.hpp"

#include <cstddef>
#include <cstring>

namespace {

// Integers from this magnitude on lose precision as IEEE doubles: they are
// written as strings unless bare numbers are asked for.
constexpr uint64_t SAFE_INT_LIMIT = 9007199254740992ULL; // 2^53
// A decimal with exactly 15 places can still be written bare; from 16 places on it is quoted,
// however small its value.
constexpr uint8_t  SAFE_DECIMAL_PLACES = 15;

const char HEX[] = "0123456789ABCDEF";

// Output gathered in fixed-size chunks: appends stay inline and the text is
// copied once, into a block of its final size, when writing ends. (Growing a
// single block would copy and wipe it at every doubling.)
class out_chunks {
public:
    out_chunks() = default;
    // Also covers a write that stopped halfway: chunks filled before the failure are released
    // here, so write_tree can simply return false.
    ~out_chunks()
    {
        while (head_ != nullptr) {
            chunk *n = head_->next;
            M_free(head_);
            head_ = n;
        }
    }
    // The chunks have a single owner; a copy would free the same chain a second time.
    out_chunks(const out_chunks &)            = delete;
    out_chunks &operator=(const out_chunks &) = delete;

    // Each append lands whole in one chunk. When the tail lacks room for n bytes, its unused end
    // is left as it is and a new chunk is started, which is why finish() copies len bytes per
    // chunk and not cap. The subtraction cannot wrap, as len never exceeds cap.
    void add(const void *p, size_t n)
    {
        if (cur_ == nullptr || cur_->cap - cur_->len < n)
            grow(n);
        std::memcpy(cur_->data + cur_->len, p, n);
        cur_->len += n;
        total_ += n;
    }
    void add(unsigned char c)
    {
        if (cur_ == nullptr || cur_->cap == cur_->len)
            grow(1);
        cur_->data[cur_->len++] = c;
        total_++;
    }
    void add(const char *s) { add(s, std::strlen(s)); }

    // Joins the chunks into one block that the caller owns and releases with M_free. The
    // terminating NUL is added on top of total_ and is not counted in *len. The chunks themselves
    // stay until the destructor runs.
    char *finish(size_t *len)
    {
        char  *out = static_cast<char *>(M_malloc(total_ + 1));
        size_t pos = 0;
        for (chunk *c = head_; c != nullptr; c = c->next) {
            std::memcpy(out + pos, c->data, c->len);
            pos += c->len;
        }
        out[pos] = '\0';
        if (len != nullptr)
            *len = pos;
        return out;
    }

private:
    struct chunk {
        chunk        *next;
        size_t        len;
        size_t        cap;
        // Start of the payload, which runs on past the declared size: grow() allocates the header
        // up to this field plus cap bytes.
        unsigned char data[1];
    };
    // 65472 bytes of payload, so that header and payload together stay under 64 KiB.
    static constexpr size_t CHUNK = 64 * 1024 - 64;

    // A request above CHUNK gets a chunk of exactly its own size: a run of 100000 bytes makes cap
    // 100000, and the next append then opens another chunk.
    void grow(size_t need)
    {
        const size_t cap = need > CHUNK ? need : CHUNK;
        auto        *c   = static_cast<chunk *>(M_malloc(offsetof(chunk, data) + cap));
        c->next          = nullptr;
        c->len           = 0;
        c->cap           = cap;
        if (cur_ != nullptr)
            cur_->next = c;
        else
            head_ = c;
        cur_ = c;
    }

    chunk *head_  = nullptr;
    chunk *cur_   = nullptr;
    size_t total_ = 0;
};

class writer {
public:
    // Spaces win when both indent flags are set. With neither, both pointers stay null, newline()
    // and indent() do nothing, and the Windows line ending flag has no effect.
    explicit writer(uint32_t flags) : flags_(flags)
    {
        if (flags & M_JSON_WRITER_PRETTYPRINT_SPACE)
            indent_ = "  ";
        else if (flags & M_JSON_WRITER_PRETTYPRINT_TAB)
            indent_ = "\t";
        if (indent_ != nullptr)
            newline_ = (flags & M_JSON_WRITER_PRETTYPRINT_WINLINEENDING) ? "\r\n" : "\n";
    }
    writer(const writer &)            = delete;
    writer &operator=(const writer &) = delete;

    // On false, part of the text may already be in out_, so finish() is meant to be called only
    // after true.
    bool  write_tree(const M_json_node_t *root);
    char *finish(size_t *len) { return out_.finish(len); }

private:
    void newline()
    {
        if (newline_ != nullptr)
            out_.add(newline_);
    }
    void indent(size_t depth)
    {
        if (indent_ == nullptr)
            return;
        for (size_t i = 0; i < depth; i++)
            out_.add(indent_);
    }
    void add_u_escape(uint32_t v)
    {
        const char e[6] = {'\\', 'u', HEX[(v >> 12) & 0xF], HEX[(v >> 8) & 0xF], HEX[(v >> 4) & 0xF], HEX[v & 0xF]};
        out_.add(e, sizeof(e));
    }
    void add_int(int64_t v)
    {
        char           tmp[24];
        char          *p   = tmp + sizeof(tmp);
        // Negated as unsigned because -INT64_MIN does not fit in int64_t; this way it gives
        // 9223372036854775808.
        const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        // Digits are filled in from the end of tmp backwards, and the do-while makes zero come out
        // as "0". The longest result, INT64_MIN, takes 20 of the 24 bytes.
        uint64_t       m   = mag;
        do {
            *--p = static_cast<char>('0' + m % 10);
            m /= 10;
        } while (m != 0);
        if (v < 0)
            *--p = '-';
        out_.add(p, static_cast<size_t>(tmp + sizeof(tmp) - p));
    }
    bool write_string(const char *s);
    bool write_scalar(const M_json_node_t *node);
    void write_quoted_if(bool quote, const char *text)
    {
        if (quote)
            out_.add('"');
        out_.add(text);
        if (quote)
            out_.add('"');
    }

    out_chunks  out_;
    uint32_t    flags_;
    const char *indent_  = nullptr;
    const char *newline_ = nullptr;
};

// NUL is not plain, so the scanning loop in write_string stops at the terminator without a test of
// its own.
inline bool plain_ascii(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '/';
}

// Copies runs of plain characters in one go and handles one special character between runs. Fails
// only on invalid UTF-8 when bad characters are not to be replaced.
bool writer::write_string(const char *str)
{
    out_.add('"');
    // A null string is written as an empty one, "".
    const auto *s = reinterpret_cast<const unsigned char *>(str != nullptr ? str : "");
    while (*s != '\0') {
        const unsigned char *run = s;
        while (plain_ascii(*s))
            s++;
        if (s != run)
            out_.add(run, static_cast<size_t>(s - run));
        const unsigned char c = *s;
        if (c == '\0')
            break;
        if (c < 0x80) {
            switch (c) {
                case '\b':
                    out_.add("\\b");
                    break;
                case '\t':
                    out_.add("\\t");
                    break;
                case '\n':
                    out_.add("\\n");
                    break;
                case '\f':
                    out_.add("\\f");
                    break;
                case '\r':
                    out_.add("\\r");
                    break;
                case '"':
                    out_.add("\\\"");
                    break;
                case '\\':
                    out_.add("\\\\");
                    break;
                case '/':
                    out_.add("\\/");
                    break;
                default:
                    add_u_escape(c);
                    break;
            }
            s++;
            continue;
        }
        uint32_t    cp   = 0;
        const char *next = nullptr;
        if (M_utf8_get_cp(reinterpret_cast<const char *>(s), &cp, &next) != M_UTF8_ERROR_SUCCESS) {
            if (!(flags_ & M_JSON_WRITER_REPLACE_BAD_CHARS))
                return false;
            // Only one byte is skipped, so decoding resumes at the very next byte and a broken
            // sequence can yield more than one '?'.
            out_.add('?');
            s++;
            continue;
        }
        const auto *n = reinterpret_cast<const unsigned char *>(next);
        if (flags_ & M_JSON_WRITER_DONT_ENCODE_UNICODE) {
            out_.add(s, static_cast<size_t>(n - s));
        } else if (cp > 0xFFFF) {
            cp -= 0x10000;
            add_u_escape(0xD800 + (cp >> 10));
            add_u_escape(0xDC00 + (cp & 0x3FF));
        } else {
            add_u_escape(cp);
        }
        s = n;
    }
    out_.add('"');
    return true;
}

inline bool is_container(const M_json_node_t *n)
{
    return n->type == M_JSON_TYPE_OBJECT || n->type == M_JSON_TYPE_ARRAY;
}

// Call for containers only: whatever is not an object is read as an array.
inline size_t num_children(const M_json_node_t *n)
{
    return n->type == M_JSON_TYPE_OBJECT ? n->u.obj.len : n->u.arr.len;
}

// Containers still open while writing, innermost last, each with the index
// of its next child; the first levels need no allocation, any depth can be
// written.
struct open_frame {
    const M_json_node_t *node;
    size_t               next;
    // Child count taken when the frame is pushed; the tree must not change during the write.
    size_t               len;
};
using open_stack = quarnix::m_small_stack<open_frame, 64>;

// Objects and arrays: the opening bracket and a line break; each child
// indented one level deeper (an object's with its key), followed by a comma
// unless it is the last and a line break; then the closing bracket at the
// container's own indentation. Walked with an explicit stack.
bool writer::write_tree(const M_json_node_t *root)
{
    if (!is_container(root))
        return write_scalar(root);
    open_stack stack;
    out_.add(root->type == M_JSON_TYPE_OBJECT ? '{' : '[');
    newline();
    stack.push(open_frame{root, 0, num_children(root)});
    while (stack.size() > 0) {
        open_frame          &f     = stack.top();
        const size_t         depth = stack.size() - 1;
        const M_json_node_t *node  = f.node;
        const size_t         len   = f.len;
        // An empty container arrives here at once. Pretty-printed, its closing bracket therefore
        // stands on the line after the opening one.
        if (f.next == len) {
            indent(depth);
            out_.add(node->type == M_JSON_TYPE_OBJECT ? '}' : ']');
            stack.pop();
            if (stack.size() > 0) {
                // The parent's next was advanced before this child was opened, so next < len means
                // that another sibling follows.
                if (stack.top().next < stack.top().len)
                    out_.add(',');
                newline();
            }
            continue;
        }
        const M_json_node_t *child;
        indent(depth + 1);
        if (node->type == M_JSON_TYPE_OBJECT) {
            const M_json_member &m = node->u.obj.members[f.next];
            if (!write_string(m.key))
                return false;
            out_.add(indent_ != nullptr ? " : " : ":");
            child = m.value;
        } else {
            child = node->u.arr.items[f.next];
        }
        // Must come before the push below: once the child closes, the parent has to point at the
        // following item, or the same child would be written again.
        f.next++;
        if (is_container(child)) {
            out_.add(child->type == M_JSON_TYPE_OBJECT ? '{' : '[');
            newline();
            stack.push(open_frame{child, 0, num_children(child)}); // f is not used after this
            continue;
        }
        if (!write_scalar(child))
            return false;
        if (f.next < len)
            out_.add(',');
        newline();
    }
    return true;
}

// Returns false for an unknown type, a string that cannot be written or a failed decimal
// conversion. Containers never get here, as write_tree opens them itself.
inline __attribute__((always_inline)) bool writer::write_scalar(const M_json_node_t *node)
{
    const bool bare = (flags_ & M_JSON_WRITER_NUMBERS_BARE) != 0;
    switch (node->type) {
        case M_JSON_TYPE_STRING:
            return write_string(node->u.str);
        case M_JSON_TYPE_INTEGER: {
            const int64_t  v   = node->u.i;
            const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            // The sign plays no part: 9007199254740991 stays bare, while 9007199254740992 and
            // -9007199254740992 are quoted.
            const bool     q   = !bare && mag >= SAFE_INT_LIMIT;
            if (q)
                out_.add('"');
            add_int(v);
            if (q)
                out_.add('"');
            return true;
        }
        case M_JSON_TYPE_DECIMAL: {
            /* Sign, "0.", up to 255 places and the NUL. */
            char text[260];
            if (M_decimal_to_str(&node->u.dec, text, sizeof(text)) != M_DECIMAL_SUCCESS)
                return false;
            // Drops the decimal places to get the integer part: number 12345 with num_dec 2
            // becomes 1234, then 123. The quoting test below checks that part's size separately
            // from the number of places.
            int64_t ipart = node->u.dec.number;
            for (uint8_t i = 0; i < node->u.dec.num_dec; i++)
                ipart /= 10;
            const uint64_t mag = ipart < 0 ? 0 - static_cast<uint64_t>(ipart) : static_cast<uint64_t>(ipart);
            write_quoted_if(!bare && (node->u.dec.num_dec > SAFE_DECIMAL_PLACES || mag >= SAFE_INT_LIMIT), text);
            return true;
        }
        case M_JSON_TYPE_BOOL:
            out_.add(node->u.b ? "true" : "false");
            return true;
        case M_JSON_TYPE_NULL:
            out_.add("null");
            return true;
        default:
            return false;
    }
}

} // namespace

extern "C" {

// The caller owns the result and releases it with M_free. A null node or a failed write gives NULL
// with *len left at 0.
char *M_json_write(const M_json_node_t *node, uint32_t flags, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (node == nullptr)
        return nullptr;
    writer w(flags);
    if (!w.write_tree(node))
        return nullptr;
    return w.finish(len);
}

// The whole text is built before the file is touched, so a tree that cannot be written returns
// M_FS_ERROR_INVALID and leaves an existing file as it was.
M_fs_error_t M_json_write_file(const M_json_node_t *node, const char *path, uint32_t flags)
{
    size_t len  = 0;
    char  *text = M_json_write(node, flags, &len);
    if (text == nullptr)
        return M_FS_ERROR_INVALID;
    M_fs_error_t rv = M_fs_file_write_bytes(path, reinterpret_cast<const unsigned char *>(text), len,
                                            M_FS_FILE_MODE_OVERWRITE, nullptr);
    // Released whether or not the file could be written; rv carries the outcome.
    M_free(text);
    return rv;
}

} // extern "C"
