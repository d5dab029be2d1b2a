// Simulated RBA / UPP PIN pad: a terminal that answers the "NN." messages of
// the Ingenico RBA and UPP applications on the scripted device peer
// (dev_peer.hpp), with its own codecs. No code is shared with the driver.
//
// Messages: a two-digit id, ".", then fields separated by FS (0x1C), some
// grouped with GS (0x1D); each travels in an STX/ETX/LRC frame that the
// receiver ACKs (the peer does the framing and the ACK/NAK exchange).
//
// What the terminal answers (host -> terminal, then terminal -> host):
//   00.0000                 reset             ACK, "00.0000" (or ACK only: set_reset_reply)
//   11.                     status            ACK, "11.SS" (00 idle, 01 busy; see set_status)
//   07.                     unit data         ACK, "07." fields, 0-based (RBA 15, UPP 18):
//                                              0 "INGENICO", 1 model, 2 serial, 8 application
//                                              version text, 13 manufacturing serial,
//                                              14 kernel version, others "0"
//   61.g<GS>i[<FS>g<GS>i..] read variables    ACK, "61.2" g<GS>i<GS>value joined by FS (the
//                                              group and index as asked; unknown: empty value)
//   60.g<GS>i<GS>v[<FS>..]  write variables   ACK, "60.2"
//   29.x0NNNNNN             read parameter    ACK, "29.2" "0" NNNNNN value; unknown: "29.6" "0" NNNNNN
//   28.90NNNNNN<value>      write parameter   ACK
//   24.<form>[<FS>..]       show form/text    ACK; a form alone (no FS) also gets "24.0"
//   24.QFAMTV.K3Z<FS>..     amount question   ACK, "24.0" + the key pressed: "Y" (yes, the
//                                              default), "N", ESC, or no answer (set_confirm)
//   14., 13., 15.N          type/amount/pole  ACK
//   04.1<A|B><amount>       payment type      ACK, "04.0"
//   62.<chunk>              file write        ACK each chunk; after the last one "62.0" (or the
//                                              verdict set, late or none: set_upload_verdict)
//                                              (the unescaped file goes to the file store)
//   63.<path>               form present?     ACK, "63.0" present, "63.1" missing (every file is
//                                              present unless profile.forms_present is off)
//   33.08.0000<FS>C<FS>H:<file> contactless file ACK, "33.08.0000"
//   80.0<k><key|0s><data>   MAC generate      ACK, "80.0" MAC (mac_of) [":" KSN for key "2"]
//   81.0<k><key|0s><b64>    MAC verify        ACK, "81.0" MAC of the decoded data
//   91.<flag><bytes>        print chunk       ACK; the last chunk (flag 0 or 3) also "91." and the
//                                              paper status (set_paper; default "0")
//   97.                     reboot            ACK, then the line drops; the terminal comes
//                                              back when the host reconnects
//   23./87.<prompt>..       card request      ACK; with a card presented, its answer
//   33.xx...                EMV               see the card table below
//   33.01.0000<FS><FS><FS><FS> removal poll   "33.01.00", 5 "0", "I" while a card is in (else
//                                              "0"), 26 "0", "R"; the card is out after one ask
//   31.<D|M>*14<FS>acct..   PIN               ACK, "31.0" PIN block [+ KSN]
//   21.0mmMMppp<FS>..       numeric prompt    ACK, "21.0" + CVV (prompt 155), ZIP (249) or 1234
//   20.<prompt>             signature         ACK, "20.0" (signed) or "20.1" (cancelled); the
//                                              strokes, vector-encoded, wait in parameters
//                                              000700.. (1000 bytes each), their count in 000712
//   15.6                    cancel            ACK; during EMV "09.0000000", during a card
//                                              wait "23.2"
//   anything else           -                 ACK only
//
// Test cards: one table (test_cards()); the name picks the behaviour.
//
//   name      entry        account            PIN  what happens
//   approve   chip (S)     4761739001010010   no   33.02 then, in continue, 33.03 (online);
//                                                   completion approves when 8A is "00"
//   pin       chip (S)     5413330089020011   yes  as approve, the card asks for PIN (step N,
//                                                   then P) before 33.03; 31. PIN requests get
//                                                   a DUKPT block and KSN
//   decline   chip (S)     4000020000000000   no   the card declines offline in continue:
//                                                   33.05 with D1003 "D", then 09 (removed)
//   removed   chip (S)     4111111111111111   no   the card leaves during EMV start: 09
//   tap       contactless  4761739001010119   no   entry "E": the terminal reads the card in the
//                                                   tap and sends 33.03 by itself (no 33.00)
//   swipe     stripe (M)   4012888888881881   no   track data by the encryption type
//   keyed     keyed (H)    5499990123456781   no   answers a keyed request (interface "H"):
//                                                   account and expiry by the encryption type;
//                                                   "21." prompts get CVV 123, ZIP 30301, or
//                                                   the digits 1234
//   loyalty   stripe (M)   7001234567890123   no   a card of no payment network
//
// Chip flow as the terminal plays it: card answer "23.0S"; on "33.00.." the
// answer "33.00.00" and the step "33.01.00" + 32 "0" + "F" (amount wanted);
// on the amount "33.09..R..T9F02" the answer "33.09.00" and "33.02.0000" FS
// tags (track 2 equivalent data). Then, after the step delay, the step "H"
// (cardholder verification) for the continue (the delay must outlast the
// host's end of the payment-start operation, whose end drops messages
// received meanwhile); each resume "33.09..R" is
// answered "33.09.00" and moves the card on (PIN: step "N", then "P"); after
// "13." the card sends 33.03 (authorisation request) or its offline outcome.
// On "33.04.." (host answer) the card sends "33.05.0000" FS final tags with
// D1003 "A" (8A "00") or "D", then the card status "09.0000000".
//
// The host's stop ("33.09..A") ends the chip transaction: "33.09.00", the
// final 33.05 with D1003 "D", then 09.
//
// Faults: through peer(): nak_frames, withhold_ack, bad_lrc_next, send_raw
// (junk), split_next, coalesce_next, silence, disconnect; reboot() drops the
// line and forgets the transaction.
#ifndef ZORVANE_TESTS_SIM_RBA_SIM_HPP
#define ZORVANE_TESTS_SIM_RBA_SIM_HPP

#include "sim/dev_peer.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

namespace rba {

constexpr char FS = 0x1C;
constexpr char GS = 0x1D;

// "NN." + data; parse_msg is false without a two-digit id and ".".
std::string msg(int id, const std::string &data);
bool        parse_msg(const std::string &payload, int *id, std::string *data);
std::vector<std::string> split(const std::string &s, char sep); // empty pieces kept

// 8-bit escape of file data: a byte below 0x20 is FF and the byte + 0x20,
// FF is FF FF. unescape is false on a dangling FF or an escape of a byte
// that needs none.
std::string escape_8bit(const std::string &raw);
bool        unescape_8bit(const std::string &enc, std::string *raw);

// Tag lists: fields <prefix><tag>:<length>:<type><data> joined by FS. The
// length is the byte count as upper-case hex, at least two digits (hex data
// count two digits a byte, ASCII one). Prefix 'T' EMV tag, 'D' proprietary.
struct tag_field {
    char        prefix = 'T';
    std::string tag;
    char        type = 'h';
    std::string data;
    bool        operator==(const tag_field &o) const
    {
        return prefix == o.prefix && tag == o.tag && type == o.type && data == o.data;
    }
};
std::string encode_tags(const std::vector<tag_field> &fields);
bool        decode_tags(const std::string &text, std::vector<tag_field> *out); // false on a malformed field

// The terminal variables the RBA/UPP applications are kept at ("group.index"
// -> value), as a settled terminal of that kind, model and firmware holds them.
std::map<std::string, std::string> settled_variables(bool upp, uint32_t firmware);

// A "tlvtree" configuration file as the terminal reads it: nodes with a
// "tag" attribute (and "format" for text leaves), holding either nodes or a
// value. read_tlvtree is false (why in err) on anything else.
struct tlv_node {
    std::string           tag;
    std::string           format;
    std::string           value;
    std::vector<tlv_node> kids;
    bool                  leaf = false;
};
bool read_tlvtree(const std::string &xml, tlv_node *top, std::string *err);
// Every leaf's value in the terminal's forms: hexadecimal digits, or a
// quoted text for format "ascii"; tags "0x" and hex digits. Empty when all
// are fine, else the first fault.
std::string check_tlvtree(const tlv_node &top);
// The leaves under a node with their tag paths ("0x0/0xBF918800/0x1000/0x9F06").
std::vector<std::pair<std::string, std::string>> tlv_leaves(const tlv_node &top);

std::string base64(const std::string &raw);
bool        unbase64(const std::string &text, std::string *raw);
std::string to_hex(const std::string &raw);

// One "62." chunk as the host writes it.
struct upload_chunk {
    char        flag = '0';   // 0 whole file, 1 first of several, 2 middle, 3 last
    int         counter = 0;  // two digits
    bool        package = false;
    std::string name;         // first chunk only
    std::string data;         // escaped bytes
};
bool        parse_upload_chunk(const std::string &data, upload_chunk *out);
std::string format_upload_chunk(const upload_chunk &c);

// Vector signature: three printable bytes a point, pen-up markers 0x60-0x6F
// carrying the high bits of the next (absolute) point; later points of a
// stroke are 9-bit relative moves. Points in the driver's upright image
// coordinates (0..2047, y down); the wire holds y flipped.
struct sig_point {
    int  x = 0;
    int  y = 0;
    bool operator==(const sig_point &o) const { return x == o.x && y == o.y; }
};
using sig_stroke = std::vector<sig_point>;
std::string             encode_signature(const std::vector<sig_stroke> &strokes);
std::vector<sig_stroke> decode_signature(const std::string &data); // the oracle of the encoder's tests

// USB HID: reports of one size: 0x02, payload length, payload, zero fill. A
// size of 2 or less counts as 32.
hid_codec                  hid_report_codec(size_t report_size);
std::vector<unsigned char> hid_descriptor(size_t report_size); // report id 2, input and output of that size

} // namespace rba

// A card the terminal plays.
struct test_card {
    std::string name;
    char        entry;       // 'S' chip, 'E' contactless, 'M' stripe, 'H' keyed
    std::string account;
    std::string expiry;      // YYMM
    std::string holder;
    std::string service;     // service code
    bool        pin;         // the card asks for a PIN
    enum outcome_t { online, offline_decline, removed_early } outcome;
};
const std::vector<test_card> &test_cards();
const test_card              *find_test_card(const std::string &name);

struct rba_profile {
    bool        upp = false;
    std::string model = "iSC250";
    uint32_t    firmware = 230004;     // six-digit number; written as the terminal's version text
    std::string firmware_text;         // overrides the text made from firmware
    std::string serial = "12345678";
    std::string manuf_serial = "1234567890123";
    std::string kernel = "467";
    int         encryption = 0;        // value of variable 91.1 (0 none, 2 On-Guard, 7 Lumifrayte,
                                       // 10 TransArmor, 11 TDES DUKPT, 19 On-Guard SDE)
    std::map<std::string, std::string> variables;  // "group.index" -> value
    std::map<std::string, std::string> parameters; // six-digit id -> value
    std::map<std::string, std::string> files;      // upper-case name -> bytes
    bool        forms_present = true;      // "63." finds every file (else only those in files)
    size_t      hid_report_size = 64;

    static rba_profile make_rba(const std::string &model, uint32_t firmware);
    static rba_profile make_upp(const std::string &model, uint32_t firmware);
    std::string        version_text() const;
    std::vector<std::string> unit_data() const;
};

class rba_terminal {
public:
    struct message {
        int         id;
        std::string data;
    };

    rba_terminal(std::unique_ptr<peer_link> link, rba_profile profile);
    ~rba_terminal();
    rba_terminal(const rba_terminal &)            = delete;
    rba_terminal &operator=(const rba_terminal &) = delete;

    void      start() { peer_.start(); }
    void      stop() { peer_.stop(); }
    dev_peer &peer() { return peer_; }

    // The card the next card request gets at once (empty: none; the
    // terminal then waits for present_card); with every, each request.
    void set_card(const std::string &name, bool every = false);
    void present_card(const std::string &name); // now, to a waiting card request
    void set_status(const std::string &two_digits); // the "11." answer when idle
    void set_step_delay(int ms);                 // pause before the card's own next step
    // Cardholder behaviour: pull the card as soon as it asks for the PIN
    // (09 right after step "N"); leave it in the reader whatever the
    // removal polls ask; withhold the card-status 09 that ends a completion.
    void set_remove_at_pin(bool on);
    // The cardholder keeps thinking at the chip card's PIN prompt: the card
    // stays in PIN entry (no "P" step) until the host ends the transaction;
    // in_pin_entry tells whether it is there now.
    void set_pin_wait(bool on);
    bool in_pin_entry();
    // The data of the terminal's next answer to a message id (a cardholder's
    // key or entry: 20, 21, 24, 27, 29, 31, 35), used once in place of the
    // default answer.
    void set_answer(int id, const std::string &data);
    // The messages the terminal sends, in order, at the next message of an
    // id (a stray message before the answer, say), in place of its answer.
    void set_replies(int id, const std::vector<std::pair<int, std::string>> &msgs);
    void set_card_stuck(bool on);
    void set_hold_card_status(bool on);
    // The chip data leave out the account (5A): a terminal whose EMV tag
    // lists do not name it sends the track 2 equivalent data (57) alone.
    void set_chip_without_pan(bool on);
    // A terminal that goes on with the next chip transaction the host gives
    // up (a cancel, a reset or a new card request while it runs): that
    // transaction's first result ("33.03", the authorisation request, with
    // its own counter and the amount it was given) still comes out, right
    // after the next chip transaction's "33.02". Once: transactions given up
    // after that one (and all when off) are dropped, nothing more of them
    // sent.
    void set_late_result(bool on);
    // What the cardholder signs at the next "20." (default: a short
    // scribble); cancel presses the cancel key instead.
    void set_signature(std::vector<rba::sig_stroke> strokes, bool cancel = false);
    // The key the cardholder presses on the amount question (QFAMTV form):
    // 'Y' (default), 'N', '\r', ESC (0x1B), or 0: the question stays
    // unanswered.
    void set_confirm(char key);
    // Drop the line and forget the transaction; the terminal takes the
    // host's reconnection (a pty comes back as a new pty: see the link).
    void reboot();
    // The line drops at the n-th message from the host, counted from now:
    // that message goes unanswered, as when the cable is pulled mid-way;
    // the terminal forgets its transaction and takes the host's
    // reconnection. dropped() tells whether it happened.
    void disconnect_at(size_t n);
    bool dropped();
    // How "00.0000" is answered: with "00.0000" (default), or only with the
    // framing layer's ACK. (A terminal that answers nothing at all: the
    // peer's silence.)
    enum class reset_reply { answered, ack_only };
    void set_reset_reply(reset_reply r);
    // Printer state: the status character of the "91." answer to the last
    // chunk ('0' printed, '3' out of paper, ...).
    void set_paper(char status);
    // Another unit behind the same link: new serial number (unit data and
    // its own variable 4.10).
    void swap_unit(const std::string &serial);
    // The next message of id on_id not yet scripted is answered with these
    // payloads ("NN.data" each, after the ACK) in place of the terminal's own
    // answer; calls queue up, one answer per message.
    void script_reply(int on_id, std::vector<std::string> payloads);
    // The same for the next message of that id whose data begin with prefix.
    void script_reply_on(int on_id, const std::string &prefix, std::vector<std::string> payloads);
    // The verdict "62.<v>" after the last chunk of every later upload
    // (default "0"); an empty verdict sends none; delay_ms holds it back.
    void set_upload_verdict(const std::string &v, int delay_ms = 0);
    // The MAC the terminal computes over data with a key: the first 8 hex
    // digits of FNV-1a over key and data (the stand-in of its security
    // module); "80." and "81." answer with it ("80." adds ":" and the KSN
    // for the DUKPT key "2").
    static std::string mac_of(const std::string &key, const std::string &data);
    // The PIN block (hex text) the terminal answers a "31." PIN request
    // with for a card (what a leak search looks for).
    static std::string pin_block_of(const test_card &c);
    // The configuration files written to the terminal, read as it reads
    // them; err tells why one did not read.
    bool        tlvtree(const std::string &name, rba::tlv_node *top, std::string *err);
    // Names of the files written, in order (a file written twice twice).
    std::vector<std::string> uploads();

    std::vector<message> messages();             // every message received, in order
    std::vector<message> messages(int id);
    rba_profile          profile();              // with what the host wrote
    std::string          file(const std::string &name);
    // Messages that did not parse ("Message type missing" on our side).
    size_t               unparsed();

private:
    void on_message(const std::string &payload);
    void handle(int id, const std::string &data);
    void card_answer(const test_card &c);
    void emv(const std::string &data);
    void send(int id, const std::string &data);
    void later(int ms, int id, const std::string &data);
    // A chip transaction given up: with set_late_result, its first result is
    // kept to come out after the next one's "33.02" (send_late).
    void give_up_txn();
    void send_late();
    // The card's tags at a stage; the final ones (5) carry the card's last
    // cryptogram, a TC or, when it declined, an AAC.
    std::string chip_tags(const test_card &c, int stage, bool declined = false);
    std::string read_vars(const std::string &data);
    void        write_vars(const std::string &data);
    void        upload(const std::string &data);

    dev_peer           peer_;
    std::recursive_mutex mu_;
    rba_profile        prof_;
    std::vector<message> msgs_;
    size_t             unparsed_ = 0;
    std::string        card_next_;
    std::string        card_every_;
    bool               card_wait_ = false;
    const test_card   *card_      = nullptr; // the card in the reader
    int                emv_stage_ = 0;       // how far the chip transaction went
    // The card's transaction counter (9F36) of the chip transaction in
    // progress: each card read for a chip transaction counts up (0x0031 the
    // first); the unpredictable number (9F37) follows from it.
    unsigned           atc_ = 0x0030;
    std::string        status_    = "00";
    reset_reply        reset_     = reset_reply::answered;
    char               paper_     = '0';
    std::map<int, std::deque<std::vector<std::string>>> scripted_;
    std::map<int, std::vector<std::pair<std::string, std::vector<std::string>>>> scripted_on_;
    int                step_delay_ = 100;
    bool               remove_at_pin_ = false;
    bool               pin_wait_ = false;
    size_t             drop_n_ = 0;
    bool               dropped_ = false;
    std::map<int, std::vector<std::vector<std::pair<int, std::string>>>> answers_;
    bool               card_stuck_ = false;
    bool               hold_status_ = false;
    bool               chip_no_pan_ = false;
    bool               late_on_     = false;
    std::string        late_;       // the "33.03" still to come of a transaction given up
    std::vector<rba::sig_stroke> sig_ = {{{100, 900}, {300, 700}, {500, 950}, {700, 650}}, {{900, 800}, {1100, 800}}};
    bool               sig_cancel_ = false;
    char               confirm_key_ = 'Y';
    std::vector<std::string> uploads_;
    std::string        verdict_ = "0";
    int                verdict_delay_ = 0;
    std::string        up_name_;
    std::string        up_data_;
    bool               up_active_ = false;
};

} // namespace sim

#endif
