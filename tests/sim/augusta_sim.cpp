// Simulated Augusta readers (see augusta_sim.hpp).
#include "sim/augusta_sim.hpp"

#include <chrono>
#include <condition_variable>
#include <thread>

namespace sim {

// A name that matches neither special case gets the plain Augusta profile, including its name. The
// last text replaces the firmware text once a bootloader update completes.
augusta_profile augusta_profile_of(const std::string &name)
{
    if (name == "Augusta S")
        return {name, "ID TECH Augusta S USB-HID V1.02.003", "SN00000001", "IDEA-3S1234", "EMV Common L2 V1.10.037",
                "ID TECH Augusta S USB-HID V1.02.004"};
    if (name == "MiniSmart II")
        return {name, "ID TECH MiniSmart II USB-HID V1.00.021", "SN00000001", "IDSK-534833", "EMV Common L2 V1.10.037",
                "ID TECH MiniSmart II USB-HID V1.00.022"};
    return {"Augusta", "ID TECH Augusta USB-HID V1.01.090", "SN00000001", "IDEA-3K1234", "EMV Common L2 V1.10.037",
            "ID TECH Augusta USB-HID V1.01.091"};
}

namespace augusta {

// Low byte first: 1024 (0x0400) becomes 00 04. Bits above the lowest 16 are dropped, so lengths
// must stay below 65536.
std::string le16(size_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// The length counts everything after itself, mode byte included. Mode 16 carries neither keypad
// field nor lines, so its whole message is 49 72 01 01 00 10.
std::string output_message(int mode, const std::vector<nga::lcd_line> &lines, const std::string &keypad)
{
    std::string rest(1, static_cast<char>(mode));
    if (mode != 16) {
        rest += le16(keypad.size()) + keypad;
        rest += nga::display_message(lines);
    }
    return std::string("\x49\x72\x01", 3) + le16(rest.size()) + rest;
}

// The zero mode byte is built with an explicit count, because a "\0" literal would convert to an
// empty string and vanish.
std::string chip_start_answer(const std::string &tlvs) { return nga::result_aug(0x0010) + std::string(1, '\0') + tlvs; }

} // namespace augusta

namespace {

using nga::reader;

// Compares whole bytes, two hex digits each; a request shorter than the prefix does not match.
bool starts(const std::string &p, const std::string &hex_prefix) { return p.compare(0, hex_prefix.size() / 2, nga::unhex(hex_prefix)) == 0; }

} // namespace

augusta_reader::augusta_reader(std::unique_ptr<peer_link> link, augusta_profile prof, bool hid)
    : wire_(std::move(link), hid), prof_(std::move(prof))
{
    // Default answers, so a test that sets no script still gets a chip transaction. own_tlvs adds
    // the transaction's own tags when the answers are sent.
    script_.start_final = augusta::chip_start_answer(nga::tlv("9F06", nga::unhex("A0000000031010")) +
                                                     nga::tlv("4F", nga::unhex("A0000000031010")) +
                                                     nga::tlv("5F2A", nga::unhex("0840")));
    script_.continue_tlvs = nga::tlv("9F26", nga::unhex("1122334455667788")) + nga::tlv("9F27", nga::unhex("80"));
    // The value of 8A is the two characters "00" (bytes 30 30), not one zero byte; the other
    // values here go through unhex.
    script_.complete_tlvs = nga::tlv("8A", "00") + nga::tlv("9F27", nga::unhex("40"));
    wire_.set_handler([this](const std::string &p, std::vector<action> *out) { return handle(p, out); });
}

// wire_ is declared before mu_, script_ and the other state, so it is destroyed after them.
// Stopping it here keeps the handler from running on members that are already gone.
augusta_reader::~augusta_reader() { wire_.stop(); }

std::vector<std::string> augusta_reader::requests_hex()
{
    std::vector<std::string> out;
    for (const auto &r : wire_.requests())
        out.push_back(nga::tohex(r));
    return out;
}

// Compares hex text, not bytes, so the prefix must use the same letter case as nga::tohex.
size_t augusta_reader::count(const std::string &prefix_hex)
{
    size_t n = 0;
    for (const auto &r : requests_hex())
        if (r.compare(0, prefix_hex.size(), prefix_hex) == 0)
            n++;
    return n;
}

bool augusta_reader::wait_count(const std::string &prefix_hex, size_t n, int wait_ms)
{
    // Waits for at least n matches among all recorded requests, so a caller waiting for a new one
    // must add those already counted. The steady clock keeps the limit unaffected by changes to
    // the system time.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (count(prefix_hex) < n) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// mu_ guards the state shared by the test's calls and the wire handler. handle() holds it
// throughout, answer() included, so neither may call an accessor that takes it; the mutex is not
// recursive.
#define LOCKED std::lock_guard<std::mutex> g(mu_)

void augusta_reader::set_txn_open(bool on) { LOCKED; txn_open_ = on; }
bool augusta_reader::txn_open() { LOCKED; return txn_open_; }
// Also cancels a countdown left by remove_card_after.
void augusta_reader::set_card_seated(bool on) { LOCKED; seated_ = on; remove_after_ = -1; }
void augusta_reader::remove_card_after(int polls) { LOCKED; seated_ = true; remove_after_ = polls; }
bool augusta_reader::card_seated() { LOCKED; return seated_; }
void augusta_reader::queue_swipe(const std::string &r) { LOCKED; swipes_.push_back(r); }
bool augusta_reader::armed() { LOCKED; return armed_; }
std::string augusta_reader::icc_led() { LOCKED; return led_; }
std::vector<std::string> augusta_reader::led_log() { LOCKED; return led_log_; }
void augusta_reader::set_serial(const std::string &s) { LOCKED; prof_.serial = s; }
void augusta_reader::answer_late(const std::string &prefix_hex, const std::string &until_hex, bool behind_first)
{
    LOCKED;
    late l;
    l.prefix = prefix_hex;
    l.until  = until_hex;
    l.behind = behind_first;
    lates_.push_back(l);
}
void augusta_reader::answer_twice(const std::string &prefix_hex, const std::string &until_hex, bool behind_first)
{
    LOCKED;
    late l;
    l.prefix = prefix_hex;
    l.until  = until_hex;
    l.behind = behind_first;
    l.twice  = true;
    l.stage  = 1; // the request's first copy is answered at once
    lates_.push_back(l);
}
uint16_t augusta_reader::txn_counter() { LOCKED; return atc_; }
void augusta_reader::hold_result(const std::string &prefix_hex, const std::string &until_hex, bool in_front)
{
    LOCKED;
    held_result h;
    h.prefix   = prefix_hex;
    h.in_front = in_front;
    // With no until_hex, the next request with the same prefix releases the result. handle() looks
    // for results to release before it holds a new one, so the request being held back cannot
    // release itself.
    h.until  = until_hex.empty() ? prefix_hex : until_hex;
    holds_.push_back(h);
}

void augusta_reader::drop_result(const std::string &prefix_hex)
{
    LOCKED;
    held_result h;
    h.prefix = prefix_hex;
    // Once held, the result stays in this entry, as never excludes it from the release loop in
    // handle().
    h.never  = true;
    holds_.push_back(h);
}
void augusta_reader::lose_ack(const std::string &prefix_hex, bool damaged)
{
    LOCKED;
    lost_ack a;
    a.prefix  = prefix_hex;
    a.damaged = damaged;
    lost_acks_.push_back(a);
}
void augusta_reader::set_untied(bool start, bool cont, bool complete)
{
    LOCKED;
    untied_[0] = start;
    untied_[1] = cont;
    untied_[2] = complete;
}

std::string augusta_reader::own_tlvs(const std::string &tlvs) const
{
    // Takes no lock itself: answer() calls it with mu_ already held.
    return nga::with_txn_tags(tlvs, amount_, atc_, un_);
}

augusta_reader::store augusta_reader::emv() { LOCKED; return store_; }
// Replaces the whole store. To change one part, read emv(), edit the copy and write it back.
void augusta_reader::set_emv(const store &s) { LOCKED; store_ = s; }
void augusta_reader::set_script(const script &s) { LOCKED; script_ = s; }
void augusta_reader::set_block_size(uint16_t b) { LOCKED; block_ = b; }
void augusta_reader::set_status_len(size_t n) { LOCKED; status_len_ = n; }
void augusta_reader::set_footer_nak(uint16_t c) { LOCKED; footer_nak_ = c; }
bool augusta_reader::in_bootloader() { LOCKED; return boot_; }
std::vector<std::string> augusta_reader::blocks_hex() { LOCKED; return blocks_; }
std::string augusta_reader::fw_text() { LOCKED; return prof_.fw_text; }

std::string augusta_reader::terminal_tag(const std::string &tag_hex)
{
    LOCKED;
    for (const auto &t : store_.terminal)
        if (t.tag == tag_hex)
            return t.value;
    return "";
}

// The order of the steps matters: lost ACKs first, then results and second answers owed to this
// request, then late or doubled answers, then the plain answer. A step that applies returns at
// once, so the later ones do not see the request.
bool augusta_reader::handle(const std::string &p, std::vector<action> *out)
{
    LOCKED;
    for (auto &a : lost_acks_) {
        // Only a byte-for-byte copy is refused. The first different request moves the entry to
        // stage 2, after which the same bytes are served normally again.
        if (a.stage == 1 && p == a.request) {
            out->push_back(reader::nak(0xF20A));
            return true;
        }
        if (a.stage == 1)
            a.stage = 2;
        if (a.stage == 0 && starts(p, a.prefix)) {
            a.stage   = 1;
            a.request = p;
            // The request takes full effect, state changes included, though its ACK will not
            // arrive intact.
            answer(p, out);
            // Only a bare ACK can be lost. A NAK or an ACK that carries data goes out unchanged.
            if (!out->empty() && out->front().kind == nga::reader::action_kind::ack && out->front().data.empty()) {
                if (a.damaged)
                    out->front() = reader::bad_sum(std::string(1, '\x06'));
                else
                    out->erase(out->begin());
            }
            return true;
        }
    }
    // Results held back from an earlier transaction go out just behind
    // this request's ACK.
    std::vector<action> owed;
    bool                in_front = false;
    for (auto &h : holds_) {
        if (h.holding && !h.never && starts(p, h.until)) {
            h.holding = false;
            // An empty prefix marks the entry as spent, so the holding loop below skips it.
            h.prefix.clear();
            owed.push_back(h.result);
            in_front = in_front || h.in_front;
        }
    }
    if (!owed.empty()) {
        answer(p, out);
        // With one owed result, the answers ACK, display, result go out as ACK, owed, display,
        // result. If any released entry asks for in_front, all owed results go first.
        out->insert(in_front || out->empty() ? out->begin() : out->begin() + 1, owed.begin(), owed.end());
        return true;
    }
    // Second copies' answers held for this request go out just behind its
    // first answer.
    std::vector<action> held;
    for (auto &l : lates_) {
        if (l.stage != 3 || !starts(p, l.until))
            continue;
        // Back to done, so the held copy is sent once.
        l.stage = 2;
        held.push_back(l.held);
    }
    if (!held.empty()) {
        answer(p, out);
        out->insert(out->empty() ? out->end() : out->begin() + 1, held.begin(), held.end());
        return true;
    }
    for (auto &l : lates_) {
        if (l.stage > 1 || !starts(p, l.prefix))
            continue;
        // The first copy leaves stage 0 with no answer and without calling answer(), so it changes
        // no state; only the resend is carried out. Entries from answer_twice begin at stage 1 and
        // pass straight on.
        if (l.stage++ == 0)
            return true; // still working on the first copy
        std::vector<action> acts;
        answer(p, &acts);
        if (acts.empty())
            acts.push_back(reader::ack());
        // The answer sent twice: the first (the first copy's, late) or the
        // last (the reader's own copy).
        const action again = l.twice ? acts.back() : acts.front();
        if (l.until.empty()) {
            // For ACK, result this gives ACK, ACK, result when late and ACK, result, result when
            // sent twice.
            acts.insert(l.twice ? acts.end() : acts.begin() + 1, again);
        } else if (l.behind) {
            // Kept here for the stage 3 loop above, which puts it behind the first answer to the
            // until request.
            l.held  = again;
            l.stage = 3;
        } else {
            // In this case the waiting is left to wire_: the marker is queued ahead of the
            // repeated answer.
            acts.push_back(reader::late_until(l.until));
            acts.push_back(again);
        }
        *out = acts;
        return true;
    }
    answer(p, out);
    // A result to hold back: the last answer of this request.
    for (auto &h : holds_) {
        // A request with fewer than two answers, such as a lone NAK, has no separate result to
        // hold, so the entry stays armed for the next match.
        if (h.holding || h.prefix.empty() || !starts(p, h.prefix) || out->size() < 2)
            continue;
        h.result  = out->back();
        h.holding = true;
        out->pop_back();
        // One entry per request: a second entry with the same prefix waits for the next matching
        // request.
        break;
    }
    return true;
}

// Runs with mu_ held and only queues actions, so state changes here take effect before the answers
// are sent.
void augusta_reader::answer(const std::string &p, std::vector<action> *out)
{
    auto ack = [&](const std::string &d = "") { out->push_back(reader::ack(d)); };
    auto nak = [&](uint16_t c) { out->push_back(reader::nak(c)); };
    auto led = [&](const std::string &state) {
        led_ = state;
        led_log_.push_back(state);
        ack();
    };

    // As the bootloader it knows only the status request and the blocks; normal commands are
    // refused until an accepted footer ends this mode.
    if (boot_) {
        if (starts(p, "784601")) {
            // The text takes 22 bytes, the block size 2 and the zeros 4, which makes the default
            // length of 28. A block size of 1024 appears as 00 04 at offset 22.
            std::string st = "Bootloader FW " + std::string(" ") + "1.00.07" + augusta::le16(block_) + std::string(4, '\0');
            // Cuts or zero-pads the status, so a test can present a shorter or longer one.
            st.resize(status_len_, '\0');
            ack(st);
        } else if (starts(p, "42")) {
            blocks_.push_back(nga::tohex(p));
            // The footer is the block whose four bytes after the leading 42 are all FF.
            bool footer = p.size() >= 5 && p.compare(1, 4, "\xFF\xFF\xFF\xFF") == 0;
            // A refused footer leaves boot_ set, so the host can send the blocks again without
            // another reboot.
            if (footer && footer_nak_ != 0) {
                nak(footer_nak_);
            } else if (footer) {
                ack();
                boot_         = false;
                prof_.fw_text = prof_.new_fw_text;
                // Queued after the ACK, so the host gets its answer before the link drops.
                out->push_back(reader::disconnect());
            } else {
                ack();
            }
        } else {
            nak(0x6A01);
        }
        return;
    }

    if (starts(p, "784602")) {
        if (txn_open_)
            nak(0x6A01);
        else
            ack(prof_.serial);
    } else if (starts(p, "7831")) {
        ack(prof_.fw_text);
    } else if (starts(p, "784620")) {
        ack(prof_.model_number);
    } else if (starts(p, "72460802")) {
        ack(prof_.kernel_text);
    } else if (starts(p, "72460201")) {
        if (store_.terminal.empty()) {
            nak(0xF201);
        } else {
            // The tags follow a two-byte count, low byte first: three tags start with 03 00.
            std::string d = augusta::le16(store_.terminal.size());
            for (const auto &t : store_.terminal)
                d += nga::tlv(t.tag, t.value);
            ack(d);
        }
    } else if (starts(p, "724606")) {
        // Cancelling is acknowledged even with no transaction open. Results held by hold_result
        // are kept apart and survive it.
        txn_open_ = false;
        ack();
    } else if (starts(p, "724620000000")) {
        led("off");
    } else if (starts(p, "7246200201F4")) {
        led("blink");
    } else if (starts(p, "72462001")) {
        led("on");
    } else if (starts(p, "7346500130")) {
        armed_ = true;
        ack();
    } else if (starts(p, "7346500132")) {
        armed_ = false;
        ack();
    } else if (starts(p, "7346510130")) {
        // A swipe is given out only while armed, and handing it over disarms the reader, so the
        // host must arm again for the next one. Disarming leaves queued swipes in place.
        if (armed_ && !swipes_.empty()) {
            out->push_back(reader::payload(swipes_.front()));
            swipes_.erase(swipes_.begin());
            armed_ = false;
        } else {
            nak(0x904B);
        }
    } else if (starts(p, "724624")) {
        // The state is read before the countdown, so the poll that reaches zero still reports the
        // card. After remove_card_after(2), two polls answer 03 and the third answers 01.
        bool now = seated_;
        if (remove_after_ > 0 && --remove_after_ == 0)
            seated_ = false;
        ack(std::string(1, now ? '\x03' : '\x01'));
    } else if (starts(p, "72460404")) {
        if (store_.capks.empty())
            nak(0xF204);
        else {
            store_.capks.clear();
            ack();
        }
    } else if (starts(p, "72460403")) {
        nga::capk_record c;
        // Leaves out the four command bytes in front and the last two bytes: a 10-byte request
        // yields the 4 bytes from offset 4. Anything under 6 bytes yields an empty record.
        std::string      rec = p.size() >= 6 ? p.substr(4, p.size() - 6) : "";
        if (nga::parse_capk(rec, &c)) {
            store_.capks.push_back(nga::tohex(rec));
            ack();
        } else {
            nak(0xF20F);
        }
    } else if (starts(p, "72460202")) {
        if (store_.terminal.empty())
            nak(0xF201);
        else {
            store_.terminal.clear();
            ack();
        }
    } else if (starts(p, "72460203")) {
        nga::terminal_record t;
        // The new tags replace the whole list rather than merging with it; a record that fails to
        // parse leaves the old list untouched.
        if (nga::parse_terminal(p.substr(4), &t)) {
            store_.terminal = t.tags;
            ack();
        } else {
            nak(0xF20F);
        }
    } else if (starts(p, "7253012801")) {
        // Skips the five bytes of the matched prefix.
        store_.loa = nga::tohex(p.substr(5));
        ack();
    } else if (starts(p, "72460104")) {
        if (store_.aids.empty())
            nak(0xF200);
        else {
            store_.aids.clear();
            ack();
        }
    } else if (starts(p, "72460103")) {
        nga::aid_record a;
        if (nga::parse_aid(p.substr(4), &a)) {
            // Appended without a check for duplicates, so an AID loaded twice is listed twice.
            store_.aids.push_back(a.aid);
            ack();
        } else {
            nak(0xF20F);
        }
    } else if (starts(p, "72460501")) {
        txn_open_ = true;
        // A new transaction: the card counts it, the reader draws its
        // unpredictable number.
        atc_++;
        // Computed from the counter, not drawn at random, so runs repeat exactly while successive
        // transactions still differ.
        un_ = 0x5A6B7C8Du ^ (static_cast<uint32_t>(atc_) * 0x9E3779B1u);
        nga::txn_request req;
        // Cleared first, so a start without 9F02, or one that does not parse, does not inherit the
        // previous amount.
        amount_.clear();
        if (nga::parse_txn_request(p.substr(4), true, false, &req))
            for (const auto &t : req.tags)
                if (t.tag == "9F02")
                    amount_ = t.value;
        ack();
        int i = 0;
        // i numbers the answers after the ACK. With two display messages they are 0 and 1, and i
        // ends at 2, the number of the final answer.
        for (const auto &d : script_.start_display)
            out->push_back(i++ == script_.start_damaged ? reader::bad_sum(d) : reader::payload(d));
        std::string fin = script_.start_final;
        // Only a chip result has TLVs, starting at offset 3 behind the two result bytes and the
        // mode byte. Other final answers go out exactly as scripted.
        if (fin.size() >= 3 && fin.compare(0, 2, nga::result_aug(0x0010)) == 0)
            fin = fin.substr(0, 3) + (untied_[0] ? fin.substr(3) : own_tlvs(fin.substr(3)));
        // An empty start_final sends no result, which leaves the host waiting after the display
        // messages.
        if (!fin.empty()) {
            if (i == script_.start_damaged)
                out->push_back(reader::bad_sum("\x06" + fin));
            else
                ack(fin);
        }
    } else if (starts(p, "72460502")) {
        ack();
        for (const auto &d : script_.continue_display)
            out->push_back(reader::payload(d));
        ack(nga::result_aug(script_.continue_code) + std::string(1, '\0') +
            (untied_[1] ? script_.continue_tlvs : own_tlvs(script_.continue_tlvs)));
        // Code 0004 keeps the transaction open for the complete request that follows; any other
        // code ends it here.
        if (script_.continue_code != 0x0004)
            txn_open_ = false;
    } else if (starts(p, "72460503")) {
        ack();
        for (const auto &d : script_.complete_display)
            out->push_back(reader::payload(d));
        ack(nga::result_aug(script_.complete_code) + std::string(1, '\0') +
            (untied_[2] ? script_.complete_tlvs : own_tlvs(script_.complete_tlvs)));
        // Completing ends the transaction whatever complete_code says.
        txn_open_ = false;
    } else if (starts(p, "784649")) {
        ack();
        // Only the link drops: the EMV store, the card state and the transaction flag keep their
        // values.
        out->push_back(reader::disconnect());
    } else if (starts(p, "78467A")) {
        ack();
        // From here on requests take the bootloader branch at the top, until a footer is accepted.
        boot_ = true;
        out->push_back(reader::disconnect());
    } else {
        // Settings (7353.., 7253.., 7853..) and anything else: ACK.
        ack();
    }
}

#undef LOCKED

} // namespace sim
