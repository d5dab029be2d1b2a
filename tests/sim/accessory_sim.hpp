// Simulated accessory manager: connected accessories with their records and
// protocols, one socketpair per session (the test holds the accessory's end),
// and scripted stream opening, errors, end of stream and detaching. It stands
// in for the host's accessory framework through the platform table, and
// delivers stream events on the main queue as the framework does.
#ifndef ZORVANE_TESTS_SIM_ACCESSORY_SIM_HPP
#define ZORVANE_TESTS_SIM_ACCESSORY_SIM_HPP

#include "platform/m_accessory.hpp"
#include "platform/m_main_queue.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace sim {

namespace acc   = quarnix::platform::accessory;
namespace mainq = quarnix::platform::mainq;

// The script is read at two points: op_session_create checks for refuse_session, and
// op_session_open checks for never, so a never session still exists and holds its sockets.
enum class open_script {
    now,            /* input opens, early bytes are announced, then output opens */
    never,          /* the streams never report open */
    refuse_session  /* no session can be made */
};

// op_get hands out pointers into these strings instead of copies, so a record must stay unchanged
// while the host uses them. An empty serial or hardware is reported as null; the other empty texts
// stay empty strings.
struct accessory_rec {
    std::string              name;
    std::string              serial;
    std::string              manufacturer;
    std::string              model;
    std::string              firmware;
    std::string              hardware;
    std::vector<std::string> protocols;
    open_script              script = open_script::now;
};

// The host reaches this object through the static functions in table, which find it through me(),
// so one manager can be active at a time. Bytes the test writes to a peer are announced by
// on_ready and drained by op_read, which then arms the watch again.
class accessory_manager {
public:
    struct session {
        size_t              acc_idx;
        int                 fd;   /* the host side */
        int                 peer; /* the accessory side, driven by the test */
        const acc::delegate *dlg;
        void               *owner;
        // Stays 0 until op_session_open registers the watch.
        uint64_t            watch    = 0;
        // Set by a short or stalled write and cleared when on_ready sees POLLOUT; between the two
        // it asks update_watch for POLLOUT.
        bool                want_out = false;
        bool                stall    = false; /* output takes nothing */
        short               events   = 0;     /* what the watch waits for */
        std::string         err;
    };

    explicit accessory_manager(std::vector<accessory_rec> recs) : accs_(std::move(recs))
    {
        // Set before the table is installed, because the table's functions dereference me()
        // without a null check.
        me() = this;
        acc::install(&table);
    }
    ~accessory_manager()
    {
        // Queued main work finishes while the table and me() are still in place.
        mainq::wait_idle();
        acc::install(nullptr);
        me() = nullptr;
        // These are the sessions the host did not close. op_session_close takes its session off
        // the list, so none is freed twice.
        for (auto *s : sessions_) {
            mainq::unwatch(s->watch);
            close(s->fd);
            if (s->peer != -1)
                close(s->peer);
            delete s;
        }
    }

    // The accessory end of the newest session for an accessory (-1: none).
    int peer_of(size_t acc_idx)
    {
        std::lock_guard<std::mutex> g(lock_);
        // New sessions are appended, so the walk goes backwards to prefer the newest. The session
        // keeps ownership of the descriptor, and -1 also comes back once end() has closed it.
        for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
            if ((*it)->acc_idx == acc_idx)
                return (*it)->peer;
        }
        return -1;
    }
    size_t open_sessions()
    {
        std::lock_guard<std::mutex> g(lock_);
        return sessions_.size();
    }
    // The accessory stops taking bytes (or takes them again).
    void stall_output(size_t acc_idx, bool stall)
    {
        run_on_main([&] {
            for (auto *s : sessions_) {
                if (s->acc_idx == acc_idx) {
                    s->stall = stall;
                    // Re-arms POLLOUT only when a write is waiting, so that on_ready can report
                    // EVENT_HAS_SPACE; without this a host that was refused would not be told to
                    // write again.
                    if (!stall && s->want_out)
                        update_watch(s);
                }
            }
        });
    }
    // The accessory ends its stream (closes its end).
    void end(size_t acc_idx)
    {
        run_on_main([&] {
            for (auto *s : sessions_) {
                if (s->acc_idx == acc_idx && s->peer != -1) {
                    close(s->peer);
                    // The -1 keeps a later close from closing this descriptor number twice. The
                    // host learns of the end through on_ready, not from here.
                    s->peer = -1;
                }
            }
        });
    }
    // The input stream reports an error.
    void fail(size_t acc_idx, const char *text)
    {
        run_on_main([&] {
            // Iterates over a copy, because the host may close the session inside the callback and
            // so erase it from sessions_.
            for (auto *s : std::vector<session *>(sessions_)) {
                if (s->acc_idx == acc_idx) {
                    // The text is stored first, so that op_error_text can return it while the
                    // event is being handled.
                    s->err = text;
                    s->dlg->stream_event(s->owner, acc::STREAM_INPUT, acc::EVENT_ERROR);
                }
            }
        });
    }
    // The accessory is unplugged.
    void detach(size_t acc_idx)
    {
        run_on_main([&] {
            // Cleared before the delegates are told, so op_get already shows no protocols during
            // the callback. The record itself stays, which keeps the other accessories' indexes
            // valid.
            accs_[acc_idx].protocols.clear();
            for (auto *s : std::vector<session *>(sessions_)) {
                if (s->acc_idx == acc_idx)
                    s->dlg->accessory_disconnected(s->owner);
            }
        });
    }

private:
    static accessory_manager *&me()
    {
        static accessory_manager *m = nullptr;
        return m;
    }

    template <typename F>
    static void run_on_main(F f)
    {
        // The captures and f live on the caller's stack, so this relies on mainq::sync returning
        // only after the call has run.
        mainq::sync([](void *arg) { (*static_cast<F *>(arg))(); }, &f);
    }

    static void set_events(session *s, short ev)
    {
        if (ev == s->events)
            return;
        s->events = ev;
        mainq::watch_events(s->watch, ev);
    }
    static void update_watch(session *s)
    {
        // Input is asked for in every case, output only when it is wanted and not stalled: with
        // want_out and stall both true the mask is POLLIN alone.
        short ev = POLLIN;
        if (s->want_out && !s->stall)
            ev |= POLLOUT;
        set_events(s, ev);
    }

    static void on_ready(int fd, short revents, void *arg)
    {
        (void)fd;
        auto *s = static_cast<session *>(arg);
        // Each call delivers at most one event. Output goes first, and input is left for a later
        // call, as update_watch keeps POLLIN in the mask.
        if (revents & (POLLOUT)) {
            s->want_out = false;
            update_watch(s);
            s->dlg->stream_event(s->owner, acc::STREAM_OUTPUT, acc::EVENT_HAS_SPACE);
            return;
        }
        char c;
        // Peeking leaves the byte for op_read. A result of 0 means the peer closed and nothing is
        // left to read.
        ssize_t n = recv(s->fd, &c, 1, MSG_PEEK);
        if (n == 0 || (revents & (POLLHUP | POLLERR)) != 0) {
            set_events(s, 0);
            s->dlg->stream_event(s->owner, acc::STREAM_INPUT, acc::EVENT_END);
            return;
        }
        if (n > 0) {
            /* Announced once until the host reads. */
            set_events(s, s->want_out && !s->stall ? POLLOUT : 0);
            // Sent after the mask is narrowed, because the host may read inside this callback and
            // op_read then restores POLLIN; the reverse order would undo that.
            s->dlg->stream_event(s->owner, acc::STREAM_INPUT, acc::EVENT_HAS_BYTES);
        }
    }

    static size_t op_count()
    {
        std::lock_guard<std::mutex> g(me()->lock_);
        return me()->accs_.size();
    }
    static bool op_get(size_t idx, acc::info *out)
    {
        auto                       *m = me();
        std::lock_guard<std::mutex> g(m->lock_);
        if (idx >= m->accs_.size())
            return false;
        auto &r = m->accs_[idx];
        // One array serves all accessories, so the next op_get overwrites the protocol list an
        // earlier call handed out.
        m->protos_.clear();
        for (auto &p : r.protocols)
            m->protos_.push_back(p.c_str());
        // The null entry ends the list: two protocols give three entries.
        m->protos_.push_back(nullptr);
        *out = {r.name.c_str(), r.serial.empty() ? nullptr : r.serial.c_str(), r.manufacturer.c_str(),
                r.model.c_str(), r.firmware.c_str(), r.hardware.empty() ? nullptr : r.hardware.c_str(),
                m->protos_.data()};
        return true;
    }
    // The protocol name is ignored, so a session is made for whatever protocol is asked. dlg is
    // kept as a pointer and must outlive the session.
    static void *op_session_create(size_t idx, const char *, const acc::delegate *dlg, void *owner)
    {
        auto                       *m = me();
        std::lock_guard<std::mutex> g(m->lock_);
        if (m->accs_[idx].script == open_script::refuse_session)
            return nullptr;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            return nullptr;
        // Only the host side stays non-blocking; the test's end is made blocking so that the test
        // can simply wait in a read.
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) & ~O_NONBLOCK);
        auto *s    = new session();
        s->acc_idx = idx;
        s->fd      = sv[0];
        s->peer    = sv[1];
        s->dlg     = dlg;
        s->owner   = owner;
        m->sessions_.push_back(s);
        return s;
    }
    static void op_session_open(void *arg)
    {
        auto *s = static_cast<session *>(arg);
        if (me()->accs_[s->acc_idx].script == open_script::never)
            return;
        s->dlg->stream_event(s->owner, acc::STREAM_INPUT, acc::EVENT_OPEN_COMPLETED);
        char c;
        if (recv(s->fd, &c, 1, MSG_PEEK) > 0)
            s->dlg->stream_event(s->owner, acc::STREAM_INPUT, acc::EVENT_HAS_BYTES);
        s->dlg->stream_event(s->owner, acc::STREAM_OUTPUT, acc::EVENT_OPEN_COMPLETED);
        s->events = POLLIN;
        s->watch  = mainq::watch(s->fd, POLLIN, on_ready, s);
    }
    static ssize_t op_read(void *arg, unsigned char *buf, size_t len)
    {
        auto   *s = static_cast<session *>(arg);
        ssize_t n = recv(s->fd, buf, len, 0);
        // No data yet is reported as 0, not as an error. A closed peer also reads as 0, so the
        // host has to tell the two apart by EVENT_END.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            n = 0;
        else if (n < 0)
            s->err = strerror(errno);
        // Restores the POLLIN that on_ready took out when it announced the bytes.
        update_watch(s);
        return n;
    }
    static bool op_has_bytes(void *arg)
    {
        auto *s = static_cast<session *>(arg);
        char  c;
        return recv(s->fd, &c, 1, MSG_PEEK) > 0;
    }
    static ssize_t op_write(void *arg, const unsigned char *buf, size_t len)
    {
        auto *s = static_cast<session *>(arg);
        if (s->stall) {
            s->want_out = true;
            return 0;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = send(s->fd, buf, len, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            n = 0;
        else if (n < 0) {
            s->err = strerror(errno);
            return -1;
        }
        // If the socket takes 100 of 300 bytes, 100 is returned and POLLOUT is armed, so the host
        // hears when it can send the rest.
        if (static_cast<size_t>(n) < len) {
            s->want_out = true;
            update_watch(s);
        }
        return n;
    }
    static int op_output_status(void *arg)
    {
        return static_cast<session *>(arg)->peer == -1 ? 7 : acc::STATUS_OPEN;
    }
    static const char *op_error_text(void *arg, acc::stream_t)
    {
        return static_cast<session *>(arg)->err.c_str();
    }
    static void op_session_close(void *arg)
    {
        auto                       *m = me();
        auto                       *s = static_cast<session *>(arg);
        // fail() and detach() call the delegate without holding lock_, so the host may close from
        // inside those callbacks; the mutex is not recursive.
        std::lock_guard<std::mutex> g(m->lock_);
        // Unwatched before the close, so the queue does not watch a descriptor number the system
        // may hand out again.
        mainq::unwatch(s->watch);
        close(s->fd);
        if (s->peer != -1)
            close(s->peer);
        for (auto it = m->sessions_.begin(); it != m->sessions_.end(); ++it) {
            if (*it == s) {
                m->sessions_.erase(it);
                break;
            }
        }
        delete s;
    }

    // The entries are positional and must follow the member order of acc::ops.
    static constexpr acc::ops table{op_count,   op_get,       op_session_create, op_session_open,
                                    op_read,    op_has_bytes, op_write,          op_output_status,
                                    op_error_text, op_session_close};

    std::mutex                 lock_;
    std::vector<accessory_rec> accs_;
    std::vector<const char *>  protos_;
    std::vector<session *>     sessions_;
};

} // namespace sim

#endif
