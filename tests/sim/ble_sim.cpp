// Simulated BLE central manager (see ble_sim.hpp).
#include "ble_sim.hpp"

#include "platform/m_main_queue.hpp"

#include <set>

namespace sim {

namespace mainq = quarnix::platform::mainq;

// State of one simulated peripheral. Its address is the pb::peripheral handle the transport gets,
// so it lives behind a unique_ptr and stays put while periphs grows.
struct ble_central::periph {
    ble_device                                      dev;
    int                                             link = pb::LINK_DISCONNECTED;
    std::vector<ble_write>                          writes;
    // Service and characteristic of writes with response whose answers ack() still has to give.
    std::vector<std::pair<std::string, std::string>> held;
    // Keys are "service/characteristic"; op_set_notify() and both lookups must build them alike.
    std::set<std::string>                           notifying;
    int                                             connects = 0;
    // Cleared by a paced write without response, set again by ready().
    bool                                            can_send = true;
};

// The entries of the ops table are plain functions without a context argument, so they reach the
// simulator through this pointer. It serves one ble_central at a time.
ble_central *ble_central::current = nullptr;

namespace {

// One queued callback. It belongs to the set of calls until trampoline() takes it out or the
// destructor clears the set.
struct pending_call {
    ble_central          *c;
    std::function<void()> fn;
};

/* Delayed calls may still be queued on the main-queue thread when the test
 * process exits, so the set and its lock are never destroyed. */
std::mutex               &calls_mu = *new std::mutex;
// Membership tells whether a pointer that comes back from the main queue still refers to a live
// call.
std::set<pending_call *> &calls    = *new std::set<pending_call *>;
// Guarded by calls_mu; while it is true, calls that come due are freed without being run.
bool                      closing  = false;

void trampoline(void *arg)
{
    auto *pc = static_cast<pending_call *>(arg);
    {
        std::lock_guard<std::mutex> g(calls_mu);
        // Erasing compares the pointer only and does not read through it, so a call the destructor
        // has freed is recognised here.
        if (calls.erase(pc) == 0)
            return; /* already dropped */
        if (closing) {
            delete pc;
            return;
        }
    }
    // Runs with calls_mu released, because the callback may reach deliver(), which takes that lock
    // and would block on it.
    pc->fn();
    delete pc;
}

using P = ble_central::periph;

P *cast(pb::peripheral *p)
{
    return static_cast<P *>(p);
}

ble_central &cur()
{
    return *ble_central::current;
}

// Calls the transport's entry point unless the manager is gone.
template <typename F>
void call_dlg(F f)
{
    // The pointer is copied under the lock and used after it: the delegate may call back into op_
    // functions that lock mu, which is not recursive.
    const pb::delegate *d;
    {
        std::lock_guard<std::mutex> g(cur().mu);
        d = cur().dlg;
    }
    if (d != nullptr)
        f(d);
}

// Maps "no error" to a null pointer. The result points into s, so the string must outlive the
// delegate call; the lambdas below keep their own copies for that.
const char *err_or_null(const std::string &s)
{
    return s.empty() ? nullptr : s.c_str();
}

bool op_manager_create(const pb::delegate *dlg)
{
    {
        std::lock_guard<std::mutex> g(cur().mu);
        cur().dlg = dlg;
    }
    // The first state report is queued instead of made from here, and dlg is set beforehand so
    // that the report finds it.
    cur().deliver(0, [] { call_dlg([](const pb::delegate *d) { d->did_update_state(); }); });
    return true;
}

void op_manager_destroy()
{
    std::lock_guard<std::mutex> g(cur().mu);
    // Callbacks that are already queued still run, but call_dlg() then finds no delegate and skips
    // them.
    cur().dlg     = nullptr;
    cur().scan_on = false;
}

int op_state()
{
    std::lock_guard<std::mutex> g(cur().mu);
    return cur().radio;
}

bool op_is_scanning()
{
    std::lock_guard<std::mutex> g(cur().mu);
    return cur().scan_on;
}

void op_scan_start()
{
    std::lock_guard<std::mutex> g(cur().mu);
    cur().scan_on = true;
    // Counts each request, also one made while a scan is already on.
    cur().scan_cnt++;
}

void op_scan_stop()
{
    std::lock_guard<std::mutex> g(cur().mu);
    cur().scan_on = false;
}

void op_retain(pb::peripheral *)
{
    // References are only counted; a release frees nothing, since the peripherals belong to
    // periphs. A nonzero live_refs() at the end shows unbalanced retains.
    cur().refs.fetch_add(1);
}

void op_release(pb::peripheral *)
{
    cur().refs.fetch_sub(1);
}

pb::peripheral *op_retrieve_by_identifier(const char *id)
{
    std::lock_guard<std::mutex> g(cur().mu);
    P *p = cur().find(id);
    if (p == nullptr || !p->dev.known)
        return nullptr;
    // The handle is returned already retained, so the caller owes one release.
    cur().refs.fetch_add(1);
    return p;
}

pb::peripheral *op_retrieve_connected_with_service(const char *)
{
    return nullptr;
}

const char *op_identifier(pb::peripheral *p)
{
    return cast(p)->dev.id.c_str();
}

const char *op_name(pb::peripheral *p)
{
    // The pointer refers to the stored name and is good only until rename() replaces it on the
    // main queue.
    return cast(p)->dev.name.empty() ? nullptr : cast(p)->dev.name.c_str();
}

int op_link_state(pb::peripheral *p)
{
    std::lock_guard<std::mutex> g(cur().mu);
    return cast(p)->link;
}

void op_connect(pb::peripheral *pp)
{
    P             *p = cast(pp);
    connect_script s;
    uint64_t       delay;
    {
        // Script and delay are copied under the lock, so a later set_script() does not change how
        // this attempt ends.
        std::lock_guard<std::mutex> g(cur().mu);
        p->connects++;
        p->link = pb::LINK_CONNECTING;
        s       = p->dev.script;
        delay   = p->dev.delay_ms;
    }
    switch (s) {
        case connect_script::never:
            // The link stays at connecting until a cancel, a drop or a radio change resets it.
            return;
        case connect_script::fail:
            cur().deliver(delay, [p] {
                {
                    std::lock_guard<std::mutex> g(cur().mu);
                    p->link = pb::LINK_DISCONNECTED;
                }
                call_dlg([p](const pb::delegate *d) { d->did_fail_to_connect(p, "Connection refused"); });
            });
            return;
        default:
            cur().deliver(delay, [p] {
                {
                    std::lock_guard<std::mutex> g(cur().mu);
                    // A cancel, a drop or a radio switched off during the delay has already reset
                    // the link. With a delay of 50 ms and a cancel after 20, the call at 50 ends
                    // here and no did_connect follows.
                    if (p->link != pb::LINK_CONNECTING)
                        return;
                    p->link = pb::LINK_CONNECTED;
                }
                call_dlg([p](const pb::delegate *d) { d->did_connect(p); });
            });
            return;
    }
}

void op_cancel_connection(pb::peripheral *pp)
{
    P *p = cast(pp);
    {
        std::lock_guard<std::mutex> g(cur().mu);
        p->link = pb::LINK_DISCONNECTED;
        p->notifying.clear();
    }
    // A null error tells the delegate that the disconnect was asked for; lost links carry a text.
    cur().deliver(0, [p] { call_dlg([p](const pb::delegate *d) { d->did_disconnect(p, nullptr); }); });
}

void op_discover_services(pb::peripheral *pp)
{
    P *p = cast(pp);
    std::lock_guard<std::mutex> g(cur().mu);
    // The connect itself succeeded through the default branch of op_connect(); the link is lost
    // here, at the first discovery, and no discovery answer is sent.
    if (p->dev.script == connect_script::drop_early) {
        p->link = pb::LINK_DISCONNECTED;
        cur().deliver(p->dev.delay_ms,
                      [p] { call_dlg([p](const pb::delegate *d) { d->did_disconnect(p, "Link lost"); }); });
        return;
    }
    std::string err = p->dev.service_error;
    // Queuing while mu is held is fine, because deliver() takes only calls_mu. The order is mu
    // before calls_mu, and trampoline() releases calls_mu before it runs anything that locks mu.
    cur().deliver(p->dev.delay_ms,
                  [p, err] { call_dlg([&](const pb::delegate *d) { d->did_discover_services(p, err_or_null(err)); }); });
}

size_t op_service_count(pb::peripheral *p)
{
    return cast(p)->dev.services.size();
}

const char *op_service_uuid(pb::peripheral *p, size_t idx)
{
    // Indexes are not checked here; they must be below the matching count. The service list is
    // read without the lock and is not changed after add().
    return cast(p)->dev.services[idx].uuid.c_str();
}

void op_discover_characteristics(pb::peripheral *pp, size_t idx)
{
    P *p = cast(pp);
    std::lock_guard<std::mutex> g(cur().mu);
    std::string err = p->dev.char_error;
    std::string svc = p->dev.services[idx].uuid;
    cur().deliver(p->dev.delay_ms, [p, err, svc] {
        call_dlg([&](const pb::delegate *d) { d->did_discover_characteristics(p, svc.c_str(), err_or_null(err)); });
    });
}

size_t op_characteristic_count(pb::peripheral *p, size_t s)
{
    return cast(p)->dev.services[s].chars.size();
}

const char *op_characteristic_uuid(pb::peripheral *p, size_t s, size_t c)
{
    return cast(p)->dev.services[s].chars[c].uuid.c_str();
}

uint32_t op_characteristic_properties(pb::peripheral *p, size_t s, size_t c)
{
    return cast(p)->dev.services[s].chars[c].props;
}

bool op_is_notifying(pb::peripheral *p, const char *s, const char *c)
{
    std::lock_guard<std::mutex> g(cur().mu);
    return cast(p)->notifying.count(std::string(s) + "/" + c) != 0;
}

void op_write_value(pb::peripheral *pp, const char *s, const char *c, const unsigned char *bytes, size_t len,
                    bool without_response)
{
    P *p = cast(pp);
    std::lock_guard<std::mutex> g(cur().mu);
    // Recorded before the outcome is decided, so writes() also shows those that fail or get no
    // answer. The explicit length keeps zero bytes in the data.
    p->writes.push_back({s, c, std::string(reinterpret_cast<const char *>(bytes), len), without_response});
    if (without_response) {
        // The write that closes the gate is itself accepted; op_can_send() reports false from now
        // on until ready().
        if (p->dev.pace_noresp)
            p->can_send = false;
        return;
    }
    if (p->dev.hold_acks) {
        // No answer is queued yet; ack() reads write_error when it releases the write, not now.
        p->held.emplace_back(s, c);
        return;
    }
    std::string svc = s, chr = c, err = p->dev.write_error;
    cur().deliver(p->dev.delay_ms, [p, svc, chr, err] {
        call_dlg([&](const pb::delegate *d) { d->did_write_value(p, svc.c_str(), chr.c_str(), err_or_null(err)); });
    });
}

void op_read_value(pb::peripheral *pp, const char *s, const char *c)
{
    P *p = cast(pp);
    std::lock_guard<std::mutex> g(cur().mu);
    // The value is taken at the time of the request. An unknown characteristic gives an empty
    // value, with an error only if read_error is set.
    std::string value;
    for (auto &sv : p->dev.services)
        for (auto &ch : sv.chars)
            if (sv.uuid == s && ch.uuid == c)
                value = ch.value;
    std::string svc = s, chr = c, err = p->dev.read_error;
    cur().deliver(p->dev.delay_ms, [p, svc, chr, err, value] {
        call_dlg([&](const pb::delegate *d) {
            d->did_update_value(p, svc.c_str(), chr.c_str(), reinterpret_cast<const unsigned char *>(value.data()),
                                value.size(), err_or_null(err));
        });
    });
}

void op_read_rssi(pb::peripheral *pp)
{
    P *p = cast(pp);
    std::lock_guard<std::mutex> g(cur().mu);
    int64_t     rssi = p->dev.rssi;
    std::string err  = p->dev.rssi_error;
    cur().deliver(p->dev.delay_ms,
                  [p, rssi, err] { call_dlg([&](const pb::delegate *d) { d->did_read_rssi(p, rssi, err_or_null(err)); }); });
}

void op_set_notify(pb::peripheral *pp, const char *s, const char *c, bool enable)
{
    P *p = cast(pp);
    std::lock_guard<std::mutex> g(cur().mu);
    // Without an answer the notify state stays as it was, too.
    if (p->dev.silent_notify)
        return;
    std::string svc = s, chr = c, err = p->dev.notify_error;
    cur().deliver(p->dev.delay_ms, [p, svc, chr, err, enable] {
        if (err.empty()) {
            // This runs later on the main queue, when the outer lock is long released. It must
            // also end before the delegate is called, which may ask op_is_notifying().
            std::lock_guard<std::mutex> g2(cur().mu);
            if (enable)
                p->notifying.insert(svc + "/" + chr);
            else
                p->notifying.erase(svc + "/" + chr);
        }
        call_dlg([&](const pb::delegate *d) {
            d->did_update_notification_state(p, svc.c_str(), chr.c_str(), err_or_null(err));
        });
    });
}

size_t op_max_write_length(pb::peripheral *p, int type)
{
    // Type 0 is a write with response, 512 bytes by default; other types get the limit without
    // response, 182 by default.
    return type == 0 ? cast(p)->dev.max_with : cast(p)->dev.max_without;
}

bool op_can_send(pb::peripheral *p)
{
    std::lock_guard<std::mutex> g(cur().mu);
    return cast(p)->can_send;
}

// Filled by position, so the order must match pb::ops. Neighbours of the same signature, such as
// op_scan_start and op_scan_stop, would still compile if swapped.
const pb::ops OPS{op_manager_create,
                  op_manager_destroy,
                  op_state,
                  op_is_scanning,
                  op_scan_start,
                  op_scan_stop,
                  op_retrieve_by_identifier,
                  op_retrieve_connected_with_service,
                  op_retain,
                  op_release,
                  op_identifier,
                  op_name,
                  op_link_state,
                  op_connect,
                  op_cancel_connection,
                  op_discover_services,
                  op_service_count,
                  op_service_uuid,
                  op_discover_characteristics,
                  op_characteristic_count,
                  op_characteristic_uuid,
                  op_characteristic_properties,
                  op_is_notifying,
                  op_write_value,
                  op_read_value,
                  op_read_rssi,
                  op_set_notify,
                  op_max_write_length,
                  op_can_send};

} // namespace

ble_central::ble_central(int r) : radio(r)
{
    {
        std::lock_guard<std::mutex> g(calls_mu);
        // The destructor of an earlier instance leaves this true, and without the reset no
        // callback of the new one would run.
        closing = false;
    }
    // Set before the table is installed, since its entries dereference it unchecked.
    current = this;
    pb::install(&OPS);
}

ble_central::~ble_central()
{
    {
        std::lock_guard<std::mutex> g(calls_mu);
        // Closing comes first so that callbacks which fall due during the wait are discarded
        // instead of reaching a manager that is going away.
        closing = true;
    }
    mainq::wait_idle();
    {
        std::lock_guard<std::mutex> g(calls_mu);
        // What is left here are calls whose delay has not run out. The queue still holds their
        // pointers, and trampoline() drops them when they arrive.
        for (auto *pc : calls)
            delete pc;
        calls.clear();
    }
    pb::install(nullptr);
    current = nullptr;
}

void ble_central::deliver(uint64_t delay_ms, std::function<void()> fn)
{
    auto *pc = new pending_call{this, std::move(fn)};
    {
        std::lock_guard<std::mutex> g(calls_mu);
        // Registered before it is queued: the main-queue thread could run it at once, and
        // trampoline() would take an unregistered call for a dropped one.
        calls.insert(pc);
    }
    if (delay_ms == 0)
        mainq::async(trampoline, pc);
    else
        mainq::after(delay_ms, trampoline, pc);
}

// The caller must hold mu. With duplicate ids the first one added wins; the pointer stays good
// afterwards, as peripherals are not removed before the manager goes.
ble_central::periph *ble_central::find(const std::string &id)
{
    for (auto &p : periphs)
        if (p->dev.id == id)
            return p.get();
    return nullptr;
}

void ble_central::add(const ble_device &d)
{
    std::lock_guard<std::mutex> g(mu);
    auto p = std::make_unique<periph>();
    p->dev = d;
    periphs.push_back(std::move(p));
}

void ble_central::set_radio(int state)
{
    {
        std::lock_guard<std::mutex> g(mu);
        radio = state;
        // Links end without a did_disconnect each; the delegate hears only of the state change. A
        // connect still in its delay finds the link reset and stays silent.
        if (state != pb::RADIO_POWERED_ON) {
            scan_on = false;
            for (auto &p : periphs) {
                p->link = pb::LINK_DISCONNECTED;
                p->notifying.clear();
            }
        }
    }
    deliver(0, [] { call_dlg([](const pb::delegate *d) { d->did_update_state(); }); });
}

void ble_central::advertise(const std::string &id)
{
    P *p;
    {
        std::lock_guard<std::mutex> g(mu);
        p = find(id);
        // Checked when the advertisement is made, so one already queued is still delivered if the
        // scan stops in between.
        if (p == nullptr || radio != pb::RADIO_POWERED_ON || !scan_on)
            return;
    }
    deliver(0, [p] {
        // Built inside the callback, so that the array and the strings it points to last through
        // the delegate call.
        std::vector<const char *> uuids;
        for (auto &u : p->dev.adv_uuids)
            uuids.push_back(u.c_str());
        call_dlg([&](const pb::delegate *d) {
            d->did_discover(p, op_name(p), uuids.data(), uuids.size());
        });
    });
}

void ble_central::drop(const std::string &id, const std::string &error)
{
    P *p;
    {
        std::lock_guard<std::mutex> g(mu);
        p = find(id);
        if (p == nullptr)
            return;
        p->link = pb::LINK_DISCONNECTED;
        p->notifying.clear();
    }
    // The default empty error reaches the delegate as null, which looks like a requested
    // disconnect.
    deliver(0, [p, error] { call_dlg([&](const pb::delegate *d) { d->did_disconnect(p, err_or_null(error)); }); });
}

void ble_central::notify(const std::string &id, const std::string &service, const std::string &characteristic,
                         const std::string &bytes)
{
    P *p;
    {
        std::lock_guard<std::mutex> g(mu);
        p = find(id);
    }
    // Neither the link nor the notify state is checked, so a test can also send a value nobody
    // subscribed to.
    deliver(0, [p, service, characteristic, bytes] {
        call_dlg([&](const pb::delegate *d) {
            d->did_update_value(p, service.c_str(), characteristic.c_str(),
                                reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), nullptr);
        });
    });
}

void ble_central::modify_services(const std::string &id)
{
    P *p;
    {
        std::lock_guard<std::mutex> g(mu);
        p = find(id);
    }
    deliver(0, [p] { call_dlg([p](const pb::delegate *d) { d->did_modify_services(p); }); });
}

void ble_central::ack(const std::string &id)
{
    std::lock_guard<std::mutex> g(mu);
    P *p = find(id);
    for (auto &h : p->held) {
        std::string svc = h.first, chr = h.second, err = p->dev.write_error;
        // One answer for each held write, queued in the order of the writes.
        deliver(0, [p, svc, chr, err] {
            call_dlg([&](const pb::delegate *d) { d->did_write_value(p, svc.c_str(), chr.c_str(), err_or_null(err)); });
        });
    }
    p->held.clear();
}

void ble_central::ready(const std::string &id)
{
    P *p;
    {
        std::lock_guard<std::mutex> g(mu);
        p           = find(id);
        // Opened before the callback is queued, so a delegate that asks op_can_send() from it gets
        // true.
        p->can_send = true;
    }
    deliver(0, [p] { call_dlg([p](const pb::delegate *d) { d->ready_to_send_without_response(p); }); });
}

void ble_central::rename(const std::string &id, const std::string &name)
{
    P *p;
    {
        std::lock_guard<std::mutex> g(mu);
        p = find(id);
    }
    deliver(0, [p, name] {
        // Changed on the main queue, right before the delegate is told, so that the new name and
        // its announcement arrive together.
        p->dev.name = name;
        call_dlg([p](const pb::delegate *d) { d->did_update_name(p); });
    });
}

void ble_central::set_script(const std::string &id, connect_script script)
{
    std::lock_guard<std::mutex> g(mu);
    // The id must have been added. Connects already under way keep the script they copied, but
    // op_discover_services() reads the new one.
    find(id)->dev.script = script;
}

std::vector<ble_write> ble_central::writes(const std::string &id)
{
    std::lock_guard<std::mutex> g(mu);
    P *p = find(id);
    return p == nullptr ? std::vector<ble_write>{} : p->writes;
}

int ble_central::link(const std::string &id)
{
    std::lock_guard<std::mutex> g(mu);
    P *p = find(id);
    // An unknown id gives -1, which keeps it apart from a disconnected peripheral.
    return p == nullptr ? -1 : p->link;
}

bool ble_central::notifying(const std::string &id, const std::string &service, const std::string &characteristic)
{
    std::lock_guard<std::mutex> g(mu);
    P *p = find(id);
    return p != nullptr && p->notifying.count(service + "/" + characteristic) != 0;
}

bool ble_central::scanning()
{
    std::lock_guard<std::mutex> g(mu);
    return scan_on;
}

int ble_central::scan_starts()
{
    std::lock_guard<std::mutex> g(mu);
    return scan_cnt;
}

int ble_central::connects(const std::string &id)
{
    std::lock_guard<std::mutex> g(mu);
    P *p = find(id);
    // Counts attempts, including those that fail or do not complete.
    return p == nullptr ? 0 : p->connects;
}

long ble_central::live_refs()
{
    return refs.load();
}

bool ble_central::manager_alive()
{
    std::lock_guard<std::mutex> g(mu);
    return dlg != nullptr;
}

} // namespace sim
