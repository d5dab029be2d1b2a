// One process's world for sales through the exported calls: the simulated
// payment server over TLS (full verification), simulated RBA PIN pads over
// loopback TCP, a fresh working directory whose settings point at them, and
// the library started. Built in a forked child (start-up runs once per
// process).
#pragma once

#include "e2e/e2e_support.hpp"
#include "sim/dev_peer.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "sim/rba_sim.hpp"
#include "src/app/app_sandbox.hpp"

#include <quarnix/io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Distinctive, so that a search for it finds nothing by chance.
inline constexpr const char *k_world_password = "Zv-chaos-5d81b27e";

// The value of a key of a server request body ("" when absent).
inline std::string body_field(const std::string &body, const std::string &key)
{
    std::istringstream in(body);
    std::string        line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
            std::string v = line.substr(key.size() + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return "";
}

struct world_options {
    std::string outcome  = "approve";
    std::string card     = "pin";
    size_t      pads     = 1;
    bool        standin  = false;
    int         step_ms  = 20;   // the cardholder's pace on the pads
    bool        full_log = true; // every log level (the secret search reads them)
    std::string extra_ini;       // settings added to the INI file
    std::function<void(const std::string &body)> before_answer;
};

class sale_world {
public:
    explicit sale_world(const world_options &o) : opt_(o), pki_("127.0.0.1"), server_(pki_.cert_file, pki_.key_file)
    {
        sim::apply_pay_outcome(server_, o.outcome, o.before_answer);
        for (size_t i = 0; i < o.pads; i++) {
            auto link = sim::link_tcp();
            ports_.push_back(link->port());
            pads_.push_back(
                std::make_unique<sim::rba_terminal>(std::move(link), sim::rba_profile::make_rba("iSC250", 230004)));
            pads_.back()->set_step_delay(o.step_ms);
            pads_.back()->set_card(o.card, true);
            pads_.back()->start();
        }
        std::ostringstream ini;
        ini << "[payment_server]\nhost=127.0.0.1\nport=" << server_.port() << "\nssl_cert_validate=full\n\n"
            << "[logging]\nsystem=file\nlevel="
            << (o.full_log ? k_every_level : "CRIT|ERROR|WARN")
            << "\ndevice=file\n\n[standin]\nenabled=" << (o.standin ? "yes" : "no")
            << "\nmax_tran_amount=100.00\nmax_aggregate_amount=1000.00\nmax_trans=10\nmax_offline_time=30\n\n"
            << "[rcpt]\nenable=yes\ntype=plain\n" << o.extra_ini;
        box_ = std::make_unique<sandbox>(ini.str(), false);
        write_file(box_->bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki_.ca_file));
    }
    ~sale_world()
    {
        stop();
        // ZV_E2E_KEEP=DIR keeps the working directory (logs, database)
        // under DIR for a look after the run.
        if (const char *keep = std::getenv("ZV_E2E_KEEP"); keep != nullptr && *keep != '\0') {
            std::error_code ec;
            fs::copy(box_->root, fs::path(keep) / std::to_string(getpid()),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        }
    }
    sale_world(const sale_world &)            = delete;
    sale_world &operator=(const sale_world &) = delete;

    bool start() { return zorvane_initialize(); }
    void stop()
    {
        for (auto &p : pads_)
            p->stop();
        server_.stop();
    }

    sim::pay_server   &server() { return server_; }
    sim::rba_terminal &pad(size_t i = 0) { return *pads_[i]; }
    const fs::path    &root() const { return box_->root; }

    kv user(kv req) const
    {
        req["username"] = "merchant";
        req["password"] = k_world_password;
        return req;
    }
    kv sale(const std::string &uid, const std::string &amount, size_t lane = 0) const
    {
        return user({{"u_action", "txnrequest"},
                     {"action", "sale"},
                     {"amount", amount},
                     {"u_id", uid},
                     {"u_device", "IP:127.0.0.1:" + std::to_string(ports_[lane])},
                     {"u_devicetype", "ingenico_rba"}});
    }

    // A sale, and (as a host does before the lane's next sale) the wait
    // until the device is let go: the answer comes before the end-of-sale
    // display and the card's removal.
    kv run_sale(const std::string &uid, const std::string &amount, size_t lane = 0)
    {
        kv a = run(sale(uid, amount, lane));
        gone(uid);
        return a;
    }

    // Asks the status of a transaction until it is gone (UID_NOT_FOUND):
    // its clean-up over, its device free. False after ms.
    bool gone(const std::string &uid, int ms = 30000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (get(run(user({{"u_action", "status"}, {"u_id", uid}})), "u_errorcode") == "UID_NOT_FOUND")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The server's requests of an action ("sale", "reversal", ...), those of
    // one amount when given.
    size_t requests(const std::string &action, const std::string &amount = "")
    {
        size_t n = 0;
        for (const auto &f : server_.received()) {
            if (body_field(f.body, "action") == action && (amount.empty() || body_field(f.body, "amount") == amount))
                n++;
        }
        return n;
    }
    // The actions of the server's requests in order (PINGs left out), with
    // the administrative request's kind ("admin getperms").
    std::vector<std::string> actions()
    {
        std::vector<std::string> out;
        for (const auto &f : server_.received()) {
            if (f.body == "PING")
                continue;
            std::string a = body_field(f.body, "action");
            for (const char *sub : {"admin", "termload"}) {
                const std::string v = body_field(f.body, sub);
                if (!v.empty() && a != v)
                    a += " " + v;
            }
            out.push_back(a);
        }
        return out;
    }

    // The secrets the run may have handled: every test card's account
    // number (its track data holds it too), the PIN blocks and the password.
    static std::vector<std::string> secrets()
    {
        std::vector<std::string> s = {k_world_password};
        for (const auto &c : sim::test_cards()) {
            for (const std::string &v : {c.account, sim::rba_terminal::pin_block_of(c)}) {
                if (std::find(s.begin(), s.end(), v) == s.end())
                    s.push_back(v);
            }
        }
        return s;
    }
    std::vector<std::string> leaks() { return e2e::leaks(box_->root, secrets()); }

private:
    world_options                                   opt_;
    sim::test_pki                                   pki_;
    sim::pay_server                                 server_;
    std::vector<uint16_t>                           ports_;
    std::vector<std::unique_ptr<sim::rba_terminal>> pads_;
    std::unique_ptr<sandbox>                        box_;
};

// Moves the event loops' test clock (enabled before start-up) while a sale
// runs, so that its waits of seconds pass at once: step_ms at a time, each
// only once the pads have taken no new message for quiet_ms of real time
// and no byte is on its way to or from them, so that a device's answer is
// not overtaken by its own time-out.
class clock_ticker : public quiet_clock {
public:
    clock_ticker(sale_world &w, size_t pads, uint64_t step_ms, int quiet_ms = 3)
        : quiet_clock(
              [&w, pads] {
                  size_t n = 0;
                  for (size_t i = 0; i < pads; i++)
                      n += w.pad(i).messages().size();
                  return n;
              },
              [&w, pads] {
                  for (size_t i = 0; i < pads; i++) {
                      if (w.pad(i).peer().in_flight())
                          return true;
                  }
                  return false;
              },
              nullptr, nullptr, step_ms, 0, quiet_ms)
    {
    }
};

// Polls cond every millisecond up to ms; true when it held.
template <typename F>
bool wait_until(F cond, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace e2e
