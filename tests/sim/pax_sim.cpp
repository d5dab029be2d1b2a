// Simulated PAX terminal: codec, default answers and scripted faults.
#include "sim/pax_sim.hpp"

#include <quarnix/io.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace pax {

// A string without sep comes back as one piece, so the result is never empty; text ending in sep
// gives a last empty piece.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t                   start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

std::string join(const std::vector<std::string> &v, char sep)
{
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (i != 0)
            out.push_back(sep);
        out += v[i];
    }
    return out;
}

// The fields text goes in as it stands, so several fields must already be joined with FS. Empty
// text adds no separator, and parse_request then yields no fields at all.
std::string request(const std::string &command, const std::string &fields)
{
    std::string t = command + FS + "1.44";
    if (!fields.empty())
        t += FS + fields;
    return t;
}

std::string packet(bool last, const std::string &command, const std::string &data)
{
    return std::string(last ? "0" : "1") + FS + command + FS + "1.44" + FS + data;
}

std::string reply_data(const std::string &code, const std::string &message, const std::vector<std::string> &fields)
{
    // The FS after the message is written even without fields, and each field ends with its own
    // FS, so answer() can append a tail directly behind it.
    std::string d = code + FS + message + FS;
    for (const auto &f : fields)
        d += f + FS;
    return d;
}

std::string reply_command(const std::string &command)
{
    // "A14" gives 14 and so "A15"; "A99" wraps to "A00". A command that is not three characters
    // long counts as 0 and gives "A01".
    int  n = command.size() == 3 ? std::atoi(command.c_str() + 1) : 0;
    char b[8];
    snprintf(b, sizeof(b), "A%02d", (n + 1) % 100);
    return b;
}

bool parse_request(const std::string &text, parsed_request *out)
{
    auto parts = split(text, FS);
    // Two parts at least are needed for the begin() + 2 below to be valid. The casts matter
    // because isdigit is undefined for negative char values. On failure *out is left untouched;
    // the version is stored but not compared.
    if (parts.size() < 2 || parts[0].size() != 3 || parts[0][0] != 'A' ||
        !isdigit(static_cast<unsigned char>(parts[0][1])) || !isdigit(static_cast<unsigned char>(parts[0][2])))
        return false;
    out->command = parts[0];
    out->version = parts[1];
    out->fields.assign(parts.begin() + 2, parts.end());
    out->raw = text;
    return true;
}

} // namespace pax

pax_terminal::pax_terminal(std::unique_ptr<peer_link> link, pax_profile profile)
    : peer_(std::move(link)), prof_(std::move(profile))
{
    peer_.set_auto_accept(true);
    peer_.on_frame([this](dev_peer &, const std::string &text) { on_frame(text); });
}

// peer_ is declared first and so destroyed last, after the mutex and maps its callbacks use; hence
// the stop here, while those members still exist.
pax_terminal::~pax_terminal() { peer_.stop(); }

void pax_terminal::script_reply(const std::string &command, scripted r)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Replies queue up per command and are used in order, one per request. The key is the
    // request's command, whereas set_packets and interleave take the reply's.
    scripted_[command].push_back(std::move(r));
}

void pax_terminal::set_packets(const std::string &command, int n)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // send_reply divides by this count, so it must be at least 1.
    packets_[command] = n < 1 ? 1 : n;
}

void pax_terminal::interleave(const std::string &command, const std::string &packet_text)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    interleave_[command] = packet_text;
}

void pax_terminal::hold(const std::string &command)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    hold_cmd_ = command;
}

void pax_terminal::release()
{
    peer_.after(0, [this](dev_peer &) {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // A cancel may have answered the request already; holding_ is then false and no second
        // reply goes out.
        if (!holding_)
            return;
        holding_ = false;
        answer(held_);
    });
}

void pax_terminal::hold_for(const std::string &command, uint64_t ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    clock_cmd_ = command;
    clock_ms_  = ms;
}

void pax_terminal::set_withhold_eot(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    withhold_eot_ = on;
}

void pax_terminal::set_close_delay(int ms, int eot_ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    close_delay_ = ms;
    eot_delay_   = eot_ms;
}

void pax_terminal::set_selection(const std::string &digit)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    selection_ = digit;
}

void pax_terminal::set_input(const std::string &text)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    input_ = text;
}

void pax_terminal::set_cancel_reply(const std::string &code, const std::string &message)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    cancel_code_ = code;
    cancel_msg_  = message;
}

void pax_terminal::swap_unit(const std::string &serial)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Only the serial changes: stored variables, scripted replies and pending holds carry over to
    // the new unit.
    prof_.serial = serial;
}

std::vector<pax::parsed_request> pax_terminal::requests()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return reqs_;
}

std::vector<pax::parsed_request> pax_terminal::requests(const std::string &command)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::vector<pax::parsed_request> out;
    for (const auto &r : reqs_)
        if (r.command == command)
            out.push_back(r);
    return out;
}

std::string pax_terminal::variable(const std::string &name)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = prof_.variables.find(name);
    // Uses find so that asking for an unknown name does not create it.
    return it == prof_.variables.end() ? std::string() : it->second;
}

size_t pax_terminal::unparsed()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return unparsed_;
}

void pax_terminal::on_frame(const std::string &text)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Frames arriving while the line is being hung up are neither recorded in reqs_ nor counted as
    // unparsed.
    if (closing_)
        return;
    pax::parsed_request req;
    if (!pax::parse_request(text, &req)) {
        unparsed_++;
        return;
    }
    // Recorded before any hold or cancel handling, so requests() also shows requests that have had
    // no answer yet.
    reqs_.push_back(req);
    if (req.command == "A14") {
        // A cancel ends what the terminal is doing: a held request is
        // answered with the cancel code at once.
        clock_wait_ = false;
        if (holding_) {
            holding_ = false;
            // Goes straight to send_reply, so a scripted reply for the held command stays queued,
            // while packet splitting and interleaving still apply.
            send_reply(pax::reply_command(held_.command), pax::reply_data(cancel_code_, cancel_msg_, {}));
        }
        return;
    }
    if (!hold_cmd_.empty() && hold_cmd_ == req.command) {
        // A hold works once. If hold_for names the same command, this hold takes the first request
        // and the clock wait applies to the next one.
        hold_cmd_.clear();
        holding_ = true;
        held_    = req;
        return;
    }
    if (!clock_cmd_.empty() && clock_cmd_ == req.command) {
        clock_cmd_.clear();
        clock_real_ = !M_event_testclock_active();
        // With the test clock at 5000 and a wait of 300, the answer is due at 5300. In real time
        // the timer below does the waiting and this value is not read.
        clock_due_  = (clock_real_ ? 0 : M_event_testclock_now_ms()) + clock_ms_;
        held_       = req;
        clock_wait_ = true;
        if (clock_real_)
            peer_.after(static_cast<int>(clock_ms_), [this](dev_peer &) {
                std::lock_guard<std::recursive_mutex> g2(mu_);
                if (clock_wait_) {
                    clock_wait_ = false;
                    answer(held_);
                }
            });
        else
            poll_clock();
        return;
    }
    answer(req);
}

void pax_terminal::poll_clock()
{
    peer_.after(2, [this](dev_peer &) {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // Clearing clock_wait_ ends the polling, since the callback then returns without posting
        // itself again.
        if (!clock_wait_)
            return;
        // The test clock can jump past the due time, so an equality test could miss it.
        if (M_event_testclock_now_ms() >= clock_due_) {
            clock_wait_ = false;
            answer(held_);
            return;
        }
        poll_clock();
    });
}

pax_terminal::scripted pax_terminal::default_reply(const pax::parsed_request &req)
{
    scripted    r;
    const auto &f = req.fields;
    if (req.command == "A00") {
        std::vector<std::string> items = {"APPNAME=" + prof_.appname, "APPVERSION=" + prof_.appver};
        if (prof_.appname.empty())
            items.erase(items.begin());
        for (const auto &kv : prof_.extra)
            items.push_back(kv.first + "=" + kv.second);
        r.fields = {prof_.serial, prof_.model, prof_.os, "0", std::to_string(prof_.lines),
                    std::to_string(prof_.width), pax::join(items, pax::US)};
    } else if (req.command == "A02") {
        // The command and version are not in fields, so f[1] is the second field. An unset
        // variable is created here and answered as empty.
        r.fields = {prof_.variables[f.size() > 1 ? f[1] : ""]};
    } else if (req.command == "A04") {
        // A request without a third field stores nothing but is still answered 000000 OK.
        if (f.size() > 2)
            prof_.variables[f[1]] = f[2];
    } else if (req.command == "A06" || req.command == "A56") {
        r.fields = {selection_};
    } else if (req.command == "A36") {
        r.fields = {input_};
    } else if (req.command == "A10" || req.command == "A16" || req.command == "A26" || req.command == "A60") {
    } else if (payment_reply(req, &r)) {
    } else {
        r.code    = "100030";
        r.message = "NOT SUPPORTED";
    }
    return r;
}

void pax_terminal::answer(const pax::parsed_request &req)
{
    scripted r;
    auto     it = scripted_.find(req.command);
    if (it != scripted_.end() && !it->second.empty()) {
        // A scripted reply skips default_reply and its side effects too: a scripted "A04" stores
        // no variable.
        r = it->second.front();
        it->second.pop_front();
    } else {
        r = default_reply(req);
    }
    std::string reply_cmd = pax::reply_command(req.command);
    send_reply(reply_cmd, pax::reply_data(r.code, r.message, r.fields) + r.tail);
    if (req.command == "A26")
        peer_.link().drop();
}

void pax_terminal::hold_eot(const std::string &command)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    eot_hold_cmd_ = command;
}

void pax_terminal::release_eot()
{
    // On the peer's thread, which takes the peer's lock before this one.
    peer_.after(0, [this](dev_peer &p) {
        std::lock_guard<std::recursive_mutex> g(mu_);
        if (!eot_held_)
            return;
        eot_held_ = false;
        p.write_raw(std::string(1, wire::EOT));
        if (prof_.ip)
            p.link().drop();
    });
}

void pax_terminal::send_reply(const std::string &command, const std::string &data)
{
    // The packet count stays in force for later replies, while an interleaved packet is used up by
    // one.
    int         n     = packets_.count(command) != 0 ? packets_[command] : 1;
    std::string other;
    auto        il = interleave_.find(command);
    if (il != interleave_.end()) {
        other = il->second;
        interleave_.erase(il);
    }
    // Rounded up so that n packets hold everything: 10 bytes in 3 packets go out as 4, 4 and 2.
    size_t per = (data.size() + static_cast<size_t>(n) - 1) / static_cast<size_t>(n);
    if (per == 0)
        per = 1;
    size_t off = 0;
    for (int i = 0; i < n; i++) {
        bool        last  = i == n - 1;
        // With more packets than bytes, off runs past the end, where substr would throw. Two bytes
        // in 5 packets give per 1, and the clamp makes the last three chunks empty.
        std::string chunk = last ? data.substr(std::min(off, data.size())) : data.substr(std::min(off, data.size()), per);
        off += per;
        peer_.write_frame(pax::packet(last, command, chunk));
        if (i == 0 && !other.empty())
            peer_.write_frame(other);
    }
    // Checked before the other EOT settings, so a held EOT also keeps an IP line open until
    // release_eot().
    if (!eot_hold_cmd_.empty() && command == eot_hold_cmd_) {
        eot_hold_cmd_.clear();
        eot_held_ = true;
        return;
    }
    if (prof_.ip && !withhold_eot_ && close_delay_ > 0) {
        closing_ = true;
        peer_.set_auto_ack(false);
        // Copied so that a later set_close_delay does not alter a hang-up already under way.
        const int close_ms = close_delay_;
        peer_.after(eot_delay_, [this, close_ms](dev_peer &p) {
            p.write_raw(std::string(1, wire::EOT));
            p.after(close_ms, [this](dev_peer &p2) {
                std::lock_guard<std::recursive_mutex> g2(mu_);
                p2.link().drop();
                // ACKs and frame handling resume only after the drop, ready for the next
                // connection.
                p2.set_auto_ack(true);
                closing_ = false;
            });
        });
        return;
    }
    if (!withhold_eot_)
        peer_.write_raw(std::string(1, wire::EOT));
    // Leaving out the EOT also leaves the IP connection open.
    if (prof_.ip && !withhold_eot_)
        peer_.link().drop();
}

} // namespace sim
