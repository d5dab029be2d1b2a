// JSON reader: text to a node tree, with error code, line and column.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/formats/m_json.h>

#include "quarnix/formats/json/m_json_int.hpp"

#include <cstring>

namespace {

using quarnix::json::node_new_inline;

// True when the object already has a member with this key (text not
// NUL-terminated).
bool member_exists(const M_json_node_t *obj, const unsigned char *key, size_t len)
{
    return quarnix::json::object_find(obj, reinterpret_cast<const char *>(key), len) != nullptr;
}

inline bool is_ws(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool hex4(const unsigned char *s, uint32_t *v)
{
    uint32_t r = 0;
    for (int i = 0; i < 4; i++) {
        const int h = M_chr_xdigit(static_cast<char>(s[i]));
        if (h < 0)
            return false;
        r = (r << 4) | static_cast<uint32_t>(h);
    }
    *v = r;
    return true;
}

class reader {
public:
    reader(const unsigned char *data, size_t len, uint32_t flags)
        : p_(data), end_(data + len), flags_(flags)
    {
    }
    ~reader()
    {
        M_buf_cancel(scratch_);
        M_buf_cancel(key_scratch_);
        M_free(stack_);
    }
    reader(const reader &)            = delete;
    reader &operator=(const reader &) = delete;

    M_json_node_t *read_value();
    bool           eat_ignored();

    const unsigned char *pos() const { return p_; }
    const unsigned char *end() const { return end_; }
    M_json_error_t       error() const { return err_; }
    const unsigned char *error_at() const { return err_at_; }
    void                 set_error(M_json_error_t e, const unsigned char *at)
    {
        err_    = e;
        err_at_ = at;
    }

private:
    template <typename T>
    T fail(M_json_error_t e, const unsigned char *at, T ret)
    {
        set_error(e, at);
        return ret;
    }

    // An array or object being read. Its node joins its parent only once it
    // is closed; until then the frame holds it (and where its key is stored).
    struct frame {
        M_json_node_t *node;
        char          *key;     // the node's key inside its own block (objects' members)
        size_t         key_len;
        bool           object;
        bool           first;   // no item read yet
    };

    // What reading one value gave.
    enum class step { done, opened, failed };

    // A scalar value is made into *out; an array or object is opened as a
    // new frame. key (not NUL-terminated, may be NULL) is stored in the new
    // node's block and *key_out pointed at it.
    step read_one(const unsigned char *key, size_t key_len, char **key_out, M_json_node_t **out);
    bool push(M_json_type_t type, const unsigned char *key, size_t key_len, char **key_out);
    // Moves past the next separator of the innermost container. Returns -1 on
    // an error, 0 when an item follows, 1 when the container was closed.
    int  next_item();
    // An object member's key and its separator; *key_out and *key_len_out
    // point at the key text (not NUL-terminated).
    bool read_member_key(const unsigned char **key_out, size_t *key_len_out);
    bool read_string(const unsigned char **out, size_t *out_len, M_buf_t **scratch);
    bool read_unicode_escape(M_buf_t *scratch);
    M_json_node_t *read_number(const unsigned char *key, size_t key_len, char **key_out);
    M_json_node_t *read_word(const char *word, size_t len, M_json_error_t e, M_json_type_t type, bool bval,
                             const unsigned char *key, size_t key_len, char **key_out);

    const unsigned char *p_;
    const unsigned char *end_;
    uint32_t             flags_;
    M_json_error_t       err_    = M_JSON_ERROR_SUCCESS;
    const unsigned char *err_at_ = nullptr;
    M_buf_t             *scratch_     = nullptr; // unescaped string values
    M_buf_t             *key_scratch_ = nullptr; // unescaped keys (live until their value's node is made)
    frame               *stack_       = nullptr; // open containers, innermost last
    size_t               depth_       = 0;
    size_t               stack_cap_   = 0;
};

// White space, then comments each followed by white space.
bool reader::eat_ignored()
{
    for (;;) {
        while (p_ < end_ && is_ws(*p_))
            p_++;
        if ((flags_ & M_JSON_READER_DISALLOW_COMMENTS) || p_ >= end_ || *p_ != '/')
            return true;
        if (p_ + 1 < end_ && p_[1] == '/') {
            p_ += 2;
            while (p_ < end_ && *p_ != '\n')
                p_++;
            if (p_ < end_)
                p_++;
            continue;
        }
        if (p_ + 1 < end_ && p_[1] == '*') {
            const unsigned char *q = p_ + 2;
            while (q + 1 < end_ && !(q[0] == '*' && q[1] == '/'))
                q++;
            if (q + 1 >= end_)
                return fail(M_JSON_ERROR_MISSING_COMMENT_CLOSE, p_, false);
            p_ = q + 2;
            continue;
        }
        return fail(M_JSON_ERROR_UNEXPECTED_COMMENT_START, p_, false);
    }
}

// At a backslash followed by "u". Appends the character (or the escape text)
// to the scratch buffer and moves past it.
bool reader::read_unicode_escape(M_buf_t *scratch)
{
    const unsigned char *s   = p_;
    uint32_t             cp  = 0;
    size_t               len = 6;
    bool                 ok  = end_ - s >= 6 && hex4(s + 2, &cp);
    if (ok && cp >= 0xD800 && cp <= 0xDBFF) {
        // A high half must be followed by the escape of a low half.
        uint32_t lo = 0;
        ok          = end_ - s >= 12 && s[6] == '\\' && s[7] == 'u' && hex4(s + 8, &lo) && lo >= 0xDC00 &&
             lo <= 0xDFFF;
        if (ok) {
            cp  = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            len = 12;
        }
    }
    // A decoded U+0000 would end the stored text early: refused like other bad
    // escapes (kept as written it is harmless).
    if (ok && ((cp == 0 && !(flags_ & M_JSON_READER_DONT_DECODE_UNICODE)) || (cp != 0 && !M_utf8_is_valid_cp(cp))))
        ok = false;
    if (ok) {
        if (flags_ & M_JSON_READER_DONT_DECODE_UNICODE)
            M_buf_add_bytes(scratch, s, len);
        else
            M_utf8_from_cp_buf(scratch, cp);
        p_ += len;
        return true;
    }
    if (!(flags_ & M_JSON_READER_REPLACE_BAD_CHARS))
        return fail(M_JSON_ERROR_INVALID_UNICODE_ESACPE, s, false);
    M_buf_add_byte(scratch, '?');
    p_ += 2;
    for (int i = 0; i < 4 && p_ < end_ && M_chr_ishex(static_cast<char>(*p_)); i++)
        p_++;
    return true;
}

// At the opening quote. *out receives the text (not NUL-terminated): inside
// the input when it holds no escape, else inside *scratch.
bool reader::read_string(const unsigned char **out, size_t *out_len, M_buf_t **scratch_slot)
{
    const unsigned char *start = ++p_;
    const unsigned char *q     = start;
    while (q < end_ && *q != '"' && *q != '\\' && *q >= 0x20)
        q++;
    if (q < end_ && *q == '"') {
        *out     = start;
        *out_len = static_cast<size_t>(q - start);
        p_       = q + 1;
        return true;
    }
    if (*scratch_slot == nullptr)
        *scratch_slot = M_buf_create();
    M_buf_t *scratch = *scratch_slot;
    M_buf_truncate(scratch, 0);
    M_buf_add_bytes(scratch, start, static_cast<size_t>(q - start));
    p_ = q;
    while (p_ < end_) {
        const unsigned char c = *p_;
        if (c == '"') {
            p_++;
            *out_len = M_buf_len(scratch);
            *out     = reinterpret_cast<const unsigned char *>(M_buf_peek(scratch));
            return true;
        }
        if (c < 0x20) {
            if (!(flags_ & M_JSON_READER_REPLACE_BAD_CHARS))
                return fail(c == '\n' ? M_JSON_ERROR_UNEXPECTED_NEWLINE : M_JSON_ERROR_UNEXPECTED_CONTROL_CHAR, p_,
                            false);
            // A NUL byte is not kept: it would end the text.
            M_buf_add_byte(scratch, '?');
            if (c != 0)
                M_buf_add_byte(scratch, c);
            p_++;
            continue;
        }
        if (c == '\\') {
            if (p_ + 1 >= end_)
                return fail(M_JSON_ERROR_UNEXPECTED_ESCAPE, p_, false);
            unsigned char r = 0;
            switch (p_[1]) {
                case '"':
                    r = '"';
                    break;
                case '/':
                    r = '/';
                    break;
                case '\\':
                    r = '\\';
                    break;
                case 'b':
                    r = '\b';
                    break;
                case 'f':
                    r = '\f';
                    break;
                case 'n':
                    r = '\n';
                    break;
                case 'r':
                    r = '\r';
                    break;
                case 't':
                    r = '\t';
                    break;
                case 'u':
                    if (!read_unicode_escape(scratch))
                        return false;
                    continue;
                default:
                    return fail(M_JSON_ERROR_UNEXPECTED_ESCAPE, p_, false);
            }
            M_buf_add_byte(scratch, r);
            p_ += 2;
            continue;
        }
        q = p_;
        while (q < end_ && *q != '"' && *q != '\\' && *q >= 0x20)
            q++;
        M_buf_add_bytes(scratch, p_, static_cast<size_t>(q - p_));
        p_ = q;
    }
    return fail(M_JSON_ERROR_UNCLOSED_STRING, p_, false);
}

// RFC 8259 number syntax, converted exactly. Integers of up to 18 digits are
// read directly; anything else goes through the decimal conversion.
M_json_node_t *reader::read_number(const unsigned char *key, size_t key_len, char **key_out)
{
    const unsigned char *s = p_;
    const unsigned char *q = s;
    const bool           neg = *q == '-';
    if (neg)
        q++;
    if (q >= end_ || !is_digit(*q))
        return fail(M_JSON_ERROR_INVALID_NUMBER, s, nullptr);
    if (*q == '0') {
        q++;
        if (q < end_ && is_digit(*q))
            return fail(M_JSON_ERROR_INVALID_NUMBER, s, nullptr);
    } else {
        while (q < end_ && is_digit(*q))
            q++;
    }
    const size_t int_digits = static_cast<size_t>(q - s) - (neg ? 1 : 0);
    bool         simple     = int_digits <= 18;
    // One or more digits (fraction, exponent).
    auto some_digits = [&q, this] {
        if (q >= end_ || !is_digit(*q))
            return false;
        while (q < end_ && is_digit(*q))
            q++;
        return true;
    };
    if (q < end_ && *q == '.') {
        q++;
        if (!some_digits())
            return fail(M_JSON_ERROR_INVALID_NUMBER, s, nullptr);
        simple = false;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
        q++;
        if (q < end_ && (*q == '+' || *q == '-'))
            q++;
        if (!some_digits())
            return fail(M_JSON_ERROR_INVALID_NUMBER, s, nullptr);
        simple = false;
    }
    if (simple) {
        int64_t v = 0;
        for (const unsigned char *d = s + (neg ? 1 : 0); d < q; d++)
            v = v * 10 + (*d - '0');
        M_json_node_t *n = node_new_inline(M_JSON_TYPE_INTEGER, key, key_len, key_out, nullptr, 0);
        n->u.i           = neg ? -v : v;
        p_               = q;
        return n;
    }
    M_decimal_t        d;
    const char        *endp = nullptr;
    M_decimal_retval_t rv = M_decimal_from_str(reinterpret_cast<const char *>(s), static_cast<size_t>(q - s), &d,
                                               &endp);
    if (rv == M_DECIMAL_OVERFLOW || rv == M_DECIMAL_INVALID ||
        (rv == M_DECIMAL_TRUNCATION && !(flags_ & M_JSON_READER_ALLOW_DECIMAL_TRUNCATION)) ||
        endp != reinterpret_cast<const char *>(q))
        return fail(M_JSON_ERROR_INVALID_NUMBER, s, nullptr);
    M_decimal_reduce(&d);
    M_json_node_t *n = node_new_inline(d.num_dec > 0 ? M_JSON_TYPE_DECIMAL : M_JSON_TYPE_INTEGER, key, key_len,
                                       key_out, nullptr, 0);
    if (d.num_dec > 0)
        n->u.dec = d;
    else
        n->u.i = d.number;
    p_ = q;
    return n;
}

M_json_node_t *reader::read_word(const char *word, size_t len, M_json_error_t e, M_json_type_t type, bool bval,
                                 const unsigned char *key, size_t key_len, char **key_out)
{
    if (static_cast<size_t>(end_ - p_) < len || std::memcmp(p_, word, len) != 0)
        return fail(e, p_, nullptr);
    p_ += len;
    M_json_node_t *n = node_new_inline(type, key, key_len, key_out, nullptr, 0);
    if (type == M_JSON_TYPE_BOOL)
        n->u.b = bval;
    return n;
}

bool reader::push(M_json_type_t type, const unsigned char *key, size_t key_len, char **key_out)
{
    if (depth_ + 1 > M_JSON_MAX_DEPTH)
        return fail(M_JSON_ERROR_MAX_DEPTH, p_, false);
    if (depth_ == stack_cap_) {
        stack_cap_ = stack_cap_ == 0 ? 16 : stack_cap_ * 2;
        if (stack_cap_ > M_JSON_MAX_DEPTH)
            stack_cap_ = M_JSON_MAX_DEPTH;
        stack_ = static_cast<frame *>(M_realloc(stack_, stack_cap_ * sizeof(frame)));
    }
    frame &f  = stack_[depth_++];
    char  *k  = nullptr;
    f.node    = node_new_inline(type, key, key_len, &k, nullptr, 0);
    f.key     = k;
    f.key_len = key_len;
    f.object  = type == M_JSON_TYPE_OBJECT;
    f.first   = true;
    if (key_out != nullptr)
        *key_out = k;
    p_++;
    return true;
}

reader::step reader::read_one(const unsigned char *key, size_t key_len, char **key_out, M_json_node_t **out)
{
    *out = nullptr;
    if (!eat_ignored())
        return step::failed;
    if (p_ >= end_)
        return fail(M_JSON_ERROR_UNEXPECTED_END, p_, step::failed);
    switch (*p_) {
        case '\0':
            return fail(M_JSON_ERROR_UNEXPECTED_TERMINATION, p_, step::failed);
        case '"': {
            const unsigned char *s   = nullptr;
            size_t               len = 0;
            if (!read_string(&s, &len, &scratch_))
                return step::failed;
            *out = node_new_inline(M_JSON_TYPE_STRING, key, key_len, key_out, s, len);
            break;
        }
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            *out = read_number(key, key_len, key_out);
            break;
        case '[':
            return push(M_JSON_TYPE_ARRAY, key, key_len, key_out) ? step::opened : step::failed;
        case '{':
            return push(M_JSON_TYPE_OBJECT, key, key_len, key_out) ? step::opened : step::failed;
        case 't':
            *out = read_word("true", 4, M_JSON_ERROR_INVALID_BOOL, M_JSON_TYPE_BOOL, true, key, key_len, key_out);
            break;
        case 'f':
            *out = read_word("false", 5, M_JSON_ERROR_INVALID_BOOL, M_JSON_TYPE_BOOL, false, key, key_len, key_out);
            break;
        case 'n':
            *out = read_word("null", 4, M_JSON_ERROR_INVALID_NULL, M_JSON_TYPE_NULL, false, key, key_len, key_out);
            break;
        default:
            return fail(M_JSON_ERROR_INVALID_IDENTIFIER, p_, step::failed);
    }
    return *out != nullptr ? step::done : step::failed;
}

// After an item comes a comma, the closing character or anything else, which
// starts the next item (a missing comma is tolerated).
int reader::next_item()
{
    frame               &f     = stack_[depth_ - 1];
    const unsigned char  close = f.object ? '}' : ']';
    if (!eat_ignored())
        return -1;
    if (p_ >= end_) {
        if (f.first)
            set_error(f.object ? M_JSON_ERROR_UNCLOSED_OBJECT : M_JSON_ERROR_UNCLOSED_ARRAY, p_);
        else
            set_error(f.object ? M_JSON_ERROR_OBJECT_UNEXPECTED_CHAR : M_JSON_ERROR_ARRAY_UNEXPECTED_CHAR, p_);
        return -1;
    }
    if (f.first || *p_ != ',') {
        if (*p_ == close) {
            p_++;
            return 1;
        }
    } else {
        p_++;
        if (!eat_ignored())
            return -1;
        if (p_ >= end_ || *p_ == close)
            return fail(M_JSON_ERROR_EXPECTED_VALUE, p_, -1);
    }
    return 0;
}

bool reader::read_member_key(const unsigned char **key_out, size_t *key_len_out)
{
    if (*p_ != '"')
        return fail(M_JSON_ERROR_INVALID_PAIR_START, p_, false);
    const unsigned char *key_at = p_;
    if (!read_string(key_out, key_len_out, &key_scratch_))
        return false;
    // Object keys are never empty: such a member could not be stored.
    if (*key_len_out == 0)
        return fail(M_JSON_ERROR_INVALID_PAIR_START, key_at, false);
    if ((flags_ & M_JSON_READER_OBJECT_UNIQUE_KEYS) && member_exists(stack_[depth_ - 1].node, *key_out, *key_len_out))
        return fail(M_JSON_ERROR_DUPLICATE_KEY, p_, false);
    if (!eat_ignored())
        return false;
    if (p_ >= end_ || *p_ != ':')
        return fail(M_JSON_ERROR_MISSING_PAIR_SEPARATOR, p_, false);
    p_++;
    return true;
}

// One value and everything nested in it. Nesting is kept on a heap stack of
// open containers, never on the thread's own stack.
M_json_node_t *reader::read_value()
{
    M_json_node_t *done = nullptr;
    step           st   = read_one(nullptr, 0, nullptr, &done);
    char          *key  = nullptr; // key of the value just read, inside its node
    size_t         klen = 0;
    for (;;) {
        if (st == step::failed)
            break;
        if (st == step::done) {
            // A finished value joins the innermost open container, or is
            // the result.
            if (depth_ == 0)
                return done;
            frame &parent = stack_[depth_ - 1];
            if (parent.object)
                quarnix::json::object_put(parent.node, key, klen, true, done);
            else
                quarnix::json::array_append(parent.node, done);
            parent.first = false;
        }
        // The innermost container: its next item, or its end.
        const int next = next_item();
        if (next < 0)
            break;
        if (next > 0) {
            const frame &f = stack_[--depth_];
            done           = f.node;
            key            = f.key;
            klen           = f.key_len;
            st             = step::done;
            continue;
        }
        if (stack_[depth_ - 1].object) {
            const unsigned char *mkey = nullptr;
            size_t               mlen = 0;
            if (!read_member_key(&mkey, &mlen))
                break;
            key  = nullptr;
            klen = mlen;
            st   = read_one(mkey, mlen, &key, &done);
        } else {
            key  = nullptr;
            klen = 0;
            st   = read_one(nullptr, 0, nullptr, &done);
        }
    }
    // Open containers hold only finished children: each is freed with its own.
    while (depth_ > 0)
        M_json_node_destroy(stack_[--depth_].node);
    return nullptr;
}

// 1-based line and column of a position, counted as the byte parser counts them.
void position_of(const unsigned char *begin, const unsigned char *at, size_t *line, size_t *col)
{
    size_t               l          = 1;
    const unsigned char *line_start = begin;
    for (const unsigned char *c = begin; c < at; c++) {
        if (*c == '\n') {
            l++;
            line_start = c + 1;
        }
    }
    if (line != nullptr)
        *line = l;
    if (col != nullptr)
        *col = static_cast<size_t>(at - line_start) + 1;
}

} // namespace

extern "C" {

M_json_node_t *M_json_read(const char *data, size_t data_len, uint32_t flags, size_t *processed_len,
                           M_json_error_t *error, size_t *error_line, size_t *error_pos)
{
    M_json_error_t dummy_err;
    if (error == nullptr)
        error = &dummy_err;
    *error = M_JSON_ERROR_SUCCESS;
    if (error_line != nullptr)
        *error_line = 0;
    if (error_pos != nullptr)
        *error_pos = 0;
    if (processed_len != nullptr)
        *processed_len = 0;

    auto fail_at_start = [&](M_json_error_t e) -> M_json_node_t * {
        *error = e;
        if (error_line != nullptr)
            *error_line = 1;
        if (error_pos != nullptr)
            *error_pos = 1;
        return nullptr;
    };
    if (data == nullptr || data_len == 0 || data[0] == '\0')
        return fail_at_start(M_JSON_ERROR_MISUSE);

    const auto    *begin = reinterpret_cast<const unsigned char *>(data);
    reader         r(begin, data_len, flags);
    M_json_node_t *node = r.read_value();
    if (node != nullptr && node->type != M_JSON_TYPE_OBJECT && node->type != M_JSON_TYPE_ARRAY) {
        M_json_node_destroy(node);
        return fail_at_start(M_JSON_ERROR_INVALID_START);
    }
    if (node != nullptr && r.eat_ignored()) {
        if (processed_len != nullptr) {
            *processed_len = static_cast<size_t>(r.pos() - begin);
            return node;
        }
        if (r.pos() >= r.end())
            return node;
        r.set_error(M_JSON_ERROR_EXPECTED_END, r.pos());
    }
    M_json_node_destroy(node);
    *error = r.error();
    position_of(begin, r.error_at(), error_line, error_pos);
    return nullptr;
}

M_json_node_t *M_json_read_file(const char *path, uint32_t flags, size_t max_read, M_json_error_t *error,
                                size_t *error_line, size_t *error_pos)
{
    if (error != nullptr)
        *error = M_JSON_ERROR_SUCCESS;
    if (error_line != nullptr)
        *error_line = 0;
    if (error_pos != nullptr)
        *error_pos = 0;
    unsigned char *buf = nullptr;
    size_t         len = 0;
    // One byte beyond the limit tells a file that is too large.
    const size_t   ask = max_read == 0 ? 0 : (max_read == SIZE_MAX ? max_read : max_read + 1);
    if (M_fs_file_read_bytes(path, ask, &buf, &len) != M_FS_ERROR_SUCCESS || (max_read != 0 && len > max_read)) {
        M_free(buf);
        if (error != nullptr)
            *error = M_JSON_ERROR_GENERIC;
        return nullptr;
    }
    M_json_node_t *node = M_json_read(reinterpret_cast<const char *>(buf), len, flags, nullptr, error, error_line,
                                      error_pos);
    M_free(buf);
    return node;
}

} // extern "C"
