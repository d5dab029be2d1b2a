// The host's main queue on this platform: one serial thread, started on
// first use, that runs queued tasks, timers and descriptor watches in order.
// Transports whose platform services call back on the main queue (accessory
// sessions, BLE) use it; a real back end replaces it with the system queue.
#ifndef PLATFORM_M_MAIN_QUEUE_HPP
#define PLATFORM_M_MAIN_QUEUE_HPP

#include <cstddef>
#include <cstdint>

namespace quarnix::platform::mainq {

using task_fn  = void (*)(void *arg);
using watch_fn = void (*)(int fd, short revents, void *arg);

// Queues fn to run on the main queue.
void async(task_fn fn, void *arg);
// Runs fn on the main queue and waits for it; runs it at once when called
// on the main queue itself.
void sync(task_fn fn, void *arg);
bool is_main_thread();

// Runs fn once after ms milliseconds; 0 when no slot is free.
uint64_t after(uint64_t ms, task_fn fn, void *arg);
void     cancel(uint64_t timer_id);

// Calls fn on the main queue while fd is ready for events (POLLIN/POLLOUT);
// 0 when no slot is free. Changing or removing a watch from any thread takes
// effect before the next wait.
uint64_t watch(int fd, short events, watch_fn fn, void *arg);
void     watch_events(uint64_t watch_id, short events);
void     unwatch(uint64_t watch_id);

// Host mode: instead of the queue's own thread, a thread of the host runs
// the queue by calling run_here(). use_host_thread() must come before the
// queue's first use; it returns whether the queue is (now) in host mode.
// Until run_here() is called, work waits in the queue. run_here() returns
// false at once unless in host mode with no other thread running the queue;
// otherwise it runs the queue until library clean-up and returns true.
// Library clean-up (M_library_cleanup) ends the loop, drops queued tasks,
// timers and watches, and resets the start-up so the next use starts afresh
// (in the default mode unless use_host_thread() is called again). It must not
// be called on the main queue itself.
bool use_host_thread();
bool run_here();

// Waits until nothing is queued or running (for tests and shutdown).
void wait_idle();

// A once that can be reset (the main queue's own start-up uses one).
struct once {
    volatile uint32_t state;
};
bool once_run(once *o, void (*fn)());
void once_reset(once *o);

} // namespace quarnix::platform::mainq

#endif
