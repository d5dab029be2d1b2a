// Simulated receipt printer: an Epson (ESC/POS), Star (line mode) or Seiko
// printer on a raw link of the device peer (pty, loopback TCP, socketpair,
// accessory simulator). It parses the commands of its family from the
// printers' command tables, with no code shared with the driver, answers
// status and identification requests, keeps paper, cover, jam, offline,
// error and drawer state, plays the Star mPOP barcode reader, records every
// byte it receives and renders what it printed as text.
//
// Commands understood (host -> printer, then the answer):
//   all       ESC @ 1B 40                reset
//   Epson     GS a n 1D 61 n             automatic status back (0 off)
//             FS ( e pL pH .. 1C 28 65   extended automatic status
//             GS j n 1D 6A n             ink automatic status
//             GS I n 1D 49 n             "_" text NUL: n 0x41 firmware, 0x42 maker,
//                                         0x43 model, 0x44 serial
//             DLE EOT n 10 04 n          one status byte 0x12|bits: n 1 printer/drawer,
//                                         2 offline cause, 3 error cause, 4 paper
//             ESC S, ESC d n, GS V m     mode, feed n lines, cut
//             DLE DC4 1 m t 10 14 01..   drawer kick
//   Seiko     GS a n, GS I n             as Epson, but GS I answers STX text NUL
//             GS r n 1D 72 n             one status byte 0xA0|bits: n 0 internal error,
//                                         1 external error, 2 printer, 3 drawer,
//                                         8 offline, 9 cutter
//             ESC S, ESC d n, GS V m, DLE DC4 .. as Epson
//   Star      ESC # * LF NUL             ESC # * , firmware LF NUL (an automatic
//                                         status message first while automatic status is on)
//             ESC RS a n 1B 1E 61 n      automatic status (0 off)
//             ESC ACK SOH 1B 06 01       status message (7 to 15 bytes)
//             ESC GS P n, ESC a n        mode, feed n lines
//             ESC J n, ESC d n           feed n dots, cut
//             BEL 07                     drawer kick
//             ESC GS B 1 / 3 / 2         barcode reader status (ESC GS B 1 and one
//                                         byte, bit 1 attached), clear, read (ESC GS B 2,
//                                         2-byte little-endian count, data)
//   Bytes outside commands are text; LF ends a line, CR is ignored.
//
// The printer answers at once unless told otherwise: silence, junk before
// the next answers (or before one status answer), the next answer split
// into pieces, answers held and sent together, every status answer sent
// more than once and cut anywhere, every answer sent again later (whole or
// a byte at a time) or with the next one, a stale status in front of every
// status answer (a byte at a time, or in a write of its own a moment
// ahead), a disconnect; timed on the test clock: every answer again later
// (the printer busy meanwhile, or not), a stale status well ahead of every
// status answer, a line never quiet.
#ifndef ZORVANE_TESTS_SIM_PRINTER_SIM_HPP
#define ZORVANE_TESTS_SIM_PRINTER_SIM_HPP

#include "sim/dev_peer.hpp"

#include <chrono>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

enum class printer_family { epson = 1, star = 2, seiko = 3 };

// One printer model as it identifies itself.
struct printer_model {
    const char    *name;      // short name for tests and the program ("tm-t20ii")
    printer_family family;
    const char    *ident;     // model text (Epson, Seiko) or firmware text (Star)
    bool           handheld;
    bool           barcode;   // has the mPOP barcode reader
};
// The twelve models the printer plays.
const std::vector<printer_model> &printer_models();
const printer_model              *printer_model_by_name(const std::string &name);

class printer_sim {
public:
    enum class paper { ok, low, out };
    enum class drawer_kick { opens, opens_late, never };

    printer_sim(std::unique_ptr<peer_link> link, const printer_model &model);
    ~printer_sim();
    printer_sim(const printer_sim &)            = delete;
    printer_sim &operator=(const printer_sim &) = delete;

    void start();
    void stop();
    peer_link &link() { return *link_; }

    // ---- state (any thread) ----
    void set_ident(const std::string &text);     // model or firmware text
    void set_identity(const std::string &serial, const std::string &firmware, const std::string &maker);
    void set_paper(paper p);
    void set_paper_after_print(paper p);           // the paper state once a cut or feed printed
    void set_cover_open(bool on);
    void set_jam(bool on);
    void set_offline(bool on);
    // Epson error cause bits (DLE EOT 3), Seiko internal error bits (GS r 0),
    // Star byte 3 bits, raw.
    void set_error_bits(unsigned char bits);
    void set_star_bytes(size_t index, unsigned char bits); // extra Star status bits at a byte index
    void set_star_status_len(size_t len);          // 7 to 15
    void set_auto_status(bool on);                 // Star: automatic status switched on
    void set_offline_error(bool on);               // Epson: offline cause "error occurred" (bit 6)
    // Runs on the printer's thread, with its lock, once a feed or cut ended
    // a print (state changes a print brings about: cover opened, offline).
    void on_printed(std::function<void(printer_sim &)> fn);
    void set_drawer_open(bool on);
    // What a kick does: open at once, open after `checks` drawer status
    // answers, or nothing.
    void set_drawer_kick(drawer_kick k, int checks = 3);
    void set_reader_attached(bool on);
    void queue_scan(const std::string &data, int empty_polls = 0); // after empty_polls answers of count 0

    // ---- line faults ----
    void silence(bool on);
    void junk_before_next(const std::string &junk);
    void split_next(std::vector<size_t> sizes, int gap_ms = 20);
    // The next answer that begins with `prefix` goes out after `junk`, the
    // whole cut into pieces of these sizes (the rest last), gap_ms apart.
    void fault_answer(const std::string &prefix, const std::string &junk, std::vector<size_t> sizes, int gap_ms = 20);
    void hold_answers(int n);                      // the next n answers go out as one write
    // From now on every status answer (DLE EOT, GS r, ESC ACK SOH) goes out
    // `copies` times in one write (a printer that sends its status again,
    // unasked, with each answer), that write cut into pieces of these sizes
    // (the rest last), gap_ms apart. copies 1 and no sizes: as usual.
    void repeat_status(int copies, std::vector<size_t> sizes = {}, int gap_ms = 5);
    // From now on every answer goes out again ms later in a write of its
    // own (a printer that repeats each reply); when the next answer is ready
    // sooner, the copy goes out first, k_repeat_lead_ms in front of it, so
    // that it lands after the next request whatever time that request's
    // answer takes to make. 0: no more copies (one still due goes out).
    // With gap_ms, the copy goes out a byte at a time, gap_ms apart.
    void repeat_later(int ms, int gap_ms = 0);
    static constexpr int k_repeat_lead_ms = 30;
    // From now on every answer's copy goes out in one write with the next
    // answer, in front of it (the last answer's copy with nothing behind it
    // waits for the next answer). false: no more copies.
    void repeat_with_next(bool on);
    // From now on every status answer goes out after these bytes (a stale
    // status the printer still had to send), the whole a byte at a time,
    // gap_ms apart.
    void stale_before_status(const std::string &stale, int gap_ms);
    // From now on every status answer has a stale status in front of it, in
    // a write of its own, lead_ms ahead. "" : none.
    void stale_ahead_of_status(const std::string &stale, int lead_ms);
    // The next status answer (counted from 1 from now on) goes out after
    // these bytes, in the same write.
    void junk_before_status(int nth, const std::string &junk);

    // Faults timed on the printer's clock: the test clock while it is on
    // (what is due goes out once the test moves the clock to it: see
    // next_due_ms), else the steady clock.
    //
    // From now on every answer goes out again ms later in a write of its
    // own. busy: the printer takes no command until the copy is out (one
    // that answers on one thread: the next answer comes behind the copy);
    // else the copy comes whatever the printer does meanwhile. 0: no more.
    void copy_later(int ms, bool busy);
    // From now on every status answer has this stale status in front of it,
    // in a write of its own, lead_ms ahead; the printer takes no command
    // meanwhile. "": none.
    void stale_lead(const std::string &stale, int lead_ms);
    // From now on a line that is never quiet: one of these bytes (in turn)
    // after each of these gaps (in turn) in ms, whatever the printer does.
    // No bytes: quiet again.
    void noise(const std::string &bytes, std::vector<int> gaps_ms);
    // Milliseconds until the next write due on the printer's clock (0: due
    // now, not yet out), UINT64_MAX for none.
    uint64_t next_due_ms();
    void disconnect();

    // ---- records ----
    // Waits (bounded) until everything the printer wrote has reached the
    // host's side of the link (TCP: taken in by the host's socket); false
    // when it did not in time.
    bool        delivered(int wait_ms = 2000);
    // True while bytes are on their way between the printer and the host
    // (sent and not yet read on either side); an answer being written, its
    // pieces gap_ms apart, is waited out first. What the printer still has
    // to send unasked (a copy due later) does not count.
    bool        in_flight();
    // Bytes the printer wrote to the host so far (an answer being written
    // is waited out first).
    size_t      written();
    std::string received();                        // every byte received
    std::string rendered();                        // printed text: feeds applied, cuts "--- cut ---"
    std::vector<std::string> commands();           // names of the commands parsed ("GS I 43", "text", ...)
    size_t      count(const std::string &command);
    size_t      barcode_polls();
    bool        drawer_open();
    void        clear_records();

private:
    void run();
    void on_bytes(const std::string &b);
    size_t parse_one(const std::string &in, size_t at); // bytes used, 0: incomplete
    void answer(const std::string &bytes);
    void emit(const std::string &bytes);
    void text_byte(unsigned char c);
    void feed(int lines);
    void cut();
    void printed();
    std::string epson_status(int n);
    std::string seiko_status(int n);
    std::string star_status();
    void drawer_checked();
    void status_answer(const std::string &bytes);

    std::unique_ptr<peer_link> link_;
    printer_model              model_;
    std::recursive_mutex       mu_;
    std::thread                thr_;
    std::atomic<bool>          stop_{false};
    bool                       running_ = false;
    int                        wake_[2] = {-1, -1};

    std::string ident_, serial_ = "X3NZ012345", firmware_ = "1.01", maker_;
    paper       paper_ = paper::ok, paper_after_ = paper::ok;
    bool        paper_after_set_ = false;
    bool        cover_ = false, jam_ = false, offline_ = false, auto_status_ = true, offline_error_ = false;
    std::function<void(printer_sim &)> on_printed_;
    unsigned char error_bits_ = 0;
    unsigned char star_extra_[16] = {};
    size_t      star_len_ = 9;
    bool        drawer_ = false;
    drawer_kick kick_ = drawer_kick::opens;
    int         kick_checks_ = 3, opening_in_ = -1;
    bool        reader_ = true;
    std::deque<std::pair<std::string, int>> scans_;
    size_t      polls_ = 0;

    bool        silent_ = false;
    std::string junk_;
    std::vector<size_t> split_;
    int         split_gap_ = 0;
    struct answer_fault {
        std::string         prefix, junk;
        std::vector<size_t> sizes;
        int                 gap_ms;
    };
    std::vector<answer_fault> answer_faults_;
    int         hold_ = 0;
    int         status_copies_ = 1;
    std::vector<size_t> status_split_;
    int         status_gap_ = 0;
    int         repeat_ms_ = 0, repeat_gap_ = 0;
    std::string repeat_copy_; // the last answer's copy, due at repeat_due_
    std::chrono::steady_clock::time_point repeat_due_{};
    void        send_due_copy();
    void        write_copy(const std::string &copy);
    void        put(const std::string &bytes); // writes, counting what went out
    size_t      written_ = 0;
    bool        with_next_ = false;
    std::string next_copy_; // the last answer's copy, sent with the next one
    std::string stale_;
    int         stale_gap_ = 0;
    std::string stale_ahead_;
    int         stale_lead_ = 0;
    int         status_junk_nth_ = 0;
    std::string status_junk_;
    std::string held_;
    bool        want_drop_ = false;

    struct due_write {
        int64_t     at_ms;
        std::string bytes;
        bool        busy;  // no command taken until it is out
        bool        noise; // the next noise byte is due behind it
    };
    std::vector<due_write> due_;
    int         copy_ms_ = 0;
    bool        copy_busy_ = false;
    std::string lead_stale_;
    int         lead_ms_ = 0;
    std::string noise_;
    std::vector<int> noise_gaps_;
    size_t      noise_at_ = 0;
    static int64_t clock_ms();
    void        schedule(int64_t at_ms, const std::string &bytes, bool busy, bool is_noise = false);
    bool        busy();
    void        send_due();

    std::string inbuf_, received_, rendered_, line_;
    std::vector<std::string> commands_;
};

} // namespace sim

#endif
