// Payment-server link state shared with the settings: the port of the
// payment server, written under the lock of the live connection.
#ifndef ZORVANE_SRC_COMM_PELLORN_INT_HPP
#define ZORVANE_SRC_COMM_PELLORN_INT_HPP

#include <quarnix/thread/m_thread.h>

#include <cstdint>

namespace zorvane::comm {

// Lock of the live payment-server connection (created on first use).
M_thread_mutex_t *pellorn_conn_mutex();

// Port of the payment server; 0 until set.
void     pellorn_port_set(uint16_t port);
uint16_t pellorn_port_get();

} // namespace zorvane::comm

#endif
