// Small containers of the file-system module.
#include "quarnix/base/fs/m_fs_int.hpp"

namespace quarnix::fs_int {

size_t slen(const char *s) noexcept
{
    size_t n = 0;
    if (s != nullptr) {
        while (s[n] != '\0')
            n++;
    }
    return n;
}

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
        if (*s++ != *prefix++)
            return false;
    }
    return true;
}

/* ---- sbuf ---- */

void sbuf::add(const char *s, size_t n)
{
    if (len_ + n + 1 > cap_) {
        size_t ncap = cap_ == 0 ? 64 : cap_;
        while (ncap < len_ + n + 1)
            ncap *= 2;
        buf_ = static_cast<char *>(M_realloc(buf_, ncap));
        cap_ = ncap;
    }
    if (n > 0)
        M_mem_copy(buf_ + len_, s, n);
    len_ += n;
    buf_[len_] = '\0';
}

void sbuf::truncate(size_t n) noexcept
{
    if (n < len_) {
        len_       = n;
        buf_[len_] = '\0';
    }
}

char *sbuf::finish()
{
    char *r = buf_;
    buf_    = nullptr;
    len_ = cap_ = 0;
    if (r == nullptr)
        r = sdupn("", 0);
    return r;
}

/* ---- bytebuf ---- */

unsigned char *bytebuf::reserve(size_t n)
{
    if (off_ > 0 && off_ == len_) {
        off_ = len_ = 0;
    }
    if (len_ + n > cap_) {
        /* Reclaim the consumed front first. */
        if (off_ > 0) {
            M_mem_move(buf_, buf_ + off_, len_ - off_);
            M_mem_set(buf_ + (len_ - off_), 0, off_);
            len_ -= off_;
            off_ = 0;
        }
        if (len_ + n > cap_) {
            size_t ncap = cap_ == 0 ? 256 : cap_;
            while (ncap < len_ + n)
                ncap *= 2;
            buf_ = static_cast<unsigned char *>(M_realloc(buf_, ncap));
            cap_ = ncap;
        }
    }
    return buf_ + len_;
}

void bytebuf::add(const unsigned char *d, size_t n)
{
    if (n == 0)
        return;
    unsigned char *p = reserve(n);
    M_mem_copy(p, d, n);
    commit(n);
}

void bytebuf::drop(size_t n) noexcept
{
    if (n >= len()) {
        clear();
        return;
    }
    M_mem_set(buf_ + off_, 0, n);
    off_ += n;
}

void bytebuf::clear() noexcept
{
    if (buf_ != nullptr)
        M_mem_set(buf_, 0, len_);
    off_ = len_ = 0;
}

/* ---- strvec ---- */

void strvec::push_owned(char *s)
{
    insert_owned(len_, s);
}

void strvec::insert_owned(size_t idx, char *s)
{
    if (len_ == cap_) {
        size_t ncap = cap_ == 0 ? 8 : cap_ * 2;
        items_      = static_cast<char **>(M_realloc(items_, ncap * sizeof(*items_)));
        cap_        = ncap;
    }
    if (idx > len_)
        idx = len_;
    for (size_t i = len_; i > idx; i--)
        items_[i] = items_[i - 1];
    items_[idx] = s;
    len_++;
}

void strvec::pop() noexcept
{
    if (len_ == 0)
        return;
    M_free(items_[--len_]);
}

void strvec::clear() noexcept
{
    while (len_ > 0)
        pop();
}

void strvec::append_from(const strvec &o, size_t start)
{
    for (size_t i = start; i < o.size(); i++)
        push(o.at(i));
}

/* ---- strset ---- */

namespace {
char tomb_mark;
char *const tomb = &tomb_mark;

uint64_t hash_str(const char *s) noexcept
{
    uint64_t h = 14695981039346656037ULL;
    for (; *s != '\0'; s++) {
        h ^= static_cast<unsigned char>(*s);
        h *= 1099511628211ULL;
    }
    return h;
}
} // namespace

strset::~strset()
{
    for (size_t i = 0; i < cap_; i++) {
        if (slots_[i] != nullptr && slots_[i] != tomb)
            M_free(slots_[i]);
    }
    M_free(slots_);
}

size_t strset::find(const char *s, uint64_t h) const noexcept
{
    size_t i = static_cast<size_t>(h) & (cap_ - 1);
    while (slots_[i] != nullptr) {
        if (slots_[i] != tomb && seq(slots_[i], s))
            return i;
        i = (i + 1) & (cap_ - 1);
    }
    return SIZE_MAX;
}

bool strset::contains(const char *s) const noexcept
{
    if (cap_ == 0 || s == nullptr)
        return false;
    return find(s, hash_str(s)) != SIZE_MAX;
}

void strset::grow()
{
    char **old     = slots_;
    size_t old_cap = cap_;
    cap_           = cap_ == 0 ? 32 : (count_ * 4 >= cap_ ? cap_ * 2 : cap_);
    slots_         = static_cast<char **>(M_malloc_zero(cap_ * sizeof(*slots_)));
    used_          = count_;
    for (size_t i = 0; i < old_cap; i++) {
        char *s = old[i];
        if (s == nullptr || s == tomb)
            continue;
        size_t j = static_cast<size_t>(hash_str(s)) & (cap_ - 1);
        while (slots_[j] != nullptr)
            j = (j + 1) & (cap_ - 1);
        slots_[j] = s;
    }
    M_free(old);
}

bool strset::insert(const char *s)
{
    if (s == nullptr || contains(s))
        return false;
    if ((used_ + 1) * 4 > cap_ * 3)
        grow();
    size_t i = static_cast<size_t>(hash_str(s)) & (cap_ - 1);
    while (slots_[i] != nullptr && slots_[i] != tomb)
        i = (i + 1) & (cap_ - 1);
    if (slots_[i] == nullptr)
        used_++;
    slots_[i] = sdup(s);
    count_++;
    return true;
}

bool strset::remove(const char *s) noexcept
{
    if (cap_ == 0 || s == nullptr)
        return false;
    size_t i = find(s, hash_str(s));
    if (i == SIZE_MAX)
        return false;
    M_free(slots_[i]);
    slots_[i] = tomb;
    count_--;
    return true;
}

} // namespace quarnix::fs_int
