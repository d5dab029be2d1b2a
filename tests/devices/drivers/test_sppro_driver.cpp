// Spectrum Pro driver core and session/device flows against the simulated
// reader over a pty: registry values, reply headers and fields, buttons and
// display output messages, open (session, swap check, load id), slot
// checks, capabilities from the reader status, reboot and close.
#include "support_sppro_lane.hpp"

#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_life.h>

#include <future>

namespace {

using namespace splane;
using sim::nga::reader;

// Copies the bytes still unread in p and leaves them there, so the parser can be checked again
// afterwards. The explicit length keeps zero bytes, which a C-string copy would end at.
std::string str(M_parser_t *p)
{
    return std::string(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
}

// The caller owns the returned parser and must destroy it. Appending copies the bytes, so the
// temporary string from unhex() may go away right after the call.
M_parser_t *parser_of(const std::string &bytes)
{
    M_parser_t *p = M_parser_create(0);
    M_parser_append(p, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    return p;
}

TEST(SpectrumCore, RegistryValues)
{
    stub::loop();
    ASSERT_TRUE(QX_dev_spectrum_pro_register());
    const QX_dev_type_desc_t *d = QX_dev_type_desc(QX_IDTECH_DEV_SPECTRUM_PRO);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->model(), "ID TECH Spectrum Pro");
    EXPECT_STREQ(d->manuf(), "ID TECH");
    EXPECT_EQ(d->conns(), 0x3u);
    EXPECT_EQ(d->messaging_type(), 0);
    // The same value a reader with a connected and paired PIN pad gives in
    // CapabilitiesFollowReaderStatus; a reader without one reports fewer bits.
    EXPECT_EQ(d->generic_capabilities(), 0x6DB205u);
    const QX_hid_ids *ids = d->hid_ids();
    // An ASSERT, because product_ids[0] is read below; the entry with null product_ids ends the
    // list.
    ASSERT_EQ(ids[0].num_product_ids, 1u);
    EXPECT_EQ(ids[0].vendor_id, 0x0ACD);
    EXPECT_EQ(ids[0].product_ids[0], 0x4010);
    EXPECT_EQ(ids[1].product_ids, nullptr);
}

TEST(SpectrumCore, HeadersFieldsAndButtons)
{
    struct hrow {
        const char *bytes; // after the ACK
        unsigned    cmd;
        // Compared as one byte when it fits in one (0x21 is 21), otherwise as two with the high
        // byte first (0x0501 is 05 01).
        uint32_t    sub;
        bool        ok;
    };
    // A reply carries the request's first byte with its hex digits swapped: 0x76 is answered with
    // 0x67, 0x72 with 0x27. The failing rows have, in turn, the wrong first byte, a sub-command
    // cut after 05, another sub-command, and no sub-command at all.
    for (const hrow &r : std::vector<hrow>{{"674621", 0x67, 0x21, true},
                                           {"274621", 0x67, 0x21, false},
                                           {"27460501", 0x27, 0x0501, true},
                                           {"274605", 0x27, 0x0501, false},
                                           {"27460502", 0x27, 0x0501, false},
                                           {"6746", 0x67, 0x21, false}}) {
        M_parser_t *p = parser_of(unhex(r.bytes));
        EXPECT_EQ(QX_spectrum_pro_consume_header(p, static_cast<unsigned char>(r.cmd), r.sub), r.ok) << r.bytes;
        M_parser_destroy(p);
    }
    // Fields: 16-bit little-endian length and the bytes; too short fails.
    M_parser_t *p   = parser_of(unhex("0300414243" "0000" "0500AB"));
    // The input holds three fields: 03 00 with three bytes, 00 00 with none, and 05 00 with just
    // one of its five bytes.
    M_parser_t *out = M_parser_create(0);
    ASSERT_TRUE(QX_spectrum_pro_parse_field(p, out));
    EXPECT_EQ(str(out), "ABC");
    ASSERT_TRUE(QX_spectrum_pro_parse_field(p, out));
    // An empty field is a success and replaces what out held: str() only peeked, so "ABC" was
    // still in there before this parse.
    EXPECT_EQ(str(out), "");
    EXPECT_FALSE(QX_spectrum_pro_consume_field(p));
    // A field that fails to parse is not consumed: both length bytes and the single data byte
    // remain.
    EXPECT_EQ(M_parser_len(p), 3u);
    M_parser_destroy(p);
    M_parser_destroy(out);

    struct brow {
        const char *hex;
        int         code;
        const char *name;
    };
    // Function keys are 06 46 and an ASCII digit, the other keys 06 and one ASCII character. 06 46
    // 34 lies just past F3 and is not recognized. The last row is the header of a reader status
    // reply, which must not pass for a key even though it starts with 06 as well.
    for (const brow &b : std::vector<brow>{{"06574650", 1, "button press header message"},
                                           {"158100", 2, "timeout while waiting for button press"},
                                           {"064631", 3, "F1"},
                                           {"064633", 5, "F3"},
                                           {"064634", 0, "none (message unrecognized)"},
                                           {"0643", 6, "Cancel"},
                                           {"0642", 7, "Clear"},
                                           {"0645", 8, "Enter"},
                                           {"062A", 9, "*"},
                                           {"0623", 10, "#"},
                                           {"063F", 11, "?"},
                                           {"0644", 0, "none (message unrecognized)"},
                                           {"06674625", 0, "none (message unrecognized)"}}) {
        M_parser_t *m = parser_of(unhex(b.hex));
        EXPECT_EQ(QX_spectrum_pro_button_from_peek(m), b.code) << b.hex;
        EXPECT_EQ(M_parser_len(m), std::string(b.hex).size() / 2); // peek only
        EXPECT_STREQ(QX_spectrum_pro_button_to_string(b.code), b.name);
        // Codes 0 (unrecognized) and 1 (the header message) are not final; the time-out and each
        // of the keys are.
        EXPECT_EQ(QX_spectrum_pro_button_is_final(b.code), b.code >= 2);
        M_parser_destroy(m);
    }
    // 12 is the first number past the known codes 0 to 11.
    EXPECT_STREQ(QX_spectrum_pro_button_to_string(12), "unknown");
}

// A handle of type 4 without a connection, for the routines that read
// messages and record failures.
struct bare {
    // Owned: allocated in the constructor and freed in the destructor, so a bare must not be
    // copied.
    QX_dev_t *dev;
    bare()
    {
        stub::loop();
        QX_dev_funcs_t f = stub::funcs();
        dev              = zorvane::qx::dev_alloc(QX_IDTECH_DEV_SPECTRUM_PRO, QX_CONN_SERIAL, &f, QX_MESSAGING_NONE);
        // Starts from success with no error text, so whatever a routine records afterwards is its
        // own.
        dev->result      = QX_RESULT_SUCCESS;
    }
    ~bare() { zorvane::qx::dev_free(dev); }
    // Gives "" both when no result dictionary exists and when it has no "error" entry, so an empty
    // string in a table row means that no failure was recorded.
    std::string error()
    {
        const char *e = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
        return e != nullptr ? e : "";
    }
};

TEST(SpectrumCore, OutputMessages)
{
    using sim::spectrum::output_message;
    struct row {
        std::string bytes;
        // Display modes 1, 2, 3, 8 and 16 give 0, 1, 2, 3 and 4. 5 stands for a malformed message
        // and comes with an error text; 6 means the bytes are no output message.
        int         answer;
        const char *error;
    };
    std::vector<sim::nga::lcd_line> remove = {{1, 39, ""}};
    std::string                     good   = output_message(3, remove);
    std::string                     badlen = good;
    // Bytes 0 to 2 are the header 27 46 B0, so byte 3 is the low byte of the overall length. One
    // more than the real length no longer matches the bytes that follow.
    badlen[3]                              = static_cast<char>(badlen[3] + 1);
    // The overall length of 3 is right: mode 02 and one two-byte value. The parse therefore gets
    // past the length check and fails at the missing second value.
    std::string nomajor                    = unhex("2746B0" "0300" "02" "0100");
    for (const row &r : std::vector<row>{
             {good, 2, ""},
             {output_message(1, remove), 0, ""},
             {output_message(2, remove), 1, ""},
             {output_message(8, remove), 3, ""},
             {output_message(16, {}), 4, ""},
             {unhex("2746B10000"), 6, ""},
             {badlen, 5, "emv start: length of output message is inconsistent"},
             {unhex("2746B0" "0100" "04"), 5, "emv start: unrecognized message display code 0x04"},
             {unhex("2746B0" "0000"), 5, "emv start: couldn't read display mode from output message"},
             {unhex("2746B0" "01"), 5, "emv start: couldn't read overall length of output message"},
             {nomajor, 5, "emv start: output message is missing keypad entry major timeout field"},
         }) {
        // A new handle for each row, so that an error recorded by one row cannot show up in the
        // next.
        bare          b;
        M_parser_t   *p    = parser_of(r.bytes);
        M_list_u64_t *tags = M_list_u64_create(M_LIST_U64_NONE);
        EXPECT_EQ(QX_spectrum_pro_check_for_output_message(p, b.dev, "emv start", tags, nullptr), r.answer)
            << sim::nga::tohex(r.bytes);
        EXPECT_EQ(b.error(), r.error);
        if (r.answer == 2) {
            // Reads the entry only if there is exactly one; any other count compares as 0 and
            // fails the check without indexing the list.
            EXPECT_EQ(M_list_u64_len(tags) == 1 ? M_list_u64_at(tags, 0) : 0u, 39u);
        }
        if (r.answer == 6) {
            // A message that is not an output message stays in the parser whole, for the caller to
            // try as something else.
            EXPECT_EQ(M_parser_len(p), r.bytes.size());
        }
        // The checks in this loop are EXPECTs, so a mismatch still reaches these two calls; an
        // ASSERT would return before them.
        M_list_u64_destroy(tags);
        M_parser_destroy(p);
    }
}

TEST(SpectrumOpen, NoPinpadSessionAndInfo)
{
    lane l;
    answer a = l.open();
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    // Requests are hex strings: command bytes, a 16-bit little-endian body length, then the body.
    // In the session start 0E00 announces 14 bytes: a field of 8 (0800 and 00 to 07) and a field
    // of 2 (0200 and FFFF).
    std::vector<std::string> reqs = l.rd->requests();
    // Passthrough off begins every open; then nothing for a PIN pad.
    const std::vector<std::string> want = {"724620010000",
                                           "7646210E00080000010203040506070200FFFF",
                                           "7346440400" "53500131",
                                           "7346440400" "53490106",
                                           "724608020000",
                                           "7646230000",
                                           "724602010000",
                                           "7646250000"};
    // Compares the whole list, so an added, dropped or reordered step of the open fails here and
    // want has to follow.
    EXPECT_EQ(reqs, want);
    EXPECT_EQ(l.info("device_manuf"), "ID TECH");
    EXPECT_EQ(l.info("device_app"), "NGA Application");
    EXPECT_EQ(l.info("device_appver"), "2.01.004");
    EXPECT_EQ(l.info("device_fwver"), "1.00.050");
    EXPECT_EQ(l.info("device_model"), "Spectrum Pro");
    EXPECT_EQ(l.info("device_kernver"), "1.10.037");
    EXPECT_EQ(l.info("device_encryption"), "Lumifrayte");
    EXPECT_EQ(l.info("serialnum"), "SN00000001");
    EXPECT_EQ(l.info("loadid"), ""); // NAK F201: nothing loaded
    EXPECT_EQ(l.info("pinpad_status"), "not connected");
    EXPECT_NE(l.log().find("Saving loadid from device: <no terminal data loaded>"), std::string::npos);
    // The generic value 0x6DB205 without the bits 0x05B200, which depend on the PIN pad.
    EXPECT_EQ(l.caps(), 0x680005u);

    // Having no load identifier is not a failure: the call succeeds and reports an empty one.
    answer li = l.call([&](recorder &r) { return QX_dev_get_loadidentifier(l.dev, recorder::cb, &r); });
    EXPECT_EQ(li.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(val(li, "loadid"), "");
    // The answer is CSV text: a heading line, then one line for each terminal configuration.
    answer loa = l.call([&](recorder &r) { return QX_dev_loas(l.dev, recorder::cb, &r); });
    EXPECT_EQ(val(loa, "loa"), "id,termtype,termcaps,addltermcaps,pinbypass\n4C,25,6008C8,6000F05001,no\n"
                               "5C,21,6028C8,F000F0A001,no\n");
    answer info = l.call([&](recorder &r) { return QX_dev_info(l.dev, recorder::cb, &r); });
    EXPECT_EQ(val(info, "serialnum"), "SN00000001");
}

TEST(SpectrumOpen, CapabilitiesFollowReaderStatus)
{
    struct row {
        bool     connected, paired;
        uint32_t caps;
        const char *status;
    };
    // A connected PIN pad adds 0x05B000 to the base 0x680005, and pairing adds 0x200 on top.
    for (const row &r : std::vector<row>{{false, false, 0x680005, "not connected"},
                                         {true, false, 0x6DB005, "connected, but not paired"},
                                         {true, true, 0x6DB205, "connected and paired"}}) {
        lane l;
        // Must come before the open, which asks for the reader status and derives the capabilities
        // from it.
        l.rd->set_pinpad(r.connected, r.paired);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        EXPECT_EQ(l.caps(), r.caps);
        EXPECT_EQ(l.info("pinpad_status"), r.status);
        answer c = l.call([&](recorder &rc) { return QX_dev_capabilities(l.dev, recorder::cb, &rc); });
        // Reported as a decimal string: 0x680005 reads "6815749".
        EXPECT_EQ(val(c, "capabilities"), std::to_string(r.caps));
    }
}

TEST(SpectrumOpen, SwapLoadidAndReplyFaults)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    recorder c;
    // The same handle is closed and opened again, since it is the handle that remembers the serial
    // number of the first session. The close must have finished before the reader gets its other
    // identity.
    ASSERT_TRUE(QX_close(l.dev, recorder::cb, &c));
    ASSERT_EQ(lane::wait(c).result, QX_RESULT_SUCCESS);
    sim::spectrum::identity other;
    other.serial = "SN00000002";
    l.rd->set_identity(other);
    answer a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(val(a, "serialnum_previous"), "SN00000001");
    EXPECT_EQ(val(a, "serialnum"), "SN00000002");
    EXPECT_EQ(val(a, "error"), "session_response failed: Device swapped!");
    // The remaining steps ran (status: first open, the close's removal
    // check, second open).
    EXPECT_EQ(l.rd->count("764625"), 3u);
    // One for each open; the close does not ask for the load identifier.
    EXPECT_EQ(l.rd->count("72460201"), 2u);

    // A body of 00 00 counts as empty, 01 00 00 does not; a reply header
    // of another command fails the step and stops the open.
    struct row {
        std::string reply;
        QX_result_t result;
        const char *error;
    };
    // After the 06 each reply has a three-byte header, here 37 46 44 for the request 73 46 44. The
    // first row's body is 00 00, the second's 01 00 00, and the third has the header 27 46 44 with
    // no body.
    for (const row &r : std::vector<row>{
             {unhex("0637464400" "00"), QX_RESULT_SUCCESS, "<none>"},
             {unhex("063746440100" "00"), QX_RESULT_DEVICE_ERROR,
              "config expdate display response failed: expected empty message body, but it wasn't empty"},
             {unhex("06274644"), QX_RESULT_DEVICE_ERROR,
              "config expdate display response failed: unexpected/malformed message header"},
         }) {
        lane m;
        // The open sends two requests that begin 7346440400; the bytes 5350 pick the first of
        // them, the expiry date one.
        m.rd->raw().on("73464404005350", {reader::payload(r.reply)});
        answer o = m.open();
        EXPECT_EQ(o.result, r.result) << val(o, "error");
        EXPECT_EQ(val(o, "error"), r.error);
        if (r.result != QX_RESULT_SUCCESS) {
            // The kernel request would come two steps later, after the second display setting.
            EXPECT_EQ(m.rd->count("72460802"), 0u); // the open stopped there
        }
    }
}

// A reader slower than the 1 s resend interval answers both copies of a
// request; the second answer comes only once the host has sent its next
// request. It is passed over there (the reply header is that of the
// request before), whatever step waits, and the open reads every field from
// its own reply.
TEST(SpectrumOpen, LateSecondAnswerIsNotTakenForTheNextRequest)
{
    struct row {
        const char *name;
        const char *cmd;    // command bytes (as counted)
        const char *prefix; // request payload prefix
        bool        pinpad;
    };
    // The third row needs a paired PIN pad: without one the reader status is the last request of
    // the open, and no later step would be there to meet its second answer.
    for (const row &r : std::vector<row>{
             {"passthrough off, then session start", "724620", "724620010000", false},
             {"kernel information, then extended version", "72460802", "72460802", false},
             {"reader status, then passthrough on", "764625", "7646250000", true},
         }) {
        // Declared before the lane, so the test clock is still in place while the lane is torn
        // down.
        testclock tc;
        lane      l;
        l.rd->set_pinpad(r.pinpad, r.pinpad);
        l.rd->answer_late(r.prefix);
        // The open blocks until it is done, so it runs on a second thread while this one moves the
        // clock.
        auto fut = std::async(std::launch::async, [&l] { return l.open(); });
        ASSERT_TRUE(l.rd->wait_command(r.cmd, 1, 5000)) << r.name;
        // The first copy stays unanswered until the resend.
        ASSERT_TRUE(l.advance_on([&] { return QX_spectrum_pro_data(l.dev)->messenger->timer; }, 1000)) << r.name;
        answer a = fut.get();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << r.name << ": " << val(a, "error");
        // The request and its one resend. The late answer must not cause a third copy.
        EXPECT_EQ(l.rd->count(r.cmd), 2u) << r.name;
        EXPECT_NE(l.log().find("came late, passed over"), std::string::npos) << r.name;
        // These values come from three different replies; an answer taken for the wrong request
        // would leave one of them wrong or empty.
        EXPECT_EQ(l.info("serialnum"), "SN00000001") << r.name;
        EXPECT_EQ(l.info("device_kernver"), "1.10.037") << r.name;
        EXPECT_EQ(l.info("pinpad_status"), r.pinpad ? "connected and paired" : "not connected") << r.name;
    }
}

TEST(SpectrumOpen, ContentErrorsAreRecordedAndTheSessionGoesOn)
{
    lane l;
    // Kernel reply without its field: recorded, the remaining steps run.
    l.rd->raw().on("72460802", {reader::ack(unhex("274608020000"))});
    // The reply has the right header and a body length of 0. Unlike a wrong header, which stops
    // the open, a missing field only sets the result and the error text.
    answer a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "receive_kernel_info failed: device kernel field missing");
    // The reader status is the last request of this open, so seeing it once proves that the steps
    // after the kernel reply still ran.
    EXPECT_EQ(l.rd->count("764625"), 1u);
    EXPECT_EQ(l.info("pinpad_status"), "not connected");
}

TEST(SpectrumDevice, SlotChecks)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // Compared again at the end: the refusals below must come from the driver alone, without a
    // single message to the reader.
    size_t before = l.rd->requests().size();
    EXPECT_EQ(l.call([&](recorder &r) { return QX_dev_pin(l.dev, "4761000000000010", 2, recorder::cb, &r); }).result,
              QX_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(l.call([&](recorder &r) { return QX_dev_pin(l.dev, "4761000000000010", 1, recorder::cb, &r); }).result,
              QX_RESULT_FUNCNOTSUPPORTED); // no paired PIN pad
    const unsigned char fw[4] = {1, 2, 3, 4};
    EXPECT_EQ(l.call([&](recorder &r) {
                   return QX_dev_upload_file_data(l.dev, fw, sizeof(fw), "l100_app", recorder::cb, &r);
               }).result,
              QX_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(l.call([&](recorder &r) { return QX_dev_set_datetime(l.dev, recorder::cb, &r); }).result,
              QX_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(l.call([&](recorder &r) { return QX_dev_confirm(l.dev, "OK?", nullptr, 1, 100, recorder::cb, &r); })
                  .result,
              QX_RESULT_FUNCNOTSUPPORTED);
    // Without an open transaction cancel, continue and complete cannot run.
    EXPECT_EQ(l.call([&](recorder &r) { return QX_dev_payment_start_cancel(l.dev, recorder::cb, &r); }).result,
              QX_RESULT_CANNOTRUN);
    EXPECT_EQ(l.call([&](recorder &r) {
                   return QX_dev_payment_continue(l.dev, 100, false, recorder::cb, nullptr, nullptr, &r);
               }).result,
              QX_RESULT_CANNOTRUN);
    EXPECT_EQ(l.rd->requests().size(), before);
}

TEST(SpectrumDevice, RebootSendsOnlyWarmResetWithoutPinpad)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // Also the index of the first request sent after the open, used below to pick out the reset.
    size_t   before = l.rd->requests().size();
    recorder r;
    // Success here only says that the reboot was started; the wait for the command below shows
    // that it reached the reader.
    stub::on_loop([&] { EXPECT_EQ(QX_dev_reboot(l.dev, recorder::cb, &r), QX_RESULT_SUCCESS); });
    ASSERT_TRUE(l.rd->wait_command("76462E", 1, 5000));
    // Only the warm reset went out (the reconnect that follows is the
    // framework's).
    std::vector<std::string> reqs = l.rd->requests();
    // An ASSERT, since reqs[before] would be out of range if nothing had been sent.
    ASSERT_GT(reqs.size(), before);
    EXPECT_EQ(reqs[before], "76462E0000");
    // r lives on this stack frame and was handed to the driver for its callback, so the test waits
    // for that before it leaves.
    r.wait(1, 15000);
}

} // namespace
