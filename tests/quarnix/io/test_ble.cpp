// BLE transport and device cache against the simulated central manager.
#include <gtest/gtest.h>

#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_ble.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/thread/m_thread.h>

#include "platform/m_main_queue.hpp"
#include "quarnix/io/m_io_ble_int.hpp"
#include "sim/ble_sim.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mainq = quarnix::platform::mainq;
namespace pb    = quarnix::platform::ble;

// The layout that pad() gives its devices: SVC holds the writable WCHR and the notifying NCHR,
// SVC2 holds the readable INFO. "180A" sorts before "FFF0", which the service order check relies
// on.
const char *const SVC   = "FFF0";
const char *const WCHR  = "FFF1";
const char *const NCHR  = "FFF2";
const char *const SVC2  = "180A";
const char *const INFO  = "2A29";

// Builds the standard simulated device. Only SVC is advertised, so SVC2 can become known through
// discovery alone; tests change single fields of the result to script failures or delays.
sim::ble_device pad(const std::string &id, const std::string &name = "Pad")
{
    sim::ble_device d;
    d.id        = id;
    d.name      = name;
    d.adv_uuids = {SVC};
    d.services  = {{SVC, {{WCHR, pb::PROP_WRITE | pb::PROP_WRITE_NORESP, ""}, {NCHR, pb::PROP_NOTIFY, ""}}},
                   {SVC2, {{INFO, pb::PROP_READ, "Maker Inc"}}}};
    return d;
}

// Events seen by one object, with the error read at each of them. Both vectors grow together, so
// errors.back() belongs to the latest event. There is no lock because the fixture's loop runs in
// the test thread.
struct recorder {
    std::vector<M_event_type_t> seen;
    std::vector<M_io_error_t>   errors;
    size_t count(M_event_type_t t) const
    {
        size_t n = 0;
        for (auto s : seen)
            n += s == t;
        return n;
    }
};

void on_event(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *r = static_cast<recorder *>(arg);
    r->seen.push_back(type);
    /* The main queue sets the error under the object's lock. */
    M_io_lock(io);
    r->errors.push_back(M_io_get_error(io));
    M_io_unlock(io);
}

std::string error_text(M_io_t *io)
{
    char buf[256];
    M_io_get_error_string(io, buf, sizeof(buf));
    return buf;
}

// Time source for the expiry test. It sits at file level because fake_clock takes no argument
// through which the value could reach it.
std::atomic<int64_t> fake_now{0};
int64_t              fake_clock()
{
    return fake_now.load();
}

// What one read returned, copied out of the buffer and the meta. has_rssi tells a record without a
// signal strength from one whose value is 0.
struct read_result {
    M_io_error_t         err;
    M_io_ble_read_kind_t kind;
    std::string          service, characteristic, bytes;
    int64_t              rssi     = 0;
    bool                 has_rssi = false;
};

// Fixture around one simulated central and one event loop that the test thread drives itself.
// Nothing reaches a recorder unless run_until() or settle() runs the loop, while the main queue
// works on its own and is waited for with mainq::wait_idle().
class Ble : public ::testing::Test {
protected:
    std::unique_ptr<sim::ble_central> sim;
    M_event_t                        *e = nullptr;
    // Objects that TearDown destroys. open() adds to it and drop_io() blanks an entry.
    std::vector<M_io_t *>             ios;

    void SetUp() override
    {
        // The simulation is in place before a test can create an object that needs the platform.
        sim = std::make_unique<sim::ble_central>();
        e   = M_event_create(M_EVENT_FLAG_NONE);
    }

    // The order matters: objects go before the loop they are on, the loop before the library
    // clean-up, and the main queue is drained once more so that queued releases are done before
    // the counts are checked.
    void TearDown() override
    {
        for (M_io_t *io : ios)
            M_io_destroy(io);
        /* Let the close requests reach the platform. */
        mainq::wait_idle();
        M_event_loop(e, 5);
        M_event_destroy(e);
        M_library_cleanup();
        mainq::wait_idle();
        // Puts the normal clock back, so a fake one set by a test does not carry over to the next.
        quarnix::io::ble::set_clock(nullptr);
        // Run after every test of the fixture: a peripheral still retained, or a manager that
        // outlived the clean-up, fails the test that left it behind.
        EXPECT_EQ(sim->live_refs(), 0);
        EXPECT_FALSE(sim->manager_alive());
        sim.reset();
    }

    // Runs the loop until pred holds (false after ms).
    bool run_until(const std::function<bool()> &pred, uint64_t ms = 30000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The predicate is tried before the deadline, so a condition met during the last slice
        // still counts as success.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            M_event_loop(e, 5);
        }
        return true;
    }

    // Runs the loop for the whole time, whatever happens. Tests use it to show that something does
    // not occur, such as a second DISCONNECTED, which run_until() cannot do.
    void settle(uint64_t ms = 30)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            M_event_loop(e, 5);
    }

    // Adds an object to the loop and advertises dev until it connects.
    M_io_t *open(recorder &r, const std::string &id, uint64_t timeout = 30000)
    {
        // Only creates the object and puts it on the loop. Advertising is left to the caller:
        // connected() does it, while RadioStates leaves a device silent to keep its object
        // waiting.
        M_io_t *io = nullptr;
        EXPECT_EQ(M_io_ble_create(&io, id.c_str(), timeout), M_IO_ERROR_SUCCESS);
        // Recorded at once, so TearDown destroys the object even if the test stops at a failed
        // assertion.
        ios.push_back(io);
        EXPECT_TRUE(M_event_add(e, io, on_event, &r));
        return io;
    }

    // Advertises on every pass, because an advertisement sent before the scan has started may go
    // unseen. An ERROR ends the wait too and also gives true, so callers check for CONNECTED
    // themselves.
    bool advertise_until_connected(recorder &r, const std::string &id)
    {
        return run_until([&] {
            sim->advertise(id);
            return r.count(M_EVENT_TYPE_CONNECTED) > 0 || r.count(M_EVENT_TYPE_ERROR) > 0;
        });
    }

    // Uses EXPECT because ASSERT needs a void function; after a failure the io is still returned
    // and the test goes on.
    M_io_t *connected(recorder &r, const std::string &id)
    {
        M_io_t *io = open(r, id);
        EXPECT_TRUE(advertise_until_connected(r, id));
        EXPECT_EQ(r.count(M_EVENT_TYPE_CONNECTED), 1u);
        return io;
    }

    // Destroys an object in the middle of a test and blanks its slot, so that TearDown does not
    // destroy it a second time.
    void drop_io(M_io_t *io)
    {
        for (auto &p : ios)
            if (p == io)
                p = nullptr;
        M_io_destroy(io);
    }

    // A write that may meet the cache busy with the main queue (would
    // block) and is then tried again, as a caller does on WRITE.
    M_io_error_t write(M_io_t *io, M_io_ble_write_kind_t kind, const char *svc, const char *chr,
                       const std::string &bytes = "", int notify = -1)
    {
        // Starting at "would block" gets the loop going. Only that status is retried, up to 200
        // tries with 200 microseconds between them, about 40 ms of sleep in all; success or
        // another error returns at once.
        M_io_error_t err = M_IO_ERROR_WOULDBLOCK;
        for (int i = 0; i < 200 && err == M_IO_ERROR_WOULDBLOCK; i++) {
            if (i > 0) {
                mainq::wait_idle();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            err = write_once(io, kind, svc, chr, bytes, notify);
        }
        return err;
    }

    // A single attempt, for tests where "would block" is the expected answer and write() would
    // retry it away. A null svc or chr and a negative notify leave that key out of the meta, which
    // is how the tests build incomplete requests.
    M_io_error_t write_once(M_io_t *io, M_io_ble_write_kind_t kind, const char *svc, const char *chr,
                            const std::string &bytes = "", int notify = -1)
    {
        M_io_meta_t *meta = M_io_meta_create();
        M_io_ble_meta_set_write_type(io, meta, kind);
        if (svc != nullptr)
            M_io_ble_meta_set_service(io, meta, svc);
        if (chr != nullptr)
            M_io_ble_meta_set_characteristic(io, meta, chr);
        if (notify >= 0)
            M_io_ble_meta_set_notify(io, meta, notify != 0);
        /* Straight to the layer, as a driver's framing layer above it does. */
        size_t n = bytes.size();
        // The layer call goes around the public write function, so the object's lock is taken here
        // by hand.
        M_io_lock(io);
        M_io_error_t err = M_io_layer_write(io, 0, bytes.empty() ? nullptr : reinterpret_cast<const unsigned char *>(bytes.data()),
                                            &n, meta);
        M_io_unlock(io);
        // n goes in as the offered size and comes back as the accepted size; a successful write
        // must have taken all of it.
        if (err == M_IO_ERROR_SUCCESS && !bytes.empty()) {
            EXPECT_EQ(n, bytes.size());
        }
        M_io_meta_destroy(meta);
        return err;
    }

    // One read straight from the layer. With null_buf neither a buffer nor a length is passed,
    // which asks for the record's description alone; a small buf_len takes a record in parts.
    read_result read(M_io_t *io, size_t buf_len = 4096, bool null_buf = false)
    {
        read_result  r{};
        M_io_meta_t *meta = M_io_meta_create();
        std::string  buf(buf_len, '\0');
        size_t n = buf.size();
        M_io_lock(io);
        r.err = M_io_layer_read(io, 0, null_buf ? nullptr : reinterpret_cast<unsigned char *>(buf.data()),
                                null_buf ? nullptr : &n, meta);
        M_io_unlock(io);
        // Without this, a failed read could leave n at the buffer size and bytes would come back
        // as a run of zero bytes.
        if (null_buf || r.err != M_IO_ERROR_SUCCESS)
            n = 0;
        r.kind         = M_io_ble_meta_get_read_type(io, meta);
        const char *s  = M_io_ble_meta_get_service(io, meta);
        const char *c  = M_io_ble_meta_get_characteristic(io, meta);
        // The strings are copied before the meta they were asked from is destroyed; a missing key
        // becomes "".
        r.service      = s != nullptr ? s : "";
        r.characteristic = c != nullptr ? c : "";
        r.bytes          = buf.substr(0, n);
        r.has_rssi       = M_io_ble_meta_get_rssi(io, meta, &r.rssi);
        M_io_meta_destroy(meta);
        return r;
    }
};

} // namespace

TEST(BleRecords, TimeoutsAndCreation)
{
    struct tc {
        uint64_t in, out;
    };
    // 0 selects the default of 60000 ms, values up to 300000 pass unchanged and larger ones are
    // cut to that: 300001 gives 300000.
    for (const tc &c : {tc{0, 60000}, tc{1, 1}, tc{300000, 300000}, tc{300001, 300000}, tc{400000, 300000}})
        EXPECT_EQ(M_io_ble_validate_timeout(c.in), c.out) << c.in;

    M_io_t *io = nullptr;
    EXPECT_EQ(M_io_ble_create(nullptr, "ID", 0), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_ble_create(&io, "", 0), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_ble_create(&io, nullptr, 0), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_ble_create_with_service(&io, "", 0), M_IO_ERROR_INVALID);
    // None of the refused calls may have stored an object.
    EXPECT_EQ(io, nullptr);

    struct made {
        bool        by_service;
        uint64_t    timeout, stored;
        const char *id, *svc;
    };
    // The time-out is stored after validation, so 400000 is kept as 300000. An object made by
    // identifier has an empty service, and one made by service an empty identifier.
    for (const made &m : {made{false, 0, 60000, "ID-1", ""}, made{false, 400000, 300000, "ID-1", ""},
                          made{true, 1500, 1500, "", SVC}}) {
        ASSERT_EQ(m.by_service ? M_io_ble_create_with_service(&io, SVC, m.timeout)
                               : M_io_ble_create(&io, "ID-1", m.timeout),
                  M_IO_ERROR_SUCCESS);
        // Reaches into the layer's handle to see what creation stored. The acquired layer is
        // released again before the object is used further and destroyed.
        M_io_layer_t *layer = M_io_layer_acquire(io, 0, "BLE");
        ASSERT_NE(layer, nullptr);
        M_io_handle *h = M_io_layer_get_handle(layer);
        EXPECT_EQ(h->timeout_ms, m.stored);
        EXPECT_STREQ(h->identifier, m.id);
        EXPECT_STREQ(h->service_uuid, m.svc);
        EXPECT_NE(h->wcomplete, nullptr);
        M_io_layer_release(layer);
        /* Nothing is known before connecting. */
        EXPECT_EQ(M_io_ble_get_identifier(io), nullptr);
        EXPECT_EQ(M_io_ble_get_services(io), nullptr);
        // Starts at 9 so that the zeros below prove the call wrote both values.
        size_t w = 9, wo = 9;
        M_io_ble_get_max_write_sizes(io, &w, &wo);
        EXPECT_EQ(w, 0u);
        EXPECT_EQ(wo, 0u);
        M_io_destroy(io);
    }
}

TEST(BleRecords, ReceivedDataQueue)
{
    M_llist *q = M_io_ble_rdata_queue_create();
    const unsigned char b[] = "abcdef";
    /* Refusals. */
    EXPECT_FALSE(M_io_ble_rdata_queue_add_read(nullptr, SVC, WCHR, b, 1));
    EXPECT_FALSE(M_io_ble_rdata_queue_add_read(q, "", WCHR, b, 1));
    EXPECT_FALSE(M_io_ble_rdata_queue_add_read(q, SVC, "", b, 1));
    EXPECT_FALSE(M_io_ble_rdata_queue_add_read(q, SVC, WCHR, nullptr, 1));
    EXPECT_FALSE(M_io_ble_rdata_queue_add_read(q, SVC, WCHR, b, 0));
    EXPECT_FALSE(M_io_ble_rdata_queue_add_notify(q, SVC, ""));
    // A refused record must leave nothing behind in the queue.
    EXPECT_EQ(M_llist_len(q), 0u);
    /* Chunks of one characteristic merge (case aside); another one in between
     * or a non-data record starts a new record. */
    EXPECT_TRUE(M_io_ble_rdata_queue_add_read(q, "fff0", "fff1", b, 2));
    // Same characteristic as the record before, in other letter case: "ab" and "cd" become one
    // record "abcd".
    EXPECT_TRUE(M_io_ble_rdata_queue_add_read(q, "FFF0", "FFF1", b + 2, 2));
    EXPECT_TRUE(M_io_ble_rdata_queue_add_read(q, SVC, NCHR, b, 1));
    EXPECT_TRUE(M_io_ble_rdata_queue_add_read(q, SVC, WCHR, b, 1));
    EXPECT_TRUE(M_io_ble_rdata_queue_add_rssi(q, -42));
    EXPECT_TRUE(M_io_ble_rdata_queue_add_read(q, SVC, WCHR, b, 1));
    EXPECT_TRUE(M_io_ble_rdata_queue_add_notify(q, SVC, NCHR));
    // Seven additions give six records: the merged "abcd", NCHR data, WCHR data, the RSSI, WCHR
    // data again and the notify change. WCHR data starts a new record twice because something else
    // came in between.
    ASSERT_EQ(M_llist_len(q), 6u);
    auto *first = static_cast<M_io_ble_rdata_t *>(M_llist_node_val(M_llist_first(q)));
    EXPECT_EQ(std::string(M_buf_peek(first->u.data.bytes), M_buf_len(first->u.data.bytes)), "abcd");
    M_llist_destroy(q, true);
}

TEST(BleRecords, WriteCompletionsAndEnumeration)
{
    M_list *q = M_io_ble_wcomplete_queue_create();
    EXPECT_FALSE(M_io_ble_wcomplete_queue_push(q, "", WCHR));
    EXPECT_TRUE(M_io_ble_wcomplete_queue_push(q, SVC, WCHR));
    EXPECT_TRUE(M_io_ble_wcomplete_queue_push(q, "fff0", "fff1")); /* the same pair */
    EXPECT_TRUE(M_io_ble_wcomplete_queue_push(q, SVC, NCHR));
    // Three accepted pushes leave two entries, as a pair already queued is not added again
    // although the push reports success.
    EXPECT_EQ(M_list_len(q), 2u);
    char *s = nullptr, *c = nullptr;
    // The popped strings belong to the caller, hence the M_free calls after each pop.
    ASSERT_TRUE(M_io_ble_wcomplete_queue_pop(q, &s, &c));
    EXPECT_STREQ(c, NCHR); /* newest first */
    M_free(s);
    M_free(c);
    ASSERT_TRUE(M_io_ble_wcomplete_queue_pop(q, &s, &c));
    EXPECT_STREQ(c, WCHR);
    M_free(s);
    M_free(c);
    // An empty queue answers false.
    EXPECT_FALSE(M_io_ble_wcomplete_queue_pop(q, &s, &c));
    M_list_destroy(q, true);

    M_io_ble_enum_t       *en = M_io_ble_enum_init();
    M_io_ble_enum_device_t d{};
    M_str_cpy(d.identifier, sizeof(d.identifier), "ID-9");
    M_str_cpy(d.name, sizeof(d.name), "Nine");
    d.service_uuids = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_insert(d.service_uuids, SVC);
    d.last_seen = 77;
    M_io_ble_enum_add(en, &d);
    M_io_ble_enum_add(en, nullptr);
    // The source list is destroyed before the entries are read, so the checks below hold only if
    // the enumeration made its own copy.
    M_list_str_destroy(d.service_uuids);
    // The null device added nothing.
    ASSERT_EQ(M_io_ble_enum_count(en), 1u);
    EXPECT_STREQ(M_io_ble_enum_identifier(en, 0), "ID-9");
    EXPECT_STREQ(M_io_ble_enum_name(en, 0), "Nine");
    EXPECT_EQ(M_io_ble_enum_last_seen(en, 0), 77);
    M_list_str *l = M_io_ble_enum_service_uuids(en, 0);
    ASSERT_EQ(M_list_str_len(l), 1u);
    EXPECT_STREQ(M_list_str_at(l, 0), SVC);
    M_list_str_destroy(l);
    // Index 1 is past the only entry: text comes back as null and the time as 0.
    EXPECT_EQ(M_io_ble_enum_identifier(en, 1), nullptr);
    EXPECT_EQ(M_io_ble_enum_last_seen(en, 1), 0);
    EXPECT_EQ(M_io_ble_enum_count(nullptr), 0u);
    M_io_ble_enum_destroy(en);
    M_io_ble_enum_destroy(nullptr);
}

// Walks one device through its whole life: connect, describe, list, refuse a second user,
// disconnect.
TEST_F(Ble, ConnectDiscoverAndDescribe)
{
    sim->add(pad("DEV-1", "Pad One"));
    recorder r;
    M_io_t  *io = connected(r, "DEV-1");
    ASSERT_EQ(M_io_get_state(io), M_IO_STATE_CONNECTED);

    char *id = M_io_ble_get_identifier(io);
    EXPECT_STREQ(id, "DEV-1");
    M_free(id);
    char *name = M_io_ble_get_name(io);
    EXPECT_STREQ(name, "Pad One");
    M_free(name);
    M_list_str *svcs = M_io_ble_get_services(io);
    ASSERT_EQ(M_list_str_len(svcs), 2u);
    EXPECT_STREQ(M_list_str_at(svcs, 0), SVC2); /* ascending */
    EXPECT_STREQ(M_list_str_at(svcs, 1), SVC);
    M_list_str_destroy(svcs);
    M_list_str *chars = M_io_ble_get_service_characteristics(io, SVC);
    ASSERT_EQ(M_list_str_len(chars), 2u);
    EXPECT_STREQ(M_list_str_at(chars, 0), WCHR);
    M_list_str_destroy(chars);
    // An unknown service gives null, not an empty list.
    EXPECT_EQ(M_io_ble_get_service_characteristics(io, "ABCD"), nullptr);

    struct prop {
        const char *svc, *chr;
        uint32_t    bits;
    };
    // Properties are looked up by the pair: INFO exists, but under SVC2, so asking for it under
    // SVC gives 0, as an unknown service does.
    for (const prop &p : {prop{SVC, WCHR, M_IO_BLE_CHAR_WRITE | M_IO_BLE_CHAR_WRITE_NORESP},
                          prop{SVC, NCHR, M_IO_BLE_CHAR_NOTIFY}, prop{SVC2, INFO, M_IO_BLE_CHAR_READ},
                          prop{SVC, INFO, 0}, prop{"ABCD", WCHR, 0}})
        EXPECT_EQ(M_io_ble_get_characteristic_properties(io, p.svc, p.chr), p.bits) << p.svc << "/" << p.chr;
    size_t w = 0, wo = 0;
    M_io_ble_get_max_write_sizes(io, &w, &wo);
    EXPECT_EQ(w, 512u);
    // The limit for writes without response; the next test sends 182 bytes and has 183 refused.
    EXPECT_EQ(wo, 182u);
    // Either result may be left out.
    M_io_ble_get_max_write_sizes(io, nullptr, nullptr);

    /* The enumeration lists it with its advertised and discovered services. */
    M_io_ble_enum_t *en = M_io_ble_enum();
    ASSERT_EQ(M_io_ble_enum_count(en), 1u);
    EXPECT_STREQ(M_io_ble_enum_name(en, 0), "Pad One");
    M_list_str *l = M_io_ble_enum_service_uuids(en, 0);
    // SVC is both advertised and discovered but is listed once; SVC2 comes from discovery, which
    // makes two.
    EXPECT_EQ(M_list_str_len(l), 2u);
    M_list_str_destroy(l);
    M_io_ble_enum_destroy(en);

    /* A second object for the same device is refused. */
    recorder r2;
    M_io_t  *io2 = open(r2, "DEV-1");
    // No advertising is needed here: the refusal comes because the first object already holds the
    // device.
    ASSERT_TRUE(run_until([&] { return r2.count(M_EVENT_TYPE_ERROR) > 0; }));
    EXPECT_EQ(error_text(io2), "Device in use");
    drop_io(io2);
    // Gives the refused object's close time to act, so the checks below would show if it took the
    // first object's link down.
    settle();
    EXPECT_EQ(M_io_get_state(io), M_IO_STATE_CONNECTED); /* untouched by the refused one */
    EXPECT_EQ(sim->link("DEV-1"), pb::LINK_CONNECTED);

    /* One DISCONNECTED for one disconnect; the link is let go. */
    M_io_disconnect(io);
    // The loop keeps running after the first DISCONNECTED, so a duplicate or a stray ERROR would
    // be recorded.
    settle(50);
    EXPECT_EQ(r.count(M_EVENT_TYPE_DISCONNECTED), 1u);
    EXPECT_EQ(r.count(M_EVENT_TYPE_ERROR), 0u);
    EXPECT_TRUE(run_until([&] { return sim->link("DEV-1") == pb::LINK_DISCONNECTED; }));
}

// One connection is taken through all the request kinds in turn. Events add up in the recorder, so
// each step notes the current count and waits for it to grow.
TEST_F(Ble, WritesReadsAndNotifications)
{
    sim::ble_device d = pad("DEV-2");
    // Acknowledgements come only when the test calls sim->ack(), which keeps a write in flight for
    // as long as needed.
    d.hold_acks       = true;
    sim->add(d);
    recorder r;
    M_io_t  *io = connected(r, "DEV-2");

    /* Notifications on: a notify write without key 6 enables. */
    ASSERT_EQ(write(io, M_IO_BLE_WRITE_NOTIFY_REQUEST, SVC, NCHR), M_IO_ERROR_SUCCESS);
    // The change of state is itself a record in the receive queue: it raises READ and has to be
    // read off like data.
    ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_READ) > 0; }));
    read_result rr = read(io);
    EXPECT_EQ(rr.kind, M_IO_BLE_READ_NOTIFY_CHANGED);
    EXPECT_EQ(rr.characteristic, NCHR);
    EXPECT_TRUE(sim->notifying("DEV-2", SVC, NCHR));
    /* Asking for the state it is in already answers at once. */
    ASSERT_EQ(write(io, M_IO_BLE_WRITE_NOTIFY_REQUEST, SVC, NCHR, "", 1), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_READ) > 1; }));
    EXPECT_EQ(read(io).kind, M_IO_BLE_READ_NOTIFY_CHANGED);

    /* Write with response: WRITE only on the acknowledgement; one in flight. */
    size_t writes_before = r.count(M_EVENT_TYPE_WRITE);
    ASSERT_EQ(write(io, M_IO_BLE_WRITE_WITH_RESPONSE, SVC, WCHR, "hello"), M_IO_ERROR_SUCCESS);
    // A single attempt, since the refusal is the point here; write() would retry it for its full
    // count.
    EXPECT_EQ(write_once(io, M_IO_BLE_WRITE_WITH_RESPONSE, SVC, WCHR, "again"), M_IO_ERROR_WOULDBLOCK);
    // Time for a WRITE to arrive too early, before the acknowledgement is given.
    settle();
    EXPECT_EQ(r.count(M_EVENT_TYPE_WRITE), writes_before);
    sim->ack("DEV-2");
    ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_WRITE) > writes_before; }));
    char *s = nullptr, *c = nullptr;
    ASSERT_TRUE(M_io_ble_get_last_write_characteristic(io, &s, &c));
    EXPECT_STREQ(s, SVC);
    EXPECT_STREQ(c, WCHR);
    M_free(s);
    M_free(c);
    // The first call took the completed pair out, so a second one finds nothing.
    EXPECT_FALSE(M_io_ble_get_last_write_characteristic(io, &s, &c));

    /* Without response: WRITE follows without an acknowledgement. */
    writes_before = r.count(M_EVENT_TYPE_WRITE);
    ASSERT_EQ(write(io, M_IO_BLE_WRITE_WITHOUT_RESPONSE, SVC, WCHR, "quick"), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_WRITE) > writes_before; }));
    auto sent = sim->writes("DEV-2");
    // Two writes, not three: the refused "again" never reached the platform.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, "hello");
    EXPECT_FALSE(sent[0].without_response);
    EXPECT_EQ(sent[1].bytes, "quick");
    EXPECT_TRUE(sent[1].without_response);

    /* Bad writes. */
    struct bad {
        int         kind;
        const char *svc, *chr, *bytes;
        M_io_error_t err;
    };
    // The rows leave out the characteristic, the service or the data, or name an unknown
    // characteristic or kind. write() retries only "would block", so these errors come back from
    // the first attempt.
    for (const bad &b : {bad{0, SVC, nullptr, "x", M_IO_ERROR_INVALID}, bad{0, nullptr, WCHR, "x", M_IO_ERROR_INVALID},
                         bad{0, SVC, WCHR, "", M_IO_ERROR_INVALID}, bad{0, SVC, "ABCD", "x", M_IO_ERROR_INVALID},
                         bad{2, SVC, nullptr, "", M_IO_ERROR_INVALID}, bad{4, nullptr, NCHR, "", M_IO_ERROR_INVALID},
                         bad{9, SVC, WCHR, "x", M_IO_ERROR_INVALID}})
        EXPECT_EQ(write(io, static_cast<M_io_ble_write_kind_t>(b.kind), b.svc, b.chr, b.bytes), b.err) << b.kind;
    /* A meta never given BLE data. */
    M_io_meta_t *plain = M_io_meta_create();
    size_t       n     = 0;
    EXPECT_EQ(M_io_write_meta(io, reinterpret_cast<const unsigned char *>("x"), 1, &n, plain), M_IO_ERROR_INVALID);
    // With no meta there is nothing to say which characteristic the bytes are for.
    EXPECT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>("x"), 1, &n), M_IO_ERROR_INVALID);
    M_io_meta_destroy(plain);
    /* Without response above the largest single write is refused. */
    EXPECT_EQ(write(io, M_IO_BLE_WRITE_WITHOUT_RESPONSE, SVC, WCHR, std::string(183, 'z')), M_IO_ERROR_INVALID);
    EXPECT_EQ(write(io, M_IO_BLE_WRITE_WITHOUT_RESPONSE, SVC, WCHR, std::string(182, 'z')), M_IO_ERROR_SUCCESS);

    /* Read request and RSSI. */
    size_t reads = r.count(M_EVENT_TYPE_READ);
    ASSERT_EQ(write(io, M_IO_BLE_WRITE_READ_REQUEST, SVC2, INFO), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_READ) > reads; }));
    /* A NULL buffer sets the keys and consumes nothing. */
    rr = read(io, 0, true);
    EXPECT_EQ(rr.err, M_IO_ERROR_SUCCESS);
    EXPECT_EQ(rr.kind, M_IO_BLE_READ_DATA);
    EXPECT_EQ(rr.characteristic, INFO);
    EXPECT_FALSE(rr.has_rssi);
    // The description-only read left the record in place, so this one still gets all of its bytes.
    rr = read(io);
    EXPECT_EQ(rr.bytes, "Maker Inc");
    EXPECT_EQ(rr.service, SVC2);
    EXPECT_FALSE(rr.has_rssi);
    // The record is used up by the read that took its last byte.
    EXPECT_EQ(read(io).err, M_IO_ERROR_WOULDBLOCK);

    reads = r.count(M_EVENT_TYPE_READ);
    // The signal strength belongs to the link, so neither a service nor a characteristic is named.
    ASSERT_EQ(write(io, M_IO_BLE_WRITE_RSSI_REQUEST, nullptr, nullptr), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_READ) > reads; }));
    rr = read(io);
    EXPECT_EQ(rr.kind, M_IO_BLE_READ_RSSI);
    EXPECT_TRUE(rr.has_rssi);
    EXPECT_EQ(rr.rssi, -60);

    /* Chunks merge per characteristic; reads never cross records. */
    sim->notify("DEV-2", SVC, NCHR, "ab");
    sim->notify("DEV-2", SVC, NCHR, "cd");
    sim->notify("DEV-2", SVC2, INFO, "XY");
    sim->notify("DEV-2", SVC, NCHR, "ef");
    // Notifications reach the receive queue through the main queue. Once that is idle they can be
    // read directly, with no need to run the event loop.
    mainq::wait_idle();
    std::vector<std::string> got;
    for (int i = 0; i < 4; i++)
        got.push_back(read(io).bytes);
    // "ab" and "cd" merge, "XY" from another characteristic ends that record, and "ef" starts a
    // new one. The fourth read finds nothing and gives "".
    EXPECT_EQ(got, (std::vector<std::string>{"abcd", "XY", "ef", ""}));
    /* A small buffer takes the record in parts. */
    sim->notify("DEV-2", SVC, NCHR, "123456");
    mainq::wait_idle();
    EXPECT_EQ(read(io, 4).bytes, "1234");
    // The six bytes come out as four and then two; what is left stays at the front of the queue.
    EXPECT_EQ(read(io, 4).bytes, "56");

    /* Notifications off. */
    ASSERT_EQ(write(io, M_IO_BLE_WRITE_NOTIFY_REQUEST, SVC, NCHR, "", 0), M_IO_ERROR_SUCCESS);
    // Waits on the simulator's own state, so the request is shown to have reached the device.
    ASSERT_TRUE(run_until([&] { return !sim->notifying("DEV-2", SVC, NCHR); }));
}

TEST_F(Ble, ConnectByServiceAndKnownPeripheral)
{
    sim->add(pad("DEV-S"));
    sim::ble_device k = pad("DEV-K");
    k.known           = true;
    sim->add(k);

    recorder r;
    M_io_t  *io = nullptr;
    // Created by hand because open() takes an identifier; the object is still put in ios for
    // TearDown.
    ASSERT_EQ(M_io_ble_create_with_service(&io, SVC, 3000), M_IO_ERROR_SUCCESS);
    ios.push_back(io);
    ASSERT_TRUE(M_event_add(e, io, on_event, &r));
    EXPECT_TRUE(advertise_until_connected(r, "DEV-S"));
    // The object was given only a service, so the identifier shows which device was picked.
    char *id = M_io_ble_get_identifier(io);
    EXPECT_STREQ(id, "DEV-S");
    M_free(id);

    /* A peripheral the system knows is connected without scanning. */
    int      scans = sim->scan_starts();
    recorder rk;
    open(rk, "DEV-K");
    // The predicate does not advertise: a known device must connect without being seen.
    ASSERT_TRUE(run_until([&] { return rk.count(M_EVENT_TYPE_CONNECTED) > 0; }));
    EXPECT_EQ(sim->scan_starts(), scans);
}

// Each row scripts one way for a connect to fail and gives the text and code that must reach the
// object.
TEST_F(Ble, FailuresReachTheObject)
{
    struct tc {
        const char    *name;
        sim::ble_device dev;
        uint64_t       timeout;
        std::string    text;
        M_io_error_t   code;
    };
    sim::ble_device refused = pad("F-1");
    refused.script          = sim::connect_script::fail;
    sim::ble_device svc_err = pad("F-2");
    svc_err.service_error   = "Peer busy";
    sim::ble_device chr_err = pad("F-3");
    chr_err.char_error      = "Not allowed";
    sim::ble_device empty   = pad("F-4");
    // Discovery finds the second service with no characteristics; the object then does not become
    // connected and runs into its time-out.
    empty.services[1].chars.clear();
    sim::ble_device never = pad("F-5");
    never.script          = sim::connect_script::never;
    sim::ble_device early = pad("F-6");
    early.script          = sim::connect_script::drop_early;
    // Rows that expect a reported failure get 120000 ms so that the time-out cannot stand in for
    // it, and rows that expect the time-out get 150 ms to keep the test short.
    const tc cases[]      = {
        {"refused", refused, 120000, "Failed to connect: Connection refused", M_IO_ERROR_ERROR},
        {"service discovery", svc_err, 120000, "Service discovery failed: Peer busy", M_IO_ERROR_ERROR},
        {"characteristic discovery", chr_err, 120000, "Characteristic discovery failed: Not allowed", M_IO_ERROR_ERROR},
        {"empty characteristics", empty, 150, "Timeout waiting on connect", M_IO_ERROR_TIMEDOUT},
        {"never connects", never, 150, "Timeout waiting on connect", M_IO_ERROR_TIMEDOUT},
        {"drop before discovery", early, 120000, "Failed to connect", M_IO_ERROR_ERROR},
    };
    for (const tc &c : cases) {
        sim->add(c.dev);
        recorder r;
        auto     t0 = std::chrono::steady_clock::now();
        M_io_t  *io = open(r, c.dev.id, c.timeout);
        ASSERT_TRUE(run_until([&] {
            sim->advertise(c.dev.id);
            return r.count(M_EVENT_TYPE_ERROR) > 0;
        })) << c.name;
        /* Failures before discovery come at once, not at the time-out (two
         * minutes there). */
        if (c.code != M_IO_ERROR_TIMEDOUT) {
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << c.name;
        }
        EXPECT_EQ(error_text(io), c.text) << c.name;
        // The code is the one read inside the event callback, when the failure was delivered.
        EXPECT_EQ(r.errors.back(), c.code) << c.name;
        EXPECT_EQ(r.count(M_EVENT_TYPE_ERROR), 1u) << c.name;
        EXPECT_EQ(r.count(M_EVENT_TYPE_CONNECTED), 0u) << c.name;
        // The object is removed before the next row, and the short settle lets its close go
        // through.
        drop_io(io);
        settle(10);
    }
    /* After a failed connect the device can be connected again. */
    sim->set_script("F-1", sim::connect_script::ok);
    recorder r;
    open(r, "F-1");
    EXPECT_TRUE(advertise_until_connected(r, "F-1"));
    EXPECT_EQ(r.count(M_EVENT_TYPE_CONNECTED), 1u);
}

TEST_F(Ble, RadioStates)
{
    sim->add(pad("R-1"));
    sim->add(pad("R-2"));
    recorder r1;
    M_io_t  *io1 = connected(r1, "R-1");
    recorder r2;
    M_io_t  *io2 = open(r2, "R-2"); /* never advertised: waits */
    settle(30);

    sim->set_radio(pb::RADIO_POWERED_OFF);
    // The same radio change ends the two objects differently: the connected one gets DISCONNECTED,
    // the one still waiting an ERROR.
    ASSERT_TRUE(run_until([&] { return r1.count(M_EVENT_TYPE_DISCONNECTED) > 0 && r2.count(M_EVENT_TYPE_ERROR) > 0; }));
    EXPECT_EQ(r1.errors.back(), M_IO_ERROR_DISCONNECT);
    EXPECT_EQ(error_text(io2), "Timeout");
    M_io_ble_enum_t *en = M_io_ble_enum();
    // Switching the radio off also empties the list of seen devices.
    EXPECT_EQ(M_io_ble_enum_count(en), 0u);
    M_io_ble_enum_destroy(en);
    settle(20);
    EXPECT_EQ(r1.count(M_EVENT_TYPE_DISCONNECTED), 1u);
    (void)io1;

    struct tc {
        int         radio;
        const char *text;
    };
    for (const tc &c : {tc{pb::RADIO_POWERED_OFF, "Bluetooth is turned off"}, tc{pb::RADIO_RESETTING, "Bluetooth error"},
                        tc{pb::RADIO_UNAUTHORIZED, "Bluetooth error"}}) {
        sim->set_radio(c.radio);
        // The new state must have been handled before the object is opened, or the open could
        // still meet the old one.
        mainq::wait_idle();
        recorder r;
        M_io_t  *io = open(r, "R-1");
        ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_ERROR) > 0; }));
        EXPECT_EQ(error_text(io), c.text);
        drop_io(io);
    }
    // Powering on again is enough for new objects to connect; those that failed earlier are not
    // revived.
    sim->set_radio(pb::RADIO_POWERED_ON);
    mainq::wait_idle();
    recorder r;
    open(r, "R-1");
    EXPECT_TRUE(advertise_until_connected(r, "R-1"));
    EXPECT_EQ(r.count(M_EVENT_TYPE_CONNECTED), 1u);
}

TEST_F(Ble, LinkDropsAndLateConnections)
{
    sim->add(pad("L-1"));
    recorder r;
    M_io_t  *io = connected(r, "L-1");
    // The peer ends the link, so the DISCONNECTED comes without a call on the object.
    sim->drop("L-1", "Gone");
    ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_DISCONNECTED) > 0; }));
    settle(20);
    EXPECT_EQ(r.count(M_EVENT_TYPE_DISCONNECTED), 1u);
    EXPECT_EQ(M_io_get_state(io), M_IO_STATE_DISCONNECTED);
    // After the link is gone a write is invalid rather than "would block", so a caller does not
    // wait for a WRITE that will not come.
    EXPECT_EQ(write(io, M_IO_BLE_WRITE_WITH_RESPONSE, SVC, WCHR, "x"), M_IO_ERROR_INVALID);

    /* A service change drops the link as well. */
    recorder rm;
    // The first object still exists but has lost its link, and that no longer keeps the device in
    // use.
    M_io_t  *iom = connected(rm, "L-1");
    sim->modify_services("L-1");
    ASSERT_TRUE(run_until([&] { return rm.count(M_EVENT_TYPE_DISCONNECTED) > 0; }));
    EXPECT_EQ(M_io_get_state(iom), M_IO_STATE_DISCONNECTED);

    /* The object gives up before the connection completes; the late link is
     * let go at once. */
    sim::ble_device slow = pad("L-2");
    slow.delay_ms        = 1500; // far behind the 50 ms, however late the loop runs
    sim->add(slow);
    recorder rs;
    M_io_t  *ios_ = open(rs, "L-2", 50);
    ASSERT_TRUE(run_until([&] {
        sim->advertise("L-2");
        return rs.count(M_EVENT_TYPE_ERROR) > 0;
    }));
    EXPECT_EQ(rs.errors.back(), M_IO_ERROR_TIMEDOUT);
    EXPECT_EQ(error_text(ios_), "Timeout waiting on connect");
    // The device was advertised over and over, yet one attempt was made; it also shows the object
    // gave up during a connect, not while still looking for the device.
    EXPECT_EQ(sim->connects("L-2"), 1);
    ASSERT_TRUE(run_until([&] { return sim->link("L-2") == pb::LINK_DISCONNECTED; }));
    settle(20);
    // The link that completed late must not reach an object that has already failed.
    EXPECT_EQ(rs.count(M_EVENT_TYPE_CONNECTED), 0u);
}

TEST_F(Ble, SeenRecordsExpire)
{
    fake_now.store(1000000);
    // Set before the first advertisement, so each sighting is stamped with the fake time.
    quarnix::io::ble::set_clock(fake_clock);
    sim::ble_device quiet = pad("Q-1");
    quiet.adv_uuids.clear(); /* connectable, but advertises no service */
    sim->add(quiet);
    sim->add(pad("A-1", "First"));
    sim::ble_device unnamed = pad("A-2", "");
    sim->add(unnamed);

    bool done = false;
    ASSERT_TRUE(M_io_ble_scan(
        e, [](M_event_t *, M_event_type_t, M_io_t *, void *arg) { *static_cast<bool *>(arg) = true; }, &done, 50));
    // Each device is advertised once, so the scan has to be running first.
    ASSERT_TRUE(run_until([&] { return sim->scanning(); }));
    for (const char *id : {"Q-1", "A-1", "A-2"})
        sim->advertise(id);
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_FALSE(sim->scanning());

    M_io_ble_enum_t *en = M_io_ble_enum();
    // Three devices were advertised, but Q-1 names no service and is not listed. A-2 is, although
    // its name is empty.
    ASSERT_EQ(M_io_ble_enum_count(en), 2u);
    EXPECT_STREQ(M_io_ble_enum_identifier(en, 0), "A-1");
    EXPECT_STREQ(M_io_ble_enum_name(en, 0), "First");
    EXPECT_STREQ(M_io_ble_enum_name(en, 1), "");
    EXPECT_EQ(M_io_ble_enum_last_seen(en, 0), 1000000);
    M_io_ble_enum_destroy(en);

    struct tc {
        int64_t advance;
        size_t  left;
    };
    // The steps add up: at an age of 900 both records are still listed, at 901 they are gone.
    // Listing them does not renew them.
    for (const tc &c : {tc{900, 2}, tc{1, 0}}) {
        fake_now.fetch_add(c.advance);
        en = M_io_ble_enum();
        EXPECT_EQ(M_io_ble_enum_count(en), c.left) << c.advance;
        M_io_ble_enum_destroy(en);
    }
}

TEST_F(Ble, OverlappingScans)
{
    int  fired[2] = {0, 0};
    auto cb       = [](M_event_t *, M_event_type_t, M_io_t *, void *arg) { ++*static_cast<int *>(arg); };
    // Two scans of 40 and 200 ms share one platform scan. The end of the first must fire only its
    // own callback and leave the scan running for the second.
    ASSERT_TRUE(M_io_ble_scan(e, cb, &fired[0], 40));
    ASSERT_TRUE(M_io_ble_scan(e, cb, &fired[1], 200));
    ASSERT_TRUE(run_until([&] { return fired[0] == 1; }));
    EXPECT_EQ(fired[1], 0);
    EXPECT_TRUE(sim->scanning());
    ASSERT_TRUE(run_until([&] { return fired[1] == 1; }));
    mainq::wait_idle();
    EXPECT_FALSE(sim->scanning());
    // Extra loop time to show that each callback fires once.
    settle(20);
    EXPECT_EQ(fired[0], 1);
    EXPECT_EQ(fired[1], 1);
    // A scan needs a loop to deliver its callback on.
    EXPECT_FALSE(M_io_ble_scan(nullptr, cb, &fired[0], 10));
}

TEST_F(Ble, ReceiveQueueIsBounded)
{
    sim->add(pad("B-1"));
    recorder r;
    M_io_t  *io = connected(r, "B-1");
    /* Nobody reads: past the bound the object fails instead of growing. */
    std::string chunk(4096, 'n');
    // The division rounds down, so one chunk more always passes the bound: a limit of ten chunks
    // gets eleven. All of them come from one characteristic and could merge into one record, so it
    // is bytes that must be counted, not records.
    for (size_t i = 0; i < quarnix::io::ble::RDATA_MAX_BYTES / chunk.size() + 1; i++)
        sim->notify("B-1", SVC, NCHR, chunk);
    ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_ERROR) > 0; }));
    EXPECT_EQ(error_text(io), "Receive buffer full");
    EXPECT_EQ(r.count(M_EVENT_TYPE_ERROR), 1u);
    // The failed object lets its link go without having to be destroyed first.
    ASSERT_TRUE(run_until([&] { return sim->link("B-1") == pb::LINK_DISCONNECTED; }));
}

TEST_F(Ble, WritesWithoutResponseArePaced)
{
    sim::ble_device d = pad("P-1");
    // The simulator takes one write without response and then no more until sim->ready() is
    // called.
    d.pace_noresp     = true;
    sim->add(d);
    recorder r;
    M_io_t  *io     = connected(r, "P-1");
    ASSERT_EQ(write(io, M_IO_BLE_WRITE_WITHOUT_RESPONSE, SVC, WCHR, "one"), M_IO_ERROR_SUCCESS);
    mainq::wait_idle();
    /* Counted once the connection's own events have all arrived (late under load). */
    settle();
    size_t writes = r.count(M_EVENT_TYPE_WRITE);
    /* The platform cannot take more yet: the next write waits. */
    EXPECT_EQ(write_once(io, M_IO_BLE_WRITE_WITHOUT_RESPONSE, SVC, WCHR, "two"), M_IO_ERROR_WOULDBLOCK);
    settle();
    EXPECT_EQ(r.count(M_EVENT_TYPE_WRITE), writes);
    sim->ready("P-1");
    // The WRITE event is the signal that a refused write may be tried again.
    ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_WRITE) > writes; }));
    EXPECT_EQ(write(io, M_IO_BLE_WRITE_WITHOUT_RESPONSE, SVC, WCHR, "two"), M_IO_ERROR_SUCCESS);
    mainq::wait_idle();
    auto sent = sim->writes("P-1");
    // The refused attempt was not queued behind the scenes, or "two" would appear twice.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bytes, "two");
}

TEST_F(Ble, BlindScanLastsWhileAnyObjectWaits)
{
    sim->add(pad("W-1"));
    sim->add(pad("W-2"));
    recorder r1, r2;
    open(r1, "W-1");
    open(r2, "W-2");
    // blind_count() is the number of objects waiting for a device that has not been seen yet.
    // Neither device is advertised so far, so both objects wait.
    ASSERT_TRUE(run_until([] { return quarnix::io::ble::blind_count() == 2; }));
    EXPECT_TRUE(sim->scanning());
    ASSERT_TRUE(advertise_until_connected(r1, "W-1"));
    mainq::wait_idle();
    /* W-2 still waits: scanning goes on. */
    EXPECT_EQ(quarnix::io::ble::blind_count(), 1);
    EXPECT_TRUE(sim->scanning());
    ASSERT_TRUE(advertise_until_connected(r2, "W-2"));
    mainq::wait_idle();
    // With nobody waiting the scan has to stop; left running it would go on without a user.
    EXPECT_EQ(quarnix::io::ble::blind_count(), 0);
    EXPECT_FALSE(sim->scanning());
}

TEST_F(Ble, DestroyBeforeTheConnectRuns)
{
    sim->add(pad("D-1"));
    for (int i = 0; i < 3; i++) {
        M_io_t  *io = nullptr;
        recorder r;
        ASSERT_EQ(M_io_ble_create(&io, "D-1", 1000), M_IO_ERROR_SUCCESS);
        ASSERT_TRUE(M_event_add(e, io, on_event, &r));
        // No loop slice has run since the object was added, so its connect is still pending. The
        // object is not in ios, as it is destroyed right here.
        M_io_destroy(io); /* the queued connect must not run */
        settle(20);
        EXPECT_TRUE(r.seen.empty());
    }
    mainq::wait_idle();
    // Three rounds without a waiter left over show that the abandoned connects were taken back or
    // never counted.
    EXPECT_EQ(quarnix::io::ble::blind_count(), 0);
    EXPECT_EQ(sim->connects("D-1"), 0);
}

TEST_F(Ble, CleanupFailsWaitersAndStartsAgain)
{
    sim->add(pad("C-1"));
    recorder r;
    M_io_t  *io = open(r, "C-1");
    ASSERT_TRUE(run_until([&] { return quarnix::io::ble::blind_count() == 1; }));
    // Called with an object still waiting and its loop alive: the waiter has to be failed, not
    // forgotten.
    M_library_cleanup();
    ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_ERROR) > 0; }));
    EXPECT_EQ(error_text(io), "Timeout");
    // The manager is gone although the failed object still exists.
    EXPECT_FALSE(sim->manager_alive());
    /* Start-up runs again on the next object. */
    recorder r2;
    open(r2, "C-1");
    EXPECT_TRUE(advertise_until_connected(r2, "C-1"));
    EXPECT_EQ(r2.count(M_EVENT_TYPE_CONNECTED), 1u);
    EXPECT_TRUE(sim->manager_alive());
}

// Objects connect, exchange, disconnect and are destroyed on a loop thread
// while the main queue keeps delivering notifications and drops: no lock
// order between the cache and the objects may deadlock, every object's
// events form one lifetime, and nothing is left behind: no object on the
// loop, no blind scan, no peripheral linked or retained.
struct churn_slot {
    // Guards seen, which the pool's threads fill while the test thread looks at it.
    std::mutex                  mu;
    std::vector<M_event_type_t> seen;
    M_io_t                     *io = nullptr;
};

// Records the type alone and does not lock the object, unlike on_event.
void churn_event(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    auto                       *s = static_cast<churn_slot *>(arg);
    std::lock_guard<std::mutex> g(s->mu);
    s->seen.push_back(type);
}

// "" when the events form one lifetime: at most one CONNECTED, at most one
// final event (DISCONNECTED or ERROR), traffic only once connected, and after
// the final event only READ (what arrived before is still there to read).
std::string lifetime_fault(const std::vector<M_event_type_t> &seen)
{
    bool connected = false, ended = false;
    for (M_event_type_t t : seen) {
        // Tested before the switch, so a second final event is caught here: CONNECTED, ERROR,
        // DISCONNECTED is a fault, while CONNECTED, DISCONNECTED, READ passes. A lone ERROR, from
        // a connect that failed, passes as well.
        if (ended && t != M_EVENT_TYPE_READ)
            return std::string("event after the final one: ") + M_event_type_string(t);
        switch (t) {
            case M_EVENT_TYPE_CONNECTED:
                if (connected)
                    return "second CONNECTED";
                connected = true;
                break;
            case M_EVENT_TYPE_READ:
            case M_EVENT_TYPE_WRITE:
                if (!connected)
                    return std::string(M_event_type_string(t)) + " before CONNECTED";
                break;
            case M_EVENT_TYPE_DISCONNECTED:
            case M_EVENT_TYPE_ERROR:
                ended = true;
                break;
            default:
                return std::string("unexpected ") + M_event_type_string(t);
        }
    }
    return "";
}

TEST_F(Ble, ChurnAcrossThreads)
{
    constexpr int DEVICES = 4;
    for (int i = 0; i < DEVICES; i++)
        sim->add(pad("T-" + std::to_string(i)));
    // This test does not use the fixture's loop: the objects live on a pool run by a thread of its
    // own, so their events come while the test thread calls into them.
    M_event_t        *pool = M_event_pool_create(2);
    std::atomic<bool> stop{false};
    std::thread       loop([&] { M_event_loop(pool, M_TIMEOUT_INF); });
    std::thread       noise([&] {
        int n = 0;
        while (!stop.load()) {
            // The index moves on with each pass, so the devices take turns. As 7 and 4 share no
            // factor the drops also rotate: at n = 7, 14, 21 and 28 they hit T-2, T-1, T-0 and
            // T-3.
            std::string id = "T-" + std::to_string(n++ % DEVICES);
            sim->advertise(id);
            sim->notify(id, SVC, NCHR, "tick");
            if (n % 7 == 0)
                sim->drop(id);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    /* A destroy from this thread is carried out on the loop, so the slots
     * outlive the loop. */
    std::vector<std::unique_ptr<churn_slot>> all;
    // Each round opens an object per device, lets it run briefly, then disconnects and destroys it
    // at whatever stage it has reached.
    for (int round = 0; round < 6; round++) {
        if (round == 5) {
            /* The last round runs without noise: only the transport can take
             * its links down. */
            stop.store(true);
            noise.join();
        }
        std::vector<churn_slot *> slots;
        for (int i = 0; i < DEVICES; i++) {
            all.push_back(std::make_unique<churn_slot>());
            churn_slot *s = all.back().get();
            // The short time-out lets some objects fail on their own while others connect.
            ASSERT_EQ(M_io_ble_create(&s->io, ("T-" + std::to_string(i)).c_str(), 200), M_IO_ERROR_SUCCESS);
            ASSERT_TRUE(M_event_add(pool, s->io, churn_event, s));
            slots.push_back(s);
        }
        // Long enough for some connects to finish and short enough to catch others midway.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        /* The last round leaves with a link up, for the transport to take down. */
        auto up = [&] {
            // True once an object of this round has CONNECTED as its first event. The events are
            // read under the slot's lock, as the loop is still adding to them.
            for (churn_slot *s : slots) {
                std::lock_guard<std::mutex> g(s->mu);
                if (!s->seen.empty() && s->seen.front() == M_EVENT_TYPE_CONNECTED)
                    return true;
            }
            return false;
        };
        // Runs in the last round only. The noise thread no longer advertises, so the test does it,
        // for at most 2000 steps of 1 ms.
        for (int i = 0; round == 5 && !up() && i < 2000; i++) {
            sim->advertise("T-" + std::to_string(i % DEVICES));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (churn_slot *s : slots) {
            /* A framing layer above asks about the device with the object's
             * lock held. */
            M_io_lock(s->io);
            if (M_io_get_state(s->io) == M_IO_STATE_CONNECTED) {
                M_list_str_destroy(M_io_ble_get_services(s->io));
                size_t w = 0, wo = 0;
                M_io_ble_get_max_write_sizes(s->io, &w, &wo);
                // Disconnecting under the same lock as the state check keeps the two together; the
                // cache queries above are made with the lock held to exercise the lock order.
                M_io_disconnect(s->io);
            }
            M_io_unlock(s->io);
        }
        // Some disconnects finish in this time and others are still under way when the destroy
        // arrives; both paths are wanted.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (churn_slot *s : slots)
            M_io_destroy(s->io);
    }
    /* The deferred destroys have run once the loop holds nothing. */
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The pool must be empty before it is told to stop, since the deferred destroys need a running
    // loop. The deadline turns a stuck object into a failed check instead of a hang.
    while (M_event_num_objects(pool) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(M_event_num_objects(pool), 0u);
    M_event_done(pool);
    // The loop thread has to be out of the pool before the pool is destroyed.
    loop.join();
    M_event_destroy(pool);
    // Link closes go through the main queue, so it is drained before the link states are checked.
    mainq::wait_idle();

    size_t connected = 0;
    for (const auto &s : all) {
        std::lock_guard<std::mutex> g(s->mu);
        // On a failure the lambda prints the whole event sequence. It reads seen without locking
        // because g already holds the mutex, which cannot be taken twice.
        EXPECT_EQ(lifetime_fault(s->seen), "") << [&] {
            std::string q;
            for (M_event_type_t t : s->seen)
                q += std::string(M_event_type_string(t)) + " ";
            return q;
        }();
        for (M_event_type_t t : s->seen)
            connected += t == M_EVENT_TYPE_CONNECTED;
    }
    // Without at least one connection the lifetime checks would pass while proving nothing.
    EXPECT_GT(connected, 0u) << "no object ever connected: the churn exercised nothing";
    EXPECT_EQ(quarnix::io::ble::blind_count(), 0);
    for (int i = 0; i < DEVICES; i++)
        EXPECT_EQ(sim->link("T-" + std::to_string(i)), pb::LINK_DISCONNECTED) << i;
}

// Each device accepts the connection and then fails one kind of request, so the error arrives on
// an object that was working.
TEST_F(Ble, RequestErrorsFailTheObject)
{
    struct tc {
        const char *id;
        int         kind;
        const char *svc, *chr;
        std::string text;
    };
    sim::ble_device w = pad("E-W");
    w.write_error     = "Busy";
    sim::ble_device rd = pad("E-R");
    rd.read_error      = "No access";
    sim::ble_device n = pad("E-N");
    n.notify_error    = "Refused";
    sim::ble_device rs = pad("E-S");
    rs.rssi_error      = "Radio busy";
    for (auto &d : {w, rd, n, rs})
        sim->add(d);
    const tc cases[] = {{"E-W", M_IO_BLE_WRITE_WITH_RESPONSE, SVC, WCHR, "Write failed: Busy"},
                        {"E-R", M_IO_BLE_WRITE_READ_REQUEST, SVC2, INFO, "Read failed: No access"},
                        {"E-N", M_IO_BLE_WRITE_NOTIFY_REQUEST, SVC, NCHR,
                         std::string("Set notify failed for characteristic (") + NCHR + "): Refused"},
                        {"E-S", M_IO_BLE_WRITE_RSSI_REQUEST, nullptr, nullptr, "RSSI request failed: Radio busy"}};
    for (const tc &c : cases) {
        recorder r;
        M_io_t  *io = connected(r, c.id);
        // The request itself is accepted; the failure comes later as an ERROR event. Only the
        // write with response carries data.
        ASSERT_EQ(write(io, static_cast<M_io_ble_write_kind_t>(c.kind), c.svc, c.chr,
                        c.kind == M_IO_BLE_WRITE_WITH_RESPONSE ? "x" : ""),
                  M_IO_ERROR_SUCCESS)
            << c.id;
        ASSERT_TRUE(run_until([&] { return r.count(M_EVENT_TYPE_ERROR) > 0; })) << c.id;
        EXPECT_EQ(error_text(io), c.text);
        // A failed request ends the object for good instead of being reported and passed over.
        EXPECT_EQ(M_io_get_state(io), M_IO_STATE_ERROR);
        /* The failed device is let go and can be connected again. */
        ASSERT_TRUE(run_until([&] { return sim->link(c.id) == pb::LINK_DISCONNECTED; })) << c.id;
        drop_io(io);
    }
    // The device still fails writes, but connecting does not depend on them, so a new object gets
    // its CONNECTED.
    recorder r;
    open(r, "E-W");
    EXPECT_TRUE(advertise_until_connected(r, "E-W"));
    EXPECT_EQ(r.count(M_EVENT_TYPE_CONNECTED), 1u);
}

TEST_F(Ble, SilentNotifyAndDisconnectRaces)
{
    sim::ble_device d = pad("N-1");
    // The simulator takes the notify request and gives no answer to it.
    d.silent_notify   = true;
    sim->add(d);
    recorder r;
    M_io_t  *io = connected(r, "N-1");
    ASSERT_EQ(write(io, M_IO_BLE_WRITE_NOTIFY_REQUEST, SVC, NCHR, "", 1), M_IO_ERROR_SUCCESS);
    settle(50);
    EXPECT_EQ(r.count(M_EVENT_TYPE_READ), 0u); /* never answered: nothing to read */
    EXPECT_EQ(read(io).err, M_IO_ERROR_WOULDBLOCK);

    /* The peer drops while the user disconnects: still one DISCONNECTED. */
    M_io_disconnect(io);
    sim->drop("N-1");
    settle(60);
    EXPECT_EQ(r.count(M_EVENT_TYPE_DISCONNECTED), 1u);
    EXPECT_EQ(r.count(M_EVENT_TYPE_ERROR), 0u);
    EXPECT_EQ(M_io_get_state(io), M_IO_STATE_DISCONNECTED);

    /* Disconnecting while the connect is still under way ends it once, with
     * no time-out error afterwards. */
    sim->set_script("N-1", sim::connect_script::never);
    recorder rc;
    M_io_t  *ioc = open(rc, "N-1", 80);
    // The first part of the test already made one connect, so a count above 1 means the new
    // attempt has begun.
    ASSERT_TRUE(run_until([&] {
        sim->advertise("N-1");
        return sim->connects("N-1") > 1;
    }));
    M_io_disconnect(ioc);
    // Longer than the 80 ms time-out, so a timer left running would show up as an ERROR.
    settle(150);
    EXPECT_EQ(rc.count(M_EVENT_TYPE_DISCONNECTED), 1u);
    EXPECT_EQ(rc.count(M_EVENT_TYPE_ERROR), 0u);
    /* The platform's connect attempt is called off. */
    EXPECT_TRUE(run_until([&] { return sim->link("N-1") == pb::LINK_DISCONNECTED; }));
}
