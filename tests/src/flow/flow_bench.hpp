// A payment flow run against an open stub-driver device over loopback TCP
// on the framework's loop, with the payment-server and not-yet-built flows
// answered by the scripted stand-ins. Records the top-level state order of
// the machine it runs.
#ifndef ZORVANE_TESTS_SRC_FLOW_FLOW_BENCH_HPP
#define ZORVANE_TESTS_SRC_FLOW_FLOW_BENCH_HPP

#include "devices/lib/support_life.hpp"
#include "flow_fixture.hpp"
#include "flowstub/flowstub.hpp"
#include "sim/dev_peer.hpp"
#include "src/flow/txn/flow_txn_int.hpp"
#include "src/u_devices_int.hpp"

#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fb {

using kv = std::map<std::string, std::string>;

inline std::string tlv(const char *tag, const std::string &hex)
{
    char len[8];
    M_snprintf(len, sizeof(len), "%02X", static_cast<unsigned>(hex.size() / 2));
    return std::string(tag) + len + hex;
}

// Test cards (published test numbers).
const std::string k_visa_pan = "4761739001010119";
inline std::string visa_icc()
{
    return tlv("4F", "A0000000031010") + tlv("57", k_visa_pan + "D30122010000000000000F") + tlv("9F26", "0123456789ABCDEF") +
           tlv("9F27", "80");
}
// Track data of a plain magnetic-stripe Visa (service code 101) and of a
// chip Visa (201).
const std::string k_visa_track     = "%B4761739001010119^DOE/JOHN^3012101000000000000?;4761739001010119=30121010000000000000?";
const std::string k_visa_chiptrack = "%B4761739001010119^DOE/JOHN^3012201000000000000?;4761739001010119=30122010000000000000?";

// BIN tables with Visa, Mastercard and an Interac range as the process-wide
// tables for the life of the object (none when not loaded).
struct global_bins {
    QZ_binranges *bins = nullptr;
    QZ_binranges *prev = nullptr;
    explicit global_bins(bool loaded = true)
    {
        const char *raids = "id,cardtype,display_name,is_contactless,fallback_allowed,commondebit_always_debit\n"
                            "A000000003,VISA,Visa,,yes,\n"
                            "A000000004,MC,,,,\n";
        char err[256];
        if (loaded) {
            QZ_binranges_create(&bins, "4::VISA;51-55:16:MC;589297::INTERAC", nullptr, raids, err, sizeof(err));
            if (bins != nullptr)
                QZ_binranges_set_supports_interac(bins, true);
        }
        M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_WRITE);
        prev            = global_binrange;
        global_binrange = bins;
        M_thread_rwlock_unlock(global_binrange_lock);
    }
    ~global_bins()
    {
        M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_WRITE);
        global_binrange = prev;
        M_thread_rwlock_unlock(global_binrange_lock);
        QZ_binranges_destroy(bins);
    }
};

// Merchant set-up applied to the transaction before the run.
struct merchant {
    uint32_t cardclasses = flow::cls::CREDIT | flow::cls::DEBIT;
    uint32_t cardtypes   = QZ_CARDTYPE_VISA | QZ_CARDTYPE_MC | QZ_CARDTYPE_VISADEBIT | QZ_CARDTYPE_MCDEBIT |
                         QZ_CARDTYPE_INTERAC;
    uint32_t emv_contact = QZ_CARDTYPE_VISA | QZ_CARDTYPE_MC;
    uint32_t emv_cless   = 0;
    uint32_t standin     = 0;
    bool     msr_disabled = false; // a card parameter row sets "disable_msr_entry"
    std::vector<std::string> trantypes{"sale", "ebtfssale", "ebtcbsale", "ebtfsbalance", "ebtcbbalance"};
};

class bench {
public:
    using merchant = fb::merchant;

    bench(const kv &request, uint32_t caps, const merchant &m = merchant())
    {
        auto        link = sim::link_tcp();
        std::string loc  = "127.0.0.1:" + std::to_string(link->port());
        peer_            = std::make_unique<sim::dev_peer>(std::move(link));
        peer_->start();
        h_ = std::make_unique<life::handle>(QX_CONN_IP, 2, loc);
        stub::recorder o;
        EXPECT_EQ(QX_open(h_->dev, stub::recorder::cb, &o, nullptr, 0), QX_RESULT_SUCCESS);
        EXPECT_TRUE(o.wait(1));

        M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
        for (const auto &p : request)
            M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
        txn_ = u_txn_create(stub::loop(), d, nullptr);
        M_hash_dict_destroy(d);
        txn_->func_caller      = 1;
        txn_->dev              = h_->dev;
        txn_->dev_capabilities = static_cast<int32_t>(caps);
        txn_->dev_serial       = M_strdup("SN1:sim");
        // Claimed in the device registry under its id, as the device
        // verification does, so that reap times are kept for it.
        txn_->dev_id = M_strdup(("IP:" + loc + ":sim").c_str());
        u_devices_inuse_mark(txn_->dev_id, "bench", true);
        txn_->runner           = &bench::runner;
        auto *mi               = txn_->merchinfo;
        mi->cardclasses        = m.cardclasses;
        mi->cardtypes          = m.cardtypes;
        mi->emv_contact_cardtypes = m.emv_contact;
        mi->emv_cless_cardtypes   = m.emv_cless;
        mi->standin_cardtypes     = m.standin;
        mi->msr_disabled          = m.msr_disabled ? 1 : 0;
        for (const auto &t : m.trantypes)
            M_hash_dict_insert(mi->trantypes, t.c_str(), "1");
    }

    ~bench()
    {
        stub::on_loop([this] {
            if (txn_->timer != nullptr) {
                M_event_timer_remove(txn_->timer);
                txn_->timer = nullptr;
            }
            txn_->dev = nullptr;
            u_devices_inuse_unmark(txn_->dev_id);
            u_txn_destroy(txn_);
        });
        h_.reset();
        peer_->stop();
    }

    u_txn_st     *txn() { return txn_; }
    stub::driver &drv() { return h_->drv; }
    // The handle is no longer the bench's to destroy (a flow destroyed it).
    void          handle_gone() { h_->dev = nullptr; }

    // Queues machines of a device slot (13 payment start, 15 continue, 17
    // swipe, 22 card class, 31 text, 32 approval, 42 removal).
    void device(size_t slot, std::vector<stub::step> steps)
    {
        std::lock_guard<std::mutex> g(drv().mu);
        drv().queued[slot].push_back(std::move(steps));
    }
    void device_reply(size_t slot, QX_result_t code, const kv &dict = {}) { device(slot, {stub::reply(code, dict)}); }

    // Runs machine m (owned from here on) until it stops; false when it did
    // not stop in time.
    bool run(M_state_machine_t *m, int wait_ms = 20000)
    {
        top_ = m;
        M_state_machine_enable_trace(m, &bench::trace, this);
        stub::on_loop([&] {
            M_thread_mutex_lock(txn_->lock);
            txn_->sm = m;
            u_txn_queue_sm_runner(txn_);
            M_thread_mutex_unlock(txn_->lock);
        });
        return wait_stopped(wait_ms);
    }

    // Queues the runner again (after a change made from outside).
    bool resume(int wait_ms = 20000)
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            stopped_ = false;
            parked_  = false;
        }
        stub::on_loop([&] {
            M_thread_mutex_lock(txn_->lock);
            u_txn_queue_sm_runner(txn_);
            M_thread_mutex_unlock(txn_->lock);
        });
        return wait_stopped(wait_ms);
    }

    // Waits until the machine returns WAIT with nothing asked of the device
    // (a parked two-phase payment).
    bool wait_parked(int wait_ms = 20000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return parked_; });
    }

    bool wait_stopped(int wait_ms)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return stopped_ || parked_; }) && stopped_;
    }

    M_state_machine_status_t status()
    {
        std::lock_guard<std::mutex> g(mu_);
        return status_;
    }

    // Top-level states of the machine run, in the order entered.
    std::vector<uint64_t> states()
    {
        std::lock_guard<std::mutex> g(mu_);
        return states_;
    }

    kv response()
    {
        kv                  out;
        M_hash_dict_enum_t *e = nullptr;
        const char         *k;
        const char         *v;
        stub::on_loop([&] {
            M_hash_dict_enumerate(txn_->response, &e);
            while (M_hash_dict_enumerate_next(txn_->response, e, &k, &v))
                out[k] = v;
            M_hash_dict_enumerate_free(e);
        });
        return out;
    }

    std::vector<std::string> trail() { return drv().trail_copy(); }

private:
    static void runner(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
    {
        if (type != M_EVENT_TYPE_OTHER)
            return;
        auto *txn = static_cast<u_txn_st *>(arg);
        bench *b  = nullptr;
        {
            std::lock_guard<std::mutex> g(registry_mu());
            b = registry()[txn];
        }
        M_thread_mutex_lock(txn->lock);
        M_state_machine_status_t st = M_state_machine_run(txn->sm, txn);
        const bool               dev_wait = txn->waiting_device != 0;
        if (st != M_STATE_MACHINE_STATUS_WAIT) {
            {
                std::lock_guard<std::mutex> g(b->mu_);
                b->top_ = nullptr;
            }
            M_state_machine_destroy(txn->sm);
            txn->sm = nullptr;
        }
        M_thread_mutex_unlock(txn->lock);
        std::lock_guard<std::mutex> g(b->mu_);
        if (st != M_STATE_MACHINE_STATUS_WAIT) {
            b->status_  = st;
            b->stopped_ = true;
        } else if (!dev_wait && txn->twophase == 2) {
            b->parked_ = true;
        }
        b->cv_.notify_all();
    }

    // Every trace event of the tree: the top machine's current state is
    // the one the event belongs to.
    static void trace(M_state_machine_trace_t, uint64_t, const char *, uint64_t, const char *, const char *, uint64_t,
                      M_state_machine_status_t, bool, uint64_t, void *thunk)
    {
        auto    *b  = static_cast<bench *>(thunk);
        uint64_t id = 0;
        if (b->top_ == nullptr || !M_state_machine_active_state(b->top_, &id) || id == 0)
            return;
        std::lock_guard<std::mutex> g(b->mu_);
        if (b->states_.empty() || b->states_.back() != id)
            b->states_.push_back(id);
    }

    static std::mutex &registry_mu()
    {
        static std::mutex m;
        return m;
    }
    static std::map<u_txn_st *, bench *> &registry()
    {
        static std::map<u_txn_st *, bench *> r;
        return r;
    }

public:
    void enroll()
    {
        std::lock_guard<std::mutex> g(registry_mu());
        registry()[txn_] = this;
    }
    void unenroll()
    {
        std::lock_guard<std::mutex> g(registry_mu());
        registry().erase(txn_);
    }

private:
    std::unique_ptr<sim::dev_peer> peer_;
    std::unique_ptr<life::handle>  h_;
    u_txn_st                      *txn_ = nullptr;
    std::mutex                     mu_;
    std::condition_variable        cv_;
    bool                           stopped_ = false;
    bool                           parked_  = false;
    M_state_machine_status_t       status_  = 0;
    std::vector<uint64_t>          states_;
    M_state_machine_t             *top_ = nullptr;
};

// A bench registered for its runner for the life of the object.
struct sale {
    bench b;
    sale(const kv &request, uint32_t caps, const bench::merchant &m = bench::merchant()) : b(request, caps, m)
    {
        b.enroll();
    }
    ~sale() { b.unenroll(); }
};

} // namespace fb

#endif
