// JSON writer: a node tree to compact or pretty-printed text.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/formats/m_json.h>

#include "quarnix/formats/json/m_json_int.hpp"

#include <cstring>

namespace {

// Integers from this magnitude on lose precision as IEEE doubles: they are
// written as strings unless bare numbers are asked for.
constexpr uint64_t SAFE_INT_LIMIT = 9007199254740992ULL; // 2^53
constexpr uint8_t  SAFE_DECIMAL_PLACES = 15;

const char HEX[] = "0123456789ABCDEF";

class writer {
public:
    explicit writer(uint32_t flags) : buf_(M_buf_create()), flags_(flags)
    {
        if (flags & M_JSON_WRITER_PRETTYPRINT_SPACE)
            indent_ = "  ";
        else if (flags & M_JSON_WRITER_PRETTYPRINT_TAB)
            indent_ = "\t";
        if (indent_ != nullptr)
            newline_ = (flags & M_JSON_WRITER_PRETTYPRINT_WINLINEENDING) ? "\r\n" : "\n";
    }
    ~writer() { M_buf_cancel(buf_); }
    writer(const writer &)            = delete;
    writer &operator=(const writer &) = delete;

    bool  write_node(const M_json_node_t *node, size_t depth);
    char *finish(size_t *len)
    {
        char *out = M_buf_finish_str(buf_, len);
        buf_      = nullptr;
        return out;
    }

private:
    void newline()
    {
        if (newline_ != nullptr)
            M_buf_add_str(buf_, newline_);
    }
    void indent(size_t depth)
    {
        if (indent_ == nullptr)
            return;
        for (size_t i = 0; i < depth; i++)
            M_buf_add_str(buf_, indent_);
    }
    void add_u_escape(uint32_t v)
    {
        const char e[6] = {'\\', 'u', HEX[(v >> 12) & 0xF], HEX[(v >> 8) & 0xF], HEX[(v >> 4) & 0xF], HEX[v & 0xF]};
        M_buf_add_bytes(buf_, e, sizeof(e));
    }
    bool write_string(const char *s);
    void write_quoted_if(bool quote, const char *text)
    {
        if (quote)
            M_buf_add_byte(buf_, '"');
        M_buf_add_str(buf_, text);
        if (quote)
            M_buf_add_byte(buf_, '"');
    }

    M_buf_t    *buf_;
    uint32_t    flags_;
    const char *indent_  = nullptr;
    const char *newline_ = nullptr;
};

inline bool plain_ascii(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '/';
}

bool writer::write_string(const char *str)
{
    M_buf_add_byte(buf_, '"');
    const auto *s = reinterpret_cast<const unsigned char *>(str != nullptr ? str : "");
    while (*s != '\0') {
        const unsigned char *run = s;
        while (plain_ascii(*s))
            s++;
        if (s != run)
            M_buf_add_bytes(buf_, run, static_cast<size_t>(s - run));
        const unsigned char c = *s;
        if (c == '\0')
            break;
        if (c < 0x80) {
            switch (c) {
                case '\b':
                    M_buf_add_str(buf_, "\\b");
                    break;
                case '\t':
                    M_buf_add_str(buf_, "\\t");
                    break;
                case '\n':
                    M_buf_add_str(buf_, "\\n");
                    break;
                case '\f':
                    M_buf_add_str(buf_, "\\f");
                    break;
                case '\r':
                    M_buf_add_str(buf_, "\\r");
                    break;
                case '"':
                    M_buf_add_str(buf_, "\\\"");
                    break;
                case '\\':
                    M_buf_add_str(buf_, "\\\\");
                    break;
                case '/':
                    M_buf_add_str(buf_, "\\/");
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
            M_buf_add_byte(buf_, '?');
            s++;
            continue;
        }
        const auto *n = reinterpret_cast<const unsigned char *>(next);
        if (flags_ & M_JSON_WRITER_DONT_ENCODE_UNICODE) {
            M_buf_add_bytes(buf_, s, static_cast<size_t>(n - s));
        } else if (cp > 0xFFFF) {
            cp -= 0x10000;
            add_u_escape(0xD800 + (cp >> 10));
            add_u_escape(0xDC00 + (cp & 0x3FF));
        } else {
            add_u_escape(cp);
        }
        s = n;
    }
    M_buf_add_byte(buf_, '"');
    return true;
}

bool writer::write_node(const M_json_node_t *node, size_t depth)
{
    const bool bare = (flags_ & M_JSON_WRITER_NUMBERS_BARE) != 0;
    switch (node->type) {
        case M_JSON_TYPE_OBJECT:
            M_buf_add_byte(buf_, '{');
            newline();
            for (size_t i = 0; i < node->u.obj.len; i++) {
                const M_json_member &m = node->u.obj.members[i];
                indent(depth + 1);
                if (!write_string(m.key))
                    return false;
                M_buf_add_str(buf_, indent_ != nullptr ? " : " : ":");
                if (!write_node(m.value, depth + 1))
                    return false;
                if (i + 1 < node->u.obj.len)
                    M_buf_add_byte(buf_, ',');
                newline();
            }
            indent(depth);
            M_buf_add_byte(buf_, '}');
            return true;
        case M_JSON_TYPE_ARRAY:
            M_buf_add_byte(buf_, '[');
            newline();
            for (size_t i = 0; i < node->u.arr.len; i++) {
                indent(depth + 1);
                if (!write_node(node->u.arr.items[i], depth + 1))
                    return false;
                if (i + 1 < node->u.arr.len)
                    M_buf_add_byte(buf_, ',');
                newline();
            }
            indent(depth);
            M_buf_add_byte(buf_, ']');
            return true;
        case M_JSON_TYPE_STRING:
            return write_string(node->u.str);
        case M_JSON_TYPE_INTEGER: {
            const int64_t  v   = node->u.i;
            const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            const bool     q   = !bare && mag >= SAFE_INT_LIMIT;
            if (q)
                M_buf_add_byte(buf_, '"');
            M_buf_add_int(buf_, v);
            if (q)
                M_buf_add_byte(buf_, '"');
            return true;
        }
        case M_JSON_TYPE_DECIMAL: {
            char text[48];
            if (M_decimal_to_str(&node->u.dec, text, sizeof(text)) != M_DECIMAL_SUCCESS)
                return false;
            int64_t ipart = node->u.dec.number;
            for (uint8_t i = 0; i < node->u.dec.num_dec; i++)
                ipart /= 10;
            const uint64_t mag = ipart < 0 ? 0 - static_cast<uint64_t>(ipart) : static_cast<uint64_t>(ipart);
            write_quoted_if(!bare && (node->u.dec.num_dec > SAFE_DECIMAL_PLACES || mag >= SAFE_INT_LIMIT), text);
            return true;
        }
        case M_JSON_TYPE_BOOL:
            M_buf_add_str(buf_, node->u.b ? "true" : "false");
            return true;
        case M_JSON_TYPE_NULL:
            M_buf_add_str(buf_, "null");
            return true;
        default:
            return false;
    }
}

} // namespace

extern "C" {

char *M_json_write(const M_json_node_t *node, uint32_t flags, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (node == nullptr)
        return nullptr;
    writer w(flags);
    if (!w.write_node(node, 0))
        return nullptr;
    return w.finish(len);
}

M_fs_error_t M_json_write_file(const M_json_node_t *node, const char *path, uint32_t flags)
{
    size_t len  = 0;
    char  *text = M_json_write(node, flags, &len);
    if (text == nullptr)
        return M_FS_ERROR_INVALID;
    M_fs_error_t rv = M_fs_file_write_bytes(path, reinterpret_cast<const unsigned char *>(text), len,
                                            M_FS_FILE_MODE_OVERWRITE, nullptr);
    M_free(text);
    return rv;
}

} // extern "C"
