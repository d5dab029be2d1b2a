// Inside the log outputs: hooks of the asynchronous writer that are not part
// of its public interface.
#ifndef QUARNIX_LOG_M_ASYNC_WRITER_INT_HPP
#define QUARNIX_LOG_M_ASYNC_WRITER_INT_HPP

#include <quarnix/log/m_async_writer.h>

namespace quarnix::log {

// Called on the writer thread, without the queue lock, each time the queue
// has run empty after lines were handed to the write callback, before the
// thread waits for more: an output that gathers lines flushes them here.
// Set before the writer starts.
using async_idle_cb = void (*)(void *thunk);
void async_writer_set_idle_cb(M_async_writer_t *w, async_idle_cb cb);

// Queues the lines of a block in one hand-off: size bytes of lines, each
// ended by a NUL (the last one may end at size instead). Every line is
// treated as M_async_writer_write treats it (empty ones left out, one longer
// than the bound dropped, the oldest queued lines giving way), and the lines
// stay together in order. False when any line was refused.
bool async_writer_write_lines(M_async_writer_t *w, const char *block, size_t size);

} // namespace quarnix::log

#endif
