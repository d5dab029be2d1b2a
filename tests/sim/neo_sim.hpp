// Simulated ID TECH NEO 2 reader. It speaks the "ViVOtech2" frame with a
// codec of its own (no code shared with the driver) over the device-peer
// engine's links: USB HID through the HID simulator (64-byte reports whose
// first byte, the report id, is the report type: 1 whole frame, 2 first,
// 3 middle, 4 last), BLE through the central-manager simulator (writes to
// ...5CBA, notifications of ...5CB8 in service ...5CB7) or a plain byte
// stream (pty) for use by hand.
//
// Frame: "ViVOtech2" 0x00, command, sub-command or status, length (16-bit
// big-endian), data, CRC-16/CCITT-FALSE. Requests are accepted with their
// CRC in either byte order; replies carry it low byte first unless told
// otherwise.
//
// What the reader answers (by its profile; any reply can be scripted):
//   0x0901 product type  -> 0x09 TLV DFEE60 (3-byte product code)
//   0x2900 firmware      -> 0x29 "<prefix><firmware>"
//   0x1201 serial number -> 0x12 serial text
//   0x6017 / 0x6018      -> 0x60 kernel type byte / status only
//   0x2907 / 0x2906      -> 0x29 "EMV L2 V<kernel>"
//   0x6004 terminal data -> 0x60 two bytes, TLV 9F4E load id
//   0x8102 / 0x810C      -> 0x81 key slots (NEO1: 12 flag bytes; NEO2: 3-byte groups)
//   0x810A / 0x810B      -> 0x81 KSN (NEO1: text; NEO2: state, encryption, KSN)
//   0x8104               -> 0x81 key information text
//   0xF002               -> 0xF0 battery byte
//   0x1801 ping, 0x0501 cancel, 0x7705 reboot -> status 0
//   0x6014 reader status -> 0x60 one byte (set_card_seated / script)
//   0x6010 / 0x0240 start, 0x6011 continue, 0x6012 complete -> the test
//                           card's answers (set_card; see neo_card)
//   configuration store (see neo_store): 0x0101 poll mode, 0x0409 / 0x6005
//   clear contactless / contact configuration (0x6005: 0x60 when empty),
//   0xD005 / 0x6009 clear CAPKs (0x4B when none), 0x0305 AID list (TLVs
//   9F06 of the AIDs the reader knows), 0x0404 disable AID, 0x6002 clear
//   contact AIDs (0x0A when none), 0x0400 contactless configuration, 0x6006
//   contact configuration (count, TLVs; a 9F4E in it becomes the reader's
//   load identifier), 0x6016 LOA, 0x600A / 0xD003 CAPKs (0x61 when the RID
//   has 4 keys, 0x17 on a hash of the wrong size), 0x6003 contact AID,
//   0x0403 group, 0x0402 contactless AID
//   other                -> the same command byte, status 0x02
// Faults: bad CRC on the next replies, junk bytes, split or coalesced
// reports and notifications, silence, unplug, replies held until the shared
// test clock moves on. It records every request and every byte.
#ifndef ZORVANE_TESTS_SIM_NEO_SIM_HPP
#define ZORVANE_TESTS_SIM_NEO_SIM_HPP

#include "sim/dev_peer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

namespace neo {

constexpr size_t report_size = 64;

uint16_t    crc(const std::string &bytes);
// One frame: cmd and sub (or status), data, CRC low byte first (or high
// byte first with crc_high_first).
std::string frame(uint8_t cmd, uint8_t sub, const std::string &data, bool crc_high_first = false);
// Cuts a byte string into HID reports of report_size (type byte first; the
// last one zero-padded).
std::vector<std::string> to_reports(const std::string &bytes);
// A TLV element: tag bytes, BER length, value.
std::string tlv(const std::string &tag, const std::string &value);
// Reader display request data (command 0x61): mode, empty first field,
// language code, lines joined with 0x1C (16-bit little-endian lengths).
std::string display_data(uint8_t mode, const std::string &lang, const std::vector<std::string> &lines);
// A DFEE23 swipe record (the tag's value).
struct msr_record {
    std::string track1, track2; // clear or masked texts
    std::string enc1, enc2;     // encrypted bytes (empty: none)
    std::string serial;         // 10 characters (empty: none)
    std::string ksn;            // 10 bytes (empty: none)
    bool        from_chip = false;
    int         checksum_delta = 0; // added to the trailer's checksum
};
std::string msr(const msr_record &r);
std::string hex(const std::string &bytes); // "56 69 ..."
// Report descriptor of the reader: report ids 1 to 4, each an input and an
// output report of 63 bytes (64 with the id).
std::vector<unsigned char> hid_descriptor();
std::string unhex(const std::string &text); // "5669..." (spaces allowed)

struct request {
    uint16_t    command = 0; // command << 8 | sub-command
    std::string data;
    bool        crc_swapped = false; // CRC arrived high byte first
};

} // namespace neo

enum class neo_transport { hid, ble, stream };

namespace neo {
// A TLV list read by the simulator's own reader: tags and values as
// upper-case hex, in order (NEO1 two-byte FFxx tags when neo1).
using tlv_list = std::vector<std::pair<std::string, std::string>>;
tlv_list    read_tlvs(const std::string &bytes, bool neo1 = false);
std::string tlv_value(const tlv_list &l, const std::string &tag); // "" when absent
} // namespace neo

// What the reader's configuration holds.
struct neo_store {
    neo::tlv_list              cless_config;   // the last 0x0400 (defaults or MSR part)
    neo::tlv_list              contact_config; // every 0x6006 merged, a tag's last value kept
    std::vector<std::string>   contact_capks;  // records as hex
    std::vector<std::string>   cless_capks;
    std::vector<std::string>   contact_aids;
    std::vector<neo::tlv_list> groups;
    std::vector<neo::tlv_list> cless_aids;
    int                        loa = 0;
    std::vector<std::string>   known_aids = {"A0000000031010", "A0000000041010", "A00000002501", "A0000001523010"};
    std::vector<std::string>   disabled;
};

// A test card: what the reader answers to the transaction commands while
// it is presented. Card tags of the answers: 4F/9F06 (the AID), 5A, 5F20,
// 9F26, 9F27, 9F02, 9F36, 9F37 (and for a contact card 82, 95, 9B); reader tags: DFEE25
// (contact and swipe), DFEE02 or FFEE1F (tap, when set), DF52, DFEE23 (swipe).
// The attribution byte comes first: 0x00 contact, 0x01 tap (0x11 MSD),
// 0x08 swipe.
//   contact: start 0x60 status 0x00 with DFEE25 start_code ("0010": the host
//            continues; "0004" go online; "0000", "0001" offline results);
//            continue 0x60 00 with continue_code; complete 0x60 00 with
//            complete_code, after checking that the host sent 71/72/8A/91
//            or the single byte 00 (else status 0x05)
//   tap:     start 0x02 with tap_status (0x23 online, 0x00 offline, or a
//            failure status), DFEE02 (or FFEE1F) when set; msd sets the
//            attribution's MSD bit; two_cards gives DFEE02 21 00 00 00
//   swipe:   start 0x02 status 0x00, DFEE25 "0011", DFEE23 with masked
//            tracks, plus an encrypted track 2 when encrypted is set
// Each start (0x6010, 0x0240) begins a transaction of its own: the card's
// transaction counter (9F36, 0x0031 for the first) counts up and the
// reader draws a new unpredictable number (9F37); 9F02 is the amount the
// start asked for. The continue and complete answers carry the same three
// unless txn_tags is off (a reader reporting only cryptogram and result),
// the complete's also not with complete_tags off (a reader that reports
// them with the first cryptogram only).
// ack_first sends a 0x63 "OK and have next command" before each answer;
// e1 wraps the card tags in an E1 element.
struct neo_card {
    enum kind_t { none, contact, tap, swipe } kind = none;
    std::string aid           = "A0000000031010";
    std::string pan           = "4761739001010010";
    std::string name          = "VISA ACQUIRER TEST/CARD 01";
    std::string start_code    = "0010";
    std::string continue_code = "0004";
    std::string complete_code = "0000";
    uint8_t     tap_status    = 0x23;
    std::string dfee02;         // four bytes (empty: none)
    bool        ffee1f    = false; // the record under FFEE1F (NEO1 readers)
    bool        msd       = false;
    bool        two_cards = false;
    bool        e1        = false;
    std::string df52;           // one byte (empty: none)
    bool        encrypted = false;
    bool        ack_first = false;
    bool        clear     = false; // no data key: tag 57 in the clear, no DFEF4D
    // The account (5A) among the card tags; a reader that reports only the
    // tags of the host's list (DFEE1A, which names 57 but not 5A) leaves
    // it out.
    bool        pan_tag   = true;
    bool        txn_tags  = true;
    bool        complete_tags = true;
};
// The documented cards: "contact", "contact-online" (continue 0004),
// "contact-offline" (start 0000), "contact-declined" (start 0001),
// "tap", "tap-offline", "tap-msd", "tap-two-cards", "tap-mc-refund"
// (Mastercard, DFEE02 42 00 00 00), "swipe", "swipe-encrypted", and
// "contact-clear" and "tap-clear" as a reader without a data key reads them.
neo_card neo_card_of(const std::string &name);
std::vector<std::string> neo_card_names();

struct neo_profile {
    std::string name     = "VP5300";
    std::string code     = std::string("\x56\x33\x00", 3);
    std::string fw_text  = "FW v1.00.064.0338";
    std::string serial   = "5300000001";
    std::string kernel   = "EMV L2 V4.3.0";
    std::string loadid   = "LOAD-1";
    uint8_t     kernel_type = 0x01;
    std::string key_slots;      // reply data of the key-slot request
    std::vector<std::string> ksns; // reply data of each KSN request, in turn
    std::string key_info;       // reply data of the key-information request (NEO1)
    int         battery = -1;   // reply byte; -1 none
};
// Profiles by product: "VP3300OEM", "VP5300", "VP3350BT", "VP6300", "VP8800",
// "VP3300BT". Unknown names give the VP5300.
neo_profile neo_profile_of(const std::string &name);
std::vector<std::string> neo_profile_names();

class neo_reader {
public:
    neo_reader(std::unique_ptr<peer_link> link, neo_transport t, neo_profile p);
    ~neo_reader();
    neo_reader(const neo_reader &)            = delete;
    neo_reader &operator=(const neo_reader &) = delete;

    void start();
    void stop();
    // True while bytes are on their way between the host and the reader
    // (see peer_link::in_flight) or a request is being answered.
    bool in_flight();

    struct scripted {
        uint8_t     status = 0;
        std::string data;
        bool        silent = false; // no reply at all
    };
    // The next request of command (16-bit) gets this reply.
    void script(uint16_t command, scripted r);
    // Every request of command gets this reply from now on.
    void always(uint16_t command, scripted r);
    // Answers of the reader-status request, in turn (the last one stays).
    void set_card_seated(std::vector<uint8_t> bytes);
    // The next n replies carry a wrong CRC.
    void bad_crc_next(int n = 1);
    // Replies carry their CRC high byte first.
    void set_crc_high_first(bool on);
    // The next n replies go out as one write (HID: packed into reports
    // together).
    void coalesce_next(int n);
    // The next reply goes out in pieces of these sizes (BLE notifications
    // or stream writes; the rest last).
    void split_next(std::vector<size_t> sizes);
    // Answer nothing at all.
    void silence(bool on = true);
    // The next reply to command waits until the shared test clock has moved
    // on by ms (real time when the test clock is off).
    void hold_for(uint16_t command, uint64_t ms);
    // Bytes (HID: put in type-1 reports) or whole reports (HID only).
    void send_raw(const std::string &bytes);
    void send_report(const std::string &report);
    // An unsolicited frame (a display request, say).
    void send_frame(uint8_t cmd, uint8_t status, const std::string &data);
    void unplug();
    void set_serial(const std::string &serial);
    void set_profile(neo_profile p);
    // The card presented at the next transaction commands (kind none: no
    // card; the commands then get status 0x02 like any unknown one).
    void set_card(neo_card c);
    // The reader's configuration as loaded so far.
    neo_store store();
    void      set_known_aids(std::vector<std::string> aids);
    // The nth (from 1) request of command from now on gets this status
    // (a failure at any record of a load).
    void fail_at(uint16_t command, size_t nth, uint8_t status);

    std::vector<neo::request> requests();
    std::vector<uint16_t>     commands();
    bool                      wait_requests(size_t n, int wait_ms = 10000);
    std::string               raw();  // every byte the host wrote (reports as they came)
    std::string               written(); // every byte the reader wrote
    size_t                    bad_frames();
    peer_link                &link() { return *link_; }

private:
    void run();
    void on_bytes(const std::string &b);
    void on_stream(const std::string &b);
    void handle(const neo::request &r);
    void reply(uint16_t command, uint8_t cmd, uint8_t status, const std::string &data);
    void emit(const std::string &bytes);
    void write_out(const std::string &bytes);
    void poll_held();
    neo_reader::scripted answer(const neo::request &r);

    std::unique_ptr<peer_link>     link_;
    neo_transport                  transport_;
    neo_profile                    prof_;
    std::recursive_mutex           mu_;
    std::thread                    thr_;
    std::atomic<bool>              stop_{false};
    std::vector<neo::request>      reqs_;
    std::string                    raw_;
    std::string                    written_;
    std::string                    inbuf_;   // bytes being joined into frames
    std::string                    join_;    // HID report join
    bool                           joining_ = false;
    size_t                         bad_     = 0;
    std::map<uint16_t, std::deque<scripted>> scripted_;
    std::map<uint16_t, scripted>   always_;
    std::vector<uint8_t>           seated_ = {0x00};
    size_t                         seated_at_ = 0;
    size_t                         ksn_at_    = 0;
    int                            bad_crc_   = 0;
    bool                           crc_high_  = false;
    int                            coalesce_  = 0;
    std::string                    coalesced_;
    std::vector<size_t>            split_;
    bool                           silent_    = false;
    uint16_t                       hold_cmd_  = 0;
    uint64_t                       hold_ms_   = 0;
    struct held {
        uint64_t                   due;
        bool                       real;
        std::string                bytes;
    };
    std::deque<held>               held_;
    bool                           hold_armed_ = false;
    neo_card                       card_;
    // The transaction the card is in: counter, unpredictable number and
    // amount (9F36, 9F37, 9F02 values).
    uint16_t                       atc_ = 0x0030;
    std::string                    un_;
    std::string                    amount_ = std::string(6, '\0');
    bool card_answer(const neo::request &r, scripted &s);
    neo_store                      store_;
    std::map<uint16_t, std::pair<size_t, uint8_t>> fail_at_;
    std::map<uint16_t, size_t>     seen_;
    bool store_answer(const neo::request &r, scripted &s);
};

} // namespace sim

#endif
