// Accessory transport against the simulated accessory manager: each session
// is a socketpair whose far end the test drives as the accessory.
#include <gtest/gtest.h>

#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_mfi.h>

#include "quarnix/io/m_io_mfi_int.hpp"
#include "sim/accessory_sim.hpp"

#include <quarnix/base/m_time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

namespace {

// The first accessory offers two protocols with an empty one between them, which enumeration must
// skip, and has no hardware revision. Both offer "com.example.pos", so a test can pick by serial
// number. The script applies to the second accessory alone.
std::vector<sim::accessory_rec> two_accessories(sim::open_script second = sim::open_script::now)
{
    sim::accessory_rec a{"Pad A", "SN-A", "Maker", "M1", "1.0", "", {"com.example.pos", "", "com.example.extra"}};
    sim::accessory_rec b{"Pad B", "SN-B", "Maker", "M2", "2.0", "H2", {"com.example.pos"}};
    b.script = second;
    return {a, b};
}

// Shared between a test and `on_event`: the callback records what happened, while `loop::until`
// sets the condition on which the callback ends the loop.
struct events {
    std::vector<M_event_type_t> seen;
    std::string                 data;
    M_event_type_t              wait_for = M_EVENT_TYPE_OTHER;
    size_t                      want     = 0;
    bool                        hold     = false; /* leave arrivals unread */
};

// Records the event, drains the object on a read unless `hold` is set, and then ends the loop if
// the awaited condition is met. Draining comes first so that the size check sees the bytes just
// read.
void on_event(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *ev = static_cast<events *>(arg);
    ev->seen.push_back(type);
    if (type == M_EVENT_TYPE_READ && !ev->hold) {
        unsigned char buf[8192];
        size_t        n = 0;
        while (M_io_read(io, buf, sizeof(buf), &n) == M_IO_ERROR_SUCCESS && n > 0)
            ev->data.append(reinterpret_cast<char *>(buf), n);
    }
    // A read counts once the total in `data` reaches `want`; other types count at their first
    // occurrence.
    if (type == ev->wait_for && (type != M_EVENT_TYPE_READ || ev->data.size() >= ev->want))
        M_event_return(e);
}

struct loop {
    M_event_t *e = M_event_create(M_EVENT_FLAG_NONE);
    ~loop() { M_event_destroy(e); }
    // Waits for an event that comes after the call; one already in `seen` does not count. `want`
    // is a total and not an increment, because `data` keeps growing across calls, so a test that
    // wants to count afresh clears `data` first. A timeout returns false.
    bool until(events &ev, M_event_type_t type, uint64_t ms = 30000, size_t want = 0)
    {
        ev.wait_for      = type;
        ev.want          = want;
        M_event_err_t rc = M_event_loop(e, ms);
        return rc == M_EVENT_ERR_RETURN || rc == M_EVENT_ERR_DONE;
    }
};

std::string error_text(M_io_t *io)
{
    char buf[256];
    M_io_get_error_string(io, buf, sizeof(buf));
    return buf;
}

// Expects one write call to take everything, so data beyond what the socket buffers hold blocks
// here until the other side reads. Tests with large data therefore call it from a thread.
void peer_write(int fd, const std::string &s)
{
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// Gives up after three seconds without data or at the end of the stream and returns what it has,
// so callers compare the result. It may return more than `want`, since each read takes what is
// there.
std::string peer_read(int fd, size_t want)
{
    std::string out;
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            break;
        char    buf[65536];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

} // namespace

TEST(MfiRing, WrapsGrowsInOrderAndStaysBounded)
{
    namespace mfi = quarnix::io::mfi;
    std::string   in;
    // Neighbouring letters differ and the pattern repeats after 26 bytes, so a byte lost, doubled
    // or moved shows up in the comparison.
    for (size_t i = 0; i < 3 * mfi::BUF_MAX; i++)
        in += static_cast<char>('a' + (i * 7) % 26);
    auto bytes = [&](size_t off) { return reinterpret_cast<const unsigned char *>(in.data()) + off; };

    mfi::ring     r{};
    std::string   out;
    unsigned char buf[70000];
    /* Held bytes that wrap are moved in order when a full ring grows. */
    ASSERT_EQ(mfi::ring_put(&r, bytes(0), 50000), 50000u);
    // Leaves 20000 bytes in the ring with the read position at 30000, so that the next put has to
    // wrap.
    ASSERT_EQ(mfi::ring_get(&r, buf, 30000), 30000u);
    out.append(reinterpret_cast<char *>(buf), 30000);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(r.data[0], 0xFF); /* drained bytes are wiped */
    EXPECT_EQ(r.cap, mfi::RING_MIN);
    // 20000 held and 60000 new bytes make 80000, more than the smallest capacity, so the ring has
    // to double while its content is wrapped.
    ASSERT_EQ(mfi::ring_put(&r, bytes(50000), 60000), 60000u);
    EXPECT_EQ(r.cap, 2 * mfi::RING_MIN);
    size_t n;
    while ((n = mfi::ring_get(&r, buf, sizeof(buf))) > 0)
        out.append(reinterpret_cast<char *>(buf), n);
    // Comparing to true keeps a failure from printing two very long strings.
    EXPECT_EQ(out == in.substr(0, 110000), true);

    /* While the drainer has bytes out, a full ring does not grow; the
     * growth is made once they are back. */
    mfi::ring w{};
    // Fills the ring to exactly its capacity, so that one more byte would need growth.
    ASSERT_EQ(mfi::ring_put(&w, bytes(0), mfi::RING_MIN), mfi::RING_MIN);
    mfi::ring_take_out(&w);
    // A return of 0 means none of the 10 bytes was taken; the caller has to offer them again, as
    // the later put from the same offset does.
    EXPECT_EQ(mfi::ring_put(&w, bytes(mfi::RING_MIN), 10), 0u);
    EXPECT_EQ(w.cap, mfi::RING_MIN);
    // The bytes must be handed back before the growth that fell due can be made.
    mfi::ring_hand_back(&w);
    mfi::ring_grow_due(&w);
    EXPECT_EQ(w.cap, 2 * mfi::RING_MIN);

    /* The bound holds however much is offered. */
    EXPECT_EQ(mfi::ring_put(&w, bytes(mfi::RING_MIN), in.size()), mfi::BUF_MAX - mfi::RING_MIN);
    // The ring held RING_MIN bytes, so it took only BUF_MAX - RING_MIN of the larger offer and now
    // stands at its limit.
    EXPECT_EQ(w.cap, mfi::BUF_MAX);
    EXPECT_EQ(mfi::ring_room(&w), 0u);
    out.clear();
    while ((n = mfi::ring_get(&w, buf, sizeof(buf))) > 0)
        out.append(reinterpret_cast<char *>(buf), n);
    EXPECT_EQ(out == in.substr(0, mfi::BUF_MAX), true);
    mfi::ring_free(&r);
    mfi::ring_free(&w);
}

// An object connected to the first accessory, its far end `peer`.
class MfiConnected : public ::testing::Test {
protected:
    // Brings the object to the connected state before the test body starts. The accessory end is
    // fetched afterwards and stays owned by the simulator.
    void SetUp() override
    {
        ASSERT_EQ(M_io_mfi_create(&io, "com.example.pos", "SN-A"), M_IO_ERROR_SUCCESS);
        ASSERT_TRUE(M_event_add(l.e, io, on_event, &ev));
        ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED));
        peer = mgr.peer_of(0);
    }
    // The members are still alive here, so the object is destroyed while its loop, its event
    // record and the manager exist.
    void TearDown() override { M_io_destroy(io); }

    // Declared first, so it is built before the object is created and destroyed after the loop.
    sim::accessory_manager mgr{two_accessories()};
    loop                   l;
    events                 ev;
    M_io_t                *io   = nullptr;
    int                    peer = -1;
};

// Enumeration gives one entry per accessory and protocol, hence three for two accessories, and
// repeats the accessory's texts in each of its entries.
TEST(Mfi, EnumerationTexts)
{
    sim::accessory_manager mgr(two_accessories());
    M_io_mfi_enum_t       *e = M_io_mfi_enum();
    ASSERT_EQ(M_io_mfi_enum_count(e), 3u);
    struct row {
        const char *name, *protocol, *serial, *firmware, *hardware;
    };
    const row rows[] = {{"Pad A", "com.example.pos", "SN-A", "1.0", nullptr},
                        {"Pad A", "com.example.extra", "SN-A", "1.0", nullptr},
                        {"Pad B", "com.example.pos", "SN-B", "2.0", "H2"}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_STREQ(M_io_mfi_enum_name(e, i), rows[i].name);
        EXPECT_STREQ(M_io_mfi_enum_protocol(e, i), rows[i].protocol);
        EXPECT_STREQ(M_io_mfi_enum_serialnum(e, i), rows[i].serial);
        EXPECT_STREQ(M_io_mfi_enum_firmware_revision(e, i), rows[i].firmware);
        EXPECT_STREQ(M_io_mfi_enum_manufacturer(e, i), "Maker");
        // An empty revision is reported as null and not as an empty string.
        if (rows[i].hardware == nullptr) {
            EXPECT_EQ(M_io_mfi_enum_hardware_revision(e, i), nullptr);
        } else {
            EXPECT_STREQ(M_io_mfi_enum_hardware_revision(e, i), rows[i].hardware);
        }
    }
    // An index equal to the count and a null enumeration both yield null.
    EXPECT_EQ(M_io_mfi_enum_name(e, 3), nullptr);
    EXPECT_EQ(M_io_mfi_enum_model_number(nullptr, 0), nullptr);
    M_io_mfi_enum_destroy(e);
}

TEST(Mfi, CreationPicksTheAccessory)
{
    sim::accessory_manager mgr(two_accessories());
    M_io_t                *io = nullptr;
    EXPECT_EQ(M_io_mfi_create(nullptr, "com.example.pos", nullptr), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_mfi_create(&io, "", nullptr), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_mfi_create(&io, "com.example.unknown", nullptr), M_IO_ERROR_NOTFOUND);
    // Protocol names are compared with regard to case, and the next line shows that a serial
    // number must match in full and not as a prefix.
    EXPECT_EQ(M_io_mfi_create(&io, "com.example.POS", nullptr), M_IO_ERROR_NOTFOUND);
    EXPECT_EQ(M_io_mfi_create(&io, "com.example.pos", "SN-"), M_IO_ERROR_NOTFOUND);
    // A failed creation leaves the caller's pointer as it was and, as the next line checks, no
    // session open.
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(mgr.open_sessions(), 0u);

    struct tc {
        const char *serial;
        size_t      acc;
    };
    // A null or an empty serial number picks the first accessory that offers the protocol.
    for (const tc &c : {tc{nullptr, 0}, tc{"", 0}, tc{"SN-B", 1}}) {
        ASSERT_EQ(M_io_mfi_create(&io, "com.example.pos", c.serial), M_IO_ERROR_SUCCESS);
        EXPECT_NE(mgr.peer_of(c.acc), -1) << (c.serial ? c.serial : "NULL");
        // `1 - c.acc` is the index of the other accessory, which must not have been opened.
        EXPECT_EQ(mgr.peer_of(1 - c.acc), -1);
        M_io_destroy(io);
        EXPECT_EQ(mgr.open_sessions(), 0u);
    }
}

TEST(Mfi, EarlyBytesThenDataBothWays)
{
    sim::accessory_manager mgr(two_accessories());
    loop                   l;
    events                 ev;
    M_io_t                *io = nullptr;
    ASSERT_EQ(M_io_mfi_create(&io, "com.example.pos", "SN-B"), M_IO_ERROR_SUCCESS);
    int peer = mgr.peer_of(1);
    // Creation has already opened the session, so the accessory can send before the object joins a
    // loop. Those bytes must be kept and announced after the connected event.
    peer_write(peer, "early");
    ASSERT_TRUE(M_event_add(l.e, io, on_event, &ev));
    ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_READ, 30000, 5));
    ASSERT_GE(ev.seen.size(), 2u);
    EXPECT_EQ(ev.seen[0], M_EVENT_TYPE_CONNECTED);
    EXPECT_EQ(ev.seen[1], M_EVENT_TYPE_READ);
    EXPECT_EQ(ev.data, "early");

    /* A large answer passes the receive bound without loss. */
    std::string big(2 * quarnix::io::mfi::BUF_MAX + 200000, 'q');
    // Marks every 997th byte with a letter from its position: offset 997 gets 'j', offset 1994
    // gets 's'. A shifted or missing block would move the marks.
    for (size_t i = 0; i < big.size(); i += 997)
        big[i] = static_cast<char>('a' + i % 26);
    ev.data.clear();
    // The text is larger than the receive bound, so the writer may block until the loop drains the
    // object; writing from this thread could hang.
    std::thread writer([&] { peer_write(peer, big); });
    bool got_all = l.until(ev, M_EVENT_TYPE_READ, 30000, big.size());
    // Joined before the assertion, because returning with a joinable thread would end the whole
    // program.
    writer.join();
    ASSERT_TRUE(got_all) << ev.data.size();
    EXPECT_EQ(ev.data == big, true);

    unsigned char buf[8];
    size_t        n = 0;
    EXPECT_EQ(M_io_read(io, buf, sizeof(buf), &n), M_IO_ERROR_WOULDBLOCK);
    EXPECT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>("x"), 0, &n), M_IO_ERROR_INVALID);
    ASSERT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>("hello"), 5, &n), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(n, 5u);
    // The event loop is not running here, so the bytes must leave without its help.
    EXPECT_EQ(peer_read(peer, 5), "hello");
    M_io_destroy(io);
}

TEST_F(MfiConnected, NoArrivalIsMissedWhileTheReaderDrains)
{
    /* Bytes arriving just as a read finds the buffer empty must still be
     * announced: many small pieces, each read to the end, none left behind. */
    std::string want;
    // Piece lengths cycle from 1 to 7, giving 11994 bytes in 3000 pieces. The writer uses the same
    // formula, so each write carries one run of a single letter.
    for (int i = 0; i < 3000; i++)
        want += std::string(1 + i % 7, static_cast<char>('a' + i % 26));
    std::thread writer([&] {
        for (size_t off = 0, i = 0; off < want.size(); i++) {
            size_t len = 1 + i % 7;
            peer_write(peer, want.substr(off, len));
            off += len;
            if (i % 4 == 0)
                usleep(10);
        }
    });
    // A missed announcement would leave the last bytes unread with no further event, and the wait
    // would run out.
    bool got_all = l.until(ev, M_EVENT_TYPE_READ, 30000, want.size());
    writer.join();
    ASSERT_TRUE(got_all) << ev.data.size() << " of " << want.size();
    EXPECT_EQ(ev.data, want);
}

// Reads the length and the pause flag between acquire and release of the layer, so both describe
// the same moment. The layer must be released before the test goes on.
size_t held_bytes(M_io_t *io, bool *paused)
{
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, "MFI");
    auto         *h     = reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer));
    size_t        n     = quarnix::io::mfi::ring_len(&h->rbuf);
    *paused             = h->read_paused;
    M_io_layer_release(layer);
    return n;
}

TEST_F(MfiConnected, ReceiveBufferIsBoundedAndResumesWhenRead)
{
    /* A reader that leaves arrivals unread stops the stream at the bound; the
     * rest waits in the stream and follows once the reader drains. */
    std::string want(3 * quarnix::io::mfi::BUF_MAX, 'r');
    for (size_t i = 0; i < want.size(); i += 313)
        want[i] = static_cast<char>('a' + i % 26);
    ev.hold = true;
    std::atomic<bool> written{false};
    std::thread       writer([&] {
        peer_write(peer, want);
        written = true;
    });
    bool   paused = false;
    size_t held   = 0;
    // Polls for up to about three seconds while the stream fills the buffer; the event loop does
    // not run, so nothing takes bytes out.
    for (int i = 0; i < 3000 && (held = held_bytes(io, &paused)) < quarnix::io::mfi::BUF_MAX; i++)
        usleep(1000);
    // Lets the main queue finish its current work, so that the exact length and the pause flag
    // checked next are settled.
    quarnix::platform::mainq::wait_idle();
    EXPECT_EQ(held_bytes(io, &paused), quarnix::io::mfi::BUF_MAX);
    EXPECT_TRUE(paused);
    EXPECT_FALSE(written.load()); /* the rest is still in the stream */

    /* One read frees room; everything else then arrives in order. */
    unsigned char buf[4096];
    size_t        n = 0;
    // This read is what restarts the paused stream. Its bytes are put at the front of `data`, so
    // the final comparison covers the whole text.
    ASSERT_EQ(M_io_read(io, buf, sizeof(buf), &n), M_IO_ERROR_SUCCESS);
    ev.data.assign(reinterpret_cast<char *>(buf), n);
    ev.hold      = false;
    bool got_all = l.until(ev, M_EVENT_TYPE_READ, 30000, want.size());
    writer.join();
    ASSERT_TRUE(got_all) << ev.data.size() << " of " << want.size();
    EXPECT_EQ(ev.data == want, true);
}

TEST_F(MfiConnected, WriteBoundAndWriteEvent)
{
    // With output stalled nothing leaves the buffer, so the amount accepted is exactly the bound.
    mgr.stall_output(0, true);
    std::string data(quarnix::io::mfi::BUF_MAX + 100000, 'w');
    for (size_t i = 0; i < data.size(); i += 991)
        data[i] = static_cast<char>('a' + i % 26);
    size_t n = 0;
    ASSERT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>(data.data()), data.size(), &n),
              M_IO_ERROR_SUCCESS);
    // The write succeeds in part: the last 100000 bytes are not taken, and a caller learns this
    // from `n` alone.
    EXPECT_EQ(n, quarnix::io::mfi::BUF_MAX);
    size_t more = 0;
    EXPECT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>(data.data()), 10, &more),
              M_IO_ERROR_WOULDBLOCK);
    mgr.stall_output(0, false);
    std::string got;
    std::thread reader([&] { got = peer_read(peer, n); });
    // The write event must come once the accessory reads and room appears, since the previous
    // write was refused.
    ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_WRITE));
    reader.join();
    EXPECT_EQ(got.size(), n);
    EXPECT_EQ(got == data.substr(0, n), true);
}

TEST_F(MfiConnected, NoWriteIsLeftBehindWhileTheQueueSends)
{
    /* Writes of every size land while the main queue is sending the earlier
     * ones (or has just found the buffer empty): all arrive, in order, and
     * once the buffer has run empty none of the sent bytes is left in it. */
    std::string want;
    // Lengths step by 37 and wrap at 3000: 1, 38, and so on to 2998, then 35. The total passes the
    // smallest ring capacity three times, so the data outgrows a ring of that size.
    for (int i = 0; want.size() < 3 * quarnix::io::mfi::RING_MIN; i++)
        want += std::string(1 + (i * 37) % 3000, static_cast<char>('a' + i % 26));
    std::string got;
    std::thread reader([&] { got = peer_read(peer, want.size()); });
    size_t      off = 0;
    for (int i = 0; off < want.size(); i++) {
        size_t       len = std::min<size_t>(1 + (i * 37) % 3000, want.size() - off);
        size_t       n   = 0;
        M_io_error_t rc  = M_io_write(io, reinterpret_cast<const unsigned char *>(want.data() + off), len, &n);
        // Nothing was taken, so the offset stays put and the next round offers the same bytes
        // again after the write event, perhaps with another length.
        if (rc == M_IO_ERROR_WOULDBLOCK) {
            ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_WRITE));
            continue;
        }
        ASSERT_EQ(rc, M_IO_ERROR_SUCCESS);
        // Advances by what was accepted, which can be less than `len`.
        off += n;
        if (i % 16 == 0)
            usleep(20);
    }
    reader.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got == want, true);

    // The accessory may have all bytes before the queue has finished with the buffer, so its
    // content is examined once the queue is idle.
    quarnix::platform::mainq::wait_idle();
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, "MFI");
    auto         *h     = reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer));
    EXPECT_EQ(quarnix::io::mfi::ring_len(&h->wbuf), 0u);
    ASSERT_NE(h->wbuf.data, nullptr);
    size_t left = 0; /* slots neither wiped nor never written */
    // Wiped slots hold 0xFF and untouched ones 0. The data is all lowercase letters, so any sent
    // byte left behind is counted.
    for (size_t i = 0; i < h->wbuf.cap; i++)
        left += h->wbuf.data[i] != 0xFF && h->wbuf.data[i] != 0;
    EXPECT_EQ(left, 0u);
    M_io_layer_release(layer);
}

// Each row ends a fresh connection in a different way and checks the event, code and text that
// result. A SUCCESS code or a null text in a row means that value is not checked.
TEST(Mfi, EndingsAndTheirEvents)
{
    struct tc {
        const char    *name;
        int            action; /* 0 disconnect idle, 1 disconnect with unsent, 2 peer ends, 3 detach, 4 stream error */
        M_event_type_t event;
        M_io_error_t   code;
        const char    *text;
        bool           after_grace;
    };
    const tc cases[] = {
        {"disconnect with nothing pending", 0, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_SUCCESS, nullptr, false},
        {"disconnect with unsent bytes", 1, M_EVENT_TYPE_ERROR, M_IO_ERROR_ERROR, "Disconnected with 3 bytes unsent",
         true},
        {"accessory ends its stream", 2, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT,
         "Received NSStreamEventEndEncountered", false},
        {"accessory detached", 3, M_EVENT_TYPE_ERROR, M_IO_ERROR_DISCONNECT, "Device disconnected", false},
        {"stream error", 4, M_EVENT_TYPE_ERROR, M_IO_ERROR_ERROR, "Received NSStreamEventErrorOccurred: line noise",
         false},
    };
    for (const auto &c : cases) {
        sim::accessory_manager mgr(two_accessories());
        loop                   l;
        events                 ev;
        M_io_t                *io = nullptr;
        ASSERT_EQ(M_io_mfi_create(&io, "com.example.pos", "SN-A"), M_IO_ERROR_SUCCESS);
        ASSERT_TRUE(M_event_add(l.e, io, on_event, &ev));
        ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_CONNECTED)) << c.name;
        M_timeval_t start;
        M_time_elapsed_start(&start);
        size_t n = 0;
        switch (c.action) {
            case 0:
                M_io_disconnect(io);
                break;
            case 1:
                // Output is stalled before the write, so the 3 bytes cannot leave. The disconnect
                // then waits out the grace period and reports them as unsent.
                mgr.stall_output(0, true);
                ASSERT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>("abc"), 3, &n), M_IO_ERROR_SUCCESS);
                quarnix::platform::mainq::wait_idle();
                M_io_disconnect(io);
                break;
            case 2:
                mgr.end(0);
                break;
            case 3:
                mgr.detach(0);
                break;
            case 4:
                mgr.fail(0, "line noise");
                break;
        }
        ASSERT_TRUE(l.until(ev, c.event)) << c.name;
        uint64_t took = M_time_elapsed(&start);
        if (c.after_grace) {
            // The wait must have lasted the grace period, with 10 ms allowed for timing
            // differences.
            EXPECT_GE(took, quarnix::io::mfi::DISCONNECT_GRACE_MS - 10) << c.name;
        }
        if (c.code != M_IO_ERROR_SUCCESS) {
            EXPECT_EQ(M_io_get_error(io), c.code) << c.name;
        }
        if (c.text != nullptr) {
            EXPECT_EQ(error_text(io), c.text) << c.name;
        }
        // Checked before the object is destroyed: the session must already be closed when the
        // event is delivered.
        EXPECT_EQ(mgr.open_sessions(), 0u) << c.name;
        M_io_destroy(io);
    }
}

TEST(Mfi, ConnectTimeoutCarriesTheTimeoutCode)
{
    // The timeout is shared by the whole process, so the old value is kept and put back at the
    // end; 150 ms makes the failure come quickly.
    auto saved = quarnix::io::mfi::connect_timeout_ms.exchange(150);
    {
        // The second accessory never finishes opening, so creation succeeds and the timeout
        // arrives later as an error event, with no connected event before it.
        sim::accessory_manager mgr(two_accessories(sim::open_script::never));
        loop                   l;
        events                 ev;
        M_io_t                *io = nullptr;
        ASSERT_EQ(M_io_mfi_create(&io, "com.example.pos", "SN-B"), M_IO_ERROR_SUCCESS);
        ASSERT_TRUE(M_event_add(l.e, io, on_event, &ev));
        ASSERT_TRUE(l.until(ev, M_EVENT_TYPE_ERROR));
        EXPECT_EQ(M_io_get_error(io), M_IO_ERROR_TIMEDOUT);
        EXPECT_EQ(error_text(io), "Timeout waiting on connect");
        EXPECT_EQ(std::count(ev.seen.begin(), ev.seen.end(), M_EVENT_TYPE_CONNECTED), 0);
        M_io_destroy(io);

        /* A session the framework refuses is "not found". */
        sim::accessory_rec r{"R", "SN-R", "Maker", "M", "1", "", {"com.example.r"}};
        r.script = sim::open_script::refuse_session;
    }
    {
        sim::accessory_rec r{"R", "SN-R", "Maker", "M", "1", "", {"com.example.r"}};
        r.script = sim::open_script::refuse_session;
        sim::accessory_manager mgr({r});
        M_io_t                *io = nullptr;
        // Unlike the timeout, a refused session is known at once, so creation itself fails and no
        // event loop is needed.
        EXPECT_EQ(M_io_mfi_create(&io, "com.example.r", nullptr), M_IO_ERROR_NOTFOUND);
    }
    quarnix::io::mfi::connect_timeout_ms.store(saved);
}
