// Small containers of the file-system module.
#include "quarnix/base/fs/m_fs_int.hpp"

namespace quarnix::fs_int {

// Null counts as length 0, which lets sbuf::add and M_fs_path_join take null text.
size_t slen(const char *s) noexcept
{
    size_t n = 0;
    if (s != nullptr) {
        while (s[n] != '\0')
            n++;
    }
    return n;
}

// Copies exactly n bytes, so s needs no terminator, and it may be null when n is 0. The caller
// frees the result.
char *sdupn(const char *s, size_t n)
{
    char *r = static_cast<char *>(M_malloc(n + 1));
    if (n > 0)
        M_mem_copy(r, s, n);
    r[n] = '\0';
    return r;
}

char *sdup(const char *s)
{
    if (s == nullptr)
        return nullptr;
    return sdupn(s, slen(s));
}

// Null equals the empty string. For "ab" and "abc" the loop stops at the end of a, and the final
// comparison of NUL with 'c' gives false.
bool seq(const char *a, const char *b) noexcept
{
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

bool starts_with(const char *s, const char *prefix) noexcept
{
    if (s == nullptr || prefix == nullptr)
        return false;
    while (*prefix != '\0') {
        // When s is shorter than the prefix, its NUL differs from the prefix character, so the
        // loop stops before reading past the end.
        if (*s++ != *prefix++)
            return false;
    }
    return true;
}

/* ---- sbuf ---- */

const char *sbuf::str() const noexcept
{
    const char *s = M_buf_peek(buf_);
    return s != nullptr ? s : "";
}

char *sbuf::finish()
{
    char *r = M_buf_finish_str(buf_, nullptr);
    // Finishing gives up the old buffer; a new one keeps the object usable and leaves the
    // destructor something to cancel.
    buf_    = M_buf_create();
    if (r == nullptr)
        r = sdupn("", 0);
    return r;
}

/* ---- bytebuf ---- */

const unsigned char *bytebuf::data() const noexcept
{
    return reinterpret_cast<const unsigned char *>(M_buf_peek(buf_));
}

unsigned char *bytebuf::reserve(size_t n)
{
    if (n == 0)
        n = 1;
    return M_buf_direct_write_start(buf_, &n);
}

/* ---- strvec ---- */

void strvec::insert_owned(size_t idx, char *s)
{
    // An index past the end means append, which is how push_owned uses SIZE_MAX. The string is
    // freed here, so the caller gives it up.
    const size_t len = size();
    M_list_str_insert_at(list_, s != nullptr ? s : "", idx > len ? len : idx);
    M_free(s);
}

void strvec::clear() noexcept
{
    // The range end is inclusive; on an empty list len - 1 would wrap to SIZE_MAX.
    const size_t len = size();
    if (len > 0)
        M_list_str_remove_range(list_, 0, len - 1);
}

void strvec::append_from(const strvec &o, size_t start)
{
    for (size_t i = start; i < o.size(); i++)
        push(o.at(i));
}

/* ---- strset ---- */

bool strset::contains(const char *s) const noexcept
{
    if (s == nullptr)
        return false;
    if (*s == '\0')
        return has_empty_;
    return M_hash_strvp_get(set_, s, nullptr);
}

// The empty string lives in has_empty_ rather than in the map, and contains, remove and size must
// all agree on that.
bool strset::insert(const char *s)
{
    if (s == nullptr || contains(s))
        return false;
    if (*s == '\0') {
        has_empty_ = true;
        return true;
    }
    return M_hash_strvp_insert(set_, s, nullptr);
}

bool strset::remove(const char *s) noexcept
{
    if (s == nullptr)
        return false;
    if (*s == '\0') {
        const bool had = has_empty_;
        has_empty_     = false;
        return had;
    }
    return M_hash_strvp_remove(set_, s, false);
}

} // namespace quarnix::fs_int
