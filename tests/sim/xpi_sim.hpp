// Simulated Verifone XPI PIN pad on the scripted device peer (dev_peer.hpp),
// with its own framing rules and codecs; no code is shared with the driver.
//
// Wire: STX body ETX LRC (XOR of the body and the ETX); ACK 0x06, NAK 0x15,
// EOT 0x04 outside frames. The terminal ACKs every good request frame at
// once (also an S00 that arrives while another request waits for its
// answer), NAKs a bad one, and resends its last reply on a NAK. Requests
// C30, C32, C34, C36 and D50 carry a 2-byte big-endian length after the
// command; their frames end where the length says (the data may hold 0x03).
// Replies of C20, C31, C33, C34, C36, C53, C54 and E02 carry a 2-byte length
// after their 2-digit result code.
//
// What the terminal answers (after the ACK):
//   S00, S01, S14, M42   nothing more (the ACK is the answer); M42 then drops
//                        the line and takes the host's reconnection
//   Z8<prompt>           "Z800"
//   S95 FS "10"          "S9500", then fields each after an FS: 11 model,
//                        12 version, 14 kernel, 15 serial (profile)
//   E00                  "E01" + encryption ("NOE", "TRA", ...)
//   E14                  "E1400" + key id
//   S11<text>            "000" + key code (set_key; default "00" yes)
//   S13<title, items>    the selection code alone (set_selection; default "10")
//   S18<prompt..>        "S1800" FS entry (set_entry; default "5551234")
//   Z56 FS FS prompt     "Z5600" + amount (set_amount; default "1500")
//   M40 FS "MLOADID"     "M40" "0" "MLOADID" "=" + the variable
//   M44 "MLOADID=" hex   "M4400" (variable stored)
//   M43 YYYYmmddHHMMSS   "M4300" (clock stored)
//   D50 len TLV          chunks reassembled per file; the last chunk's
//                        SHA-1 checked: "D5000", or "D5004" on a mismatch;
//                        a complete file is read as INI with quarnix's reader
//   D30 prompt lines     "D3000"
//   C30 len TLV          card entry: with no card presented, no answer until
//                        an S00 "200" or "211" cancels it, then "C31" EOT
//                        (none with set_cancel_answered(false))
//                        (S00 "2" clears the screen only); with a test card
//                        (present_card) its C31 (below). Each C30 starts a
//                        card transaction: its amount (element 8) and an
//                        unpredictable number of its own (5E1A7Cnn, nn the
//                        count of C30s taken) and the card's next counter
//                        (0x0031 for the first C30 taken), which the card's
//                        cryptograms (contactless C31, C33, C34) carry as
//                        9F02, 9F37 and 9F36; C36 carries 9F37 (and 9F02
//                        unless set_c36_amount(false))
//   C32 len TLV          "C33" 00, C2 skip element, C2 language '1', the
//                        card's second-step tags (9F27 from set_cid, 9F02
//                        the C32's amount, which becomes the transaction's,
//                        9F37), one trailing byte; "C3304" without a chip read; with
//                        set_pin_entry_waits the cardholder never ends the
//                        PIN entry: no answer until an S00 "200" or "211"
//                        cancels it, then "C33" EOT
//   C36 len E1 tags      "C36" 00, E2 with a two-byte-form length (0x81),
//                        the final tags
//   C25 script           "C2500" (scripts are recorded as requests)
//   C34 len TLV          "C34" 00, C2 (set_script_results, default "00"),
//                        9F27 (set_final_cid, default 40), 9F26, 95, 9F02,
//                        9F36, 9F37
//   S20 "000"[FS amt]    "S2000" track 2 FS track 1 FS FS '0' (swipe) or '1'
//                        (the contactless magnetic-stripe card)
//   S16 ...              "S1600" account FS YYMM FS [FS CVV] (set_keyed; with
//                        TRA the account shows its first six and last four
//                        digits only)
//   Z62 "." acct FS ...  "710" KSN (20) PIN block (16); "712" when the
//                        account is not digits (set_pin_status for others)
//   S22 FS n FS "1"      the signature text (a real PNG as a data URI) in
//                        set_sig_pieces pieces: "S2204" piece ... "S2200"
//                        last piece
//   I02                  "I02"
//   E06                  "E0700" "08" key id FS "02" FS Base64 payload of
//                        DF90xx items for the last card read (TRA)
//   anything else        nothing more
//
// Test cards (present_card):
//   contact       C31 00 chip data: 4F A0000000031010, 5A 4761739001010010,
//                 57 4761739001010010D25122011143804400000F, 5F20
//                 "VISA TEST/CARD", 5F24 251231, 9F39 05, C2 "1", 82, 95,
//                 E2 {9F1A 0840, 5F2A 0840}; with set_online_pin also 9FA005
//                 (KSN FS PIN block); E07: DF9020, DF9003, DF9008
//   contactless   C31 00: 4F A0000000041010, 5A 5413330089600010, 57
//                 5413330089600010D25122010123409172, 9F39 07, 9FA006 0501,
//                 no 9F34, the cryptogram (9F27 80, 9F26) with the
//                 transaction's 9F02, 9F36, 9F37; E07 as contact
//   msd           C31 21: C2 track 2 + 1 byte, C2 track 1 + 1 byte, 9F39 91
//                 (4761739001010010, "VISA TEST/CARD", 2512); E07: DF9052,
//                 DF9003, DF9008
//   track         C31 21 like msd with 9F39 90 (a swipe at the card entry)
// The tracks (also of S20) carry service code 201, a chip card's, unless
// set_service_code gives another (101: a magnetic-stripe-only card).
// Keyed entry: account 4111111111111111, expiry 2512, CVV 123 (E07:
// DF9053, DF9003, DF9004). Ciphertexts are hex digests of the clear data
// (never the data itself).
//
// Scripting: script_reply(cmd, payload) answers the next request of a
// command with the given body instead; hold(cmd) keeps the answers of a
// command back until release(), or until release_on(next) lets them go when
// the next request of that command has been taken (after its ACK, before
// its own answer: a late reply that lands while the next request waits for
// its own), or release_after(next) right after that request's own answer;
// forget_held() loses them; answer_after(ms) delays every answer by ms
// of the shared test clock when it is on (real time otherwise). Faults
// through peer(): nak_frames, withhold_ack, bad_lrc_next, send_raw (junk,
// EOT), split_next (a reply cut at any bytes), silence, disconnect.
//
// Faults of the link around one request (each for the next copies of a
// command that arrive):
//   refuse_with_eot(cmd, n)  the next n copies get an EOT in place of their
//                            ACK and are not taken (the host's resend is)
//   eot_before_ack(cmd, a)   the next copy gets an EOT and its ACK in one
//                            write (with the answer too when a), and is taken
//   ack_with_answer(cmd, b)  the next copy's ACK goes out in one write with
//                            the terminal's answer to it, before the answer
//                            (b true) or after it; a reply cut by
//                            split_next_reply has the ACK in its first piece
//   ack_after_answer_read(cmd)  the next copy's ACK is held back until the
//                            host has acknowledged the terminal's answer to
//                            it (the answer of a request it ends, such as a
//                            cancel's "C31" or "C33" EOT): the answer and the
//                            ACK reach the host in separate reads, the answer
//                            first
// cmd in these may be longer than a command ("S00200": the cancel only).
// A terminal that waits for the host's ACK of each reply (wait_for_host_ack)
// takes no request, gives it neither ACK nor answer, while a reply of its
// own has not been acknowledged; release_with_next_request() lets the held
// answers go when the next request arrives, just before the terminal looks
// at it (a late reply that crosses the host's next request on the line).
#ifndef ZORVANE_TESTS_SIM_XPI_SIM_HPP
#define ZORVANE_TESTS_SIM_XPI_SIM_HPP

#include "sim/dev_peer.hpp"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

namespace xpi {

constexpr char FS = 0x1C;

// Body length of a request frame from the bytes after its STX (dev_peer
// frame sizer): the length-prefixed requests by their length, others at
// their first ETX.
long request_body_len(const std::string &after_stx);
// A length-prefixed reply body: command, 2-digit code, 2-byte length, data.
std::string len_reply(const std::string &cmd, const std::string &code, const std::string &data);
// BER-TLV elements of a byte string (tag hex upper case -> value bytes), in
// order; false on a malformed element.
bool parse_tlv(const std::string &bytes, std::vector<std::pair<std::string, std::string>> *out);
std::string sha1(const std::string &bytes);

// Encoders of the card replies (the simulator's own).
std::string base64(const std::string &bytes);
std::string ber_len(size_t n);                                   // minimal form, up to 0x88
std::string tlv(const std::string &tag_hex, const std::string &value); // BER-TLV element
std::string unhex(const std::string &hex);
// One E07 payload item: 3-byte tag, minimal BER length, value.
std::string enc_item(uint32_t tag, const std::string &value);
// Payload: format (default 0x02000000), item-list length (default: the
// items' length), the items.
std::string enc_payload(const std::string &items, uint32_t format = 0x02000000, long list_len = -1);
// E07 reply body: code, scheme, key id, FS, data type, FS, Base64 payload.
std::string e07(const std::string &payload, const std::string &scheme = "08", const std::string &keyid = "FFFF9876543210E00001",
                const std::string &dtype = "02");
// A small real PNG (8x4, one bit per pixel).
std::string png_image();

} // namespace xpi

enum class xpi_card { none, contact, contactless, msd, track };

struct xpi_profile {
    std::string model      = "M400 WIFI/BT PINPAD";
    std::string version    = "0019.05";
    std::string kernel     = "0703";
    std::string serial     = "12345678";
    std::string encryption = "TRA";
    std::string keyid      = "FFFF9876543210E00001";
    std::string loadid;    // the MLOADID variable, hex text
};

class xpi_terminal {
public:
    struct request {
        std::string cmd;  // three characters ("Z8" for the idle prompt)
        std::string data; // after the command (with a length field when the request has one)
    };
    struct file {
        std::string data;
        bool        complete = false;
        bool        digest_ok = false;
        size_t      chunks = 0;
        std::vector<std::vector<std::pair<std::string, std::string>>> chunk_tlvs;
    };

    xpi_terminal(std::unique_ptr<peer_link> link, xpi_profile profile);
    ~xpi_terminal();
    xpi_terminal(const xpi_terminal &)            = delete;
    xpi_terminal &operator=(const xpi_terminal &) = delete;

    void      start() { peer_.start(); }
    void      stop() { peer_.stop(); }
    dev_peer &peer() { return peer_; }

    void set_key(const std::string &two_digits);
    void set_selection(const std::string &two_digits);
    void set_entry(const std::string &entry);
    void set_amount(const std::string &amount);
    void set_serial(const std::string &serial);
    void script_reply(const std::string &cmd, const std::string &body);
    void hold(const std::string &cmd);
    // The next reply frame goes out in pieces of these sizes, gap_ms apart
    // (the ACK before it is not cut unless ack_with_answer joins it to the
    // first piece; a NAK of it brings no resend).
    void split_next_reply(std::vector<size_t> sizes, int gap_ms = 3);
    void release();
    void release_on(const std::string &cmd);
    // The held answers go out right after the terminal's own answer to the
    // next request of cmd (a late reply that comes while that request's own
    // answer waits to be taken).
    void release_after(const std::string &cmd);
    // The answer to the next request of cmd is held back until the request
    // of cmd after it has been taken, and then goes out ahead of that one's
    // own answer (a late reply of one sale landing in the next sale's wait).
    void hold_until_next(const std::string &cmd);
    // The held answers are lost (the terminal never sends them) and nothing
    // more is held.
    void forget_held();
    // Nothing more is held; the answers held so far stay held until a
    // release.
    void stop_holding();
    // The answer to the next request of cmd comes late: it goes out when
    // the after-th request of cmd after it has been taken (after that one's
    // ACK, ahead of its own answer), or never with after 0. Each call
    // scripts one more request's answer (of the next requests of cmd not
    // scripted yet).
    void late_answer(const std::string &cmd, int after);
    // Late answers go out in one write with the answer of the request they
    // come with (joined on the line), not ahead of it in writes of their own.
    void late_joined(bool on);
    // Whether a card or PIN entry cancelled by an S00 "200" or "211" is
    // answered ("C31" or "C33" EOT, the default) or left unanswered.
    void set_cancel_answered(bool on);
    void answer_after(int ms);

    // Link faults and the terminal that waits for the host's ACK (above).
    void refuse_with_eot(const std::string &cmd, int copies = 1);
    void eot_before_ack(const std::string &cmd, bool with_answer = false);
    void ack_with_answer(const std::string &cmd, bool before = true);
    void ack_after_answer_read(const std::string &cmd);
    void wait_for_host_ack(bool on);
    void release_with_next_request();
    // Requests the waiting terminal passed over (no ACK, no answer) and
    // replies of its own the host has not acknowledged yet (0 or 1).
    size_t passed_over();
    size_t unacked_replies();

    // Card flows (see the table above).
    void present_card(xpi_card card);
    void set_online_pin(bool on);
    void set_pin_entry_waits(bool on);
    void set_pan_tag(bool on);                        // 5A in the contact card's C31 (default on)
    void set_cid(const std::string &hex);             // 9F27 of C33, default "80"
    void set_script_results(const std::string &hex);  // C2 of C34, default "00"
    void set_final_cid(const std::string &hex);       // 9F27 of C34 (the card's last cryptogram), default "40"
    void set_final_cid_at(size_t n, const std::string &hex); // ... of the n-th C34 (from 1) only
    // Whether the final tags (C36) carry the amount (9F02) besides the tags
    // asked for (default on; off: 9F37 is the only tag that ties them).
    void set_c36_amount(bool on);
    void set_keyed(const std::string &account, const std::string &yymm, const std::string &cvv);
    void set_service_code(const std::string &three_digits);
    void set_pin_status(char status);                 // the status after "71"
    void set_sig_pieces(size_t n);
    void set_sig_text(const std::string &text);       // replaces the PNG data URI
    void set_e07_items(const std::string &items);     // replaces the card's items

    std::vector<request> requests();
    std::vector<request> requests(const std::string &cmd);
    std::map<std::string, file> files();
    // The INI value of a key ("section/key") of an uploaded file, or
    // "<none>".
    std::string ini_value(const std::string &file_name, const std::string &key);
    xpi_profile profile();
    std::string clock();

private:
    enum class link_fault {
        eot_refuse,
        eot_then_ack,
        eot_then_ack_with_answer,
        ack_before_answer,
        ack_after_answer,
        ack_after_answer_read
    };
    dev_peer::verdict judge(const std::string &body);
    // Writes one reply (whole, or raw pieces of its frame), noting it as
    // unacknowledged for the terminal that waits for the host's ACK.
    void put_reply(const std::string &body);
    void put_reply_raw(const std::string &bytes, bool first);
    // Writes the ACK held back for ack_after_answer_read once the host has
    // acknowledged an answer written after mark (peer's thread).
    void ack_when_answer_read(size_t mark);
    bool reply_acked();
    void on_body(const std::string &body);
    void answer(const std::string &cmd, const std::string &data);
    void reply(const std::string &body);
    void upload(const std::string &data);
    void card_answer(const std::string &cmd, const std::string &data);
    std::string c31();
    std::string track2() const;
    std::string track1() const;
    std::string e07_items();
    std::string txn_tags() const;
    std::string cryptogram(const std::string &kind) const;

    dev_peer                peer_;
    std::recursive_mutex    mu_;
    xpi_profile             prof_;
    std::vector<request>    reqs_;
    std::string             key_       = "00";
    std::string             selection_ = "10";
    std::string             entry_     = "5551234";
    std::string             amount_    = "1500";
    std::map<std::string, std::deque<std::string>> scripted_;
    std::vector<std::string> held_cmds_;
    std::vector<std::string> held_;
    std::string             release_on_;
    std::string             release_after_;
    std::string             until_next_;
    bool                    cancel_answered_ = true;
    int                     delay_ms_ = 0;
    std::string             pending_;  // command of a request still waiting for its answer
    std::map<std::string, file> files_;
    std::string             clock_;
    std::vector<size_t>     split_;
    int                     split_gap_ = 3;
    xpi_card                card_      = xpi_card::none;
    std::string             last_read_;           // "chip", "track" or "keyed"
    bool                    online_pin_ = false;
    bool                    pin_waits_  = false;
    bool                    pan_tag_    = true;
    std::string             cid_        = "80";
    std::string             script_results_ = "00";
    std::string             final_cid_  = "40";
    std::map<size_t, std::string> final_cid_at_;
    size_t                  decisions_  = 0;  // C34s taken
    std::string             keyed_account_ = "4111111111111111", keyed_exp_ = "2512", keyed_cvv_ = "123";
    char                    pin_status_ = '0';
    std::string             service_    = "201";
    size_t                  sig_pieces_ = 3;
    size_t                  sig_sent_   = 0;
    std::string             sig_text_;
    uint64_t                txn_amount_ = 0;  // amount of the card transaction (C30, then C32)
    std::string             txn_un_     = std::string("\x5E\x1A\x7C\x00", 4); // its unpredictable number
    std::string             txn_atc_    = std::string("\x00\x30", 2); // its counter (9F36)
    bool                    c36_amount_ = true;
    struct late_one {
        std::string cmd;
        int         after;          // requests of cmd still to come before it goes (0: never)
        bool        taken = false;  // its request came, body is its answer
        std::string body;
    };
    std::vector<late_one>   late_;
    late_one               *capturing_ = nullptr; // the late answer being made now
    bool                    late_joined_ = false;
    std::string             join_prefix_;           // late frames to go out with the next answer
    size_t                  txns_       = 0;  // card entries (C30) taken
    std::string             e07_items_override_;
    bool                    e07_override_ = false;
    std::map<std::string, std::deque<link_fault>> faults_;
    bool                    wait_host_ack_ = false;
    bool                    release_on_next_ = false;
    bool                    reply_unacked_ = false;
    size_t                  reply_mark_    = 0; // peer events before the unacknowledged reply
    size_t                  passed_over_   = 0;
};

} // namespace sim

#endif
