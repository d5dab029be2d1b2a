// HID layer over the simulated device table: enumeration filters, opening,
// whole reports in both directions with and without report ids, unplugging.
#include <gtest/gtest.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_hid.h>

#include "sim/hid_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

/* Input 8x8 and output 8x4 with report id 2; input 8x16 without ids. */
const bytes desc_ids{0x75, 0x08, 0x95, 0x08, 0x85, 0x02, 0x81, 0x02, 0x95, 0x04, 0x91, 0x02};
// The count of 16 stays in force for both main items, so input and output reports are 16 bytes
// each.
const bytes desc_plain{0x75, 0x08, 0x95, 0x10, 0x81, 0x02, 0x91, 0x02};

// The entries overlap on purpose: 0 and 2 share product id and serial but not the vendor, while 0,
// 1 and 3 share the vendor. A filter that is ignored therefore changes the result. The last field,
// true for the fourth device, makes opening it fail although it is still listed.
std::vector<sim::hid_device_rec> table()
{
    return {
        {"/dev/sim-hid0", "Maker", "Pad", "AB12", 0x0ACD, 0x2030, desc_ids, false},
        {"/dev/sim-hid1", "Maker", "Pin", "CD34", 0x0ACD, 0x2040, desc_plain, false},
        {"/dev/sim-hid2", "Other", "Scan", "AB12", 0x1111, 0x2030, desc_plain, false},
        {"/dev/sim-hid3", "Maker", "Locked", "EF56", 0x0ACD, 0x2050, desc_plain, true},
    };
}

// Owns a loop and one HID io object and collects what its callback sees. The loop holds a pointer
// to the session as callback argument, so a session must stay where it was created while the io
// object is in the loop.
struct session {
    M_event_t                  *e  = M_event_create(M_EVENT_FLAG_NONE);
    M_io_t                     *io = nullptr;
    // Event types in order of arrival. The list is never cleared, so until() also finds events
    // from earlier waits.
    std::vector<M_event_type_t> seen;
    bytes                       data;
    // Must not exceed 4096, the size of the buffer in cb.
    size_t                      chunk = 4096; /* read buffer size */
    M_event_type_t              want  = M_EVENT_TYPE_OTHER;
    size_t                      want_bytes = 0;

    ~session()
    {
        // The io object goes before the loop it was added to. A test that destroys it by hand has
        // to set io to null.
        M_io_destroy(io);
        M_event_destroy(e);
    }
    static void cb(M_event_t *ev, M_event_type_t type, M_io_t *io, void *arg)
    {
        auto *s = static_cast<session *>(arg);
        s->seen.push_back(type);
        if (type == M_EVENT_TYPE_READ) {
            unsigned char buf[4096];
            size_t        n = 0;
            // Reads until nothing is left, since one READ event may stand for several reports and
            // a small chunk takes several reads for one report.
            while (M_io_read(io, buf, s->chunk, &n) == M_IO_ERROR_SUCCESS && n > 0)
                s->data.insert(s->data.end(), buf, buf + n);
        }
        // A wait for READ ends only when enough bytes have been gathered, because two reports may
        // arrive in separate events; other types end the wait at their first occurrence.
        if (type == s->want && (type != M_EVENT_TYPE_READ || s->data.size() >= s->want_bytes))
            M_event_return(ev);
    }
    // Creates the device and waits for it to connect. Returns false when nothing was created, even
    // if that was the expected result.
    bool open(M_io_error_t expect, uint16_t vid, uint16_t pid, const char *serial)
    {
        EXPECT_EQ(M_io_hid_create(&io, vid, pid, serial), expect);
        if (io == nullptr)
            return false;
        EXPECT_TRUE(M_event_add(e, io, cb, this));
        return until(M_EVENT_TYPE_CONNECTED);
    }
    bool until(M_event_type_t type, size_t nbytes = 0)
    {
        want       = type;
        want_bytes = nbytes;
        // The event may have arrived during an earlier wait and would not come again, so the
        // record is searched before the loop runs. For READ, nbytes counts all data since the
        // session began, not just new data.
        for (auto t : seen)
            if (t == type && (type != M_EVENT_TYPE_READ || data.size() >= nbytes))
                return true;
        // The 3 second limit turns a missing event into a false result instead of a hang.
        M_event_err_t rc = M_event_loop(e, 3000);
        return rc == M_EVENT_ERR_RETURN || rc == M_EVENT_ERR_DONE;
    }
    M_io_error_t write(const bytes &b)
    {
        size_t n = 0;
        return M_io_write(io, b.data(), b.size(), &n);
    }
};

// Copies a string returned by a getter and frees the original, so that results can be compared in
// one expression. Null becomes "(null)", as a std::string cannot be built from a null pointer.
std::string take(char *s)
{
    std::string r = s != nullptr ? s : "(null)";
    M_free(s);
    return r;
}

TEST(HidDevice, EnumerationAndCreation)
{
    // The simulated table stands in for the platform's own for as long as this object lives.
    sim::hid_devices devs(table());
    // Listed in the opposite order to the table, to show that results follow the table and not
    // this list.
    const uint16_t   pids[] = {0x2040, 0x2030};
    struct {
        const char              *name;
        uint16_t                 vid;
        const uint16_t          *pids;
        size_t                   npids;
        const char              *serial;
        // Expected paths in table order. In the last row pids + 1 with count 1 leaves only 0x2030,
        // and the one device of that vendor and product has serial AB12, so nothing matches CD34.
        std::vector<std::string> paths;
    } cases[] = {
        {"everything", 0, nullptr, 0, nullptr, {"/dev/sim-hid0", "/dev/sim-hid1", "/dev/sim-hid2", "/dev/sim-hid3"}},
        {"vendor", 0x0ACD, nullptr, 0, nullptr, {"/dev/sim-hid0", "/dev/sim-hid1", "/dev/sim-hid3"}},
        {"product list", 0, pids, 2, nullptr, {"/dev/sim-hid0", "/dev/sim-hid1", "/dev/sim-hid2"}},
        {"serial ignoring case", 0, nullptr, 0, "ab12", {"/dev/sim-hid0", "/dev/sim-hid2"}},
        {"all three", 0x0ACD, pids, 2, "cd34", {"/dev/sim-hid1"}},
        {"no match", 0x0ACD, pids + 1, 1, "CD34", {}},
    };
    for (const auto &c : cases) {
        M_io_hid_enum_t *e = M_io_hid_enum(c.vid, c.pids, c.npids, c.serial);
        // With a back end present, a search without matches gives an empty enumeration, not null.
        ASSERT_NE(e, nullptr) << c.name;
        std::vector<std::string> got;
        for (size_t i = 0; i < M_io_hid_enum_count(e); i++)
            got.emplace_back(M_io_hid_enum_path(e, i));
        EXPECT_EQ(got, c.paths) << c.name;
        M_io_hid_enum_destroy(e);
    }

    M_io_t *io = nullptr;
    EXPECT_EQ(M_io_hid_create(&io, 0x0ACD, 0x9999, nullptr), M_IO_ERROR_NOTFOUND);
    // This device matches but refuses to open, so the error differs from the one for an unknown
    // product, and the open count checked below stays at 0.
    EXPECT_EQ(M_io_hid_create(&io, 0x0ACD, 0x2050, nullptr), M_IO_ERROR_NOTPERM);
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(devs.opens("/dev/sim-hid3"), 0u);

    /* The first match opens; details come from the device record. */
    ASSERT_EQ(M_io_hid_create_one(&io, 0x0ACD, pids, 2, nullptr), M_IO_ERROR_SUCCESS);
    ASSERT_NE(io, nullptr);
    // Both products in the list exist for this vendor, and 0x2040 is named first. The device with
    // 0x2030 is opened because it comes first in the table.
    EXPECT_EQ(devs.opens("/dev/sim-hid0"), 1u);
    EXPECT_EQ(take(M_io_hid_get_path(io)), "/dev/sim-hid0");
    EXPECT_EQ(take(M_io_hid_get_manufacturer(io)), "Maker");
    EXPECT_EQ(take(M_io_hid_get_product(io)), "Pad");
    EXPECT_EQ(take(M_io_hid_get_serial(io)), "AB12");
    EXPECT_EQ(M_io_hid_get_vendorid(io), 0x0ACD);
    EXPECT_EQ(M_io_hid_get_productid(io), 0x2030);
    size_t in = 1, out = 1;
    M_io_hid_get_max_report_sizes(io, &in, &out);
    // From desc_ids: 8 * 8 bits in and 8 * 4 bits out, with the report id byte not counted.
    EXPECT_EQ(in, 8u);
    EXPECT_EQ(out, 4u);
    M_io_layer_t *layer = M_io_hid_get_top_hid_layer(io);
    EXPECT_NE(layer, nullptr);
    // The layer obtained above is given back before the io object is destroyed.
    M_io_layer_release(layer);
    M_io_destroy(io);
}

TEST(HidDevice, PlatformTableReturnsWhenTheSimulationEnds)
{
    {
        sim::hid_devices devs(table());
        M_io_hid_enum_t *e = M_io_hid_enum(0, nullptr, 0, nullptr);
        EXPECT_EQ(M_io_hid_enum_count(e), 4u);
        M_io_hid_enum_destroy(e);
    }
    // With the table gone the enumeration is null again, as on a platform without a back end.
    // Opening by path then says NOTIMPL, while creating by ids finds no device and says NOTFOUND.
    EXPECT_EQ(M_io_hid_enum(0, nullptr, 0, nullptr), nullptr);
    M_io_t      *io  = nullptr;
    M_io_error_t err = M_IO_ERROR_SUCCESS;
    EXPECT_EQ(M_io_hid_open("/dev/sim-hid0", &err), nullptr);
    EXPECT_EQ(err, M_IO_ERROR_NOTIMPL);
    EXPECT_EQ(M_io_hid_create(&io, 0x0ACD, 0x2030, nullptr), M_IO_ERROR_NOTFOUND);
}

TEST(HidDevice, ReportsWithReportIds)
{
    sim::hid_devices devs(table());
    session          s;
    ASSERT_TRUE(s.open(M_IO_ERROR_SUCCESS, 0x0ACD, 0x2030, nullptr));
    EXPECT_EQ(M_io_get_state(s.io), M_IO_STATE_CONNECTED);

    /* Reports come up as sent, id first; two reports keep their bytes. */
    ASSERT_TRUE(devs.send_report("/dev/sim-hid0", {0x02, 'a', 'b', 0x00, 0xFF}));
    ASSERT_TRUE(devs.send_report("/dev/sim-hid0", {0x02, 'c'}));
    // 7 bytes are the 5 of the first report plus the 2 of the second, so the wait cannot end after
    // only one of them.
    ASSERT_TRUE(s.until(M_EVENT_TYPE_READ, 7));
    EXPECT_EQ(s.data, (bytes{0x02, 'a', 'b', 0x00, 0xFF, 0x02, 'c'}));

    /* Writes go out whole, report id included, one report per packet. */
    EXPECT_EQ(s.write({0x05, 1, 2, 3}), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(s.write({0x06}), M_IO_ERROR_SUCCESS);
    bytes r;
    ASSERT_TRUE(devs.recv_report("/dev/sim-hid0", &r));
    EXPECT_EQ(r, (bytes{0x05, 1, 2, 3}));
    ASSERT_TRUE(devs.recv_report("/dev/sim-hid0", &r));
    EXPECT_EQ(r, (bytes{0x06}));
    // An empty write lacks even the id byte and is refused.
    EXPECT_EQ(s.write({}), M_IO_ERROR_INVALID);
}

TEST(HidDevice, ReportsWithoutReportIds)
{
    sim::hid_devices devs(table());
    session          s;
    s.chunk = 3; /* smaller than a report: handed out over several reads */
    ASSERT_TRUE(s.open(M_IO_ERROR_SUCCESS, 0x0ACD, 0x2040, nullptr));

    ASSERT_TRUE(devs.send_report("/dev/sim-hid1", {1, 2, 3, 4, 5, 6, 7}));
    ASSERT_TRUE(devs.send_report("/dev/sim-hid1", {9}));
    // Each report comes up with a 0 in the id slot, which makes (1 + 7) + (1 + 1) = 10 bytes. With
    // a chunk of 3 the first report is read as 3, 3 and 2 bytes.
    ASSERT_TRUE(s.until(M_EVENT_TYPE_READ, 10));
    EXPECT_EQ(s.data, (bytes{0, 1, 2, 3, 4, 5, 6, 7, 0, 9}));

    /* The empty id slot is dropped; any other id is refused. */
    EXPECT_EQ(s.write({0, 0xAA, 0xBB}), M_IO_ERROR_SUCCESS);
    // Only the id slot and no data: an empty report goes out, which the second receive below sees
    // as success with no bytes.
    EXPECT_EQ(s.write({0}), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(s.write({7, 0xAA}), M_IO_ERROR_INVALID);
    bytes r;
    ASSERT_TRUE(devs.recv_report("/dev/sim-hid1", &r));
    EXPECT_EQ(r, (bytes{0xAA, 0xBB}));
    ASSERT_TRUE(devs.recv_report("/dev/sim-hid1", &r));
    EXPECT_EQ(r, bytes{});
    // Nothing more may arrive, which shows that the refused write with id 7 sent nothing.
    EXPECT_FALSE(devs.recv_report("/dev/sim-hid1", &r, 20));
}

TEST(HidDevice, Disconnects)
{
    sim::hid_devices devs(table());
    {
        /* Unplugged: reports already sent are read, then DISCONNECTED. */
        session s;
        ASSERT_TRUE(s.open(M_IO_ERROR_SUCCESS, 0x0ACD, 0x2030, nullptr));
        unsigned char none[8];
        size_t        got = 0;
        // Nothing has been sent yet, so this read would block. It leaves that result behind before
        // the unplugging, for the error text check further down.
        EXPECT_EQ(M_io_read(s.io, none, sizeof(none), &got), M_IO_ERROR_WOULDBLOCK);
        ASSERT_TRUE(devs.send_report("/dev/sim-hid0", {0x02, 'z'}));
        devs.unplug("/dev/sim-hid0");
        // The report was sent before the unplugging, so the callback must have read it by the time
        // this event arrives.
        ASSERT_TRUE(s.until(M_EVENT_TYPE_DISCONNECTED));
        EXPECT_EQ(s.data, (bytes{0x02, 'z'}));
        EXPECT_EQ(M_io_get_state(s.io), M_IO_STATE_DISCONNECTED);
        /* The reads that emptied the device before would have blocked: no
         * error of theirs stands for the unplugging. */
        char msg[128];
        M_io_get_error_string(s.io, msg, sizeof(msg));
        EXPECT_STREQ(msg, "Gracefully Closed Connection");
        EXPECT_NE(s.write({0x02, 1}), M_IO_ERROR_SUCCESS);
    }
    {
        /* Closed by the host: the device sees its end close. */
        session s;
        ASSERT_TRUE(s.open(M_IO_ERROR_SUCCESS, 0x0ACD, 0x2030, nullptr));
        // The count belongs to the device table, which both sessions share, so this is the second
        // open.
        EXPECT_EQ(devs.opens("/dev/sim-hid0"), 2u);
        M_io_disconnect(s.io);
        ASSERT_TRUE(s.until(M_EVENT_TYPE_DISCONNECTED));
        EXPECT_EQ(M_io_get_state(s.io), M_IO_STATE_DISCONNECTED);
        bytes r;
        ASSERT_TRUE(devs.recv_report("/dev/sim-hid0", &r));
        EXPECT_TRUE(r.empty()); /* end of file */
    }
}

// The table may change while a device is open (a simulation ending before
// the library lets go of its device): the open object is still served by
// the back end that opened it, and destroying it takes its descriptor out
// of the loop and closes it.
TEST(HidDevice, AnOpenDeviceKeepsItsBackEndWhenTheTableChanges)
{
    // Declared outside the inner block so that the session outlives the device table.
    session s;
    int     dev = -1;
    {
        sim::hid_devices devs(table());
        ASSERT_TRUE(s.open(M_IO_ERROR_SUCCESS, 0x0ACD, 0x2030, nullptr));
        // Duplicates the device's end of the connection, so the test can still play the device
        // after the table has closed its own descriptor.
        dev = fcntl(devs.peer("/dev/sim-hid0"), F_DUPFD_CLOEXEC, 0);
        ASSERT_NE(dev, -1);
    }
    // The escape ends before q, which is not a hex digit, so this is the two bytes 0x02 and 'q'.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the test.
    ASSERT_EQ(send(dev, "\x02q", 2, MSG_NOSIGNAL), 2);
    ASSERT_TRUE(s.until(M_EVENT_TYPE_READ, 2));
    EXPECT_EQ(s.data, (bytes{0x02, 'q'}));
    EXPECT_EQ(s.write({0x02, 'r'}), M_IO_ERROR_SUCCESS);
    char   got[8];
    pollfd p{dev, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    // The report arrives whole, id byte included, through the back end that opened the device.
    EXPECT_EQ(recv(dev, got, sizeof(got), 0), 2);

    M_io_destroy(s.io);
    // Keeps the session's destructor from destroying the object a second time.
    s.io           = nullptr;
    const size_t n = s.seen.size();
    // The result is ignored because the send may well fail with the other end closed. If the
    // descriptor were still in the loop, the run below would add to the seen events.
    send(dev, "\x02s", 2, MSG_NOSIGNAL); /* nobody may take it now */
    M_event_loop(s.e, 50);
    EXPECT_EQ(s.seen.size(), n);
    p = {dev, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    // poll reports POLLHUP without being asked for it once the other end is closed, so it proves
    // that destroying the object closed the host's descriptor.
    EXPECT_NE(p.revents & POLLHUP, 0) << "the host's end is still open";
    close(dev);
}

} // namespace
