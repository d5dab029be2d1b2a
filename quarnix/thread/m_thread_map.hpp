// Thin owners of the library containers the thread layer keeps its state in:
// an id -> pointer map (M_hash_u64vp, values not owned) and a pointer list
// (M_list, values not owned). Not thread-safe; callers lock.
#ifndef QUARNIX_THREAD_M_THREAD_MAP_HPP
#define QUARNIX_THREAD_M_THREAD_MAP_HPP

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>

#include <stddef.h>
#include <stdint.h>

namespace quarnix::thread {

class u64map {
public:
    // Size hint as the map is made with; fill 75 %; no value free.
    explicit u64map(size_t size_hint = 16) noexcept : h_(M_hash_u64vp_create(size_hint, 75, 0, nullptr)) {}
    u64map(const u64map &) = delete;
    u64map &operator=(const u64map &) = delete;
    ~u64map() { M_hash_u64vp_destroy(h_, false); }

    size_t size() const noexcept { return M_hash_u64vp_num_keys(h_); }

    // Inserts or replaces; the old value (or NULL) goes to *old when given.
    void insert(uint64_t key, void *val, void **old = nullptr) noexcept
    {
        if (old != nullptr) {
            *old = nullptr;
            M_hash_u64vp_get(h_, key, old);
        }
        M_hash_u64vp_insert(h_, key, val);
    }

    bool  get(uint64_t key, void **val) const noexcept { return M_hash_u64vp_get(h_, key, val); }
    void *get_direct(uint64_t key) const noexcept { return M_hash_u64vp_get_direct(h_, key); }

    // Removes the key; its value goes to *val when given.
    bool remove(uint64_t key, void **val = nullptr) noexcept
    {
        void *v = nullptr;
        if (!M_hash_u64vp_get(h_, key, &v))
            return false;
        if (val != nullptr)
            *val = v;
        return M_hash_u64vp_remove(h_, key, false);
    }

    // Calls f(key, value) for every entry; f must not change the map.
    template <typename F>
    void each(F &&f) const
    {
        M_hash_u64vp_enum_t *e = nullptr;
        if (M_hash_u64vp_enumerate(h_, &e) == 0)
            return;
        uint64_t key;
        void    *val;
        while (M_hash_u64vp_enumerate_next(h_, e, &key, &val))
            f(key, val);
        M_hash_u64vp_enumerate_free(e);
    }

    // The keys, ascending.
    M_list_u64 *keys() const noexcept
    {
        M_list_u64 *l = M_list_u64_create(M_LIST_U64_SORTASC);
        M_list_u64_insert_begin(l);
        each([l](uint64_t key, void *) { M_list_u64_insert(l, key); });
        M_list_u64_insert_end(l);
        return l;
    }

private:
    M_hash_u64vp_t *h_;
};

class ptrvec {
public:
    explicit ptrvec(uint32_t flags = M_LIST_NONE) noexcept : l_(M_list_create(nullptr, flags)) {}
    ptrvec(const ptrvec &) = delete;
    ptrvec &operator=(const ptrvec &) = delete;
    ~ptrvec() { M_list_destroy(l_, false); }

    size_t size() const noexcept { return M_list_len(l_); }
    void  *at(size_t i) const noexcept { return const_cast<void *>(M_list_at(l_, i)); }
    bool   push(void *p) noexcept { return M_list_insert(l_, p); }
    bool   contains(const void *p) const noexcept { return M_list_index_of(l_, p, M_LIST_MATCH_PTR, nullptr); }
    bool   remove(const void *p) noexcept { return M_list_remove_val(l_, p, M_LIST_MATCH_PTR) > 0; }
    // The newest element on a stack list, the last one otherwise.
    void  *pop_first() noexcept { return M_list_take_first(l_); }

    // Copies the elements in list order into a new block (NULL when empty).
    void **copy() const noexcept
    {
        size_t n = size();
        if (n == 0)
            return nullptr;
        void **out = static_cast<void **>(M_malloc(n * sizeof(*out)));
        for (size_t i = 0; i < n; i++)
            out[i] = at(i);
        return out;
    }

private:
    M_list *l_;
};

} // namespace quarnix::thread

#endif
