// Payment-server port and the lock of the live connection.
#include "src/comm_pellorn_int.hpp"

namespace zorvane::comm {
namespace {

M_thread_once_t   g_once  = M_THREAD_ONCE_STATIC_INITIALIZER;
M_thread_mutex_t *g_mutex = nullptr;
uint16_t          g_port  = 0;

void make_mutex(uint64_t)
{
    g_mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
}

} // namespace

M_thread_mutex_t *pellorn_conn_mutex()
{
    M_thread_once(&g_once, make_mutex, 0);
    return g_mutex;
}

void pellorn_port_set(uint16_t port)
{
    M_thread_mutex_t *m = pellorn_conn_mutex();
    M_thread_mutex_lock(m);
    g_port = port;
    M_thread_mutex_unlock(m);
}

uint16_t pellorn_port_get()
{
    M_thread_mutex_t *m = pellorn_conn_mutex();
    M_thread_mutex_lock(m);
    const uint16_t port = g_port;
    M_thread_mutex_unlock(m);
    return port;
}

} // namespace zorvane::comm
