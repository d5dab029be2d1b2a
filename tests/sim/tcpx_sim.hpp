// Simulated Ingenico TCPX PIN pad with its VEGA EMV kernel, on the scripted
// device peer (dev_peer.hpp) over a pty (9600 7E1 on the host side) or
// loopback TCP. Its codecs are its own: nothing is shared with the driver.
//
// Messages: a two-character id, ".", then the data; "F0" (card reader) and
// "F1" (kernel) bodies in P1.6 (three bytes become four characters 0x40 |
// six bits; a tail of one byte gives two characters, of two bytes three, a
// body of a multiple of three bytes ends in one extra "@"). Every message
// travels in an STX/ETX/LRC frame that the peer ACKs.
//
// What the terminal answers (host -> terminal, then terminal -> host):
//   5D.0              key management   "5D.0" + "TPX/<appver>/" padded to 26 chars + key mode char
//   5D.5              contactless      "5D.0" + "5C" (contactless) or "5N"
//   5D.3              model            "5D.0" + "3" + model
//   51.S              serial number    "51.0" + "S" + the 16-character serial field
//   60.0              load id read     "60.0" + load id padded with NUL to 300, or "60.1" without one
//   60.1<id..>        load id write    "60.0" (kept)
//   60.2FF            load id delete   "60.0"
//   6T.1<14 digits>   date and time    "6T.0"
//   6U.0<XX>0000      image            "6U.0", or "6U.3" when bitmapXX is missing
//   58.0040<lines>    display          "58.0"
//   58.A040<lines>    confirm          "58.0" + the cardholder's key (set_key, default "F")
//   56.00<lines>      prompt register  "56.0"
//   68.35000          input            "68.0" + the cardholder's entry (set_input, default "12345")
//   6C.<menu>         menu             "6C.0" + the selection (set_menu_answer, default "01")
//   ER.               reboot           "ER.0", then the line drops
//   50.               cancel           "50.0"
//   F0 reader R cmd 18 cancel          F0 reply reader R, status 0
//   F1 session 2/3/16                  session reply: type, status, 0x01, names; open
//                                       answers 0 (7 when already open unless scripted),
//                                       close 0 (3 when not open)
//   F1 EMV (type 4)                    the kernel ACKs (type 5, the host's id), then:
//                                       19 versions -> EMV 19/1 "<kernel>" + padding
//                                       17 stop     -> nothing more
//                                       others      -> EMV scode/171 (not supported)
// The kernel numbers its own EMV messages from 0 after each session open and
// takes ACKs from the host; its requests may come at any moment (send_kernel).
// The host's requests must carry 0 after a session open, then one up per
// request the kernel took (ACKed); a copy of the last one taken is ACKed
// again and not processed, any other id is NAKed with reason 6 (out of
// sequence) and not taken.
//
// Loading, keys and MAC:
//   F1 EMV 0/255 chunks  init data: flag 0x01 chunks answered EMV 0/10 (ACK),
//                        the 0x00 chunk EMV 0/1 (or the scripted code); the
//                        whole data is then read with the terminal's own
//                        parser (init_data())
//   F1 EMV 0/8           init from file: EMV 0/1 once loaded, else 0/164
//   F1 session 16        automatic initialisation: status 0
//   40.<mode><key><16 0> key load: "40.0" when the mode fits the key mode
//                        (M: 04 pin, 14 mac, 24 data; S: 00, 02, 01) and the
//                        key is 16 or 40 characters, else "40.1"
//   6E/6G blocks         MAC: "6E.0" + MAC of the data, "6G.0" + "0"
//                        (match) or "1"; the MAC is the simulator's own
//                        FNV-1a digest of the data as 8 hex digits
// Card entry:
//   F0 4/3, 7/7, 5/3     held until present_swipe / present_insert; 7/12
//                        held until remove_card (at once when no card is in)
//   F0 5/16              F0 5/0; F0 R/18 cancels the held wait (F0 R/0)
//   58.A040 (prompt)     "58.0" + key when a key is scripted (press_key)
//   5B / 5C              beep: "5B.0" / "5C.0"
//   6K.<prompts>         keyed entry: "6K.0" + 13 bytes + expiry + 5 bytes +
//                        2-digit length + account (set_keyed)
//   69.<pin request>     "69.0" + "00" + 16 hex digits; the account field is
//                        checked against the card (pin_account_ok)
//   72.                  PIN cancel: no reply (the frame ACK only)
//
// Faults: script_reply (the next message of an id answered with given
// payloads), set_session_status (answers of the next opens), kernel faults
// (drop requests unACKed, NAK with a reason, ACK with a wrong id, an extra ACK
// with the previous id, a kernel message sent twice with the same id, the
// card pulled: the kernel's stop ahead of its ACK, the final tags at session
// close), and through peer(): nak_frames,
// withhold_ack, split_next, silence, disconnect.
#ifndef ZORVANE_TESTS_SIM_TCPX_SIM_HPP
#define ZORVANE_TESTS_SIM_TCPX_SIM_HPP

#include "sim/dev_peer.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

namespace tcpx {

std::string p16_encode(const std::string &bytes);
std::string p16_decode(const std::string &text);

// A kernel message as bytes before P1.6.
struct vega_msg {
    int         type    = 0;
    int         seq     = 0;
    int         status  = 0;
    int         version = 0;
    int         scode   = -1;
    int         rcode   = -1;
    std::string data;   // TLV data of an EMV message
    std::string raw;
};
bool        parse_vega(const std::string &bytes, vega_msg *out);
std::string vega_emv(int seq, int status, int scode, int rcode, const std::string &data);
std::string vega_ack(int seq);
std::string vega_nak(int seq, int reason);
std::string vega_session_reply(int type, int status);
// One VEGA TLV element: 2-byte tag, 2-byte length, value.
std::string vega_tlv(unsigned tag, const std::string &value);
std::string card_reply(int reader, int status, const std::string &data);
std::string hex(const std::string &bytes);
std::string unhex(const std::string &text);

} // namespace tcpx

struct tcpx_profile {
    std::string model       = "iPP320";
    char        key_mode    = 'M';
    std::string serial      = "12345678";  // the 16-character field (padded with spaces)
    bool        contactless = true;
    std::string kernel      = "05026";     // major (2 digits) and minor (3 digits)
    std::string appver      = "0123";
    std::string loadid;                    // empty: none stored
    std::set<int> images    = {0};
};

class tcpx_terminal {
public:
    struct message {
        std::string id;
        std::string data;     // F0/F1: the decoded bytes
        uint64_t    at_ms = 0; // test-clock time of its arrival (when the test clock runs)
    };

    tcpx_terminal(std::unique_ptr<peer_link> link, tcpx_profile profile);
    ~tcpx_terminal();
    tcpx_terminal(const tcpx_terminal &)            = delete;
    tcpx_terminal &operator=(const tcpx_terminal &) = delete;

    void      start() { peer_.start(); }
    void      stop() { peer_.stop(); }
    dev_peer &peer() { return peer_; }

    // The next message of id is answered with these payloads ("ID.data"
    // each; "" sends nothing) in place of the terminal's own answer.
    void script_reply(const std::string &id, std::vector<std::string> payloads);
    void set_key(char key);                    // confirm key
    void set_input(const std::string &text);   // input entry
    void set_menu_answer(const std::string &text);
    // Statuses of the next session opens (then the terminal's own).
    void set_session_status(std::deque<int> statuses);
    void set_session_open(bool open);

    // Kernel faults, each for the next EMV request of the host with the
    // service code (-1: any).
    void drop_requests(int scode, int count); // no ACK, no processing
    // NAK with the reason, the first `copies` times the request comes (its
    // resends under the same id included); not taken.
    void nak_request(int scode, int reason, int copies = 1);
    // A kernel whose NAK comes late: the first copy of the next `requests`
    // requests of scode (-1: any; each one a request with an id of its own)
    // is NAKed with the reason delay_ms (real time) after it came, and not
    // taken; its resend under the same id is taken. With delay_ms -1 the
    // NAK comes only when the host sends the request again, just before
    // the ACK of that copy. Counted in late_naks().
    void nak_late(int scode, int delay_ms, int requests = 1, int reason = 1);
    void ack_with_offset(int scode, int offset); // an ACK with id + offset (then nothing)
    void ack_previous_first(int scode, int back = 1); // an ACK with id - back, then the right one
    // The kernel's answer sent twice with one id, both frames in one write
    // (the copy is on the line when the host reads the answer).
    void duplicate_answer(int scode);
    // The card is pulled while the kernel waits for the host's next message
    // of scode: the kernel's stop (17, card removed) goes out before its ACK
    // of that message, whose id it then counts as taken, without acting on
    // it (its transaction is over).
    void pull_card_before_ack(int scode);
    // The kernel's next answer carries this TLV data after its own.
    void set_version_data(const std::string &data);
    // At the next session close the kernel sends its session-closed notice
    // (EMV, status 4) with this TLV data before the close reply.
    void set_close_tags(const std::string &tlv);
    // The kernel sends an EMV message now (its own next id); twice: the
    // same message again with the same id.
    void send_kernel(int scode, int rcode, const std::string &data, bool twice = false);

    // ---- loading ----
    struct capk {
        std::string index, modulus, exponent, checksum;
    };
    struct rid_rec {
        std::string       rid;
        std::vector<capk> keys;
        std::string       cless; // contactless RID block
    };
    struct aid_rec {
        std::string aid;
        std::string cless; // contactless AID block
        std::string tac_default, tac_deny, tac_online, tdol, ddol;
    };
    struct init_data {
        bool                 ok = false;   // the whole data parsed
        std::string          error;
        std::string          terminal;     // terminal record
        std::string          serial8;
        std::string          df16_text;    // "Y1Z1..." of the terminal record
        std::string          rid_text;     // "CA0C00_ApVis ..." text
        std::vector<rid_rec> rids;
        std::vector<aid_rec> aids;
        std::vector<int>     flags;        // chunk flags in order
        std::vector<size_t>  sizes;        // chunk data sizes
    };
    static init_data parse_init(const std::string &whole);
    init_data   init();                    // the last complete load
    std::string init_raw();                // its bytes
    void        set_init_answer(int chunk, int rcode); // chunk from 0; its answer code
    void        set_init_from_file(int rcode);         // answer of EMV 0/8
    bool        autoinit();
    std::string loadid_record();           // the 300-byte record
    std::map<std::string, std::string> keys(); // "pin"/"mac"/"data" -> key text
    static std::string mac_of(const std::string &data);

    // ---- card entry ----
    // Swipe on reader 4 (or 5 on the iUP250): track 2 digits, track 1 text
    // (empty: none) and its status; status not 0: a failed read.
    void present_swipe(const std::string &track2, const std::string &track1 = "", int status = 0, int t1status = 0);
    void present_swipe_raw(int reader, int status, const std::string &data);
    void present_insert(int status = '0', bool hybrid = false);
    // Every card prompt ("58.A") is answered by a card inserted in the chip
    // reader (F0 7/7 answered at once, as present_insert() would).
    void set_insert_on_wait(bool on);
    void remove_card();
    void set_card_in(bool in);         // a card already in the chip reader (nothing sent)
    bool card_in();
    void press_key(char key);          // next "58.A" prompt answered with this key
    void set_keyed(const std::string &status, const std::string &exp, const std::string &account);
    void set_card_pan(const std::string &pan);  // the card the PIN is entered for
    void set_pin_status(char status);
    bool pin_account_ok();
    std::string pin_account_field();   // the last "69" account field
    // Kernel's answers to the tap-arming request (EMV_START_CONTACTLESS):
    // the service and response codes of its answer, in order, then 25/1.
    void set_cless_answers(std::deque<std::pair<int, int>> answers);
    // Kernel dialogue: after the host's next EMV message with service code
    // on_scode (a request or an answer), the kernel sends these messages
    // (service code, response code, VEGA TLV or text data) in order.
    struct kmsg {
        int         scode;
        int         rcode;
        std::string data;
    };
    void script_kernel(int on_scode, std::vector<kmsg> msgs);
    // The next scripted messages after on_scode go out in one write (the
    // host reads them together).
    void join_kernel(int on_scode);

    std::vector<message>       messages();
    std::vector<message>       messages(const std::string &id);
    std::vector<tcpx::vega_msg> kernel_in();       // every kernel message the host sent
    size_t                     processed(int scode); // EMV requests processed, by service code
    std::vector<int>           acks_from_host();  // ids the host acknowledged
    size_t                     out_of_sequence(); // host requests NAKed as out of sequence
    size_t                     late_naks();       // late NAKs sent (nak_late)
    bool                       session_open();
    std::string                loadid();

private:
    void on_message(const std::string &payload);
    void handle(const std::string &id, const std::string &data);
    void kernel(const std::string &bytes);
    void send(const std::string &id, const std::string &data);
    void send_vega(const std::string &bytes);
    void send_vega_twice(const std::string &bytes); // two frames, one write

    dev_peer             peer_;
    std::recursive_mutex mu_;
    tcpx_profile         prof_;
    std::vector<message> msgs_;
    std::vector<tcpx::vega_msg> kin_;
    std::map<int, size_t> processed_;
    std::vector<int>     acks_;
    std::map<std::string, std::deque<std::vector<std::string>>> scripted_;
    char                 key_   = 'F';
    std::string          input_ = "12345";
    std::string          menu_  = "01";
    std::deque<int>      session_status_;
    bool                 open_       = false;
    int                  last_host_seq_ = -1; // last EMV request id taken from the host
    int                  next_host_seq_ = 0;  // the id the next new request must carry
    size_t               out_of_sequence_ = 0;
    std::atomic<size_t>  late_naks_{0};
    int                  kout_       = 0;    // id of the kernel's next own message
    struct fault {
        int kind;
        int scode;
        int n;
        int reason = 0; // NAK reason (ack_previous_first: how far back)
        int delay_ms = 0; // a late NAK's delay
        int naked_id = -1; // a late NAK's last id (its resend is taken)
        std::string held = {}; // a late NAK held for the resend
    };
    std::vector<fault>   faults_;
    std::string          version_extra_;
    std::string          close_tags_;
    bool                 close_tags_set_ = false;
    // loading
    std::string          init_buf_;
    std::vector<int>     init_flags_;
    std::vector<size_t>  init_sizes_;
    std::string          init_raw_;
    init_data            init_;
    std::map<int, int>   init_answers_;
    int                  init_from_file_ = -1;
    bool                 autoinit_ = false;
    std::string          loadid_rec_;
    std::map<std::string, std::string> keys_;
    std::string          mac_buf_;
    bool                 mac_verify_ = false;
    std::string          mac_given_;
    // card entry
    std::map<int, bool>  waiting_;   // reader -> a wait is held
    bool                 card_in_ = false;
    bool                 insert_on_wait_ = false;
    bool                 insert_due_     = false; // the prompt came before the reader wait
    std::deque<char>     keys_pressed_;
    std::string          keyed_status_ = "0", keyed_exp_ = "1229", keyed_account_ = "4111111111111111";
    std::string          card_pan_;
    char                 pin_status_ = '0';
    bool                 pin_ok_ = false;
    std::string          pin_field_;
    std::deque<std::pair<int, int>> cless_answers_;
    bool                 tap_armed_ = false;
    std::map<int, std::deque<std::vector<kmsg>>> kscript_;
    std::set<int>        kjoin_;
    void                 mac_message(const std::string &id, const std::string &data);
    void                 init_chunk(const std::string &data, int seq_answer);
};

} // namespace sim

#endif
