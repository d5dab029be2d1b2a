// One flow machine run on transaction objects of the test, on the request
// road's event loop, database pool and simulated payment server (several
// may run at once).
#ifndef ZORVANE_TESTS_SRC_FLOW_MACHINE_ROAD_HPP
#define ZORVANE_TESTS_SRC_FLOW_MACHINE_ROAD_HPP

#include "flow_fixture.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace flowtest {

class MachineRoad : public FlowRoad {
protected:
    void TearDown() override
    {
        std::vector<u_txn_st *> left;
        {
            std::lock_guard<std::mutex> g(mu());
            for (const auto &p : subs())
                left.push_back(p.first);
        }
        for (u_txn_st *t : left)
            finish(t);
        FlowRoad::TearDown();
    }

    // Starts the machine on a new transaction of the request; setup fills
    // the transaction's fields first.
    u_txn_st *launch(M_state_machine_t *inner, const kv &request, const std::function<void(u_txn_st *)> &setup)
    {
        M_hash_dict_t *d = M_hash_dict_create(16, 75, 0);
        for (const auto &p : request)
            M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
        u_txn_st *txn = u_txn_create(loop_, d, nullptr);
        M_hash_dict_destroy(d);
        txn->internal = 1;
        txn->runner   = runner;
        if (setup)
            setup(txn);
        M_state_machine_t *m = M_state_machine_create(0, "test", M_STATE_MACHINE_LINEAR_END);
        M_state_machine_insert_sub_state_machine(m, 1, 0, "inner", inner, nullptr, record_sub, nullptr, nullptr);
        M_state_machine_destroy(inner);
        txn->sm = m;
        {
            std::lock_guard<std::mutex> g(mu());
            subs()[txn] = 0;
        }
        M_thread_mutex_lock(txn->lock);
        u_txn_queue_sm_runner(txn);
        M_thread_mutex_unlock(txn->lock);
        return txn;
    }

    // The machine's final status once it ended (0 when it did not end).
    M_state_machine_status_t wait(u_txn_st *txn)
    {
        M_state_machine_status_t st = 0;
        eventually([&] {
            std::lock_guard<std::mutex> g(mu());
            st = subs()[txn];
            return st != 0;
        });
        return st;
    }

    // The machine's final status when it ends within ms (0: still running).
    M_state_machine_status_t wait_briefly(u_txn_st *txn, int ms = 100)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            {
                std::lock_guard<std::mutex> g(mu());
                if (subs()[txn] != 0 || std::chrono::steady_clock::now() >= end)
                    return subs()[txn];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Destroys the transaction on the loop.
    void finish(u_txn_st *txn)
    {
        {
            std::lock_guard<std::mutex> g(mu());
            subs().erase(txn);
        }
        M_event_queue_task(
            loop_, [](M_event_t *, M_event_type_t, M_io_t *, void *arg) { u_txn_destroy(static_cast<u_txn_st *>(arg)); },
            txn);
    }

    // Returns once every task queued on the loop before the call has run
    // (a 0 ms task runs after those queued before it): work a machine
    // handed to the loop after its end (a GUI status screen, a destroy)
    // is then done.
    bool settle()
    {
        using flag = std::shared_ptr<std::atomic<bool>>;
        const flag ran = std::make_shared<std::atomic<bool>>(false);
        M_event_queue_task(
            loop_,
            [](M_event_t *, M_event_type_t, M_io_t *, void *arg) {
                const flag *f = static_cast<flag *>(arg);
                (*f)->store(true);
                delete f;
            },
            new flag(ran));
        return eventually([&ran] { return ran->load(); });
    }

    static std::string get(const M_hash_dict_t *d, const char *key)
    {
        const char *v = d != nullptr ? M_hash_dict_get_direct(d, key) : nullptr;
        return v != nullptr ? v : "";
    }

private:
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static std::map<u_txn_st *, M_state_machine_status_t> &subs()
    {
        static std::map<u_txn_st *, M_state_machine_status_t> s;
        return s;
    }

    static void runner(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
    {
        if (type != M_EVENT_TYPE_OTHER)
            return;
        auto *txn = static_cast<u_txn_st *>(arg);
        M_thread_mutex_lock(txn->lock);
        M_state_machine_run(txn->sm, txn);
        M_thread_mutex_unlock(txn->lock);
    }

    static M_state_machine_status_t record_sub(void *data, M_state_machine_status_t sub, uint64_t *)
    {
        std::lock_guard<std::mutex> g(mu());
        subs()[static_cast<u_txn_st *>(data)] = sub;
        return M_STATE_MACHINE_STATUS_DONE;
    }
};

} // namespace flowtest

#endif
