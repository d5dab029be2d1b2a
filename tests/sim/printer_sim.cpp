// Simulated receipt printer (see printer_sim.hpp).
#include "sim/printer_sim.hpp"

#include <quarnix/io.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace sim {

// Plays a receipt printer at the far end of a link: it parses the command bytes a client sends,
// keeps a text rendering of what would be printed, and answers status, identity and barcode
// requests in the manner of the model's family. A thread in run() accepts the connection, reads
// bytes into on_bytes(), which cuts them into commands with parse_one(), and then sends the writes
// that have come due. Replies pass through answer() and, for most status requests, status_answer()
// first, where the faults a test has set are mixed in. Settings, faults and records are shared
// with the test's threads under mu_, which is recursive so that a hook called by the parser can
// use the setters. The object needs start() before it serves a client, and stop() ends the thread.
const std::vector<printer_model> &printer_models()
{
    static const std::vector<printer_model> m = {
        {"tm-m10", printer_family::epson, "TM-m10", false, false},
        {"tm-t20ii", printer_family::epson, "TM-T20II", false, false},
        {"tm-t70ii", printer_family::epson, "TM-T70II", false, false},
        {"mpop", printer_family::star, "POP10 Ver1.1", false, true},
        {"sm-s230i", printer_family::star, "SM-S230i Ver1.0", true, false},
        {"sm-t300i", printer_family::star, "SM-T300i Ver2.1", true, false},
        {"sp700", printer_family::star, "S700 Ver3.0", false, false},
        {"tsp100iii", printer_family::star, "TSP100III Ver1.2", false, false},
        {"tsp650ii", printer_family::star, "TSP650II Ver2.0", false, false},
        {"rp-f10", printer_family::seiko, "SII RP-F10-K27", false, false},
        {"mp-b20", printer_family::seiko, "SII MP-B20", true, false},
        {"mp-b30", printer_family::seiko, "SII MP-B30-B", true, false},
    };
    return m;
}

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid for the rest of the program; an unknown name gives nullptr.
const printer_model *printer_model_by_name(const std::string &name)
{
    for (const auto &m : printer_models()) {
        if (name == m.name)
            return &m;
    }
    return nullptr;
}

namespace {

// Indexed by the numeric value of printer_family, so the order here has to follow the enum.
const char *k_maker[] = {"", "EPSON", "Star Micronics", "SII"};

// Two upper-case digits, so 10 gives "0A". The recorded command names are built with it, and a
// test that counts commands has to spell them the same way, as in "ESC d 0A".
std::string hx(unsigned char c)
{
    char b[4];
    snprintf(b, sizeof(b), "%02X", c);
    return b;
}

} // namespace

printer_sim::printer_sim(std::unique_ptr<peer_link> link, const printer_model &model)
    : link_(std::move(link)), model_(model), ident_(model.ident), maker_(k_maker[static_cast<int>(model.family)])
{
    reader_ = model.barcode;
    // Non-blocking on both ends: run() drains the pipe until it is empty, which would hang on a
    // blocking read, and a writer must not stall on a full pipe. If no pipe can be made, both ends
    // are -1, poll() skips the entry, and the thread notices changes when its wait times out.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
}

printer_sim::~printer_sim()
{
    stop();
    if (wake_[0] != -1)
        ::close(wake_[0]);
    if (wake_[1] != -1)
        ::close(wake_[1]);
}

void printer_sim::start()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (running_)
        return;
    running_ = true;
    stop_    = false;
    thr_     = std::thread([this] { run(); });
}

// Does nothing when the thread is not running, so the destructor can call it after an explicit
// stop.
void printer_sim::stop()
{
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        if (!running_)
            return;
    }
    stop_ = true;
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    // Joined without mu_ held, because run() takes mu_ in each round and could otherwise never
    // reach its check of stop_.
    thr_.join();
    std::lock_guard<std::recursive_mutex> g(mu_);
    running_ = false;
}

void printer_sim::run()
{
    while (!stop_) {
        int  fd          = -1;
        bool copy_waits = false;
        {
            std::lock_guard<std::recursive_mutex> g(mu_);
            copy_waits = !repeat_copy_.empty() || !due_.empty();
            // The drop happens here on the printer's thread rather than in disconnect(). The link
            // is then unconnected, so the same pass already tries to accept the next client.
            if (want_drop_) {
                want_drop_ = false;
                link_->drop();
            }
            if (!link_->connected())
                link_->accept(0);
            fd = link_->wait_fd();
        }
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // The short wait covers what poll() cannot report: a due time reached, possibly on a test
        // clock that moves independently of real time, and a new client while there is no
        // descriptor to watch.
        int    wait = fd == -1 || copy_waits ? 5 : 50;
        ::poll(p, fd == -1 ? 1 : 2, wait);
        char drain[64];
        while (::read(wake_[0], drain, sizeof(drain)) > 0) {
        }
        std::lock_guard<std::recursive_mutex> g(mu_);
        if (!link_->connected())
            continue;
        // Reads until the link has nothing more. A positive result brought bytes, zero ends the
        // connection, and a negative one ends this round with the link kept.
        for (;;) {
            std::string b;
            long        r = link_->read(&b);
            if (r > 0) {
                on_bytes(b);
                continue;
            }
            if (r == 0)
                link_->drop();
            break;
        }
        // Checked again because the read loop may just have dropped the link.
        if (link_->connected()) {
            send_due_copy();
            send_due();
        }
    }
}

// ---- writes timed on the printer's clock ----

int64_t printer_sim::clock_ms()
{
    // Under a test clock the due writes move only when the test advances it. The copies of
    // repeat_later() do not use this clock; they run on steady_clock.
    if (M_event_testclock_active())
        return static_cast<int64_t>(M_event_testclock_now_ms());
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Queues a write for send_due(). With busy_ set, on_bytes() stops parsing commands until that
// write has gone out; is_noise marks bytes that are sent even while the printer is silenced.
void printer_sim::schedule(int64_t at_ms, const std::string &bytes, bool busy_, bool is_noise)
{
    due_write w{at_ms, bytes, busy_, is_noise};
    // In time order; a write due at the same moment as one before it goes
    // behind it.
    auto it = std::upper_bound(due_.begin(), due_.end(), w,
                               [](const due_write &a, const due_write &b) { return a.at_ms < b.at_ms; });
    due_.insert(it, w);
    // Wakes run() so that it picks its wait anew with this write in the queue.
    if (wake_[1] != -1) {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
}

bool printer_sim::busy()
{
    for (const auto &w : due_) {
        if (w.busy)
            return true;
    }
    return false;
}

void printer_sim::send_due()
{
    bool sent_busy = false;
    while (!due_.empty() && due_.front().at_ms <= clock_ms()) {
        due_write w = due_.front();
        due_.erase(due_.begin());
        // Silence discards a due answer instead of postponing it: the entry has already left the
        // queue. Empty entries exist just to keep the printer busy for a time.
        if ((!silent_ || w.noise) && !w.bytes.empty())
            put(w.bytes);
        sent_busy = sent_busy || w.busy;
        // Noise feeds itself: each byte sent schedules the next, counted from the time this one
        // was due, so late sending adds no drift. With bytes "AB" and gaps {10, 20}, A goes at 10
        // ms, B at 30, A at 40, and so on round both lists.
        if (w.noise && !noise_.empty() && !noise_gaps_.empty()) {
            noise_at_++;
            schedule(w.at_ms + noise_gaps_[noise_at_ % noise_gaps_.size()],
                     std::string(1, noise_[noise_at_ % noise_.size()]), false, true);
        }
    }
    // Commands that came while the printer was busy.
    if (sent_busy && !busy() && !inbuf_.empty())
        on_bytes(std::string());
}

void printer_sim::copy_later(int ms, bool busy_)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    copy_ms_   = ms;
    copy_busy_ = busy_;
}

void printer_sim::stale_lead(const std::string &stale, int lead_ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    lead_stale_ = stale;
    lead_ms_    = lead_ms;
}

// Replaces the noise set before, including its byte already in the queue, so two streams never run
// together. Empty bytes or an empty gap list turn noise off.
void printer_sim::noise(const std::string &bytes, std::vector<int> gaps_ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    due_.erase(std::remove_if(due_.begin(), due_.end(), [](const due_write &w) { return w.noise; }), due_.end());
    noise_      = bytes;
    noise_gaps_ = std::move(gaps_ms);
    noise_at_   = 0;
    if (!noise_.empty() && !noise_gaps_.empty())
        schedule(clock_ms() + noise_gaps_[0], std::string(1, noise_[0]), false, true);
}

// Milliseconds until the first queued write: 0 when it is overdue, UINT64_MAX when nothing is
// queued or no client is connected. A copy waiting from repeat_later() is not counted.
uint64_t printer_sim::next_due_ms()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (due_.empty() || !link_->connected())
        return UINT64_MAX;
    const int64_t left = due_.front().at_ms - clock_ms();
    return left <= 0 ? 0 : static_cast<uint64_t>(left);
}

void printer_sim::on_bytes(const std::string &b)
{
    received_ += b;
    inbuf_ += b;
    size_t at = 0;
    while (at < inbuf_.size() && !busy()) {
        size_t used = parse_one(inbuf_, at);
        // Zero means the command is still incomplete. Its bytes stay in inbuf_ until more arrive:
        // 1B 64 alone waits, and a following 03 completes "ESC d 03".
        if (used == 0)
            break;
        at += used;
    }
    inbuf_.erase(0, at);
}

// ---- answers ----

void printer_sim::fault_answer(const std::string &prefix, const std::string &junk, std::vector<size_t> sizes,
                               int gap_ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Used up by the first answer that starts with the prefix; an empty prefix matches whichever
    // answer comes next.
    answer_faults_.push_back({prefix, junk, std::move(sizes), gap_ms});
}

void printer_sim::answer(const std::string &bytes)
{
    // Returning this early leaves faults, junk and the hold count untouched, so they apply to the
    // first answer after the silence ends.
    if (silent_)
        return;
    for (size_t i = 0; i < answer_faults_.size(); i++) {
        if (bytes.compare(0, answer_faults_[i].prefix.size(), answer_faults_[i].prefix) != 0)
            continue;
        junk_ += answer_faults_[i].junk;
        split_     = answer_faults_[i].sizes;
        split_gap_ = answer_faults_[i].gap_ms;
        answer_faults_.erase(answer_faults_.begin() + static_cast<long>(i));
        break;
    }
    std::string out = junk_ + bytes;
    junk_.clear();
    // With hold_ at 3, two answers are kept back and the third releases all of them joined in
    // their original order.
    if (hold_ > 0) {
        held_ += out;
        if (--hold_ > 0)
            return;
        out.swap(held_);
        held_.clear();
    }
    if (!repeat_copy_.empty()) {
        // The copy of the previous answer, still due: in front of this one,
        // in a write of its own, a moment before it.
        std::string copy;
        copy.swap(repeat_copy_);
        write_copy(copy);
        std::this_thread::sleep_for(std::chrono::milliseconds(k_repeat_lead_ms));
    }
    // Taken before the previous copy is put in front, so that copies do not pile up: with
    // with_next_ on, answers A, B, C go out as A, AB, BC.
    const std::string own = out;
    if (with_next_) {
        // The previous answer's copy rides in front of this one.
        out.insert(0, next_copy_);
        next_copy_ = own;
    }
    // A busy printer queues the answer at the time of its last busy write. Since schedule() puts
    // equal times in order of arrival, the answer lands just behind it, and being busy itself it
    // holds up further commands too.
    if (busy()) {
        // Behind what the busy printer still has to send.
        int64_t at = 0;
        for (const auto &w : due_)
            at = w.busy ? std::max(at, w.at_ms) : at;
        schedule(at, out, true);
    } else {
        emit(out);
    }
    // The copy holds this answer alone, without the previous one that may ride in front. With
    // copy_busy_ set, commands wait until the copy is sent.
    if (copy_ms_ > 0)
        schedule(clock_ms() + copy_ms_, own, copy_busy_);
    if (repeat_ms_ > 0) {
        repeat_copy_ = own;
        repeat_due_  = std::chrono::steady_clock::now() + std::chrono::milliseconds(repeat_ms_);
    }
}

// written_ grows only when the link reports the write as done.
void printer_sim::put(const std::string &bytes)
{
    if (link_->write(bytes))
        written_ += bytes.size();
}

// Sent whole, or byte by byte when a gap is set; there is no pause after the last byte.
void printer_sim::write_copy(const std::string &copy)
{
    if (repeat_gap_ <= 0) {
        put(copy);
        return;
    }
    for (size_t i = 0; i < copy.size(); i++) {
        put(copy.substr(i, 1));
        if (i + 1 < copy.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(repeat_gap_));
    }
}

void printer_sim::send_due_copy()
{
    if (repeat_copy_.empty() || std::chrono::steady_clock::now() < repeat_due_)
        return;
    std::string copy;
    copy.swap(repeat_copy_);
    write_copy(copy);
}

void printer_sim::repeat_later(int ms, int gap_ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    repeat_ms_  = ms;
    repeat_gap_ = gap_ms;
}

// Switching either way forgets the remembered answer, so the first one afterwards goes out without
// a copy.
void printer_sim::repeat_with_next(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    with_next_ = on;
    next_copy_.clear();
}

// Builds one status reply out of the status faults and hands it to answer(), whose own faults then
// apply on top. The order matters: later steps go in front of, or override the split set by,
// earlier ones.
void printer_sim::status_answer(const std::string &bytes)
{
    std::string out;
    for (int i = 0; i < status_copies_; i++)
        out += bytes;
    // Copied afresh for each status, since emit() consumes split_. This is how repeat_status()
    // lasts while split_next() works once.
    if (!status_split_.empty()) {
        split_     = status_split_;
        split_gap_ = status_gap_;
    }
    // Counts down over status answers: with nth 2 the first goes out unchanged, the second carries
    // the junk, and later ones are unchanged again.
    if (status_junk_nth_ > 0 && --status_junk_nth_ == 0) {
        out = status_junk_ + out;
        status_junk_.clear();
    }
    // Overrides the split chosen above: stale bytes and status go out one byte at a time with
    // stale_gap_ between them. This repeats for further status answers until stale_ is set empty.
    if (!stale_.empty()) {
        out        = stale_ + out;
        split_     = std::vector<size_t>(out.size(), 1);
        split_gap_ = stale_gap_;
    }
    if (!stale_ahead_.empty() && !silent_) {
        put(stale_ahead_);
        std::this_thread::sleep_for(std::chrono::milliseconds(stale_lead_));
    }
    if (!lead_stale_.empty() && !silent_) {
        // The answer waits lead_ms behind the stale status; the printer
        // takes no command meanwhile.
        put(lead_stale_);
        // The empty busy entry makes answer() find the printer busy and queue the real status for
        // the same moment, right behind this entry.
        schedule(clock_ms() + lead_ms_, std::string(), true);
    }
    answer(out);
}

void printer_sim::stale_ahead_of_status(const std::string &stale, int lead_ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    stale_ahead_ = stale;
    stale_lead_  = lead_ms;
}

void printer_sim::junk_before_status(int nth, const std::string &junk)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    status_junk_nth_ = nth;
    status_junk_     = junk;
}

void printer_sim::stale_before_status(const std::string &stale, int gap_ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    stale_     = stale;
    stale_gap_ = gap_ms;
}

// Uses split_ once, then sends whatever the sizes did not cover: sizes {1, 2} on five bytes give
// writes of 1, 2 and 2. The pauses happen with mu_ held, so calls from a test's thread wait
// meanwhile.
void printer_sim::emit(const std::string &bytes)
{
    if (split_.empty()) {
        put(bytes);
        return;
    }
    std::vector<size_t> sizes;
    sizes.swap(split_);
    size_t at = 0;
    for (size_t s : sizes) {
        if (at >= bytes.size())
            break;
        put(bytes.substr(at, s));
        at += s;
        std::this_thread::sleep_for(std::chrono::milliseconds(split_gap_));
    }
    if (at < bytes.size())
        put(bytes.substr(at));
}

// ---- status bytes ----

std::string printer_sim::epson_status(int n)
{
    unsigned char b = 0x12;
    switch (n) {
        case 1:
            // The bit means closed here, as in the Seiko byte for request 3; the Star status sets
            // its drawer bit when the drawer is open.
            if (!drawer_)
                b |= 0x04;
            if (offline_)
                b |= 0x08;
            break;
        case 2:
            if (cover_)
                b |= 0x04;
            if (paper_ == paper::out)
                b |= 0x20;
            if (offline_error_)
                b |= 0x40;
            break;
        case 3:
            b |= static_cast<unsigned char>(error_bits_ & 0x6C);
            if (jam_)
                b |= 0x08;
            break;
        case 4:
            if (paper_ != paper::ok)
                b |= 0x0C;
            if (paper_ == paper::out)
                b |= 0x60;
            break;
        default:
            break;
    }
    return std::string(1, static_cast<char>(b));
}

// The same condition sits at different bits depending on the request: paper out with the cover
// open gives 0xA9 for request 1 and 0xA3 for request 8.
std::string printer_sim::seiko_status(int n)
{
    unsigned char b = 0xA0;
    switch (n) {
        case 0:
            b |= static_cast<unsigned char>(error_bits_ & 0x07);
            if (jam_)
                b |= 0x08;
            break;
        case 1:
            if (paper_ == paper::out)
                b |= 0x01;
            if (cover_)
                b |= 0x08;
            break;
        case 3:
            if (!drawer_)
                b |= 0x08;
            break;
        case 8:
            if (paper_ == paper::out)
                b |= 0x02;
            if (cover_)
                b |= 0x01;
            break;
        case 9:
            if (jam_)
                b |= 0x01;
            break;
        default:
            break;
    }
    return std::string(1, static_cast<char>(b));
}

std::string printer_sim::star_status()
{
    size_t      len = star_len_;
    std::string s(len, '\0');
    // The first byte encodes the length: 7 gives 0x0F, 8 gives 0x21, 9 gives 0x23, up to 0x2F for
    // 15. set_star_status_len() keeps the length within 7 to 15, which also keeps the loop below
    // inside v.
    s[0] = static_cast<char>(len == 7 ? 0x0F : 0x21 + 2 * (len - 8));
    s[1] = 0x02;
    unsigned char b2 = 0, b3 = error_bits_, b5 = 0;
    if (drawer_)
        b2 |= 0x04;
    if (offline_)
        b2 |= 0x08;
    if (cover_)
        b2 |= 0x20;
    if (jam_)
        b3 |= 0x08;
    if (paper_ == paper::low)
        b5 |= 0x04;
    if (paper_ == paper::out)
        b5 |= 0x08;
    unsigned char v[16] = {};
    v[2] = b2;
    v[3] = b3;
    v[5] = b5;
    // Extra bits from a test are merged in, then the mask clears bits 0, 4 and 7 of each byte from
    // index 2 on.
    for (size_t i = 2; i < len; i++)
        s[i] = static_cast<char>((v[i] | star_extra_[i]) & 0x6E);
    return s;
}

// Called after a status that shows the drawer has been answered, so the answer still gives the old
// state. With a count of 2, two checks see the drawer closed and the third sees it open. Zero or
// less means no opening is pending.
void printer_sim::drawer_checked()
{
    if (opening_in_ > 0 && --opening_in_ == 0) {
        drawer_     = true;
        opening_in_ = -1;
    }
}

// ---- printing ----

void printer_sim::text_byte(unsigned char c)
{
    if (c == '\n') {
        rendered_ += line_ + "\n";
        line_.clear();
    } else if (c != '\r') {
        line_ += static_cast<char>(c);
    }
}

// An unfinished line is ended first and does not count as one of the fed lines: "ab" pending and a
// feed of 3 renders "ab" followed by four newlines.
void printer_sim::feed(int lines)
{
    if (!line_.empty()) {
        rendered_ += line_ + "\n";
        line_.clear();
    }
    rendered_.append(static_cast<size_t>(lines), '\n');
    printed();
}

void printer_sim::cut()
{
    if (!line_.empty()) {
        rendered_ += line_ + "\n";
        line_.clear();
    }
    rendered_ += "--- cut ---\n";
    printed();
}

// Runs after a feed or a cut, not after a plain line of text. Both the paper change and the hook
// work once.
void printer_sim::printed()
{
    if (paper_after_set_) {
        paper_           = paper_after_;
        paper_after_set_ = false;
    }
    if (on_printed_) {
        // Taken out of the member before the call, so the hook can install a successor for the
        // next print. It runs on the printer's thread with mu_ held: it may use the setters, but
        // must not call stop(), which would join the thread it is on.
        auto fn = std::move(on_printed_);
        on_printed_ = nullptr;
        fn(*this);
    }
}

// ---- the command parser ----

size_t printer_sim::parse_one(const std::string &in, size_t at)
{
    auto   u    = [&](size_t i) { return static_cast<unsigned char>(in[at + i]); };
    size_t have = in.size() - at;
    auto   cmd  = [&](const std::string &name, size_t used) {
        commands_.push_back(name);
        return used;
    };
    unsigned char c   = u(0);
    bool          eps = model_.family == printer_family::epson;
    bool          sei = model_.family == printer_family::seiko;
    bool          sta = model_.family == printer_family::star;

    if (c == 0x1B) {
        if (have < 2)
            return 0;
        unsigned char c1 = u(1);
        if (c1 == 0x40)
            return cmd("ESC @", 2);
        if ((eps || sei) && c1 == 0x53)
            return cmd("ESC S", 2);
        // The same bytes cut the paper on a Star printer and feed lines on the others.
        if (c1 == 0x64) {
            if (have < 3)
                return 0;
            if (sta)
                cut();
            else
                feed(u(2));
            return cmd("ESC d " + hx(u(2)), 3);
        }
        if (sta) {
            if (c1 == 0x23) { // ESC # * LF NUL
                if (have < 5)
                    return 0;
                std::string reply;
                // The status leads in the same write. It goes straight to answer(), so the faults
                // kept for status answers do not touch it.
                if (auto_status_)
                    reply += star_status();
                // The explicit lengths keep the closing NUL, where a plain C string would end.
                reply += std::string("\x1b\x23\x2a\x2c", 4) + ident_ + std::string("\x0a\x00", 2);
                answer(reply);
                return cmd("ESC # *", 5);
            }
            if (c1 == 0x1E) { // ESC RS a n
                if (have < 4)
                    return 0;
                if (u(2) == 0x61)
                    auto_status_ = u(3) != 0;
                return cmd("ESC RS a " + hx(u(3)), 4);
            }
            if (c1 == 0x06) { // ESC ACK SOH
                if (have < 3)
                    return 0;
                status_answer(star_status());
                drawer_checked();
                return cmd("ESC ACK SOH", 3);
            }
            if (c1 == 0x61 || c1 == 0x4A) { // ESC a n, ESC J n
                if (have < 3)
                    return 0;
                // ESC J feeds one line whatever its operand; ESC a feeds as many as its operand
                // says.
                feed(c1 == 0x61 ? u(2) : 1);
                return cmd(std::string(c1 == 0x61 ? "ESC a " : "ESC J ") + hx(u(2)), 3);
            }
            if (c1 == 0x1D) {
                if (have < 4)
                    return 0;
                if (u(2) == 0x50)
                    return cmd("ESC GS P " + hx(u(3)), 4);
                if (u(2) == 0x42) {
                    unsigned char n = u(3);
                    if (n == 0x31) {
                        answer(std::string("\x1b\x1d\x42\x31", 4) + std::string(1, reader_ ? '\x02' : '\x00'));
                    } else if (n == 0x32) {
                        polls_++;
                        std::string data;
                        // A scan queued with empty_polls 2 answers two polls with length 0 and
                        // hands over its data on the third. Scans behind it wait their turn.
                        if (!scans_.empty()) {
                            if (scans_.front().second > 0)
                                scans_.front().second--;
                            else {
                                data = scans_.front().first;
                                scans_.pop_front();
                            }
                        }
                        std::string r("\x1b\x1d\x42\x32", 4);
                        // Length in two bytes, low byte first: 300 bytes of data give 2C 01. Two
                        // bytes can express at most 65535.
                        r += static_cast<char>(data.size() & 0xFF);
                        r += static_cast<char>((data.size() >> 8) & 0xFF);
                        answer(r + data);
                    }
                    return cmd("ESC GS B " + hx(n), 4);
                }
            }
        }
        // An unknown command uses up two bytes; any operands after them are parsed as commands or
        // text of their own.
        return cmd("unknown 1B " + hx(c1), 2);
    }
    if (c == 0x1D && (eps || sei)) {
        if (have < 2)
            return 0;
        unsigned char c1 = u(1);
        if (have < 3)
            return 0;
        unsigned char n = u(2);
        if (c1 == 0x61)
            return cmd("GS a " + hx(n), 3);
        if (c1 == 0x6A && eps)
            return cmd("GS j " + hx(n), 3);
        if (c1 == 0x49) {
            // An unknown request is still answered, with an empty text between the lead byte and
            // the NUL. The serial number is given for Epson only.
            std::string text = n == 0x41 ? firmware_ : n == 0x42 ? maker_ : n == 0x43 ? ident_
                               : n == 0x44 && eps                 ? serial_
                                                                  : std::string();
            answer(std::string(1, eps ? '_' : '\x02') + text + std::string(1, '\0'));
            return cmd("GS I " + hx(n), 3);
        }
        if (c1 == 0x72 && sei) {
            status_answer(seiko_status(n));
            if (n == 3)
                drawer_checked();
            return cmd("GS r " + hx(n), 3);
        }
        if (c1 == 0x56) {
            // These forms carry one more operand byte. The cut waits until it has arrived, since
            // otherwise that byte would be taken for text or a command.
            if (n == 65 || n == 66 || n == 97 || n == 98 || n == 103 || n == 104) {
                if (have < 4)
                    return 0;
                cut();
                return cmd("GS V " + hx(n), 4);
            }
            cut();
            return cmd("GS V " + hx(n), 3);
        }
        return cmd("unknown 1D " + hx(c1), 2);
    }
    if (c == 0x1C && eps) {
        if (have < 5)
            return 0;
        // The length of the data is low byte first: 02 01 means 258, so the whole command takes
        // 263 bytes.
        size_t plen = static_cast<size_t>(u(3)) | (static_cast<size_t>(u(4)) << 8);
        if (have < 5 + plen)
            return 0;
        return cmd("FS ( " + std::string(1, static_cast<char>(u(2))), 5 + plen);
    }
    if (c == 0x10 && (eps || sei)) {
        if (have < 2)
            return 0;
        if (u(1) == 0x04 && eps) {
            if (have < 3)
                return 0;
            status_answer(epson_status(u(2)));
            if (u(2) == 1)
                drawer_checked();
            return cmd("DLE EOT " + hx(u(2)), 3);
        }
        if (u(1) == 0x14) {
            if (have < 5)
                return 0;
            // A late opening starts a countdown that drawer_checked() runs down; a drawer that is
            // already open starts none.
            if (kick_ == drawer_kick::opens)
                drawer_ = true;
            else if (kick_ == drawer_kick::opens_late && !drawer_)
                opening_in_ = kick_checks_;
            return cmd("DLE DC4", 5);
        }
        return cmd("unknown 10 " + hx(u(1)), 2);
    }
    if (c == 0x07 && sta) {
        if (kick_ == drawer_kick::opens)
            drawer_ = true;
        else if (kick_ == drawer_kick::opens_late && !drawer_)
            opening_in_ = kick_checks_;
        return cmd("BEL", 1);
    }
    if (c >= 0x20 || c == '\n' || c == '\r' || c == '\t') {
        text_byte(c);
        // A run of text bytes is recorded as a single "text" entry, however many bytes it has.
        if (commands_.empty() || commands_.back() != "text")
            commands_.push_back("text");
        return 1;
    }
    return cmd("unknown " + hx(c), 1);
}

// ---- settings ----

#define LOCKED std::lock_guard<std::recursive_mutex> g(mu_)

void printer_sim::set_ident(const std::string &text)
{
    LOCKED;
    ident_ = text;
}
void printer_sim::set_identity(const std::string &serial, const std::string &firmware, const std::string &maker)
{
    LOCKED;
    serial_   = serial;
    firmware_ = firmware;
    maker_    = maker;
}
void printer_sim::set_paper(paper p)
{
    LOCKED;
    paper_ = p;
}
void printer_sim::set_paper_after_print(paper p)
{
    LOCKED;
    paper_after_     = p;
    paper_after_set_ = true;
}
void printer_sim::set_cover_open(bool on)
{
    LOCKED;
    cover_ = on;
}
void printer_sim::set_jam(bool on)
{
    LOCKED;
    jam_ = on;
}
void printer_sim::set_offline(bool on)
{
    LOCKED;
    offline_ = on;
}
void printer_sim::set_error_bits(unsigned char bits)
{
    LOCKED;
    error_bits_ = bits;
}
// Index 0 and 1 are stored but have no effect, as star_status() merges from index 2; an index
// beyond the array is ignored.
void printer_sim::set_star_bytes(size_t index, unsigned char bits)
{
    LOCKED;
    if (index < sizeof(star_extra_))
        star_extra_[index] = bits;
}
void printer_sim::set_star_status_len(size_t len)
{
    LOCKED;
    star_len_ = len < 7 ? 7 : len > 15 ? 15 : len;
}
void printer_sim::set_auto_status(bool on)
{
    LOCKED;
    auto_status_ = on;
}
void printer_sim::set_offline_error(bool on)
{
    LOCKED;
    offline_error_ = on;
}
void printer_sim::on_printed(std::function<void(printer_sim &)> fn)
{
    LOCKED;
    on_printed_ = std::move(fn);
}
void printer_sim::set_drawer_open(bool on)
{
    LOCKED;
    drawer_ = on;
}
void printer_sim::set_drawer_kick(drawer_kick k, int checks)
{
    LOCKED;
    kick_        = k;
    kick_checks_ = checks;
}
void printer_sim::set_reader_attached(bool on)
{
    LOCKED;
    reader_ = on;
}
void printer_sim::queue_scan(const std::string &data, int empty_polls)
{
    LOCKED;
    scans_.emplace_back(data, empty_polls);
}
void printer_sim::silence(bool on)
{
    LOCKED;
    silent_ = on;
}
void printer_sim::junk_before_next(const std::string &junk)
{
    LOCKED;
    junk_ = junk;
}
void printer_sim::split_next(std::vector<size_t> sizes, int gap_ms)
{
    LOCKED;
    split_     = std::move(sizes);
    split_gap_ = gap_ms;
}
void printer_sim::hold_answers(int n)
{
    LOCKED;
    hold_ = n;
}
void printer_sim::repeat_status(int copies, std::vector<size_t> sizes, int gap_ms)
{
    LOCKED;
    status_copies_ = copies < 1 ? 1 : copies;
    status_split_  = std::move(sizes);
    status_gap_    = gap_ms;
}
// Only asks for the drop and returns; the printer's thread carries it out, and the byte on the
// pipe ends its wait early.
void printer_sim::disconnect()
{
    {
        LOCKED;
        want_drop_ = true;
    }
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
}
// True when the client's side has taken all that was written, and also when no client is connected
// or the descriptor cannot tell. False after about wait_ms milliseconds with bytes still queued.
// mu_ is held throughout, so the printer's thread adds no output meanwhile.
bool printer_sim::delivered(int wait_ms)
{
    LOCKED;
    int fd = link_->connected() ? link_->wait_fd() : -1;
    for (int i = 0; fd != -1 && i < wait_ms; i++) {
        int left = 0;
        // Bytes written and not yet acknowledged by the other side (a pty
        // reports what its output queue still holds).
        if (::ioctl(fd, TIOCOUTQ, &left) != 0 || left == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fd == -1;
}
size_t printer_sim::written()
{
    LOCKED;
    return written_;
}
bool printer_sim::in_flight()
{
    LOCKED;
    return link_->connected() && link_->in_flight();
}
std::string printer_sim::received()
{
    LOCKED;
    return received_;
}
// Includes the line still being built, which has no newline yet.
std::string printer_sim::rendered()
{
    LOCKED;
    return rendered_ + line_;
}
std::vector<std::string> printer_sim::commands()
{
    LOCKED;
    return commands_;
}
size_t printer_sim::count(const std::string &command)
{
    LOCKED;
    size_t n = 0;
    for (const auto &c : commands_)
        n += c == command ? 1 : 0;
    return n;
}
size_t printer_sim::barcode_polls()
{
    LOCKED;
    return polls_;
}
bool printer_sim::drawer_open()
{
    LOCKED;
    return drawer_;
}
// Clears what the tests read back, but not the count in written_, nor a half-received command in
// inbuf_, which can still complete afterwards.
void printer_sim::clear_records()
{
    LOCKED;
    received_.clear();
    rendered_.clear();
    line_.clear();
    commands_.clear();
    polls_ = 0;
}

} // namespace sim
