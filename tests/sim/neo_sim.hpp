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
};

} // namespace sim

#endif
