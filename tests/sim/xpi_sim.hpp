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
//   C30 len TLV          card entry: no answer until an S00 cancels it, then
//                        "C31" EOT
//   anything else        nothing more
//
// Scripting: script_reply(cmd, payload) answers the next request of a
// command with the given body instead; hold(cmd) keeps the answers of a
// command back until release(); answer_after(ms) delays every answer by ms
// of the shared test clock when it is on (real time otherwise). Faults
// through peer(): nak_frames, withhold_ack, bad_lrc_next, send_raw (junk,
// EOT), split_next (a reply cut at any bytes), silence, disconnect.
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

} // namespace xpi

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
    // (the ACK before it is not cut; a NAK of it brings no resend).
    void split_next_reply(std::vector<size_t> sizes, int gap_ms = 3);
    void release();
    void answer_after(int ms);

    std::vector<request> requests();
    std::vector<request> requests(const std::string &cmd);
    std::map<std::string, file> files();
    // The INI value of a key ("section/key") of an uploaded file, or
    // "<none>".
    std::string ini_value(const std::string &file_name, const std::string &key);
    xpi_profile profile();
    std::string clock();

private:
    void on_body(const std::string &body);
    void answer(const std::string &cmd, const std::string &data);
    void reply(const std::string &body);
    void upload(const std::string &data);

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
    int                     delay_ms_ = 0;
    std::string             pending_;  // command of a request still waiting for its answer
    std::map<std::string, file> files_;
    std::string             clock_;
    std::vector<size_t>     split_;
    int                     split_gap_ = 3;
};

} // namespace sim

#endif
