#include "support/dev_stub.hpp"

#include "devices/lib/qx_dev_int.hpp"
#include "sim/dev_peer.hpp"
#include "sim/io_fdlayer.hpp"

#include <chrono>
#include <array>
#include <future>
#include <mutex>
#include <set>
#include <utility>

namespace stub {

step send(const std::string &payload)
{
    return {step::send, payload};
}
step expect(const std::string &payload)
{
    return {step::expect, payload};
}
step expect_ack()
{
    return {step::expect_ack, ""};
}
step delay(uint64_t ms)
{
    return {step::delay, "", ms};
}
step timeout(uint64_t ms)
{
    return {step::timeout, "", ms};
}
// The code travels in the step's unsigned 64-bit number and run_state casts it back to int32_t, so
// a negative code survives: -1 is stored as all one bits and comes back as -1.
step result(QX_result_t code, const std::string &error)
{
    return {step::result, error, static_cast<uint64_t>(code)};
}
step disconnect_expected()
{
    return {step::disconnect_expected, ""};
}
step wait()
{
    return {step::wait, ""};
}
step call(std::function<void(QX_dev_t *)> fn)
{
    return {step::call, "", 0, std::move(fn)};
}

// Built on a call step, so the answer is filled in when the script reaches it, not when the script
// is written. The code and map are captured by value because the test's originals may be gone by
// then.
step reply(QX_result_t code, const std::map<std::string, std::string> &dict)
{
    return call([code, dict](QX_dev_t *dev) {
        dev->result = code;
        // A dictionary already on the device is kept and added to, so several reply steps in one
        // script build up a single answer.
        if (dev->result_dict == nullptr)
            dev->result_dict = M_hash_dict_create(8, 75, 0);
        for (const auto &p : dict)
            M_hash_dict_insert(dev->result_dict, p.first.c_str(), p.second.c_str());
    });
}

// The three copy functions return snapshots taken under the lock; handing out a reference would
// let the loop thread grow the vector while a test walks it.
std::vector<size_t> driver::called_copy()
{
    std::lock_guard<std::mutex> g(mu);
    return called;
}
std::vector<std::string> driver::trail_copy()
{
    std::lock_guard<std::mutex> g(mu);
    return trail;
}
std::vector<uint32_t> driver::reasons_copy()
{
    std::lock_guard<std::mutex> g(mu);
    return done_reasons;
}

namespace {

// Relies on driver_data pointing at a driver, which the bench constructor sets before the device
// gets its I/O.
driver *drv_of(QX_dev_t *dev)
{
    return static_cast<driver *>(dev->driver_data);
}

// Consumes the parser: the caller must not touch it afterwards. The length is passed explicitly,
// so zero bytes inside a message are kept.
std::string take_payload(M_parser_t *p)
{
    std::string s(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
    M_parser_destroy(p);
    return s;
}

// Plays the current script from pc. Returning WAIT leaves pc alone, so the next wake-up tries the
// same step again; only a finished step moves it on. With the steps send "A", expect "B", the
// first run sends, sets pc to 1 and waits; a later run takes "B", sets pc to 2, which is the
// script's size, and returns DONE.
M_state_machine_status_t run_state(void *data, uint64_t *)
{
    auto *dev = static_cast<QX_dev_t *>(data);
    auto *d   = drv_of(dev);
    std::unique_lock<std::mutex> g(d->mu);
    while (d->pc < d->cur.size()) {
        step &s = d->cur[d->pc];
        switch (s.kind) {
            case step::send:
                // The driver lock is not held across the library call. The reference s stays good
                // only as long as cur is not replaced meanwhile, which slot_fn does when a new
                // operation begins.
                g.unlock();
                QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(s.text.data()), s.text.size());
                g.lock();
                break;
            case step::expect:
            case step::expect_ack: {
                bool        ack = false;
                M_parser_t *p   = nullptr;
                // Only the ACK/NAK getter can report an ACK. With another messaging type ack stays
                // false, so expect_ack belongs in scripts for ACK/NAK devices, as does the cast to
                // the fan type below.
                if (dev->messaging_type == QX_MESSAGING_ACKNAK)
                    p = QX_messaging_fan_get_message(dev, &ack);
                else
                    p = QX_messaging_get_message(dev);
                if (s.kind == step::expect_ack) {
                    if (p != nullptr) {
                        // A message that came with the ACK waits for the next step.
                        std::string keep = take_payload(p);
                        // Index 0 puts the message back ahead of those already queued, so the next
                        // expect step still sees them in the order of arrival.
                        M_list_bin_insert_at(static_cast<QX_messaging_fan_t *>(dev->messaging)->received,
                                             reinterpret_cast<const unsigned char *>(keep.data()), keep.size(), 0);
                    }
                    // The message, if one came, has already been put back, so waiting here loses
                    // nothing.
                    if (!ack)
                        return M_STATE_MACHINE_STATUS_WAIT;
                    break;
                }
                if (p == nullptr)
                    return M_STATE_MACHINE_STATUS_WAIT;
                std::string got = take_payload(p);
                // Logged before the comparison, so that a test can see in the trail what arrived
                // instead of the expected text.
                d->trail.push_back("got:" + got);
                if (got != s.text) {
                    // A mismatch ends the whole script at once with a device error; the remaining
                    // steps are not played.
                    dev->result = QX_RESULT_DEVICE_ERROR;
                    QX_dev_set_error(dev, "unexpected message");
                    return M_STATE_MACHINE_STATUS_DONE;
                }
                break;
            }
            case step::delay:
                // This step is entered at least twice when the delay really waits: a true return
                // parks the machine, and a later false return falls through to note how the delay
                // ended.
                if (QX_op_delay(dev, s.n))
                    return M_STATE_MACHINE_STATUS_WAIT;
                d->trail.push_back(dev->delay_expired ? "delay:expired"
                                   : dev->delay_interrupted ? "delay:interrupted"
                                                            : "delay:?");
                break;
            case step::timeout:
                QX_dev_start_timeout(dev, s.n);
                break;
            case step::result:
                // Sets the result without ending the script, so a later result or reply step can
                // still replace it.
                dev->result = static_cast<int32_t>(s.n);
                if (!s.text.empty())
                    QX_dev_set_error(dev, s.text.c_str());
                break;
            case step::disconnect_expected:
                dev->disconnect_expected = 1;
                break;
            case step::wait:
                // Never moves pc, so the steps after it are not reached; the machine stays here
                // until something outside the script ends it, such as a cancel.
                return M_STATE_MACHINE_STATUS_WAIT;
            case step::call:
                // The function may read the driver through its copy functions, which lock the same
                // non-recursive mutex, so holding it here would deadlock.
                g.unlock();
                s.fn(dev);
                g.lock();
                break;
        }
        d->pc++;
    }
    return M_STATE_MACHINE_STATUS_DONE;
}

M_state_machine_status_t enter_state(void *, uint64_t *)
{
    return M_STATE_MACHINE_STATUS_NEXT;
}

// Leaves the numeric cleanup reason in the trail, so a test can tell from "cleanup:" and the
// number that the machine was cleaned up and why.
M_state_machine_status_t cleanup_state(void *data, M_state_machine_cleanup_reason_t reason, uint64_t *)
{
    auto *dev = static_cast<QX_dev_t *>(data);
    auto *d   = drv_of(dev);
    std::lock_guard<std::mutex> g(d->mu);
    d->trail.push_back("cleanup:" + std::to_string(reason));
    return M_STATE_MACHINE_STATUS_DONE;
}

// Common body of the device functions, with the slot number S fixed at compile time. It looks for
// a fixed code first, then a queued script, then the standing script, and with none of them
// reports success without a machine. With two scripts queued for a slot and a standing one, calls
// one and two use the queue and call three onwards the standing script.
template <size_t S>
QX_result_t slot_fn(QX_dev_t *dev)
{
    auto *d = drv_of(dev);
    std::lock_guard<std::mutex> g(d->mu);
    d->called.push_back(S);
    // A fixed code answers at once and leaves the queue untouched, so queued scripts are still
    // there once the code is removed.
    auto c = d->codes.find(S);
    if (c != d->codes.end())
        return c->second;
    auto q = d->queued.find(S);
    if (q != d->queued.end() && !q->second.empty()) {
        // Copied before the pop, which destroys the queue's own element.
        d->cur = q->second.front();
        q->second.pop_front();
    } else {
        auto m = d->machines.find(S);
        if (m == d->machines.end())
            return QX_RESULT_SUCCESS;
        // Copied rather than moved, so the standing script can be played again on the next call.
        d->cur = m->second;
    }
    // A new script has to start from its first step; pc still holds the position where the
    // previous one stopped.
    d->pc  = 0;
    M_state_machine_cleanup_t *cl = M_state_machine_cleanup_create(0, "STUB CLEANUP", M_STATE_MACHINE_NONE);
    M_state_machine_cleanup_insert_state(cl, 1, 0, "CLEANUP", cleanup_state, nullptr, nullptr);
    M_state_machine_t *sm = M_state_machine_create(0, "STUB", M_STATE_MACHINE_NONE);
    // The first state completes at once so that its cleanup belongs to the
    // visited states when the machine is cancelled.
    M_state_machine_insert_state(sm, 1, 0, "ENTER", enter_state, cl, nullptr);
    M_state_machine_insert_state(sm, 2, 0, "RUN", run_state, nullptr, nullptr);
    M_state_machine_cleanup_destroy(cl);
    // From here the machine belongs to the device; this function only builds it and does not run
    // it.
    dev->sm = sm;
    return QX_RESULT_SUCCESS;
}

// Writes the call with its arguments to the trail, then behaves as slot_fn. The entry is made even
// if a fixed code then refuses the call. The inner block ends the lock first, because slot_fn
// takes the same non-recursive mutex.
template <size_t S>
QX_result_t slot_logged(QX_dev_t *dev, const std::string &what)
{
    {
        auto *d = drv_of(dev);
        std::lock_guard<std::mutex> g(d->mu);
        d->trail.push_back(what);
    }
    return slot_fn<S>(dev);
}

// Arguments are logged in parameter order with the flag as 0 or 1: type 1, amount 500, quick,
// interfaces 3 and timeout -1 give "payment_start:1,500,1,3,-1".
QX_result_t payment_start_fn(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool quick, uint32_t ifaces,
                             int64_t timeout_ms)
{
    return slot_logged<13>(dev, "payment_start:" + std::to_string(trantype) + "," + std::to_string(amount) + "," +
                                    std::to_string(quick ? 1 : 0) + "," + std::to_string(ifaces) + "," +
                                    std::to_string(timeout_ms));
}

QX_result_t load_fn(QX_dev_t *dev, bool full) { return slot_logged<40>(dev, std::string("load:") + (full ? "1" : "0")); }

// A null package is logged as empty text, so the trail does not tell null from "".
QX_result_t load_e2e_keys_fn(QX_dev_t *dev, const char *package, bool reload)
{
    return slot_logged<26>(dev, std::string("load_e2e_keys:") + (package ? package : "") + "," + (reload ? "1" : "0"));
}

QX_result_t load_ms_keys_fn(QX_dev_t *dev, const char *pin_key, const char *mac_key, const char *data_key)
{
    return slot_logged<27>(dev, std::string("load_ms_keys:") + (pin_key ? pin_key : "") + "," +
                                    (mac_key ? mac_key : "") + "," + (data_key ? data_key : ""));
}

QX_result_t payment_continue_fn(QX_dev_t *dev, uint64_t amount, bool is_debit)
{
    return slot_logged<15>(dev, "payment_continue:" + std::to_string(amount) + "," + std::to_string(is_debit ? 1 : 0));
}

QX_result_t keyed_fn(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t verify)
{
    return slot_logged<18>(dev, "keyed:" + std::to_string(trantype) + "," + std::to_string(amount) + "," +
                                    std::to_string(verify));
}

QX_result_t cardclass_fn(QX_dev_t *dev, uint32_t classes)
{
    return slot_logged<22>(dev, "cardclass:" + std::to_string(classes));
}

QX_result_t display_string_fn(QX_dev_t *dev, const char *text)
{
    return slot_logged<31>(dev, std::string("display_string:") + (text != nullptr ? text : ""));
}

QX_result_t display_approval_fn(QX_dev_t *dev, uint32_t cardtype)
{
    return slot_logged<32>(dev, "display_approval:" + std::to_string(cardtype));
}

QX_result_t print_fn(QX_dev_t *dev, const unsigned char *data, size_t len)
{
    std::string text;
    // Uses the given length, since the data need not end in a zero byte; null data is logged as
    // "print:" alone.
    if (data != nullptr)
        text.assign(reinterpret_cast<const char *>(data), len);
    return slot_logged<34>(dev, "print:" + text);
}

// Logs the size, not the content: ten bytes named "a.bin" give "upload_file:a.bin,10", and null
// data counts as 0 whatever the length says.
QX_result_t upload_file_fn(QX_dev_t *dev, const unsigned char *data, size_t len, const char *name)
{
    return slot_logged<33>(dev, std::string("upload_file:") + (name != nullptr ? name : "") + "," +
                                    std::to_string(data != nullptr ? len : 0));
}

// Null texts appear as "<null>", so a test can tell a missing message from an empty one.
QX_result_t confirm_fn(QX_dev_t *dev, const char *message, const char *long_message, uint32_t trantype,
                       uint64_t amount)
{
    return slot_logged<25>(dev, std::string("confirm:") + (message != nullptr ? message : "<null>") + "," +
                                    (long_message != nullptr ? long_message : "<null>") + "," +
                                    std::to_string(trantype) + "," + std::to_string(amount));
}

QX_result_t input_fn(QX_dev_t *dev, uint32_t input_type)
{
    return slot_logged<21>(dev, "input:" + std::to_string(input_type));
}

QX_result_t select_from_list_fn(QX_dev_t *dev, const char *title, const M_list_str_t *items)
{
    // Items follow the title, each after a bar: title "Pick" with A and B gives
    // "select_from_list:Pick|A|B".
    std::string t = std::string("select_from_list:") + (title != nullptr ? title : "");
    for (size_t i = 0; i < M_list_str_len(items); i++)
        t += std::string("|") + M_list_str_at(items, i);
    return slot_logged<24>(dev, t);
}

std::string text_or_none(const char *t) { return t != nullptr ? t : "(none)"; }

QX_result_t payment_complete_fn(QX_dev_t *dev, const char *icc, bool offline)
{
    return slot_logged<16>(dev, "payment_complete:" + text_or_none(icc) + "," + std::to_string(offline));
}
QX_result_t pin_fn(QX_dev_t *dev, const char *account, uint32_t type)
{
    return slot_logged<19>(dev, "pin:" + text_or_none(account) + "," + std::to_string(type));
}
// The amount list and the last flag are left out of the trail, so tests cannot check them there.
QX_result_t select_amount_fn(QX_dev_t *dev, uint32_t kind, uint32_t trantype, uint64_t amount, const M_list_u64_t *,
                             bool)
{
    return slot_logged<23>(dev, "select_amount:" + std::to_string(kind) + "," + std::to_string(trantype) + "," +
                                    std::to_string(amount));
}
QX_result_t macgen_fn(QX_dev_t *dev, const char *key, const char *data, bool enhanced)
{
    return slot_logged<28>(dev, "macgen:" + text_or_none(key) + "," + text_or_none(data) + "," +
                                    std::to_string(enhanced));
}
QX_result_t macverify_fn(QX_dev_t *dev, const char *key, const char *data, const char *mac)
{
    return slot_logged<30>(dev, "macverify:" + text_or_none(key) + "," + text_or_none(data) + "," +
                                    text_or_none(mac));
}

// Runs no script; it only keeps the reason, which tests read through reasons_copy.
void op_done_fn(QX_dev_t *dev, uint32_t reason)
{
    auto *d = drv_of(dev);
    std::lock_guard<std::mutex> g(d->mu);
    d->done_reasons.push_back(reason);
}

// Owns the event loop, its thread and the library's set-up. The library is initialised before the
// thread starts, so no event is handled ahead of it.
struct loop_owner {
    M_event_t  *el = nullptr;
    std::thread thr;
    loop_owner()
    {
        el = M_event_create(M_EVENT_FLAG_NONE);
        QX_init(el, "Zorvane tests");
        thr = std::thread([this] { M_event_loop(el, M_TIMEOUT_INF); });
    }
    ~loop_owner()
    {
        // The loop must be told to finish before the join, or the join would wait on an endless
        // loop; the loop itself is destroyed last, once neither the thread nor the library uses
        // it.
        M_event_done(el);
        thr.join();
        QX_deinit();
        M_event_destroy(el);
    }
};

// Takes ownership of the heap-allocated function and deletes it after the run, so a given pointer
// may be queued only once.
void fn_task(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *fn = static_cast<std::function<void()> *>(arg);
    (*fn)();
    delete fn;
}

// The event callback has no room for a slot number besides the device, so the number is part of
// the type. Event types other than OTHER are ignored.
template <size_t S>
void loop_half(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type == M_EVENT_TYPE_OTHER)
        QX_event_generic_cb(S, "STUB OP", static_cast<QX_dev_t *>(arg));
}

template <size_t... I>
constexpr auto make_halves(std::index_sequence<I...>)
{
    return std::array<QX_op_start_handler, sizeof...(I)>{&loop_half<I>...};
}
// Entry i is loop_half<i>, for slots 0 to 49; a higher slot number needs a longer sequence here.
constexpr auto k_halves = make_halves(std::make_index_sequence<50>{});

} // namespace

// The numbers tie each function to its keys in the driver's codes, queued and machines, and to
// what called records. Functions that log arguments carry their number in their own body, such as
// 13 in payment_start_fn, so a change has to be made there too. Members not set here stay null.
QX_dev_funcs_t funcs()
{
    QX_dev_funcs_t f{};
    f.set_language         = slot_fn<1>;
    f.open                 = slot_fn<3>;
    f.close                = slot_fn<9>;
    f.heartbeat            = slot_fn<8>;
    f.reboot               = slot_fn<11>;
    f.payment_start_cancel = slot_fn<14>;
    f.nonfinancial_swipe   = slot_fn<17>;
    f.signature            = slot_fn<20>;
    f.info                 = slot_fn<35>;
    f.condition            = slot_fn<36>;
    f.loas                 = slot_fn<37>;
    f.get_loadidentifier   = slot_fn<39>;
    f.get_credentials      = slot_fn<41>;
    f.remove_card          = slot_fn<42>;
    f.payment_start        = payment_start_fn;
    f.payment_continue     = payment_continue_fn;
    f.keyed                = keyed_fn;
    f.cardclass            = cardclass_fn;
    f.display_string       = display_string_fn;
    f.display_approval     = display_approval_fn;
    f.reset_state          = slot_fn<43>;
    f.read_barcode         = slot_fn<45>;
    f.load                 = load_fn;
    f.load_e2e_keys        = load_e2e_keys_fn;
    f.load_ms_keys         = load_ms_keys_fn;
    f.op_done              = op_done_fn;
    f.print                = print_fn;
    f.upload_file          = upload_file_fn;
    f.cashdrawer_open      = slot_fn<46>;
    f.confirm              = confirm_fn;
    f.input                = input_fn;
    f.select_from_list     = select_from_list_fn;
    f.payment_complete     = payment_complete_fn;
    f.pin                  = pin_fn;
    f.select_amount        = select_amount_fn;
    f.macgen               = macgen_fn;
    f.macverify            = macverify_fn;
    return f;
}

M_event_t *loop()
{
    // Created on the first call and shared by all benches; C++ makes this first creation
    // thread-safe, and the destructor runs at program exit.
    static loop_owner owner;
    return owner.el;
}

// Starts an operation by calling fn directly, without a table entry. The parameter lock is held
// from the start until the run is queued. The recorder has to outlive the operation if its answer
// matters, since this returns once the start is queued.
void start_op(QX_dev_t *dev, size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn, recorder &r)
{
    on_loop([&] {
        M_thread_mutex_lock(dev->param_lock);
        QX_result_t res = QX_op_start(dev, slot, "test", "%s", "");
        if (res == QX_RESULT_SUCCESS)
            res = fn(dev);
        // Queued for a failed start as well, with the failing code, so a refusal is passed on
        // through the same callback.
        QX_enqueue_op_start_run(dev, recorder::cb, res, &r);
        M_thread_mutex_unlock(dev->param_lock);
    });
}

// Runs fn on the loop thread and returns when it has finished, which is why fn may capture the
// caller's locals by reference. It must not be called from the loop thread: the task would sit
// behind a caller that is itself waiting for it.
void on_loop(const std::function<void()> &fn)
{
    std::promise<void> done;
    auto               fut = done.get_future();
    auto *task = new std::function<void()>([&] {
        fn();
        done.set_value();
    });
    M_event_queue_task(loop(), fn_task, task);
    fut.wait();
}

// Polls up to 2500 times with 2 ms pauses, so for at least about five seconds before giving up. It
// takes the address of the timer pointer because the timer may not exist yet when the wait begins,
// and reads it on the loop thread, where it does not race with the loop's own work.
bool armed(M_event_timer_t *const *timer)
{
    for (int i = 0; i < 2500; i++) {
        bool on = false;
        on_loop([&] { on = *timer != nullptr && M_event_timer_get_status(*timer); });
        if (on)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

namespace {
// Live recorders. Held through a whole callback, so a recorder is not
// destroyed while its answer is being written; recursive because a hook
// may start an operation that answers on the same thread.
std::recursive_mutex     g_live_mu;
std::set<const recorder *> g_live;
} // namespace

recorder::recorder()
{
    std::lock_guard<std::recursive_mutex> g(g_live_mu);
    g_live.insert(this);
}

// Waits for a callback running on another thread to finish, as that one holds the same mutex.
// Later callbacks no longer find the address and drop their answer.
recorder::~recorder()
{
    std::lock_guard<std::recursive_mutex> g(g_live_mu);
    g_live.erase(this);
}

void recorder::cb(QX_result_t result, M_hash_dict_t *dict, void *thunk)
{
    std::lock_guard<std::recursive_mutex> live(g_live_mu);
    // Compares only the address; the recorder must not be dereferenced before it is known to be
    // alive.
    if (g_live.count(static_cast<const recorder *>(thunk)) == 0)
        return;
    auto  *r = static_cast<recorder *>(thunk);
    // The flag keeps a null dictionary apart from an empty one, which would both leave an empty
    // map.
    answer a{result, dict != nullptr, {}};
    if (dict != nullptr) {
        M_hash_dict_enum_t *en = nullptr;
        const char         *k  = nullptr;
        const char         *v  = nullptr;
        M_hash_dict_enumerate(dict, &en);
        while (M_hash_dict_enumerate_next(dict, en, &k, &v))
            a.dict[k] = v;
        M_hash_dict_enumerate_free(en);
    }
    // Copied under the lock but called without it, so that the hook can call copy() on the
    // recorder. It runs before the answer is stored, so a waiter that sees the answer also sees
    // what the hook did.
    std::function<void(QX_result_t, M_hash_dict_t *)> hook;
    {
        std::lock_guard<std::mutex> g(r->mu);
        hook = r->hook;
    }
    if (hook)
        hook(result, dict);
    // Recorded and signalled under the lock: a waiter may free the recorder
    // as soon as it sees the answer.
    std::lock_guard<std::mutex> g(r->mu);
    r->got.push_back(a);
    r->cv.notify_all();
}

// Counts the answers since the recorder was made, not new ones: after wait(1) for a first
// operation, a second needs wait(2). False means the time ran out.
bool recorder::wait(size_t n, int wait_ms)
{
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return got.size() >= n; });
}

std::vector<answer> recorder::copy()
{
    std::lock_guard<std::mutex> g(mu);
    return got;
}

bench::bench(int messaging_type, bool with_peer)
{
    M_event_t *el = loop();
    QX_dev_funcs_t f = funcs();
    dev_ = zorvane::qx::dev_alloc(k_dev_type, QX_CONN_IP, &f, messaging_type);
    // Set before the I/O is attached, since the stub functions reach their driver through it.
    dev_->driver_data = &drv_;
    dev_->internal    = 1;
    auto [link, fd]   = sim::link_socketpair();
    peer_             = std::make_unique<sim::dev_peer>(std::move(link));
    if (with_peer)
        peer_->start();
    io_ = sim::fd_io_create(fd);
    // The I/O is attached on the loop thread, with the pointer set before M_event_add, so the
    // device already has it when the first event arrives.
    on_loop([&] {
        M_thread_mutex_lock(dev_->io_lock);
        dev_->io = io_;
        M_thread_mutex_unlock(dev_->io_lock);
        M_event_add(el, io_, QX_event_cb, dev_);
    });
}

bench::~bench()
{
    // Comes first because a loop still held by hold_loop would never run the on_loop task below,
    // and the destructor would hang.
    release_loop();
    peer_->stop();
    // Done on the loop thread so that no device event runs in between; the I/O goes before the
    // device that its callback points to.
    on_loop([&] {
        M_io_destroy(io_);
        M_thread_mutex_lock(dev_->io_lock);
        dev_->io = nullptr;
        M_thread_mutex_unlock(dev_->io_lock);
        zorvane::qx::dev_free(dev_);
    });
}

// Queues an operation by slot, which must be below 50. If a start is still pending it returns
// OPRUNNING and leaves the parameters alone, so that operation still answers its own recorder and
// rec gets nothing.
QX_result_t bench::call(size_t slot, recorder &rec)
{
    QX_result_t r;
    M_thread_mutex_lock(dev_->param_lock);
    if (dev_->tasks.op_start != nullptr) {
        r = QX_RESULT_OPRUNNING;
    } else {
        // A fresh table keeps parameters of the previous operation out of this one.
        M_hash_multi_destroy(dev_->params);
        dev_->params = M_hash_multi_create(0);
        M_hash_multi_u64_insert_vp(dev_->params, QX_PARAM_DONE_CB, reinterpret_cast<void *>(&recorder::cb), nullptr);
        M_hash_multi_u64_insert_vp(dev_->params, QX_PARAM_THUNK, &rec, nullptr);
        r = QX_enqueue_op_start(dev_, k_halves[slot]);
    }
    M_thread_mutex_unlock(dev_->param_lock);
    return r;
}

// Reads the flag under io_lock every 2 ms or so. With a wait of 0 the deadline has already passed
// and it returns false without looking.
bool bench::wait_opened(int wait_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
        M_thread_mutex_lock(dev_->io_lock);
        bool o = dev_->opened != 0;
        M_thread_mutex_unlock(dev_->io_lock);
        if (o)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Blocks the loop thread inside a task until release_loop, so a test can queue several things
// before the loop handles them. Do not use on_loop in between, as it would wait for the blocked
// thread.
void bench::hold_loop()
{
    {
        std::lock_guard<std::mutex> g(hold_mu_);
        // Both flags are cleared before queuing; one left over from an earlier hold would let this
        // one end at once.
        held_         = false;
        hold_release_ = false;
    }
    auto *task = new std::function<void()>([this] {
        std::unique_lock<std::mutex> g(hold_mu_);
        held_ = true;
        hold_cv_.notify_all();
        // The wait gives up the mutex, which lets hold_loop see held_ and lets release_loop set
        // its flag.
        hold_cv_.wait(g, [this] { return hold_release_; });
    });
    M_event_queue_task(loop(), fn_task, task);
    std::unique_lock<std::mutex> g(hold_mu_);
    hold_cv_.wait(g, [this] { return held_; });
}

// Also fine with no hold in place: the flag stays set until the next hold_loop clears it.
void bench::release_loop()
{
    std::lock_guard<std::mutex> g(hold_mu_);
    hold_release_ = true;
    hold_cv_.notify_all();
}

} // namespace stub
