// Serial layer over pty pairs: the applied line settings are checked through
// the termios seam (a pty keeps no framing), the data through the pty.
#include <gtest/gtest.h>

#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/io/m_io_serial.h>
#include <quarnix/base/m_time.h>

#include "quarnix/base/time/held_clock.hpp"
#include "quarnix/io/m_io_serial_int.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

namespace serial = quarnix::io::serial;

// Records what the layer applies and can make one apply call fail.
struct seam {
    static inline std::vector<struct termios> applied;
    // The index counts from 0 over the calls since the seam was built. At -1 no call can match,
    // because calls starts at 0 and goes up.
    static inline int                         fail_at = -1; /* index of the apply call that fails */
    static inline int                         calls   = 0;

    static int set(int fd, int when, const struct termios *t)
    {
        // The failing call is counted as well, so only one call fails. With fail_at = 1, call 0
        // goes through, call 1 returns EINVAL without reaching the line, and call 2 goes through
        // again.
        if (calls++ == fail_at) {
            errno = EINVAL;
            return -1;
        }
        // The settings are recorded before they go to the real pty, so applied.back() is what the
        // layer asked for and not what the pty kept of it.
        applied.push_back(*t);
        return serial::system_ops().set(fd, when, t);
    }
    // The members are static because set is a plain function pointer with no room for an object.
    // They outlive a test, so the constructor resets them. Build the seam before open_serial, or
    // the settings applied while opening go unrecorded, and change fail_at only after building it.
    seam()
    {
        applied.clear();
        fail_at          = -1;
        calls            = 0;
        serial::ops().set = set;
    }
    // Puts the whole table back, so the next test starts from the system calls whichever entries
    // were replaced.
    ~seam() { serial::ops() = serial::system_ops(); }
};

// Owns both descriptors, with -1 meaning there is nothing to close. A test that closes an end
// itself has to set the member to -1, otherwise the destructor closes a number that may belong to
// another descriptor by then.
struct pty_pair {
    int         master = -1;
    int         slave  = -1;
    std::string path;
    pty_pair()
    {
        char name[256];
        // If openpty fails, path stays empty. The layer refuses an empty path, so the failure
        // shows up in open_serial.
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0)
            path = name;
        /* Keep the slave open so the line stays up while the layer opens it. */
    }
    ~pty_pair()
    {
        if (master != -1)
            close(master);
        if (slave != -1)
            close(slave);
    }
    // Returns once at least want bytes are there or the time is up, so the result can be shorter
    // than want, or longer when more was waiting. Callers compare the whole string, which catches
    // both.
    std::string read_master(size_t want, int timeout_ms = 30000)
    {
        std::string out;
        M_timeval_t start;
        M_time_elapsed_start(&start);
        while (out.size() < want && M_time_elapsed(&start) < static_cast<uint64_t>(timeout_ms)) {
            pollfd p{master, POLLIN, 0};
            // Polling first keeps the blocking master from hanging in read. The 20 ms slices bring
            // the loop back to its timeout check while nothing arrives.
            if (poll(&p, 1, 20) > 0) {
                char    buf[4096];
                ssize_t n = read(master, buf, sizeof(buf));
                if (n > 0)
                    out.append(buf, static_cast<size_t>(n));
            }
        }
        return out;
    }
};

// Shared between loop::until, which sets wait_for and want, and on_event, which fills in the rest.
// The event loop holds a plain pointer to it, so it has to outlive the delivery of events for its
// io.
struct events {
    std::vector<M_event_type_t> seen;
    std::string                 data;
    M_event_type_t              wait_for = M_EVENT_TYPE_OTHER;
    // A total over the life of data, not an amount per wait, and it counts only when waiting for
    // READ.
    size_t                      want     = 0;
    bool                        drain    = true;  /* read on READ until nothing is left */
    std::string                 end_text;         /* error text at DISCONNECTED or ERROR */
};

void on_event(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *ev = static_cast<events *>(arg);
    ev->seen.push_back(type);
    // The text is taken inside the callback, so it is the one a handler would see at the moment
    // the line ends.
    if (type == M_EVENT_TYPE_DISCONNECTED || type == M_EVENT_TYPE_ERROR) {
        char msg[256];
        M_io_get_error_string(io, msg, sizeof(msg));
        ev->end_text = msg;
    }
    if (type == M_EVENT_TYPE_READ && ev->drain) {
        unsigned char buf[4096];
        size_t        n = 0;
        // Reads until a call brings no data. The last call normally ends in would-block, so that
        // is the error left behind on a quiet line.
        while (M_io_read(io, buf, sizeof(buf), &n) == M_IO_ERROR_SUCCESS && n > 0)
            ev->data.append(reinterpret_cast<char *>(buf), n);
    }
    // Ends the loop run that until started. A READ that brings too little does not end it: with
    // want = 3006 and 1000 bytes so far, the loop keeps running until later events bring the rest.
    if (type == ev->wait_for && (type != M_EVENT_TYPE_READ || ev->data.size() >= ev->want))
        M_event_return(e);
}

struct loop {
    M_event_t *e = M_event_create(M_EVENT_FLAG_NONE);
    ~loop() { M_event_destroy(e); }
    // Runs until ev->wait_for arrives or ms pass; true when it arrived.
    bool until(events &ev, M_event_type_t type, uint64_t ms = 30000, size_t want = 0)
    {
        // Set before the loop runs, as on_event compares against it. An event delivered during an
        // earlier run does not satisfy a later wait, even though it is in seen.
        ev.wait_for = type;
        ev.want     = want;
        M_event_err_t rc = M_event_loop(e, ms);
        return rc == M_EVENT_ERR_RETURN || rc == M_EVENT_ERR_DONE;
    }
};

// Only starts the opening: the caller still has to wait for CONNECTED or ERROR, and has to destroy
// the returned io before the loop and events go away. The checks are EXPECT because gtest's ASSERT
// macros need a function that returns void.
M_io_t *open_serial(loop &l, events &ev, const std::string &path, uint32_t speed, uint32_t mode = 0,
                    uint32_t flags = 0, M_io_serial_flowcontrol_t flow = M_IO_SERIAL_FLOW_NONE)
{
    M_io_t *io = nullptr;
    EXPECT_EQ(M_io_serial_create(&io, path.c_str(), speed, flow, mode, flags), M_IO_ERROR_SUCCESS);
    EXPECT_TRUE(M_event_add(l.e, io, on_event, &ev));
    return io;
}

} // namespace

TEST(Serial, CreateArgumentsAndEnumeration)
{
    M_io_t *io = nullptr;
    EXPECT_EQ(M_io_serial_create(nullptr, "/dev/null", 9600, M_IO_SERIAL_FLOW_NONE, 0, 0), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_serial_create(&io, "", 9600, M_IO_SERIAL_FLOW_NONE, 0, 0), M_IO_ERROR_INVALID);
    EXPECT_EQ(io, nullptr);
    /* Not open yet: settings refuse, getters answer. */
    ASSERT_EQ(M_io_serial_create(&io, "/dev/nonexistent-tty", 9600, M_IO_SERIAL_FLOW_NONE, 0, 0), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(M_io_serial_set_baud(io, 19200), M_IO_ERROR_INVALID);
    uint32_t speed = 0;
    EXPECT_EQ(M_io_serial_get_baud(io, nullptr), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_serial_get_baud(io, &speed), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(speed, 9600u);
    EXPECT_EQ(M_io_serial_set_mode(nullptr, 0), M_IO_ERROR_INVALID);

    // Creating the io succeeds even though the device does not exist. The path is tried once the
    // io is in an event loop, so the failure arrives as an ERROR event.
    loop   l;
    events ev;
    ASSERT_TRUE(M_event_add(l.e, io, on_event, &ev));
    EXPECT_TRUE(l.until(ev, M_EVENT_TYPE_ERROR));
    EXPECT_EQ(M_io_get_error(io), M_IO_ERROR_NOTFOUND);
    EXPECT_EQ(M_io_get_state(io), M_IO_STATE_ERROR);
    M_io_destroy(io);

    M_io_serial_enum_t *e = M_io_serial_enum(0);
    EXPECT_EQ(M_io_serial_enum_count(e), 0u);
    // An entry without a name shows its path as the name, and an entry without a path is left out.
    // Three adds therefore give two entries, and index 2 is already out of range.
    M_io_serial_enum_add(e, "/dev/ttyS0", "");
    M_io_serial_enum_add(e, "", "x");
    M_io_serial_enum_add(e, "/dev/ttyUSB0", "Reader");
    ASSERT_EQ(M_io_serial_enum_count(e), 2u);
    EXPECT_STREQ(M_io_serial_enum_name(e, 0), "/dev/ttyS0");
    EXPECT_STREQ(M_io_serial_enum_name(e, 1), "Reader");
    EXPECT_EQ(M_io_serial_enum_path(e, 2), nullptr);
    M_io_serial_enum_destroy(e);
    EXPECT_EQ(M_io_serial_enum_count(nullptr), 0u);
}

TEST(Serial, SpeedsAndRounding)
{
    seam     s;
    pty_pair p;
    loop     l;
    events   ev;
    M_io_t  *io = open_serial(l, ev, p.path, 9600);
    ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED));
    ASSERT_FALSE(s.applied.empty());
    EXPECT_EQ(cfgetospeed(&s.applied.back()), static_cast<speed_t>(B9600));

    struct tc {
        uint32_t     request;
        M_io_error_t res;
        uint32_t     stored;
        speed_t      line;
    };
    // The rows depend on their order, since a refused request must leave the speed of the row
    // before it. Requests round up: 19000 becomes 19200 and 1 becomes 50, while 10000 is past
    // 9600, goes to 14400 and is refused with 230400 still stored.
    const tc cases[] = {
        {9600, M_IO_ERROR_SUCCESS, 9600, B9600},
        {19000, M_IO_ERROR_SUCCESS, 19200, B19200},
        {115200, M_IO_ERROR_SUCCESS, 115200, B115200},
        {230400, M_IO_ERROR_SUCCESS, 230400, B230400},
        /* No constant for 14400 on this system: refused, the line keeps its speed. */
        {10000, M_IO_ERROR_NOTIMPL, 230400, B230400},
        {14400, M_IO_ERROR_NOTIMPL, 230400, B230400},
        {460800, M_IO_ERROR_NOTIMPL, 230400, B230400},
        {1, M_IO_ERROR_SUCCESS, 50, B50},
        {0, M_IO_ERROR_SUCCESS, 0, B0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(M_io_serial_set_baud(io, c.request), c.res) << c.request;
        // Starts at a value that no row expects, so a getter that reports success without writing
        // anything is noticed.
        uint32_t stored = 1;
        EXPECT_EQ(M_io_serial_get_baud(io, &stored), M_IO_ERROR_SUCCESS);
        EXPECT_EQ(stored, c.stored) << c.request;
        struct termios t;
        ASSERT_EQ(tcgetattr(p.slave, &t), 0);
        EXPECT_EQ(cfgetospeed(&s.applied.back()), c.line) << c.request;
    }
    M_io_destroy(io);
}

TEST(Serial, ModesAndFlowControl)
{
    seam     s;
    pty_pair p;
    loop     l;
    events   ev;
    M_io_t  *io = open_serial(l, ev, p.path, 9600);
    ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED));

    struct tc {
        uint32_t     mode;
        M_io_error_t res;
        tcflag_t     cset;   /* control bits expected set */
        tcflag_t     cclear; /* control bits expected clear */
        tcflag_t     iset;
        tcflag_t     iclear;
    };
    // INPCK checks parity on input and ISTRIP cuts each byte to seven bits. That suits 7E1, but
    // with eight data bits and parity it would destroy the top bit, hence the opposite ISTRIP
    // expectation in the third row.
    const tc cases[] = {
        {M_IO_SERIAL_MODE_8N1, M_IO_ERROR_SUCCESS, CS8 | CREAD | CLOCAL, PARENB | CSTOPB, 0, INPCK | ISTRIP},
        {M_IO_SERIAL_MODE_7E1, M_IO_ERROR_SUCCESS, CS7 | PARENB, PARODD | CSTOPB, INPCK | ISTRIP, 0},
        /* 8 data bits with parity: checked, never stripped. */
        {0x120, M_IO_ERROR_SUCCESS, CS8 | PARENB | PARODD | CSTOPB, 0, INPCK, ISTRIP},
        {0x002, M_IO_ERROR_INVALID, 0, 0, 0, 0},
        {0x030, M_IO_ERROR_NOTIMPL, 0, 0, 0, 0},
    };
    // The mode the getter must still report after a refusal. The third row leaves 0x120 here, and
    // both refused rows after it are checked against that.
    uint32_t last_ok = 0;
    for (const auto &c : cases) {
        size_t before = s.applied.size();
        EXPECT_EQ(M_io_serial_set_mode(io, c.mode), c.res) << c.mode;
        uint32_t stored = 99;
        EXPECT_EQ(M_io_serial_get_mode(io, &stored), M_IO_ERROR_SUCCESS);
        if (c.res != M_IO_ERROR_SUCCESS) {
            EXPECT_EQ(s.applied.size(), before) << "a refused mode touches the line";
            EXPECT_EQ(stored, last_ok);
            continue;
        }
        last_ok                 = c.mode;
        // A reference into the vector, valid only until the next apply call adds an element.
        const struct termios &t = s.applied.back();
        EXPECT_EQ(stored, c.mode);
        EXPECT_EQ(t.c_cflag & c.cset, c.cset) << c.mode;
        EXPECT_EQ(t.c_cflag & c.cclear, 0u) << c.mode;
        EXPECT_EQ(t.c_iflag & c.iset, c.iset) << c.mode;
        EXPECT_EQ(t.c_iflag & c.iclear, 0u) << c.mode;
        // CSIZE is a field of several bits, not a set of flags. On Linux the bits of CS8 include
        // those of CS7, so the check of cset alone would accept CS8 where CS7 is wanted.
        EXPECT_EQ(t.c_cflag & CSIZE, c.cset & CSIZE) << c.mode;
    }

    struct fc {
        M_io_serial_flowcontrol_t flow;
        tcflag_t                  iflag;
        tcflag_t                  cflag;
    };
    // The order makes each step clear what the one before it set: software flow control has to
    // drop CRTSCTS, and none has to drop IXON and IXOFF.
    const fc flows[] = {{M_IO_SERIAL_FLOW_HARDWARE, 0, CRTSCTS},
                        {M_IO_SERIAL_FLOW_SOFTWARE, IXON | IXOFF, 0},
                        {M_IO_SERIAL_FLOW_NONE, 0, 0}};
    for (const auto &f : flows) {
        EXPECT_EQ(M_io_serial_set_flowcontrol(io, f.flow), M_IO_ERROR_SUCCESS);
        const struct termios &t = s.applied.back();
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), f.iflag) << f.flow;
        EXPECT_EQ(t.c_cflag & CRTSCTS, f.cflag) << f.flow;
        M_io_serial_flowcontrol_t got = M_IO_SERIAL_FLOW_HARDWARE;
        EXPECT_EQ(M_io_serial_get_flowcontrol(io, &got), M_IO_ERROR_SUCCESS);
        EXPECT_EQ(got, f.flow);
    }
    M_io_destroy(io);
}

TEST(Serial, DataBothWaysKeepsEightBits)
{
    pty_pair p;
    loop     l;
    events   ev;
    M_io_t  *io = open_serial(l, ev, p.path, 115200, 0x010 /* 8E1 */);
    ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED));
    // The length 6 is needed because the NUL would otherwise end the literal early. These bytes
    // are ones a terminal may strip, mark or translate: high bits, 0xFF, NUL, CR and LF. The 3000
    // further bytes make 3006, which may take several READ events.
    std::string bytes = std::string("\xFF\x80\x7F\x00\r\n", 6) + std::string(3000, 'z');
    ASSERT_EQ(write(p.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_READ, 30000, bytes.size()));
    EXPECT_EQ(ev.data, bytes);

    size_t written = 0;
    ASSERT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>("\xFFhello"), 6, &written), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(p.read_master(6), "\xFFhello");
    M_io_destroy(io);
}

TEST(Serial, SetupFailureToleratedOnlyWithFlag)
{
    for (uint32_t flags : {0u, static_cast<uint32_t>(M_IO_SERIAL_FLAG_TOLERATE_SETUP_ERRORS)}) {
        seam s;
        // Has to follow the construction of the seam, which resets it to -1.
        seam::fail_at = 1; /* raw mode applies, the speed is rejected by the driver */
        pty_pair p;
        loop     l;
        events   ev;
        M_io_t  *io = open_serial(l, ev, p.path, 9600, 0, flags);
        if (flags == 0) {
            EXPECT_TRUE(l.until(ev, M_EVENT_TYPE_ERROR));
            EXPECT_EQ(M_io_get_state(io), M_IO_STATE_ERROR);
        } else {
            EXPECT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED));
            EXPECT_EQ(M_io_get_state(io), M_IO_STATE_CONNECTED);
        }
        M_io_destroy(io);
    }
    /* An unsupported mode is never tolerated. */
    pty_pair p;
    loop     l;
    events   ev;
    // No seam is in place here, so the mode is the only thing that can fail. The error is the one
    // set_mode gives for the same mode on an open line.
    M_io_t  *io = open_serial(l, ev, p.path, 9600, 0x030, M_IO_SERIAL_FLAG_TOLERATE_SETUP_ERRORS);
    EXPECT_TRUE(l.until(ev, M_EVENT_TYPE_ERROR));
    EXPECT_EQ(M_io_get_error(io), M_IO_ERROR_NOTIMPL);
    M_io_destroy(io);
}

TEST(Serial, DisconnectAfterOneTimer)
{
    pty_pair p;
    loop     l;
    events   ev;
    M_io_t  *io = open_serial(l, ev, p.path, 9600);
    ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED));
    M_timeval_t start;
    M_time_elapsed_start(&start);
    // The second call comes while the first disconnect is still pending and must neither start
    // another timer nor bring a second event.
    M_io_disconnect(io);
    M_io_disconnect(io);
    ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_DISCONNECTED));
    // The disconnect is delayed, not immediate. Only the lower limit is checked, so a slow machine
    // cannot fail the test.
    EXPECT_GE(M_time_elapsed(&start), 90u);
    /* Nothing further arrives: one timer only. */
    EXPECT_FALSE(l.until(ev, M_EVENT_TYPE_DISCONNECTED, 250));
    EXPECT_EQ(std::count(ev.seen.begin(), ev.seen.end(), M_EVENT_TYPE_DISCONNECTED), 1);
    M_io_destroy(io);
}

TEST(Serial, ClosedMasterEndsInError)
{
    pty_pair p;
    loop     l;
    events   ev;
    M_io_t  *io = open_serial(l, ev, p.path, 9600);
    ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED));
    // Both of the test's own descriptors go, which leaves the layer holding the only open end.
    // Setting them to -1 keeps the destructor from closing them again.
    close(p.slave);
    p.slave = -1;
    close(p.master);
    p.master = -1;
    // Gives the layer up to 20 rounds of 50 ms, about a second. Reading in each round lets the
    // hang-up surface through the read as well as through an event.
    for (int i = 0; i < 20 && M_io_get_state(io) != M_IO_STATE_ERROR; i++) {
        M_event_loop(l.e, 50);
        unsigned char buf[16];
        size_t        n = 0;
        M_io_read(io, buf, sizeof(buf), &n);
    }
    EXPECT_EQ(M_io_get_state(io), M_IO_STATE_ERROR);
    M_io_destroy(io);
}

// The far end hanging up is a disconnect, whether the reader had read the
// end of the line or not, and the text of the end is never that of a read
// that would have blocked before it.
TEST(Serial, HangupIsADisconnectNotTheLastWouldBlock)
{
    for (bool drain : {true, false}) {
        SCOPED_TRACE(drain ? "reader reads the hang-up" : "reader leaves the line unread");
        pty_pair p;
        loop     l;
        events   ev;
        ev.drain    = drain;
        M_io_t  *io = open_serial(l, ev, p.path, 9600);
        ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED));
        unsigned char buf[16];
        size_t        n = 0;
        // Nothing has been sent yet, so this leaves would-block as the result of the last read.
        // Without it, the check of end_text below could not tell a stale error from the real one.
        EXPECT_EQ(M_io_read(io, buf, sizeof(buf), &n), M_IO_ERROR_WOULDBLOCK);
        if (drain) {
            ASSERT_EQ(write(p.master, "hi", 2), 2);
            ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_READ, 30000, 2));
            EXPECT_EQ(ev.data, "hi");
        }
        close(p.slave);
        p.slave = -1;
        close(p.master);
        p.master = -1;
        // Cleared so that the counts below cover only what follows the hang-up.
        ev.seen.clear();
        ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_DISCONNECTED));
        /* Nothing else follows the disconnect. */
        l.until(ev, M_EVENT_TYPE_ERROR, 150);
        EXPECT_EQ(std::count(ev.seen.begin(), ev.seen.end(), M_EVENT_TYPE_ERROR), 0);
        EXPECT_EQ(std::count(ev.seen.begin(), ev.seen.end(), M_EVENT_TYPE_DISCONNECTED), 1);
        EXPECT_EQ(ev.end_text, "Remote Disconnect");
        EXPECT_EQ(M_io_get_error(io), M_IO_ERROR_DISCONNECT);
        // The io ends in the error state even though the event was DISCONNECTED, so the event type
        // and the state have to be checked separately.
        EXPECT_EQ(M_io_get_state(io), M_IO_STATE_ERROR);
        M_io_destroy(io);
    }
}

// A write after the far end hung up fails with an error and raises no
// signal (the write goes to the line as is, no signal mask around it).
TEST(Serial, WriteAfterHangupFailsWithoutSignal)
{
    struct sigaction dfl{}, old{};
    // Under the default action SIGPIPE ends the process, so a signal raised by the write would
    // stop the test run at once instead of going unnoticed because a handler or an ignore was set
    // earlier.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, &old);
    {
        pty_pair p;
        loop     l;
        events   ev;
        M_io_t  *io = open_serial(l, ev, p.path, 9600);
        ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED));
        size_t n = 0;
        // Shows that the line carries data first, so the failure further down comes from the
        // hang-up and not from a line that never worked.
        ASSERT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>("up"), 2, &n), M_IO_ERROR_SUCCESS);
        EXPECT_EQ(p.read_master(2), "up");
        close(p.slave);
        p.slave = -1;
        close(p.master);
        p.master = -1;
        n        = 0;
        EXPECT_NE(M_io_write(io, reinterpret_cast<const unsigned char *>("down"), 4, &n), M_IO_ERROR_SUCCESS);
        EXPECT_EQ(n, 0u);
        // Covers the case where SIGPIPE is blocked in this thread: it would then not end the
        // process but stay pending.
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
        M_io_destroy(io);
    }
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(Serial, CloseDeliversUnsentOutput)
{
    pty_pair p;
    loop     l;
    events   ev;
    M_io_t  *io = open_serial(l, ev, p.path, 9600);
    ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED));
    size_t written = 0;
    ASSERT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>("last words"), 10, &written),
              M_IO_ERROR_SUCCESS);
    // The loop does not run between the write and this call, so closing itself has to get the ten
    // bytes out. The slave that pty_pair keeps open means the line does not hang up with it.
    M_io_destroy(io);
    EXPECT_EQ(p.read_master(10), "last words");
}

// Close waits for output still queued in the driver (a pty never queues, so
// the queue is played through the seam), within a bound, and discards only
// what did not leave. The clock is held and moves 2 ms at each look at the
// queue, as close waits that long between looks: the time close takes is
// counted in looks, not in how fast the machine runs them.
namespace {
struct close_seam {
    static inline int              outq_left = 0;
    static inline int              outq_calls = 0;
    static inline std::vector<int> flushes;
    static int outq(int, int *count)
    {
        outq_calls++;
        held_clock::step_us(2000);
        // Lowers the queue by one per look. From 5 the looks report 4, 3, 2, 1 and 0, so close
        // sees an empty queue at the fifth look, after 10 ms of held time. From 1000 upwards the
        // value stays put.
        if (outq_left > 0 && outq_left < 1000)
            outq_left--;
        // A close that never gives up is let go (and fails below) rather
        // than left to hang the test.
        *count = outq_calls > 5000 ? 0 : outq_left;
        return 0;
    }
    static int flush(int, int queue)
    {
        flushes.push_back(queue);
        return 0;
    }
};
} // namespace

TEST(Serial, CloseDrainsWithinABound)
{
    struct tc {
        const char *name;
        int         queued; /* 1000: never drains */
        uint32_t    flags;
        int         flush;  /* -1: none */
        bool        bounded;
    };
    const tc cases[] = {
        {"drains, then drops input", 5, 0, TCIFLUSH, false},
        {"stuck output dropped after the bound", 1000, 0, TCIOFLUSH, true},
        {"keep buffers", 5, M_IO_SERIAL_FLAG_KEEP_BUFFERS_ON_CLOSE, -1, false},
    };
    for (const auto &c : cases) {
        pty_pair p;
        loop     l;
        events   ev;
        M_io_t  *io = open_serial(l, ev, p.path, 9600, 0, c.flags);
        ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED));
        // The counters are static, so every case has to reset them. The two entries are replaced
        // only after CONNECTED, which keeps calls made while opening out of the counts.
        close_seam::outq_left  = c.queued;
        close_seam::outq_calls = 0;
        close_seam::flushes.clear();
        serial::ops().outq  = close_seam::outq;
        serial::ops().flush = close_seam::flush;
        uint64_t took = 0;
        {
            // Held only around the close, so the event loop above ran on the real clock. The
            // elapsed time has to be read before this scope ends, as both readings must come from
            // the held clock.
            held_clock::scope clock(1000, 0);
            M_timeval_t       start;
            M_time_elapsed_start(&start);
            M_io_destroy(io);
            took = M_time_elapsed(&start);
        }
        serial::ops() = serial::system_ops();
        // With the buffers kept, close must neither look at the queue nor flush it, so whatever is
        // queued is left alone.
        if (c.flush < 0) {
            EXPECT_TRUE(close_seam::flushes.empty()) << c.name;
            EXPECT_EQ(close_seam::outq_calls, 0) << c.name;
            continue;
        }
        ASSERT_EQ(close_seam::flushes.size(), 1u) << c.name;
        // Once the output has drained, only the input is dropped. When the bound ran out, input
        // and output are both dropped.
        EXPECT_EQ(close_seam::flushes[0], c.flush) << c.name;
        if (c.bounded) {
            // The lower limit shows that close did not give up early, the upper one that it gave
            // up at all. The extra 1000 ms leaves room for steps beyond the bound.
            EXPECT_GE(took, serial::CLOSE_DRAIN_MS) << c.name;
            EXPECT_LT(took, serial::CLOSE_DRAIN_MS + 1000) << c.name;
        } else {
            // Zero means close kept looking until the queue was empty. Stopping after the first
            // look would leave 4 here.
            EXPECT_EQ(close_seam::outq_left, 0) << c.name;
        }
    }
}
