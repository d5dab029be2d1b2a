// Thread-local slots: keys from a process-wide counter, one slot map per
// thread id. Ids are never reused, so a new thread never sees the slots of an
// ended one.
#include <quarnix/thread/m_thread.h>

#include "quarnix/base/internal/m_cxx.hpp"
#include "quarnix/thread/m_thread_int.hpp"
#include "quarnix/thread/m_thread_map.hpp"

#include <atomic>

using quarnix::thread::g_cb;
using quarnix::thread::u64map;

namespace {

// Finds a thread's value in two steps: g_store leads from the thread id to that thread's slot map,
// and the slot map leads from the key to a record of value and destructor. Creating a key enters
// its destructor in g_keys, where setting a value looks it up and copies it into the record.
// g_key_mutex covers the two global maps only; a slot map is used unlocked by its own thread.
// tls_init has to run before any of this, and tls_deinit frees whatever the per-thread purge has
// not.
struct M_thread_tls_value {
    void (*destructor)(void *);
    void *value;
};

M_thread_mutex_t     *g_key_mutex = nullptr;
u64map               *g_keys      = nullptr; // key id -> destructor
u64map               *g_store     = nullptr; // thread id -> u64map of M_thread_tls_value
std::atomic<uint64_t> g_key_counter{0};

inline void klock() noexcept
{
    // A model without mutex_create leaves g_key_mutex NULL, and locking then does nothing.
    if (g_key_mutex != nullptr)
        g_cb.mutex_lock(g_key_mutex);
}

inline void kunlock() noexcept
{
    if (g_key_mutex != nullptr)
        g_cb.mutex_unlock(g_key_mutex);
}

void value_free(M_thread_tls_value *rec) noexcept
{
    if (rec == nullptr)
        return;
    if (rec->destructor != nullptr)
        rec->destructor(rec->value);
    M_free(rec);
}

void slot_map_destroy(u64map *map) noexcept
{
    if (map == nullptr)
        return;
    map->each([](uint64_t, void *v) { value_free(static_cast<M_thread_tls_value *>(v)); });
    quarnix::m_delete(map);
}

} // namespace

namespace quarnix::thread {

void tls_init() noexcept
{
    g_key_mutex = (g_cb.mutex_create != nullptr) ? g_cb.mutex_create(0) : nullptr;
    g_keys      = quarnix::m_new<u64map>(16);
    g_store     = quarnix::m_new<u64map>(16);
}

void tls_deinit() noexcept
{
    if (g_store != nullptr) {
        // g_store does not own its values, so the slot maps are destroyed before it. No lock is
        // taken: no other thread may be using slots by now.
        g_store->each([](uint64_t, void *v) { slot_map_destroy(static_cast<u64map *>(v)); });
        quarnix::m_delete(g_store);
        g_store = nullptr;
    }
    quarnix::m_delete(g_keys);
    g_keys = nullptr;
    if (g_key_mutex != nullptr && g_cb.mutex_destroy != nullptr)
        g_cb.mutex_destroy(g_key_mutex);
    g_key_mutex = nullptr;
}

void tls_purge_thread() noexcept
{
    M_threadid_t tid = M_thread_self();
    klock();
    auto *map = static_cast<u64map *>(g_store->get_direct(tid));
    kunlock();
    if (map == nullptr)
        return;

    // Only this thread touches its own map; destructors run unlocked, in
    // ascending key order.
    M_list_u64 *keys = map->keys();
    size_t      n    = M_list_u64_len(keys);
    // The loop walks a copy of the keys because removing entries is not allowed during each(). A
    // slot is removed before its destructor runs, so a destructor that reads its own key gets NULL
    // instead of a value being freed.
    for (size_t i = 0; i < n; i++) {
        void *v = nullptr;
        if (map->remove(M_list_u64_at(keys, i), &v))
            value_free(static_cast<M_thread_tls_value *>(v));
    }
    M_list_u64_destroy(keys);

    klock();
    g_store->remove(tid);
    kunlock();
    // A destructor may have set a slot again: those values go too.
    slot_map_destroy(map);
}

} // namespace quarnix::thread

extern "C" {

M_thread_tls_key_t M_thread_tls_key_create(void (*destructor)(void *))
{
    quarnix::thread::ensure();
    // The first key is 1, so 0 is never handed out at the start. Relaxed order is enough for
    // unique numbers; the mutex publishes the map entry.
    M_thread_tls_key_t key = g_key_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    klock();
    g_keys->insert(key, reinterpret_cast<void *>(destructor));
    kunlock();
    return key;
}

bool M_thread_tls_setspecific(M_thread_tls_key_t key, const void *value)
{
    M_threadid_t tid = M_thread_self();
    void        *d   = nullptr;

    klock();
    // get() is used for its result: a key made without a destructor is stored as NULL, which
    // get_direct() could not tell from an unknown key.
    if (!g_keys->get(key, &d)) {
        kunlock();
        return false;
    }
    auto *map = static_cast<u64map *>(g_store->get_direct(tid));
    if (map == nullptr) {
        map = quarnix::m_new<u64map>(16);
        g_store->insert(tid, map);
    }
    kunlock();

    auto *cur = static_cast<M_thread_tls_value *>(map->get_direct(key));
    // Setting the value the slot already holds must not destroy it.
    if (cur != nullptr && cur->value == value)
        return true;

    auto *destructor = reinterpret_cast<void (*)(void *)>(d);
    if (value == nullptr && cur != nullptr) {
        map->remove(key);
        value_free(cur);
    }
    auto *rec       = static_cast<M_thread_tls_value *>(M_malloc(sizeof(M_thread_tls_value)));
    rec->destructor = destructor;
    rec->value      = const_cast<void *>(value);
    void *old       = nullptr;
    map->insert(key, rec, &old);
    // The old value is destroyed after the new record is in place, so a destructor that reads this
    // key sees the new value.
    value_free(static_cast<M_thread_tls_value *>(old));
    return true;
}

void *M_thread_tls_getspecific(M_thread_tls_key_t key)
{
    M_threadid_t tid = M_thread_self();
    klock();
    auto *map = static_cast<u64map *>(g_store->get_direct(tid));
    kunlock();
    if (map == nullptr)
        return nullptr;
    auto *rec = static_cast<M_thread_tls_value *>(map->get_direct(key));
    return (rec != nullptr) ? rec->value : nullptr;
}

} // extern "C"
