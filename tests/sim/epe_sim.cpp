// Simulated Equinox terminal (see epe_sim.hpp). Its own HTTP request reader
// and answer writer; no project HTTP, XML or JSON code.
#include "sim/epe_sim.hpp"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs only, at both ends; a text of nothing else gives an empty string, tested
// first because b would have no valid position.
std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// One whole request from the front of in (removed); false while incomplete.
// Malformed heads are taken as a request with method "BAD".
bool take_request(std::string &in, epe_request *out)
{
    // Until the blank line and the whole body have arrived, in is left untouched, so the caller
    // can append more bytes and parse again from the start.
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    std::string head = in.substr(0, end);
    epe_request r;
    size_t      eol  = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t      sp1  = line.find(' ');
    size_t      sp2  = line.rfind(' ');
    // A request line needs two different spaces: with none, or with just one, the first and last
    // search agree or fail and the method becomes "BAD".
    if (sp1 == std::string::npos || sp2 == sp1) {
        r.method = "BAD";
    } else {
        r.method = line.substr(0, sp1);
        // The target is all between the first and the last space, so spaces inside it survive. For
        // "GET /cgi-bin/x HTTP/1.1" sp1 is 3 and sp2 is 14, which gives the 10 characters from
        // position 4.
        r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    // A head that is a request line alone has no eol; pos then starts at the end and the header
    // loop is skipped.
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t      e = head.find("\r\n", pos);
        std::string h = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        size_t      c = h.find(':');
        // Lines without a colon are skipped, and a repeated header keeps its last value. Names are
        // put in lower case so that the lookup of "content-length" works however the sender wrote
        // it.
        if (c != std::string::npos)
            r.headers[lower(trim(h.substr(0, c)))] = trim(h.substr(c + 1));
        if (e == std::string::npos)
            break;
        pos = e + 2;
    }
    // Without a Content-Length, or with one that does not start with a number, the body is taken
    // as empty. The length is the only framing read here; chunked bodies are not decoded.
    size_t len = 0;
    auto   it  = r.headers.find("content-length");
    if (it != r.headers.end())
        len = static_cast<size_t>(std::strtoull(it->second.c_str(), nullptr, 10));
    if (in.size() < end + 4 + len)
        return false;
    r.body = in.substr(end + 4, len);
    r.raw  = in.substr(0, end + 4 + len);
    // Exactly one request is removed; bytes of a following one stay in front for the next call.
    in.erase(0, end + 4 + len);
    *out = r;
    return true;
}

// Gives the endpoint name that route() and the fault matching compare: "/cgi-bin/file/get?path=a"
// becomes "file/get". A target without the prefix keeps its start, so "file/get" names the same
// endpoint.
std::string path_of(const std::string &target)
{
    std::string p = target;
    if (p.rfind("/cgi-bin/", 0) == 0)
        p = p.substr(9);
    size_t q = p.find('?');
    return q == std::string::npos ? p : p.substr(0, q);
}

// Value of one hex digit in either case, 0 to 15, or -1 for any other character; query_arg() uses
// the -1 to leave a bad escape undecoded.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Finds the first pair whose name equals key and decodes its value; names are compared as sent,
// undecoded. A missing key and an empty value both give an empty string.
std::string query_arg(const std::string &target, const std::string &key)
{
    size_t q = target.find('?');
    if (q == std::string::npos)
        return "";
    std::string rest = target.substr(q + 1);
    size_t      pos  = 0;
    while (pos <= rest.size()) {
        size_t      amp  = rest.find('&', pos);
        std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t      eq   = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == key) {
            std::string raw = pair.substr(eq + 1), out;
            for (size_t i = 0; i < raw.size(); i++) {
                // An escape needs two hex digits still inside the value: "a%2Fb" gives "a/b",
                // while "a%2" and "a%zz" keep their percent sign as it is.
                if (raw[i] == '%' && i + 2 < raw.size() + 0 && hexval(raw[i + 1]) >= 0 && hexval(raw[i + 2]) >= 0) {
                    out += static_cast<char>(hexval(raw[i + 1]) * 16 + hexval(raw[i + 2]));
                    i += 2;
                } else if (raw[i] == '+') {
                    out += ' ';
                } else {
                    out += raw[i];
                }
            }
            return out;
        }
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
    return "";
}

const char k_xml_ok[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>0</response>\n";

} // namespace

// Codes not listed get the plain word "Status", so a scripted status outside this list still has a
// reason phrase. A reason given in the fault takes precedence in handle().
std::string epe_reason(int status)
{
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

epe_profile::epe_profile()
{
    // The keys are the decoded "path" arguments: file/get looks them up exactly as written here,
    // including case, and file/put adds to or replaces them.
    files["pinpad/files/CardRanges.xml"] = "<?xml version=\"1.0\"?><ranges/>";
    files["pinpad/files/EMV_CONF.XML"] =
        "<?xml version=\"1.0\"?><emv><Zorvane><LoadId>LID-42</LoadId></Zorvane><EMVTables><AIDList/><Tags/>"
        "<ApprovedConfigurations/><EmvResponses/></EMVTables></emv>";
    // A welcome image of the merchant's own (not the terminal's stock one).
    for (const char *p : {"pinpad/files/Welcome.png", "Stock62/files/Welcome.png", "Stock/files/Welcome.png"})
        files[p] = "MERCHANT WELCOME IMAGE";
}

// The link exists from here on, so port() can be asked before start() is called.
epe_terminal::epe_terminal(epe_profile prof, const std::string &cert, const std::string &key)
    : link_(link_tcp(cert, key)), prof_(std::move(prof))
{
}

// With port 0 there is no link yet; run() makes one once set_dial_port() has supplied a port. The
// link gets a pointer to mux_, which is declared before link_ and is therefore destroyed after it.
epe_terminal::epe_terminal(epe_profile prof, const epe_dial &dial)
    : dial_(dial), dialing_(true), prof_(std::move(prof))
{
    dial_port_ = dial.port;
    if (dial.port != 0)
        link_ = link_epe_dial(dial_, &mux_);
}

// May be called while the thread runs: the port is atomic, and run() compares it with the link's
// port on each turn. A different non-zero port replaces the link.
void epe_terminal::set_dial_port(uint16_t port)
{
    dial_port_ = port;
}

epe_terminal::~epe_terminal() { stop(); }

// When dialling this is the device server's port, not one of the terminal's own, and link_ is not
// touched because it may still be null.
uint16_t epe_terminal::port() const { return dialing_ ? dial_port_.load() : link_->port(); }

void epe_terminal::start()
{
    // Set before the thread starts, since run() leaves its loop as soon as it sees false.
    running_ = true;
    th_      = std::thread([this] { run(); });
}

// Can be called repeatedly: the exchange lets one call through for each start(), and the
// destructor relies on that.
void epe_terminal::stop()
{
    if (!running_.exchange(false))
        return;
    // The join comes before link_mu_ is taken. The thread needs that mutex to finish its turn, so
    // joining with it held would deadlock.
    if (th_.joinable())
        th_.join();
    std::lock_guard<std::mutex> g(link_mu_);
    if (link_ != nullptr)
        link_->drop();
}

void epe_terminal::script(epe_fault f)
{
    std::lock_guard<std::mutex> g(mu_);
    faults_.push_back(std::move(f));
}

// release() and drop() only set flags. run() consumes them on a later turn, so the writing and
// closing they ask for happen on the terminal's own thread.
void epe_terminal::release() { release_ = true; }
void epe_terminal::drop() { drop(epe_close::notify_fin); }

void epe_terminal::drop(epe_close how)
{
    // The manner is stored before the flag, so when run() sees drop_ set it also finds the
    // matching drop_how_.
    drop_how_ = static_cast<int>(how);
    drop_     = true;
}

// Takes effect from the next request that route() handles, as the profile is read afresh each
// time. It also replaces files that file/put has stored.
void epe_terminal::set_profile(const epe_profile &p)
{
    std::lock_guard<std::mutex> g(mu_);
    prof_ = p;
}

epe_profile epe_terminal::profile()
{
    std::lock_guard<std::mutex> g(mu_);
    return prof_;
}

std::vector<epe_request> epe_terminal::requests()
{
    std::lock_guard<std::mutex> g(mu_);
    return reqs_;
}

std::vector<std::string> epe_terminal::targets()
{
    std::vector<std::string>    out;
    std::lock_guard<std::mutex> g(mu_);
    for (const auto &r : reqs_)
        out.push_back(r.target);
    return out;
}

// Waits until n requests in all have been recorded, not n further ones; false on timeout. A
// request counts as soon as it is read, before it is handled, so true does not mean that it was
// answered.
bool epe_terminal::wait_requests(size_t n, int wait_ms)
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return reqs_.size() >= n; });
}

int epe_terminal::connections()
{
    std::lock_guard<std::mutex> g(mu_);
    return conns_;
}

int epe_terminal::refused()
{
    std::lock_guard<std::mutex> g(mu_);
    return refused_;
}

// Blocks while the thread holds link_mu_, which includes the sleeps inside answer() and handle().
// With no link made yet the result is false.
bool epe_terminal::in_flight()
{
    std::lock_guard<std::mutex> g(link_mu_);
    return link_ != nullptr && link_->in_flight();
}

void epe_terminal::run()
{
    // The link is used with link_mu_ held, waits for input aside, so that
    // in_flight() sees a request either on the line or answered.
    std::unique_lock<std::mutex> lk(link_mu_);
    while (running_) {
        // Runs on the first turn with a late port and whenever the port has changed. While the
        // port is 0 the loop only sleeps, with link_mu_ released so that in_flight() can get in.
        if (dialing_ && (link_ == nullptr || link_->port() != dial_port_)) {
            if (dial_port_ == 0) {
                lk.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                lk.lock();
                continue;
            }
            dial_.port = dial_port_;
            link_      = link_epe_dial(dial_, &mux_);
        }
        // The exchange uses the flag up, so one drop() causes one close.
        if (drop_.exchange(false))
            close_link(static_cast<epe_close>(drop_how_.load()));
        if (!link_->connected()) {
            if (!link_->accept(0)) {
                // A dialling terminal tries again after 20 ms; a listening
                // one looks for the host's connection every 2 ms.
                lk.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(dialing_ ? 20 : 2));
                lk.lock();
            } else {
                std::lock_guard<std::mutex> g(mu_);
                // Left-over input and a pending late close belong to the previous connection and
                // must not affect this one.
                in_.clear();
                close_next_ = epe_close::none;
                // With restart_refusals at 2, booting_ goes 2, 1, 0 over two refused connections
                // and the third is taken. A value of -1 is never counted down, so every connection
                // is refused. Refused ones raise refused_ but not conns_.
                if (restarting_ && booting_ != 0) {
                    // Still booting: the connection is closed unanswered.
                    if (booting_ > 0)
                        booting_--;
                    refused_++;
                    link_->drop();
                    continue;
                }
                conns_++;
                // First connection taken after a restart: the *_after_restart values are copied
                // into the live profile, and profile() shows them from now on. Empty or unset ones
                // leave the old value.
                if (restarting_) {
                    restarting_ = false;
                    if (!prof_.serial_after_restart.empty())
                        prof_.serial = prof_.serial_after_restart;
                    if (!prof_.platform_after_restart.empty())
                        prof_.platform_version = prof_.platform_after_restart;
                    if (prof_.apps_after_restart.has_value())
                        prof_.apps = *prof_.apps_after_restart;
                }
            }
            continue;
        }
        if (release_.exchange(false)) {
            for (const auto &h : held_)
                link_->write(h);
            held_.clear();
        }
        // The result of the poll is ignored and a read is tried on every turn. The poll thus only
        // limits the wait to 10 ms, after which flags are looked at again and bytes already
        // buffered by a TLS link are still picked up.
        pollfd p{link_->wait_fd(), POLLIN, 0};
        lk.unlock();
        ::poll(&p, 1, 10);
        lk.lock();
        std::string got;
        long        n = link_->read(&got);
        // A read of 0 means that the connection has ended, so a half-received request is
        // discarded. A negative result means nothing to read yet, and the loop goes on with what
        // in_ holds.
        if (n == 0) {
            link_->drop();
            in_.clear();
            continue;
        }
        if (n > 0)
            in_ += got;
        epe_request req;
        // Several requests may have arrived together. The connection is checked again each time
        // because handling one of them can close it.
        while (link_->connected() && take_request(in_, &req)) {
            // The terminal was closing the connection when this request
            // came: it goes unanswered and the connection closes.
            const epe_close closing = close_next_;
            close_next_             = epe_close::none;
            req.unanswered          = closing != epe_close::none;
            {
                std::lock_guard<std::mutex> g(mu_);
                // conns_ was raised when this connection was accepted, so the requests of the
                // first one carry 1.
                req.conn = conns_;
                reqs_.push_back(req);
            }
            // Notified before handle(), so a test waiting in wait_requests() wakes even if the
            // request is held, silent or slow to answer.
            cv_.notify_all();
            if (closing != epe_close::none) {
                close_link(closing);
                break;
            }
            handle(req);
        }
    }
}

void epe_terminal::answer(int status, const std::string &reason, const std::string &ctype, const std::string &body,
                          const epe_fault *f)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (!ctype.empty())
        out += "Content-Type: " + ctype + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // A fault's close announces the end in the header; close_after leaves Keep-Alive there, so the
    // host gets no warning.
    bool close = (f != nullptr && f->close) || close_after_;
    out += close ? "Connection: close\r\n" : "Connection: Keep-Alive\r\n";
    out += "\r\n" + body;
    // The junk replaces the finished answer, header and body alike, but hold, split and the closes
    // below still apply to it.
    if (f != nullptr && f->junk)
        out = "\x01\x02 no http here\r\n\r\n";
    // Held answers are kept complete and sent in order after release(). This returns before any
    // closing, so close and close_after of the same fault do nothing here.
    if (f != nullptr && f->hold) {
        held_.push_back(out);
        return;
    }
    // With close set, close_after is ignored. Otherwise the first that fits decides: a cut at a
    // byte, a late close, a delayed close, then a close together with the answer.
    const epe_close after = f != nullptr && !close ? f->close_after : epe_close::none;
    // The count starts at the status line: with close_at_byte 10 the host receives just "HTTP/1.1
    // 2". A count of the whole length or more is no cut and falls through to the cases below.
    if (after != epe_close::none && f->close_at_byte > 0 && f->close_at_byte < out.size()) {
        link_->write(out.substr(0, f->close_at_byte));
        close_link(after == epe_close::notify_with_answer ? epe_close::notify_fin : after);
        return;
    }
    // Only noted here. The answer goes out below as usual, and run() closes when the next request
    // arrives.
    if (after != epe_close::none && f->close_late) {
        close_next_ = after;
    } else if (after != epe_close::none && f->close_delay_us > 0) {
        link_->write(out);
        std::this_thread::sleep_for(std::chrono::microseconds(f->close_delay_us));
        close_link(after);
        return;
    } else if (after != epe_close::none) {
        // The link sends both as one step because it alone can put answer and close_notify into
        // the same segment; close_link() then clears the input and any pending close.
        link_->write_and_close(out, after);
        close_link(after);
        return;
    }
    // With sizes 5 and 10 an answer of 100 bytes goes out as 5, 10 and then the remaining 85, with
    // gap_ms after each listed piece. Sizes beyond the end are cut short.
    if (f != nullptr && !f->split.empty()) {
        size_t off = 0;
        for (size_t s : f->split) {
            if (off >= out.size())
                break;
            link_->write(out.substr(off, s));
            off += s;
            std::this_thread::sleep_for(std::chrono::milliseconds(f->gap_ms));
        }
        if (off < out.size())
            link_->write(out.substr(off));
    } else {
        link_->write(out);
    }
    if (close) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        link_->drop();
        in_.clear();
    }
}

void epe_terminal::close_link(epe_close how)
{
    link_->close_as(how);
    in_.clear();
    close_next_ = epe_close::none;
}

// Produces the endpoint's normal answer and carries out its effect on the profile. It holds mu_
// throughout, so callers must not hold it. Status and type start as 200 and XML; branches change
// them where needed. Profile values are inserted without escaping.
std::string epe_terminal::route(const epe_request &req, int *status, std::string *ctype)
{
    std::lock_guard<std::mutex> g(mu_);
    std::string                 path = path_of(req.target);
    *status                          = 200;
    *ctype                           = "text/xml";
    if (path == "platform/sysinfo") {
        *ctype        = "application/json";
        std::string j = "{\"platform\":{\"terminalSn\":\"" + prof_.serial + "\",\"scrL2Version\":\"" +
                        prof_.kernel_version + "\",\"platformVersion\":\"" + prof_.platform_version +
                        "\",\"fwVersion\":\"" + prof_.fw_version + "\",\"terminalFamilyName\":\"" + prof_.family +
                        "\"},\"mode\":\"" + prof_.mode + "\",\"apps\":{";
        // The comma goes before every entry but the first, so an empty map still gives a valid
        // empty object.
        bool first = true;
        for (const auto &a : prof_.apps) {
            j += (first ? "\"" : ",\"") + a.first + "\":\"" + a.second + "\"";
            first = false;
        }
        return j + "},\"list\":[1,2]}";
    }
    if (path == "platform/date/get") {
        *ctype = "text/plain";
        return prof_.clock;
    }
    if (path == "platform/key") {
        std::string x = "<?xml version=\"1.0\"?>\n<injected-keys><result>0</result><message>";
        for (const auto &k : prof_.keys)
            x += "<key><key-id>" + k.first + "</key-id><key-type-description>" + k.second +
                 "</key-type-description></key>";
        return x + "</message></injected-keys>\n";
    }
    if (path == "file/get") {
        auto it = prof_.files.find(query_arg(req.target, "path"));
        if (it == prof_.files.end()) {
            *status = 404;
            return "<?xml version=\"1.0\"?>\n<response>2</response>\n";
        }
        *ctype = "application/octet-stream";
        return it->second;
    }
    if (path == "file/put") {
        // Stored under the decoded path, so a later file/get with the same path returns these
        // bytes.
        prof_.files[query_arg(req.target, "path")] = req.body;
        return k_xml_ok;
    }
    if (path == "payment/event") {
        // No event yet: the terminal answers the held poll with 408.
        *status = 408;
        *ctype  = "text/plain";
        return "";
    }
    if (path == "payment/start" || path == "payment/complete" || path == "payment/pin" ||
        path == "payment/signature" || path == "payment/remove" || path == "payment/expd" || path == "payment/cvv" ||
        path == "package/clear" || path == "package/load" || path == "package/install")
        return k_xml_ok;
    if (path == "page/event")
        return "<?xml version=\"1.0\"?>\n<page-events><response><code>2</code></response></page-events>\n";
    if (path == "page/show") {
        // The form is shown: a plain-text status digit.
        *ctype = "text/plain";
        return "0";
    }
    if (path == "variable/set" || path == "variable/delete" || path == "payment/clear" ||
        path == "platform/date/set")
        return k_xml_ok;
    if (path == "platform/restart") {
        // Only arms the restart. handle() drops the line after the answer, and run() counts the
        // refusals on the connections that follow.
        restarting_ = true;
        booting_    = prof_.restart_refusals;
        return k_xml_ok;
    }
    if (path == "epos/service.cgi") {
        if (prof_.print_fail.empty())
            return "<?xml version=\"1.0\"?>\n<response success=\"true\" code=\"\"/>\n";
        return "<?xml version=\"1.0\"?>\n<response success=\"false\" code=\"" + prof_.print_fail + "\"/>\n";
    }
    *status = 404;
    *ctype  = "text/plain";
    return "no such endpoint";
}

void epe_terminal::handle(const epe_request &req)
{
    epe_fault f;
    bool      have = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The oldest matching fault is taken and erased, so each works once. The match is a
        // prefix: "payment/" also takes payment/start. The block ends before route(), which locks
        // mu_ itself.
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (it->match.empty() || path_of(req.target).rfind(it->match, 0) == 0) {
                f    = *it;
                have = true;
                faults_.erase(it);
                break;
            }
        }
    }
    // Neither silent nor drop reaches route(), so the endpoint has no effect; silent leaves the
    // connection open.
    if (have && f.silent)
        return;
    if (have && f.drop) {
        link_->drop();
        in_.clear();
        return;
    }
    int         status = 200;
    std::string ctype;
    std::string body = route(req, &status, &ctype);
    // The endpoint has already run, so a scripted 500 on file/put still stores the file. A replace
    // below can add a body to this status; without a status it keeps the endpoint's.
    if (have && f.status != 0) {
        status = f.status;
        body.clear();
        ctype = "text/plain";
    }
    if (have && f.replace) {
        ctype = f.content_type;
        body  = f.body;
    }
    // A poll with no event is held briefly, as the terminal holds it up to
    // its "timeout".
    if (status == 408 && path_of(req.target) == "payment/event")
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string reason = have && !f.reason.empty() ? f.reason : epe_reason(status);
    bool        restart = path_of(req.target) == "platform/restart";
    if (restart && status >= 400) {
        // A refused restart: the terminal stays up.
        std::lock_guard<std::mutex> g(mu_);
        // route() armed the restart before the status was overridden, so it is undone here;
        // otherwise the next connection would be treated as one to a booting terminal.
        restarting_ = false;
        booting_    = 0;
        restart     = false;
    }
    answer(status, reason, ctype, body, have ? &f : nullptr);
    // The answer may itself have closed the connection through a fault, so it is checked first.
    if (restart && link_->connected()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        link_->drop();
        in_.clear();
    }
}

} // namespace sim
