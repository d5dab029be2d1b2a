// C++ helpers for the library's own sources: objects and RAII owners whose
// memory comes from the guarded allocator (and so is wiped when freed).
#ifndef QUARNIX_BASE_INTERNAL_M_CXX_HPP
#define QUARNIX_BASE_INTERNAL_M_CXX_HPP

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>

#include <new>
#include <type_traits>
#include <utility>

namespace quarnix {

// Constructs a T in memory from M_malloc. Types needing more than 8-byte
// alignment cannot live in guarded blocks.
template <typename T, typename... Args>
T *m_new(Args &&...args)
{
    static_assert(alignof(T) <= 8, "guarded blocks are 8-byte aligned");
    void *p = M_malloc(sizeof(T));
    return new (p) T(std::forward<Args>(args)...);
}

template <typename T>
void m_delete(T *p)
{
    if (p == nullptr)
        return;
    p->~T();
    M_free(const_cast<std::remove_cv_t<T> *>(p));
}

// Owner of a block from M_malloc (or of a string handed out by the library).
template <typename T>
class m_owned {
public:
    m_owned() noexcept = default;
    explicit m_owned(T *p) noexcept : p_(p) {}
    m_owned(const m_owned &) = delete;
    m_owned &operator=(const m_owned &) = delete;
    m_owned(m_owned &&o) noexcept : p_(o.release()) {}
    m_owned &operator=(m_owned &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~m_owned() { reset(); }

    T *get() const noexcept { return p_; }
    T *release() noexcept { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr) noexcept
    {
        T *old = std::exchange(p_, p);
        if (old != nullptr)
            M_free(const_cast<std::remove_cv_t<T> *>(old));
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T *p_ = nullptr;
};

// Calls a function when the scope ends (unless dismissed).
template <typename F>
class m_scope_exit {
public:
    explicit m_scope_exit(F f) : f_(std::move(f)) {}
    m_scope_exit(const m_scope_exit &) = delete;
    m_scope_exit &operator=(const m_scope_exit &) = delete;
    ~m_scope_exit()
    {
        if (armed_)
            f_();
    }
    void dismiss() noexcept { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

// A stack of trivially copyable entries whose first N live inside the object
// and the rest in one block from M_malloc, doubling as needed: for walking
// trees of any depth without recursion.
template <typename T, size_t N>
class m_small_stack {
    static_assert(std::is_trivially_copyable_v<T>, "entries are moved with memcpy");

public:
    m_small_stack() = default;
    ~m_small_stack()
    {
        if (items_ != inline_)
            M_free(items_);
    }
    m_small_stack(const m_small_stack &)            = delete;
    m_small_stack &operator=(const m_small_stack &) = delete;

    void push(const T &v)
    {
        if (len_ == cap_) {
            const size_t cap = cap_ * 2;
            auto        *p   = static_cast<T *>(M_malloc(cap * sizeof(T)));
            M_mem_copy(p, items_, len_ * sizeof(T));
            if (items_ != inline_)
                M_free(items_);
            items_ = p;
            cap_   = cap;
        }
        items_[len_++] = v;
    }
    void   pop() { len_--; }
    T     &top() { return items_[len_ - 1]; }
    size_t size() const { return len_; }
    bool   empty() const { return len_ == 0; }

private:
    T      inline_[N];
    T     *items_ = inline_;
    size_t len_   = 0;
    size_t cap_   = N;
};

// A text buffer of the calling thread, reused from call to call so that a
// hot path (a log line, say) does not allocate and grow a buffer each time.
// A nested user on the same thread gets a buffer of its own. The contents
// are wiped when the scope ends; a buffer grown past 64 KiB is freed then.
class m_scratch_buf {
public:
    m_scratch_buf();
    ~m_scratch_buf();
    m_scratch_buf(const m_scratch_buf &)            = delete;
    m_scratch_buf &operator=(const m_scratch_buf &) = delete;

    M_buf_t *get() const noexcept { return buf_; }

private:
    M_buf_t *buf_;
    bool     shared_;
};

} // namespace quarnix

#endif
