// Card entry through the host's own screen: the GUI branches of "Payment",
// "Key" and "Swipe" and the machines "Swipe - GUI" and "Key - GUI". The
// library's GUI back end offers no entry, so a GUI stand-in takes its place
// here (its calls are wrapped at link time, see tests/CMakeLists.txt): it
// reports swipe and keyed entry, records what it was asked to show, and
// completes an entry when the test says so, as a GUI does from its own
// thread.
#include "machine_road.hpp"

#include "src/flow/txn/flow_txn_int.hpp"
#include "src/u_main_int.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>

#include <mutex>

using namespace flowtest;

namespace {

struct gui_standin {
    std::mutex  mu;
    uint32_t    features = 0x1 | 0x2;
    int         entry_type = 0;
    std::string entry;         // serialised key/value text of the entry
    void (*done)(void *) = nullptr;
    void       *thunk    = nullptr;
    std::vector<std::string> shown; // "swipe", "keyed:<prompts>:<account>:<expdate>:<zip>", "status"

    void reset()
    {
        std::lock_guard<std::mutex> g(mu);
        features   = 0x1 | 0x2;
        entry_type = 0;
        entry.clear();
        done  = nullptr;
        thunk = nullptr;
        shown.clear();
    }
    // The cardholder finished an entry of the kind: the GUI calls the
    // completion it was handed.
    bool complete(int kind, const kv &fields)
    {
        void (*cb)(void *) = nullptr;
        void *arg          = nullptr;
        {
            std::lock_guard<std::mutex> g(mu);
            M_hash_dict_t *d = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
            for (const auto &p : fields)
                M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
            char *text = u_dict_serialize(d);
            M_hash_dict_destroy(d);
            entry = text != nullptr ? text : "";
            M_free(text);
            entry_type = kind;
            cb         = done;
            arg        = thunk;
        }
        if (cb == nullptr)
            return false;
        cb(arg);
        return true;
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> g(mu);
        return shown;
    }
    bool asked(const std::string &what)
    {
        std::lock_guard<std::mutex> g(mu);
        return done != nullptr && !shown.empty() && shown.back().rfind(what, 0) == 0;
    }
};

gui_standin &gui()
{
    static gui_standin g;
    return g;
}

std::string str(const char *s) { return s != nullptr ? s : "<none>"; }

} // namespace

// The GUI back end's calls the card entry makes, answered by the stand-in.
extern "C" {
uint32_t __wrap__Z14u_gui_featuresv()
{
    std::lock_guard<std::mutex> g(gui().mu);
    return gui().features;
}
int __wrap__Z16u_gui_entry_typev()
{
    std::lock_guard<std::mutex> g(gui().mu);
    return gui().entry_type;
}
char *__wrap__Z16u_gui_entry_datav()
{
    std::lock_guard<std::mutex> g(gui().mu);
    return M_strdup(gui().entry.c_str());
}
void __wrap__Z16u_gui_show_swipePFvPvES_(void (*cb)(void *), void *thunk)
{
    std::lock_guard<std::mutex> g(gui().mu);
    gui().shown.push_back("swipe");
    gui().done  = cb;
    gui().thunk = thunk;
}
void __wrap__Z16u_gui_show_keyedjPKcS0_S0_PFvPvES1_(uint32_t prompts, const char *account, const char *expdate,
                                                   const char *zip, void (*cb)(void *), void *thunk)
{
    std::lock_guard<std::mutex> g(gui().mu);
    gui().shown.push_back("keyed:" + std::to_string(prompts) + ":" + str(account) + ":" + str(expdate) + ":" +
                          str(zip));
    gui().done  = cb;
    gui().thunk = thunk;
}
void __wrap__Z17u_gui_show_statusv()
{
    std::lock_guard<std::mutex> g(gui().mu);
    gui().shown.push_back("status");
}
}

namespace {

class GuiEntry : public MachineRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        start();
        gui().reset();
    }

    // Starts the machine without a device (flags: u_flags, gui: the GUI is
    // claimed by the transaction), the merchant taking chip cards when emv.
    u_txn_st *entry(M_state_machine_t *m, uint64_t action, uint32_t flags, const kv &request, bool emv = true,
                    bool claimed = true)
    {
        return launch(m, request, [=](u_txn_st *x) {
            x->action      = action;
            x->flags       = flags;
            x->gui_claimed = claimed ? 1 : 0;
            if (emv)
                x->merchinfo->proc_flags |= 0x1;
        });
    }

    static std::string card(u_txn_st *t, const char *key)
    {
        char       *v = u_enc_dict_get_direct(t->card_data, key);
        std::string s = v != nullptr ? v : "<none>";
        M_free(v);
        return s;
    }
};

// A sale without a device asks the GUI for a swipe and takes its track data
// as the card; a merchant that takes chip cards gets the no-chip-terminal
// mark (sent as emv_fallback=nochipterm).
TEST_F(GuiEntry, SwipeOfASale)
{
    for (bool emv : {true, false}) {
        SCOPED_TRACE(emv ? "chip merchant" : "swipe-only merchant");
        gui().reset();
        u_txn_st *t = entry(u_create_state_machine_cardentry(), u_act::TXNREQUEST, 0, {{"amount", "5.00"}}, emv);
        ASSERT_TRUE(eventually([] { return gui().asked("swipe"); }));
        EXPECT_EQ(wait_briefly(t), 0) << "the entry waits for the GUI";
        ASSERT_TRUE(gui().complete(1, {{"trackdata", "%B4111111111111111^TEST/CARD^3012101?"}}));
        EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
        EXPECT_EQ(card(t, "trackdata"), "%B4111111111111111^TEST/CARD^3012101?");
        EXPECT_EQ(t->chip_fallback_nochip, emv ? 1 : 0);
        const auto seen = gui().seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "status");
        finish(t);
    }
}

// Keyed entry through the GUI: the prompts of the flags, the request's
// values shown, and the request's values the cardholder took away dropped.
TEST_F(GuiEntry, KeyedEntry)
{
    u_txn_st *t = entry(u_create_state_machine_cardentry(), u_act::TXNREQUEST,
                        U_FLAG_KEY | U_FLAG_AVS | U_FLAG_CVV | U_FLAG_GIFTPIN,
                        {{"amount", "5.00"}, {"account", "1111"}, {"expdate", "1230"}, {"zip", "12345"}, {"cvv", "1"}});
    ASSERT_TRUE(eventually([] { return gui().asked("keyed:"); }));
    EXPECT_EQ(gui().seen().back(), "keyed:15:1111:1230:12345");
    // Only account and expiry date come back: the request's ZIP code and
    // security code go.
    ASSERT_TRUE(gui().complete(2, {{"account", "4111111111111111"}, {"expdate", "1230"}}));
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
    EXPECT_EQ(card(t, "account"), "4111111111111111");
    EXPECT_EQ(get(t->request, "zip"), "");
    EXPECT_EQ(get(t->request, "cvv"), "");
    EXPECT_EQ(get(t->request, "account"), "1111");
    EXPECT_EQ(t->chip_fallback_nochip, 0);
    finish(t);
    ASSERT_TRUE(settle());

    // Without flags only the expiry date is asked; an entry without one
    // takes the request's away.
    gui().reset();
    t = entry(u_create_state_machine_key(), u_act::TXNREQUEST, U_FLAG_NOEXPDATE, {{"expdate", "1230"}});
    ASSERT_TRUE(eventually([] { return gui().asked("keyed:"); }));
    EXPECT_EQ(gui().seen().back(), "keyed:0:<none>:1230:<none>");
    ASSERT_TRUE(gui().complete(2, {{"account", "4111111111111111"}}));
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
    EXPECT_EQ(get(t->request, "expdate"), "");
    finish(t);
}

// An entry of the other kind does not end the wait; a cancel stops the
// entry and the GUI is put back on its status screen ("Clean up GUI").
TEST_F(GuiEntry, WrongEntryKindAndCancel)
{
    u_txn_st *t = entry(u_create_state_machine_payment(), u_act::TXNREQUEST, 0, {});
    ASSERT_TRUE(eventually([] { return gui().asked("swipe"); }));
    ASSERT_TRUE(gui().complete(2, {{"account", "4111111111111111"}}));
    EXPECT_EQ(wait_briefly(t), 0);
    // The cancel as the request road applies it: the machine reset, then
    // run once more to stop (its cleanups run).
    const size_t shown = gui().seen().size();
    M_thread_mutex_lock(t->lock);
    M_state_machine_reset(t->sm, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
    u_txn_queue_sm_runner(t);
    M_thread_mutex_unlock(t->lock);
    EXPECT_TRUE(eventually([shown] {
        const auto seen = gui().seen();
        return seen.size() > shown && seen.back() == "status";
    }));
    EXPECT_EQ(wait_briefly(t), 0) << "stopped, not done";
    EXPECT_EQ(card(t, "account"), "<none>");
    finish(t);
}

// "Swipe" (the card request's plain swipe) uses the GUI only when the
// transaction holds it, the GUI can swipe and there is no device.
TEST_F(GuiEntry, PlainSwipe)
{
    u_txn_st *t = entry(u_create_state_machine_swipe(), u_act::CARDREQUEST, 0, {});
    ASSERT_TRUE(eventually([] { return gui().asked("swipe"); }));
    ASSERT_TRUE(gui().complete(1, {{"trackdata", "%B5500000000000004^TEST/CARD^3012101?"}}));
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
    EXPECT_EQ(card(t, "trackdata"), "%B5500000000000004^TEST/CARD^3012101?");
    EXPECT_EQ(t->chip_fallback_nochip, 0) << "not a payment";
    finish(t);
    // The completion puts the GUI back on its status screen on the loop,
    // after the machine's end: not to be counted against the next ones.
    ASSERT_TRUE(settle());

    // Not claimed, or a GUI without swipe: the device's swipe, which has no
    // device to ask.
    for (int c = 0; c < 2; c++) {
        gui().reset();
        if (c == 1) {
            std::lock_guard<std::mutex> g(gui().mu);
            gui().features = 0x2;
        }
        t = entry(u_create_state_machine_swipe(), u_act::CARDREQUEST, 0, {}, true, c == 1);
        EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_ERROR_STATE);
        EXPECT_EQ(t->result, U_RES_DEVICE_ERROR);
        EXPECT_TRUE(gui().seen().empty());
        finish(t);
    }
}

} // namespace
