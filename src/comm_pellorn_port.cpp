// Payment-server port and the locks of the two connections.
#include "src/comm_pellorn_int.hpp"

#include <atomic>

namespace zorvane::comm {
namespace {

M_thread_once_t       g_once         = M_THREAD_ONCE_STATIC_INITIALIZER;
M_thread_mutex_t     *g_mutex        = nullptr;
M_thread_mutex_t     *g_stored_mutex = nullptr;
std::atomic<uint16_t> g_port{0};

void make_mutex(uint64_t)
{
    g_mutex        = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    g_stored_mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
}

} // namespace

M_thread_mutex_t *pellorn_conn_mutex()
{
    M_thread_once(&g_once, make_mutex, 0);
    return g_mutex;
}

M_thread_mutex_t *pellorn_stored_conn_mutex()
{
    M_thread_once(&g_once, make_mutex, 0);
    return g_stored_mutex;
}

void pellorn_port_set(uint16_t port)
{
    M_thread_mutex_t *m = pellorn_conn_mutex();
    M_thread_mutex_lock(m);
    g_port.store(port);
    M_thread_mutex_unlock(m);
}

// Read without the lock: the live connection is set up while its lock is
// held.
uint16_t pellorn_port_get() { return g_port.load(); }

} // namespace zorvane::comm
