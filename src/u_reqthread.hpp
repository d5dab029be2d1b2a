// Request threads: an exported request runs on a thread of its own while its
// caller waits for it.
#ifndef ZORVANE_SRC_U_REQTHREAD_HPP
#define ZORVANE_SRC_U_REQTHREAD_HPP

// Runs fn(arg) on a request thread and returns its result once it is done.
// *started is false (and the result NULL) when no thread could be started.
void *u_reqthread_run(void *(*fn)(void *), void *arg, bool *started);

// Ends the parked request threads (those of requests still running park and
// stay for a later start-up).
void u_reqthread_shutdown();

#endif
