// The BLE transport driven by random scripts against the simulated central
// manager: objects are created, connected, written to, disconnected and
// destroyed while peripherals advertise, drop, change services and the radio
// turns off and on. Every object must see at most one final event
// (DISCONNECTED or ERROR), and nothing may stay retained afterwards.
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_ble.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/thread/m_thread.h>

#include "platform/m_main_queue.hpp"
#include "tests/sim/ble_sim.cpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace pbl = quarnix::platform::ble;

constexpr size_t OBJECTS = 4;
constexpr size_t DEVICES = 3;

struct obj {
    M_io_t *io       = nullptr;
    int     finals   = 0;
    int     connects = 0;
};

void on_event(M_event_t *, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *o = static_cast<obj *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED)
        o->connects++;
    if (type == M_EVENT_TYPE_DISCONNECTED || type == M_EVENT_TYPE_ERROR)
        o->finals++;
    if (type == M_EVENT_TYPE_READ) {
        unsigned char buf[64];
        M_io_meta_t  *meta = M_io_meta_create();
        size_t        n    = sizeof(buf);
        while (M_io_layer_read(io, 0, buf, &n, meta) == M_IO_ERROR_SUCCESS)
            n = sizeof(buf);
        M_io_meta_destroy(meta);
    }
}

std::string dev_id(size_t i)
{
    return "FZ-" + std::to_string(i);
}

sim::ble_device device(size_t i)
{
    sim::ble_device d;
    d.id        = dev_id(i);
    d.name      = "Fuzz";
    d.adv_uuids = {"FFF0"};
    d.services  = {{"FFF0", {{"FFF1", pbl::PROP_WRITE | pbl::PROP_WRITE_NORESP, "v"}, {"FFF2", pbl::PROP_NOTIFY, ""}}}};
    d.known     = i == 2;
    return d;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Lets ms of virtual time pass in small steps: each step lets the loop's
// timers then due fire, the main queue finish what they started, and the
// loop take in what the main queue handed back.
void pass_time(M_event_t *e, uint64_t ms)
{
    for (uint64_t done = 0; done < ms;) {
        uint64_t step = ms - done < 5 ? ms - done : 5;
        M_event_testclock_advance(step);
        done += step;
        for (int i = 0; i < 2; i++) {
            quarnix::platform::mainq::wait_idle();
            M_event_loop(e, 0);
        }
    }
}

void write_kind(M_io_t *io, int kind, size_t len)
{
    M_io_meta_t *meta = M_io_meta_create();
    M_io_ble_meta_set_write_type(io, meta, static_cast<M_io_ble_write_kind_t>(kind));
    M_io_ble_meta_set_service(io, meta, "FFF0");
    M_io_ble_meta_set_characteristic(io, meta, kind == M_IO_BLE_WRITE_NOTIFY_REQUEST ? "FFF2" : "FFF1");
    std::string bytes(len, 'w');
    size_t      n = bytes.size();
    M_io_lock(io);
    M_io_layer_write(io, 0, bytes.empty() ? nullptr : reinterpret_cast<const unsigned char *>(bytes.data()), &n, meta);
    M_io_unlock(io);
    M_io_meta_destroy(meta);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256)
        return 0;
    /* Time-outs run on the loop's test clock: no input waits in real time. */
    if (!M_event_testclock_active())
        M_event_testclock_enable();
    auto *central = new sim::ble_central();
    for (size_t i = 0; i < DEVICES; i++)
        central->add(device(i));
    M_event_t *e = M_event_create(M_EVENT_FLAG_NONE);
    obj        objs[OBJECTS];

    for (size_t i = 0; i + 1 < size; i += 2) {
        uint8_t op  = data[i] % 12;
        uint8_t arg = data[i + 1];
        obj    &o   = objs[arg % OBJECTS];
        size_t  d   = arg % DEVICES;
        switch (op) {
            case 0:
                if (o.io == nullptr) {
                    o = obj{};
                    if (arg & 0x80)
                        M_io_ble_create_with_service(&o.io, "FFF0", 20 + arg % 40);
                    else
                        M_io_ble_create(&o.io, dev_id(d).c_str(), 20 + arg % 40);
                    M_event_add(e, o.io, on_event, &o);
                }
                break;
            case 1:
                central->advertise(dev_id(d));
                break;
            case 2:
                central->drop(dev_id(d));
                break;
            case 3: {
                static const int radios[] = {pbl::RADIO_POWERED_ON, pbl::RADIO_POWERED_OFF, pbl::RADIO_RESETTING};
                central->set_radio(radios[arg % 3]);
                break;
            }
            case 4:
                if (o.io != nullptr)
                    write_kind(o.io, (arg >> 2) % 5, (arg >> 4) * 16);
                break;
            case 5:
                if (o.io != nullptr) {
                    M_io_destroy(o.io);
                    o.io = nullptr;
                }
                break;
            case 6:
                /* Only a live object: a final event may be pending still. */
                if (o.io != nullptr) {
                    M_io_lock(o.io);
                    M_io_state_t st = M_io_get_state(o.io);
                    if (st == M_IO_STATE_CONNECTING || st == M_IO_STATE_CONNECTED)
                        M_io_disconnect(o.io);
                    M_io_unlock(o.io);
                }
                break;
            case 7:
                central->notify(dev_id(d), "FFF0", "FFF2", std::string(1 + arg % 20, 'n'));
                break;
            case 8:
                pass_time(e, 1 + arg % 64);
                break;
            case 9:
                central->modify_services(dev_id(d));
                break;
            case 10: {
                static const sim::connect_script scripts[] = {sim::connect_script::ok, sim::connect_script::fail,
                                                              sim::connect_script::never,
                                                              sim::connect_script::drop_early};
                central->set_script(dev_id(d), scripts[(arg >> 2) % 4]);
                break;
            }
            default:
                central->ack(dev_id(d));
                central->ready(dev_id(d));
                break;
        }
        for (const obj &x : objs) {
            check(x.finals <= 1, "more than one final event");
            check(x.connects <= 1, "more than one CONNECTED");
        }
    }
    /* Let every time-out run out (the longest connect time-out is 59 ms,
     * a retry 50 ms more). */
    pass_time(e, 200);
    for (obj &o : objs) {
        check(o.finals <= 1, "more than one final event");
        if (o.io != nullptr) {
            M_io_state_t st = M_io_get_state(o.io);
            check(st != M_IO_STATE_CONNECTING && st != M_IO_STATE_INIT, "an object never settled");
            M_io_destroy(o.io);
        }
    }
    quarnix::platform::mainq::wait_idle();
    M_event_loop(e, 0);
    M_event_destroy(e);
    /* Clean-up ends the main queue and drops what it still holds (no wait
     * afterwards: that would start the queue's thread again). */
    M_library_cleanup();
    check(central->live_refs() == 0, "a peripheral stayed retained");
    delete central;
    return 0;
}
