// Test support for the device framework: a scriptable stub driver under a
// test-only device type, a framework loop running on its own thread, and a
// bench that attaches a connection to a handle the way the device server
// does (internal handle, connection already set).
//
// The stub fills the argument-less operation slots, the connected entry and
// the operation-done entry. Per slot it answers a fixed code, or builds a
// machine that runs a list of steps: send a message, expect one, delay,
// start the time-out, set result and "error", expect a disconnect, wait.
// Its cleanup records the reason it ran with; slot 49 reasons are recorded.
#ifndef ZORVANE_TESTS_SUPPORT_DEV_STUB_HPP
#define ZORVANE_TESTS_SUPPORT_DEV_STUB_HPP

#include <zorvane/devices.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {
class dev_peer;
}

namespace stub {

// Device type of the stub; no real driver uses it.
constexpr int k_dev_type = 0x7F;

struct step {
    enum kind_t { send, expect, expect_ack, delay, timeout, result, disconnect_expected, wait, call } kind;
    std::string text;         // payload, or "error" text for result
    uint64_t    n    = 0;     // ms, or result code
    std::function<void(QX_dev_t *)> fn = {};
};

// Step makers.
step send(const std::string &payload);
step expect(const std::string &payload); // a mismatch ends with DEVICE_ERROR
step expect_ack();
step delay(uint64_t ms);                 // records "delay:expired" or "delay:interrupted"
step timeout(uint64_t ms);
step result(QX_result_t code, const std::string &error = "");
step disconnect_expected();
step wait();                              // waits until cancelled or ended from outside
step call(std::function<void(QX_dev_t *)> fn);

struct driver {
    std::mutex                              mu;
    std::map<size_t, QX_result_t>           codes;   // slot -> code answered without a machine
    std::map<size_t, std::vector<step>>     machines;
    // Machines used once each, in order, before the fixed one of the slot.
    std::map<size_t, std::deque<std::vector<step>>> queued;
    std::vector<size_t>                     called;  // slots called, in order
    std::vector<uint32_t>                   done_reasons;
    std::vector<std::string>                trail;   // "delay:...", "got:<payload>", "cleanup:<reason>"
    // Running machine.
    std::vector<step>                       cur;
    size_t                                  pc = 0;

    std::vector<size_t>      called_copy();
    std::vector<std::string> trail_copy();
    std::vector<uint32_t>    reasons_copy();
};

// A step that ends the operation with code and a result dictionary.
step reply(QX_result_t code, const std::map<std::string, std::string> &dict = {});

// The driver table of the stub. The payment, keyed, card-class and display
// slots record their arguments in the trail ("payment_start:trantype,amount,
// quick,ifaces,timeout", "display_string:<text>", ...), and so do print
// ("print:<data>"), upload ("upload_file:<name>,<length>"), confirmation
// ("confirm:<message>,<long message>,<trantype>,<amount>"), input
// ("input:<type>") and list selection ("select_from_list:<title>|<item>...").
QX_dev_funcs_t funcs();

// One framework loop per test program, on its own thread; QX_init is called
// with it.
M_event_t *loop();
// Runs fn on the loop thread and waits for it.
void on_loop(const std::function<void()> &fn);

// Waits (real time, briefly) until the loop has armed the timer held in
// *timer: what a peer sees is written before the loop starts the timer that
// follows it, and a test clock advance must come after that.
bool armed(M_event_timer_t *const *timer);

// Records done callbacks.
struct answer {
    QX_result_t                        result;
    bool                               has_dict;
    std::map<std::string, std::string> dict;
};
// A recorder handed to a device may be gone by the time the answer comes
// (a test whose wait timed out returns while the operation still runs; the
// device's close answers it later): every live recorder is registered, and
// an answer to one that is no longer there is dropped instead of written
// into a dead stack frame.
struct recorder {
    std::mutex              mu;
    std::condition_variable cv;
    std::vector<answer>     got;
    std::function<void(QX_result_t, M_hash_dict_t *)> hook; // runs inside the callback

    recorder();
    ~recorder();
    recorder(const recorder &)            = delete;
    recorder &operator=(const recorder &) = delete;

    static void cb(QX_result_t result, M_hash_dict_t *dict, void *thunk);
    bool               wait(size_t n, int wait_ms = 5000);
    std::vector<answer> copy();
};

// Starts one operation of a driver slot the way the framework's loop half
// does: the slot's start, then fn (the driver call) under the parameter lock;
// r gets the operation's answer.
void start_op(QX_dev_t *dev, size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn, recorder &r);

// A handle of the stub type with a connection (socketpair) attached as the
// device server does; peer() is the scripted device on the far end.
class bench {
public:
    explicit bench(int messaging_type, bool with_peer = true);
    ~bench();
    bench(const bench &)            = delete;
    bench &operator=(const bench &) = delete;

    QX_dev_t    *dev() { return dev_; }
    driver      &drv() { return drv_; }
    sim::dev_peer &peer() { return *peer_; }

    // A public operation without arguments on slot, as the caller's thread
    // does it: OPRUNNING while an earlier one waits for the loop, otherwise
    // the arguments are stored and the start handed to the loop.
    QX_result_t call(size_t slot, recorder &rec);
    // Waits until the connection counts as opened.
    bool wait_opened(int wait_ms = 5000);
    // Holds the loop thread until release() (to queue calls behind it).
    void hold_loop();
    void release_loop();

private:
    driver                          drv_;
    QX_dev_t                       *dev_ = nullptr;
    M_io_t                         *io_  = nullptr;
    std::unique_ptr<sim::dev_peer>  peer_;
    std::mutex                      hold_mu_;
    std::condition_variable         hold_cv_;
    bool                            held_ = false;
    bool                            hold_release_ = false;
};

} // namespace stub

#endif
