/*
 * Answers the request payloads of a simulated card reader and lets a test script the disturbances
 * around them. A request passes from handle_pressed through handle_late and handle to answer_cmd,
 * which picks the answer by command; on the way back the outer layers add key messages, repeated
 * answers or held results to the action list. Setters, observers and these layers share the fields
 * behind mu_, which is not recursive, so a layer releases it before it calls the next one.
 * Counter, unpredictable number and amount of a transaction are fixed at its start and reused by
 * its later results.
 */
#include "sim/sppro_sim.hpp"

#include <chrono>
#include <thread>

namespace sim {
namespace spectrum {

namespace {

using action = nga::reader::action;
using R      = nga::reader;

// Low byte first: 0x0125 becomes 25 01. Bits above the sixteenth are dropped, so a length must
// stay below 65536.
std::string le16(size_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
// The length goes in front of the bytes: a single 05 becomes 01 00 05.
std::string field(const std::string &v) { return le16(v.size()) + v; }
std::string u(const std::string &hex) { return nga::unhex(hex); }

// The reply header of a command: its first byte with the hex digits
// exchanged, then 0x46 and the sub-command.
std::string header(const std::string &payload, size_t cmd_len)
{
    std::string h = payload.substr(0, cmd_len);
    // The detour through unsigned char keeps the right shift from dragging sign bits in. 72 46 05
    // 01 gives 27 46 05 01.
    auto        c = static_cast<unsigned char>(h[0]);
    h[0]          = static_cast<char>(((c & 0x0F) << 4) | (c >> 4));
    return h;
}

// Command bytes of a reader request: 72 46 takes a two-byte sub-command
// except for passthrough, firmware and cancel.
size_t cmd_len(const std::string &p)
{
    // A payload too short to hold a sub-command also reports 3, so callers compare the result with
    // the payload size before they cut.
    if (p.size() < 3 || p[0] != '\x72')
        return 3;
    auto sub = static_cast<unsigned char>(p[2]);
    // 72 46 20 is complete with three bytes, while 72 46 05 needs its fourth byte to tell start,
    // continue and complete apart.
    return sub == 0x06 || sub == 0x20 || sub == 0x80 || sub == 0x81 || sub == 0x82 ? 3 : 4;
}

// Commands of the PIN pad (first byte).
bool pinpad_command(const std::string &p)
{
    if (p.empty())
        return false;
    auto c = static_cast<unsigned char>(p[0]);
    return c == 0x75 || c == 0x78 || c == 0x8A || c == 0x42;
}

} // namespace

std::string txn_result(uint16_t code, const std::string &items)
{
    // The two zero values take four bytes, which own_result leaves alone when it puts the
    // transaction's tags into the items behind them.
    return le16(0) + le16(0) + nga::result_sp(code) + items;
}

std::string output_message(int mode, const std::vector<nga::lcd_line> &lines)
{
    std::string body(1, static_cast<char>(mode));
    // Modes 1 and 2 carry two extra length-prefixed fields, 01 00 1E and 01 00 05, ahead of the
    // lines.
    if (mode == 1 || mode == 2)
        body += field("\x1E") + field("\x05");
    // Mode 16 has no lines, so its whole message is 27 46 B0 01 00 10.
    if (mode != 16)
        body += nga::display_message(lines);
    return u("2746B0") + le16(body.size()) + body;
}

nga::card_record swipe_record(const std::string &serial, bool transarmor)
{
    nga::card_record r;
    r.tracks[1] = ";4761********0010=2512";
    // The start text has 22 characters; 14 asterisks bring it to 36 and the closing question mark
    // to 37.
    while (r.tracks[1].size() + 1 < 37)
        r.tracks[1] += "*";
    r.tracks[1] += "?";
    r.masked[1]    = true;
    r.encrypted[1] = true;
    r.enc[1]       = std::string(40, '\xA5');
    r.serial       = serial;
    r.ksn          = u("FFFF9876543210E00001");
    // The other form replaces the 40 encrypted bytes and the 10-byte serial number of the key with
    // blocks of 344 and 11 bytes.
    if (transarmor) {
        r.additional = true;
        r.add1       = 1;
        r.add2       = 0x02;
        r.enc[1]     = std::string(344, '\x5A');
        r.ksn        = std::string(11, '\x01');
    }
    return r;
}

reader::reader(std::unique_ptr<peer_link> link, bool hid) : r_(std::move(link), hid)
{
    // Set in the constructor body, when the members the handler uses have all been built.
    r_.set_handler([this](const std::string &p, std::vector<action> *out) { return handle_pressed(p, out); });
}

// r_ is the first member and is therefore destroyed last. Without the stop, a request coming in
// meanwhile would run the handler on fields that are already gone.
reader::~reader() { r_.stop(); }

void reader::set_identity(const identity &id)
{
    std::lock_guard<std::mutex> g(mu_);
    id_ = id;
}

// The paired flag can also be raised later by a successful pairing request (76 46 38).
void reader::set_pinpad(bool connected, bool paired)
{
    std::lock_guard<std::mutex> g(mu_);
    pp_connected_ = connected;
    pp_paired_    = paired;
}

void reader::insert()
{
    std::lock_guard<std::mutex> g(mu_);
    seated_ = inserted_ = true;
    // A card put back in blocks its record again: 76 46 30 hands it over only after a pull.
    pulled_             = false;
}

void reader::pull()
{
    std::lock_guard<std::mutex> g(mu_);
    seated_ = inserted_ = false;
    pulled_             = true;
}

bool reader::card_in()
{
    std::lock_guard<std::mutex> g(mu_);
    return seated_;
}

void reader::set_card_data(const std::string &record, unsigned char format)
{
    std::lock_guard<std::mutex> g(mu_);
    // The format byte is left off an empty record because an empty card_ is what marks that there
    // is nothing to hand over.
    card_ = record.empty() ? std::string() : std::string(1, static_cast<char>(format)) + record;
}

void reader::set_start_result(const std::string &data)
{
    std::lock_guard<std::mutex> g(mu_);
    // Kept until replaced, so later starts give the same scripted items with their own transaction
    // tags.
    start_ = data;
}

void reader::set_continue_result(const std::string &data)
{
    std::lock_guard<std::mutex> g(mu_);
    continue_ = data;
}

void reader::set_complete_result(const std::string &data)
{
    std::lock_guard<std::mutex> g(mu_);
    complete_ = data;
}

uint16_t reader::txn_counter()
{
    std::lock_guard<std::mutex> g(mu_);
    // The counter goes up at the start request: it reads 0x0030 before the first one and 0x0031
    // after it.
    return atc_;
}

void reader::hold_result(const std::string &cmd_hex, const std::string &until_hex)
{
    std::lock_guard<std::mutex> g(mu_);
    held_result h;
    h.cmd   = cmd_hex;
    h.until = until_hex.empty() ? cmd_hex : until_hex;
    // An entry serves one request. Several entries for the same command are used in the order they
    // were added.
    holds_.push_back(h);
}

void reader::drop_result(const std::string &cmd_hex)
{
    std::lock_guard<std::mutex> g(mu_);
    held_result h;
    h.cmd   = cmd_hex;
    // The result is still captured like a held one, but the release loops pass over it.
    h.never = true;
    holds_.push_back(h);
}

void reader::set_untied(bool start, bool cont, bool complete)
{
    std::lock_guard<std::mutex> g(mu_);
    untied_[0] = start;
    untied_[1] = cont;
    untied_[2] = complete;
}

// The caller must hold mu_: amount, counter and unpredictable number are read here without
// locking.
std::string reader::own_result(const std::string &data) const
{
    // Fewer than four bytes means there are no items to tag, and the scripted data goes out as it
    // is.
    if (data.size() < 4)
        return data;
    return data.substr(0, 4) + nga::with_txn_tags(data.substr(4), amount_, atc_, un_);
}

void reader::set_outputs(const std::vector<std::string> &payloads)
{
    std::lock_guard<std::mutex> g(mu_);
    outputs_ = payloads;
}

void reader::set_txn_silent(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    silent_ = on;
}

void reader::set_waits_for_card(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    waits_card_ = on;
}

void reader::set_nak_with_header(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    nak_header_ = on;
}

void reader::fail_at(const std::string &cmd_hex, size_t nth, const nga::reader::action &answer, size_t times)
{
    std::lock_guard<std::mutex> g(mu_);
    // The zero is the count of matching requests so far. With nth 2 and times 2, requests 2 and 3
    // get the fault and request 4 its normal answer.
    faults_.push_back({cmd_hex, nth, 0, answer, times});
}

void reader::set_reset_drops(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    reset_drops_ = on;
}

void reader::answer_late(const std::string &cmd_hex, const std::string &until_hex, late_form form)
{
    std::lock_guard<std::mutex> g(mu_);
    lates_.push_back({cmd_hex, until_hex, 0, form});
}

namespace {

// An answer as sent late in the given form: a message whose check bytes
// are wrong, or the first half of its frame.
R::action late_copy(const R::action &a, reader::late_form form)
{
    if (form == reader::late_form::whole)
        return a;
    std::string payload;
    // The action has to be turned back into payload bytes before its check bytes or its length can
    // be spoiled.
    switch (a.kind) {
        case nga::reader::action_kind::ack:
            payload = "\x06" + a.data;
            break;
        case nga::reader::action_kind::nak:
            // The code goes high byte first: 0x6000 becomes 15 60 00.
            payload = std::string{'\x15', static_cast<char>(a.code >> 8), static_cast<char>(a.code & 0xFF)};
            break;
        case nga::reader::action_kind::raw_payload:
            payload = a.data;
            break;
        default:
            // Other kinds, such as a disconnect, are repeated unchanged in any form.
            return a;
    }
    if (form == reader::late_form::bad_check)
        return R::bad_sum(payload);
    // Framed first and then cut, so the beginning is that of a proper frame and the end is lost.
    std::string f = nga::frame(payload);
    return R::junk(f.substr(0, f.size() / 2));
}

} // namespace

void reader::press_during(const std::string &cmd_hex, const std::string &key)
{
    std::lock_guard<std::mutex> g(mu_);
    presses_.emplace_back(cmd_hex, key);
}

bool reader::handle_pressed(const std::string &p, std::vector<action> *out)
{
    std::string key;
    bool        pressed = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        std::string                 hex = nga::tohex(p);
        for (auto it = presses_.begin(); it != presses_.end(); ++it) {
            // The scripted command is a hex prefix of the payload; a prefix longer than the
            // payload does not match.
            if (hex.compare(0, it->first.size(), it->first) != 0)
                continue;
            key     = it->second;
            pressed = true;
            // A scripted key press serves one request. The erase invalidates the iterator, so the
            // loop must end here.
            presses_.erase(it);
            break;
        }
    }
    // The inner block has released mu_ by now; handle_late locks it again and would otherwise
    // deadlock.
    bool answered = handle_late(p, out);
    if (!pressed)
        return answered;
    // Returning true claims the request, so one that the inner layers did not know gets a plain
    // ACK. A request that is being kept silent counts as answered and gets none.
    if (!answered)
        out->push_back(R::ack());
    out->insert(out->begin(), {R::payload(u("06574650")), R::payload(l100::key_message(key))});
    return true;
}

bool reader::handle_late(const std::string &p, std::vector<action> *out)
{
    bool        twice = false;
    std::string until;
    late_form   form = late_form::whole;
    {
        std::lock_guard<std::mutex> g(mu_);
        std::string                 hex = nga::tohex(p);
        for (auto &l : lates_) {
            if (l.stage > 1 || hex.compare(0, l.cmd.size(), l.cmd) != 0)
                continue;
            // True with an empty list means silence. The first copy never reaches handle, so
            // counters and transaction state move once for the two copies.
            if (l.stage++ == 0)
                return true; // still working on it
            twice = true;
            until = l.until;
            form  = l.form;
            break;
        }
    }
    // Requests with no delay scripted go straight on.
    if (!twice)
        return handle(p, out);
    // Collected apart from the output, because the same answers are needed again as the late copy.
    std::vector<action> once;
    if (!handle(p, &once))
        once.push_back(R::ack());
    *out = once;
    // Actions behind this marker wait for the next request, or for one that starts with the given
    // prefix.
    out->push_back(until.empty() ? R::late() : R::late_until(until));
    for (const action &a : once)
        out->push_back(late_copy(a, form));
    return true;
}

std::vector<std::string> reader::requests()
{
    std::vector<std::string> out;
    for (const auto &p : r_.requests())
        out.push_back(nga::tohex(p));
    return out;
}

std::vector<std::string> reader::commands()
{
    std::vector<std::string> out;
    for (const auto &p : r_.requests()) {
        size_t n = pinpad_command(p) ? 3 : cmd_len(p);
        // The cut is limited to the payload size, so a truncated request still shows up with the
        // bytes it had.
        out.push_back(nga::tohex(p.substr(0, std::min(n, p.size()))));
    }
    return out;
}

size_t reader::count(const std::string &cmd_hex)
{
    size_t n = 0;
    // The whole prefix must be equal: 724605 does not count requests of 72460501.
    for (const auto &c : commands())
        n += c == cmd_hex ? 1 : 0;
    return n;
}

bool reader::wait_command(const std::string &cmd_hex, size_t n, int wait_ms)
{
    // Polls about every 2 ms, so 100 gives 50 looks. A wait below 2 gives none and returns false.
    for (int i = 0; i < wait_ms / 2; i++) {
        if (count(cmd_hex) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::string reader::terminal_record()
{
    std::lock_guard<std::mutex> g(mu_);
    return terminal_;
}

size_t reader::aids_loaded()
{
    std::lock_guard<std::mutex> g(mu_);
    return aids_;
}

size_t reader::capks_loaded()
{
    std::lock_guard<std::mutex> g(mu_);
    return capks_;
}

bool reader::txn_open()
{
    std::lock_guard<std::mutex> g(mu_);
    return txn_;
}

void reader::press(const std::string &key)
{
    std::string msg = pp_.press(key);
    if (!msg.empty())
        r_.send({R::payload(msg)});
}

bool reader::passthrough()
{
    std::lock_guard<std::mutex> g(mu_);
    return passthrough_;
}

std::vector<std::string> reader::fw_log()
{
    std::lock_guard<std::mutex> g(mu_);
    return fw_;
}

bool reader::handle(const std::string &p, std::vector<action> *out)
{
    if (!answer_cmd(p, out))
        return false;
    // Results held back for a request other than an exchange come just
    // behind its first answer.
    std::lock_guard<std::mutex> g(mu_);
    // Too short to hold a command and its length, so there is no command to compare with.
    if (p.size() < 5 || p.size() < cmd_len(p) + 2)
        return true;
    const std::string c = nga::tohex(p.substr(0, cmd_len(p)));
    // For these three, answer_cmd has already released held results ahead of its own answers.
    if (c == "72460501" || c == "72460502" || c == "72460503")
        return true;
    for (auto &hr : holds_) {
        if (hr.holding && !hr.never && hr.until == c) {
            hr.holding = false;
            // With the command cleared, the used entry cannot capture another result.
            hr.cmd.clear();
            // Position 1 is just behind the first answer; with no answer the result is simply
            // appended. If two results are released together, the one added later ends up in
            // front.
            out->insert(out->empty() ? out->end() : out->begin() + 1, hr.result);
        }
    }
    return true;
}

bool reader::answer_cmd(const std::string &p, std::vector<action> *out)
{
    std::lock_guard<std::mutex> g(mu_);
    // The passthrough switch is recognised first, or nothing could turn passthrough off once it is
    // on.
    bool is_pt = p.size() >= 3 && p.compare(0, 3, u("724620")) == 0;
    if (!is_pt && (passthrough_ || pinpad_command(p))) {
        std::string hex = nga::tohex(p);
        for (auto &f : faults_) {
            // Matching here is by prefix of the payload, unlike the comparison below, since the
            // PIN pad's commands are not split into command and body. The count rises only for
            // requests that match.
            if (hex.compare(0, f.cmd.size(), f.cmd) != 0 || ++f.seen < f.nth || f.seen >= f.nth + f.times)
                continue;
            out->push_back(f.answer);
            return true;
        }
        // The PIN pad's commands reach it only through passthrough; outside
        // it the reader refuses them (the PIN pad's button messages come
        // through either way).
        if (!pp_connected_ || !passthrough_)
            out->push_back(R::nak(0x6000));
        else
            pp_.handle(p, out);
        return true;
    }
    // Three command bytes and two length bytes are the least a request can have; false leaves the
    // payload unanswered by this layer.
    if (p.size() < 5)
        return false;
    size_t      clen = cmd_len(p);
    if (p.size() < clen + 2)
        return false;
    std::string c    = nga::tohex(p.substr(0, clen));
    std::string body = p.substr(clen + 2);
    std::string h    = header(p, clen);
    auto ack         = [&](const std::string &data = "") { out->push_back(R::ack(h + data)); };
    // Checked before the command runs, so a faulted request changes no state apart from the
    // fault's count.
    for (auto &f : faults_) {
        if (f.cmd != c || ++f.seen < f.nth || f.seen >= f.nth + f.times)
            continue;
        out->push_back(f.answer);
        return true;
    }

    if (c == "724620") {
        // Acknowledged even when no PIN pad is attached, but passthrough then stays off.
        passthrough_ = !body.empty() && body[0] != 0 && pp_connected_;
        ack();
    } else if (c == "764638") {
        if (pp_connected_ && pp_.paired_by_request(out, h))
            pp_paired_ = true;
        else if (!pp_connected_)
            out->push_back(R::nak(0x9061));
    } else if (c == "7646AE") {
        if (pp_connected_ && pp_paired_)
            pp_.pin_entry(body, h, out);
        else
            out->push_back(R::nak(0x6000));
    } else if (c == "724680" || c == "764680") {
        std::string tgt = c.substr(0, 2) + " ";
        size_t      sl  = body.size() >= 2 ? static_cast<unsigned char>(body[0]) | (static_cast<unsigned char>(body[1]) << 8) : 0;
        std::string stem = body.size() >= 2 + sl ? body.substr(2, sl) : "";
        std::string rest = body.size() >= 2 + sl ? body.substr(2 + sl) : "";
        uint32_t    size = 0;
        // The size is read only from an 11-byte rest with this beginning, low byte first: 00 10 00
        // 00 is logged as 4096. Anything else is logged as 0.
        if (rest.size() == 11 && rest.substr(0, 7) == u("01000000000400"))
            for (int i = 3; i >= 0; i--)
                size = (size << 8) | static_cast<unsigned char>(rest[7 + i]);
        fw_.push_back(tgt + "start " + stem + " " + std::to_string(size));
        ack();
    } else if (c == "724681" || c == "764681") {
        size_t n   = body.size() >= 4 ? static_cast<unsigned char>(body[0]) | (static_cast<unsigned char>(body[1]) << 8) : 0;
        size_t len = body.size() >= 4 ? static_cast<unsigned char>(body[2]) | (static_cast<unsigned char>(body[3]) << 8) : 0;
        // The log entry ends in "bad" when the bytes that follow the two numbers are not as many
        // as announced.
        fw_.push_back(c.substr(0, 2) + " block " + std::to_string(n) + " " + std::to_string(len) +
                      (body.size() == 4 + len ? "" : " bad"));
        ack();
    } else if (c == "724682" || c == "764682") {
        fw_.push_back(c.substr(0, 2) + " finish");
        ack();
    } else if (c == "764621") {
        std::string f = field(std::string(16, '\x11')) + field(id_.firmware) + field(id_.app) + field(id_.model) +
                        field("MSR V1") + field(id_.serial) + field("\x01");
        ack(le16(f.size()) + f);
    } else if (c == "764623") {
        std::string f = field(std::string(16, '\x11')) + field(id_.firmware) + field(id_.app) + field(id_.model) +
                        field("MSR V1") + field("BL V1.0") + field("FBL V1.0");
        ack(le16(f.size()) + f);
    } else if (c == "734644") {
        ack();
    } else if (c == "72460802") {
        std::string f = field(id_.kernel);
        ack(le16(f.size()) + f);
    } else if (c == "72460201") {
        if (!term_loaded_ || terminal_.size() < 2)
            out->push_back(R::nak(0xF201));
        else
            ack(le16(terminal_.size()) + terminal_);
    } else if (c == "764625") {
        std::string s(6, '\0');
        s[1] = static_cast<char>(pp_paired_ ? 0x38 : 0x00);
        // A seated and inserted card with a record waiting gives 0x10, 0x04 and 0x02 together,
        // 0x16.
        s[4] = static_cast<char>((seated_ ? 0x10 : 0) | (inserted_ ? 0x04 : 0) | (card_.empty() ? 0 : 0x02));
        s[5] = static_cast<char>(pp_connected_ ? 0x10 : 0);
        ack(field(s));
    } else if (c == "76462E") {
        ack();
        // Queued behind the ACK, so the host gets its answer before the link goes.
        if (reset_drops_)
            out->push_back(R::disconnect());
    } else if (c == "764630") {
        if (pulled_ && !card_.empty()) {
            out->push_back(R::payload(card_));
            // The record is handed over once; the next request for it gets the NAK again.
            card_.clear();
        } else {
            out->push_back(R::nak(0x904B));
        }
    } else if (c == "72460404") {
        capks_ = 0;
        ack();
    } else if (c == "72460403") {
        capks_++;
        ack();
    } else if (c == "72460202") {
        // Remembered before the flag is cleared, since removing a record that was not loaded is
        // refused.
        bool had     = term_loaded_;
        term_loaded_ = false;
        terminal_.clear();
        if (had)
            ack();
        else
            out->push_back(R::nak(0xF201));
    } else if (c == "72468803") {
        ack();
    } else if (c == "72460203") {
        terminal_    = body;
        term_loaded_ = true;
        ack();
    } else if (c == "72460104") {
        aids_ = 0;
        ack();
    } else if (c == "72460103") {
        aids_++;
        ack();
    } else if (c == "72460501" || c == "72460502" || c == "72460503") {
        // Results held back from an earlier transaction come first.
        for (auto &hr : holds_) {
            if (hr.holding && !hr.never && hr.until == c) {
                hr.holding = false;
                hr.cmd.clear();
                out->push_back(hr.result);
            }
        }
        // Outputs go in ahead of the result and are used up by this one exchange, also when it is
        // then refused or left silent.
        for (const auto &o : outputs_)
            out->push_back(R::payload(o));
        outputs_.clear();
        // A card swiped while the reader waits needs no card in the slot:
        // the start answers with its record and the transaction is over.
        const bool swiped = c == "72460501" && start_.find(u("DFEE25020011")) != std::string::npos;
        if (c == "72460501") {
            txn_ = !swiped;
            // A new transaction: the card counts it, the reader draws its
            // unpredictable number.
            atc_++;
            // The multiplier is odd, so different counter values give different numbers.
            un_ = 0x1A2B3C4Du ^ (static_cast<uint32_t>(atc_) * 0x9E3779B1u);
            nga::txn_request req;
            // Cleared first, so a start whose body does not parse or has no 9F02 does not inherit
            // the last amount.
            amount_.clear();
            if (nga::parse_txn_request(body, true, true, &req))
                for (const auto &t : req.tags)
                    if (t.tag == "9F02")
                        amount_ = t.value;
        }
        // Only the start needs a card in the slot; continue and complete are let through.
        if (!seated_ && !swiped && c != "72460503" && c != "72460502") {
            if (waits_card_)
                return true; // the transaction stays open until its cancel
            out->push_back(R::nak(0x9032));
            txn_ = false;
            return true;
        }
        // A start left silent keeps its transaction open until a cancel comes.
        if (silent_)
            return true;
        const std::string &res = c == "72460501" ? start_ : c == "72460502" ? continue_ : complete_;
        // After a continue the transaction stays open only if the result holds code 0004; a
        // complete closes it.
        if (c != "72460501")
            txn_ = c == "72460502" && res.find(u("DFEE25020004")) != std::string::npos;
        const bool untied = untied_[c == "72460501" ? 0 : c == "72460502" ? 1 : 2];
        // Start results are tagged only with code 0010. Others, such as a swipe with 0011, go out
        // as scripted.
        ack(!untied && (c != "72460501" || res.find(u("DFEE25020010")) != std::string::npos) ? own_result(res) : res);
        for (auto &hr : holds_) {
            if (!hr.holding && hr.cmd == c) {
                // The answer just queued is taken out again, while the outputs before it stay. One
                // entry is used per request.
                hr.result  = out->back();
                hr.holding = true;
                out->pop_back();
                break;
            }
        }
    } else if (c == "724606") {
        if (txn_) {
            txn_ = false;
            ack();
        } else {
            std::string nak = u("159061");
            // Sent as a raw payload because the header may have to follow the NAK code.
            out->push_back(R::payload(nak_header_ ? nak + h : nak));
        }
    } else {
        return false;
    }
    return true;
}

} // namespace spectrum
} // namespace sim
