// Simulated PAX terminal running BroadPOS P2PE: answers the "Ann" requests of
// protocol "1.44" on the scripted device peer (dev_peer.hpp), with its own
// codec. No code is shared with the driver.
//
// Request (host -> terminal), the text of one STX/ETX/LRC frame:
//   command FS "1.44" [FS field FS field ...]
// The terminal ACKs the frame, answers with one or more reply packets, each
// a frame of its own:
//   indicator (0 last packet, 1 more follow) FS command FS "1.44" FS data
// where the data of all packets together are: code (six digits) FS message
// FS reply fields joined by FS; then EOT. In IP mode (TCP, TLS) the terminal
// closes the connection after the EOT and takes the next connection.
//
// What the terminal answers:
//   A00 -> A01  000000 OK serial model os "0" lines width items (US-joined
//               key=value: APPNAME, APPVERSION and the profile's extra items)
//   A02 -> A03  the value of the variable named in field 2 ("Trailer")
//   A04 -> A05  stores field 3 into the variable named in field 2
//   A06 -> A07  the selected button (set_selection, default 1)
//   A10 -> A11, A16 -> A17, A60 -> A61: 000000 OK
//   A14         cancel: ACK only; a held request is answered at once with
//               the cancel code (set_cancel_reply, default 100002 "ABORTED")
//   A26 -> A27  then the line drops (reboot); the next connection is taken
//   A36 -> A37  the input (set_input, default "12345")
//   A56 -> A57  the button (set_selection, default 1)
//   A04 quickChipMode -> A05 000000 (the switch is kept as a variable)
//   A08 -> A09  one part of the signature: total FS part length FS points
//               (no FS after the points), the text from the terminal's own
//               point encoder (set_signature), parts of set_sig_page bytes
//   A18 -> A19  one Base64 chunk of the EMV archive: offset FS chunk FS
//               more; the chunks are reassembled, and the last one has the
//               archive unzipped into load_files()
//   A28 -> A29  PIN block FS KSN of the current card
//   A40 -> A41  decision "2" (go online), the PIN data and chip data of the
//               current card
//   A42 -> A43  "1" when the host declined (decision 1), else "0", and the
//               card's second chip data
//   A44 -> A45  000000
//   A50 -> A51  the current test card (set_card; the queue of next cards
//               first): entry mode 4 chip, 2 tap, 5 fallback swipe, 0
//               keyed; a card may answer with a failure code instead
//   other       100030 "NOT SUPPORTED"
// Any reply can be replaced (script_reply: code, message, fields), cut into
// packets (set_packets), held until the test clock reaches a time
// (hold_for: waits on the shared time seam) or until released or cancelled
// (hold), or have another command's packet put in the middle
// (interleave). Faults on the line through peer(): nak_frames, withhold_ack,
// bad_lrc_next, send_raw (junk), split_next, coalesce_next, silence,
// disconnect; set_withhold_eot leaves out the EOT. set_close_delay (IP
// mode): the terminal, done with the connection after its reply, takes
// nothing more on it (no ACK, no answer), sends the EOT eot_ms after the
// reply and hangs up ms after the EOT, as a host sees an EOT and a close
// that are still on their way.
#ifndef ZORVANE_TESTS_SIM_PAX_SIM_HPP
#define ZORVANE_TESTS_SIM_PAX_SIM_HPP

#include "sim/dev_peer.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sim {

namespace pax {

constexpr char FS = 0x1C;
constexpr char US = 0x1F;

std::vector<std::string> split(const std::string &s, char sep); // empty pieces kept
std::string              join(const std::vector<std::string> &v, char sep);
// command FS "1.44" [FS fields]
std::string request(const std::string &command, const std::string &fields = "");
// indicator FS command FS "1.44" FS data
std::string packet(bool last, const std::string &command, const std::string &data);
// code FS message [FS field...]; fields are joined with FS and end with FS
// when not empty.
std::string reply_data(const std::string &code, const std::string &message, const std::vector<std::string> &fields);

// The command of a request's reply: "A00" -> "A01".
std::string reply_command(const std::string &command);

struct parsed_request {
    std::string              command;
    std::string              version;
    std::vector<std::string> fields; // empty when the request had none
    std::string              raw;    // the whole text
};
bool parse_request(const std::string &text, parsed_request *out);

} // namespace pax

// A documented test card: what the terminal answers to "A50" when it reads
// it, and its later PIN and chip data.
struct pax_card {
    std::string code    = "000000";
    std::string message = "OK";
    std::string entry   = "4";      // field 1
    std::string track1;             // field 2
    std::string track2;             // field 3
    std::string keyed;              // field 5 (entry mode 0)
    std::string masked  = "476173******0010";
    std::string eid     = "FFFF9876543210E00001";
    std::string decision = "2";     // field 12
    std::string pinflag  = "0";     // field 14
    std::string icc;                // field 15 (hex TLV)
    std::string expiry   = "1229";
    std::string service  = "201";
    std::string cvv2;
    std::string zip;
    std::string pinblock = "8F1A2B3C4D5E6F70";
    std::string ksn      = "FFFF9876543210E00002";
    std::string icc2;               // chip data of "A41"
    std::string icc3;               // chip data of "A43"
};

namespace pax {
// The documented test cards: "chip" (Visa, entry mode 4, no 9F35), "tap"
// (contactless Visa, mode 2), "fallback" (mode 5 swipe), "keyed" (mode 0
// with CVV2 and ZIP), "declined" (chip, decision 1), "chipfail" (100003
// "2-..."), "seephone" (100003 "Please See Phone"), "emptyacct" (mode 4,
// no masked account).
pax_card test_card(const std::string &name);
// The point text of the terminal's signature encoder: strokes of points,
// a pen lift (0,65535) between strokes, "x,y" joined by "^", closed by "~".
std::string encode_points(const std::vector<std::vector<std::pair<int, int>>> &strokes);
} // namespace pax

struct pax_profile {
    std::string serial  = "53900001";
    std::string model   = "A80";
    std::string os      = "PayDroid_7.1.2";
    int         lines   = 2;
    int         width   = 16;
    std::string appname = "BroadPOS P2PE";
    std::string appver  = "V1.02.03";
    std::vector<std::pair<std::string, std::string>> extra = {{"EMVKERNEL", "V652"}, {"BATTERY", "77"}};
    std::map<std::string, std::string> variables;
    bool        ip = false; // close after each exchange
};

class pax_terminal {
public:
    struct scripted {
        std::string              code    = "000000";
        std::string              message = "OK";
        std::vector<std::string> fields;
        std::string              tail; // after the fields, with no FS of its own
        scripted()               = default;
        scripted(std::string c, std::string m, std::vector<std::string> f = {}, std::string t = {})
            : code(std::move(c)), message(std::move(m)), fields(std::move(f)), tail(std::move(t))
        {
        }
    };
    struct load_chunk {
        uint64_t    offset;
        size_t      bytes; // archive bytes in the chunk
        std::string more;
    };

    pax_terminal(std::unique_ptr<peer_link> link, pax_profile profile);
    ~pax_terminal();
    pax_terminal(const pax_terminal &)            = delete;
    pax_terminal &operator=(const pax_terminal &) = delete;

    void      start() { peer_.start(); }
    void      stop() { peer_.stop(); }
    dev_peer &peer() { return peer_; }

    // The next request of command gets this reply in place of its own.
    void script_reply(const std::string &command, scripted r);
    // Replies of command ("A03": the reply's own command) go out in n
    // packets (1: one packet).
    void set_packets(const std::string &command, int n);
    // The next reply of command (the reply's own command) gets this whole
    // packet (frame text) sent after its first packet.
    void interleave(const std::string &command, const std::string &packet_text);
    // The next request of command is ACKed but answered only when released
    // (or cancelled by "A14").
    void hold(const std::string &command);
    void release();
    // The next request of command is answered once the shared test clock
    // has moved on by ms (real time when the test clock is off).
    void hold_for(const std::string &command, uint64_t ms);
    void set_withhold_eot(bool on);
    // The next reply of command (the reply's own command, "A05") goes out
    // without its EOT; release_eot() sends that EOT (and, on IP, hangs up).
    void hold_eot(const std::string &command);
    void release_eot();
    void set_close_delay(int ms, int eot_ms = 0);
    void set_selection(const std::string &digit);
    void set_input(const std::string &text);
    void set_cancel_reply(const std::string &code, const std::string &message);
    // Another unit behind the same link.
    void swap_unit(const std::string &serial);

    // The card read at the next "A50" (the queued ones first, then this).
    void set_card(const pax_card &card);
    void queue_card(const pax_card &card);
    void set_signature(const std::string &points);
    void set_sig_page(size_t bytes);
    std::vector<load_chunk>                   load_chunks();
    std::string                               load_archive();
    std::vector<std::pair<std::string, std::string>> load_files(); // name, content, in archive order

    std::vector<pax::parsed_request> requests();
    std::vector<pax::parsed_request> requests(const std::string &command);
    std::string                      variable(const std::string &name);
    size_t                           unparsed();

private:
    void        on_frame(const std::string &text);
    void        answer(const pax::parsed_request &req);
    void        send_reply(const std::string &command, const std::string &data);
    scripted    default_reply(const pax::parsed_request &req);
    void        poll_clock();

    dev_peer                        peer_;
    std::recursive_mutex            mu_;
    pax_profile                     prof_;
    std::vector<pax::parsed_request> reqs_;
    size_t                          unparsed_ = 0;
    std::map<std::string, std::deque<scripted>> scripted_;
    std::map<std::string, int>      packets_;
    std::map<std::string, std::string> interleave_;
    std::string                     hold_cmd_;
    bool                            holding_ = false;
    pax::parsed_request             held_;
    std::string                     clock_cmd_;
    uint64_t                        clock_ms_ = 0;
    uint64_t                        clock_due_ = 0;
    bool                            clock_wait_ = false;
    bool                            clock_real_ = false;
    bool                            withhold_eot_ = false;
    std::string                     eot_hold_cmd_;
    bool                            eot_held_     = false;
    int                             close_delay_  = 0;
    int                             eot_delay_    = 0;
    bool                            closing_      = false; // hanging up: frames are not taken
    std::string                     selection_ = "1";
    std::string                     input_     = "12345";
    std::string                     cancel_code_ = "100002";
    std::string                     cancel_msg_  = "ABORTED";
    pax_card                        card_        = pax::test_card("chip");
    std::deque<pax_card>            next_cards_;
    std::string                     signature_;
    size_t                          sig_page_ = 100;
    std::vector<load_chunk>         chunks_;
    std::string                     archive_;
    std::vector<std::pair<std::string, std::string>> files_;

    bool payment_reply(const pax::parsed_request &req, scripted *r);
};

} // namespace sim

#endif
