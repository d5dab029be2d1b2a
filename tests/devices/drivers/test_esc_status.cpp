// Receipt printer status query and printing against the simulated printer.
#include "devices/drivers/support_esc_lane.hpp"

#include <zorvane/receipt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <map>

namespace {

using esclane::lane;
using esclane::val;
using sim::printer_sim;
using paper = sim::printer_sim::paper;

// on_clock: the open runs on the test clock as well, and the clock stays on
// (see lane::use_clock()).
struct opened : lane {
    explicit opened(const std::string &model, bool on_clock = false) : lane(model)
    {
        if (on_clock)
            use_clock();
        auto a = open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        settle();
        prn->clear_records();
    }
};

// The status query by family: what is asked, byte for byte, and what the
// answers mean.
TEST(EscStatus, QueryTable)
{
    const std::string epson = "10 04 01 10 04 04 10 04 02 10 04 03";
    const std::string seiko = "1D 72 00 1D 72 01 1D 72 02 1D 72 03 1D 72 08 1D 72 09";
    struct row {
        const char                         *what;
        const char                         *model;
        std::function<void(printer_sim &)> set;
        QX_result_t                         result;
        const char *printer, *drawer, *error;
        std::string                         sent;
    } rows[] = {
        {"epson idle", "tm-m10", [](printer_sim &) {}, QX_RESULT_SUCCESS, "idle", "closed", nullptr, epson},
        {"epson drawer open", "tm-m10", [](printer_sim &p) { p.set_drawer_open(true); }, QX_RESULT_SUCCESS, "idle",
         "open", nullptr, epson},
        {"epson offline", "tm-m10", [](printer_sim &p) { p.set_offline(true); }, QX_RESULT_SUCCESS, "offline",
         "closed", nullptr, epson},
        {"epson paper low", "tm-m10", [](printer_sim &p) { p.set_paper(paper::low); }, QX_RESULT_SUCCESS,
         "paper_low", "closed", nullptr, epson},
        {"epson paper out", "tm-m10", [](printer_sim &p) { p.set_paper(paper::out); }, QX_RESULT_SUCCESS,
         "paper_out", "closed", nullptr, epson},
        {"epson cover and low paper", "tm-m10",
         [](printer_sim &p) {
             p.set_cover_open(true);
             p.set_paper(paper::low);
         },
         QX_RESULT_SUCCESS, "cover_open", "closed", nullptr, epson},
        {"epson jam", "tm-m10", [](printer_sim &p) { p.set_jam(true); }, QX_RESULT_SUCCESS, "paper_jam", "closed",
         nullptr, epson},
        {"epson offline error", "tm-m10", [](printer_sim &p) { p.set_offline_error(true); },
         QX_RESULT_DEVICE_ERROR, "idle", "closed", "Printer reported general offline error",
         "10 04 01 10 04 04 10 04 02"},
        {"epson unrecoverable and jam", "tm-m10",
         [](printer_sim &p) {
             p.set_error_bits(0x20);
             p.set_jam(true);
         },
         QX_RESULT_DEVICE_ERROR, "paper_jam", "closed", "Printer reported unrecoverable error and needs to be restarted",
         epson},
        {"epson recoverable", "tm-m10", [](printer_sim &p) { p.set_error_bits(0x04); }, QX_RESULT_DEVICE_ERROR,
         "idle", "closed", "Printer reported recoverable error and needs to be restarted", epson},
        {"epson fixing", "tm-m10", [](printer_sim &p) { p.set_error_bits(0x40); }, QX_RESULT_GENERICFAIL, "idle",
         "closed", "Printer is fixing error. Please retry.", epson},
        {"star idle", "tsp650ii", [](printer_sim &) {}, QX_RESULT_SUCCESS, "idle", "closed", nullptr, "1B 06 01"},
        {"star drawer open", "tsp650ii", [](printer_sim &p) { p.set_drawer_open(true); }, QX_RESULT_SUCCESS, "idle",
         "open", nullptr, "1B 06 01"},
        {"star cover", "tsp650ii", [](printer_sim &p) { p.set_cover_open(true); }, QX_RESULT_SUCCESS, "cover_open",
         "closed", nullptr, "1B 06 01"},
        {"star paper out", "tsp650ii", [](printer_sim &p) { p.set_paper(paper::out); }, QX_RESULT_SUCCESS,
         "paper_out", "closed", nullptr, "1B 06 01"},
        {"star jam with thermistor", "tsp650ii",
         [](printer_sim &p) {
             p.set_jam(true);
             p.set_error_bits(0x04);
         },
         QX_RESULT_DEVICE_ERROR, "paper_jam", "closed", "Printer reported error with head thermistor", "1B 06 01"},
        {"star 9 bytes: bytes 9 and 10 unread", "tsp650ii",
         [](printer_sim &p) {
             p.set_star_status_len(9);
             p.set_star_bytes(9, 0x40);
             p.set_star_bytes(10, 0x08);
         },
         QX_RESULT_SUCCESS, "idle", "closed", nullptr, "1B 06 01"},
        {"star 11 bytes: byte 9 read", "tsp650ii",
         [](printer_sim &p) {
             p.set_star_status_len(11);
             p.set_star_bytes(9, 0x40);
         },
         QX_RESULT_DEVICE_ERROR, "idle", "closed", "Printer stopped due to high PCB temperature", "1B 06 01"},
        {"star 11 bytes: byte 10 cover", "tsp650ii",
         [](printer_sim &p) {
             p.set_star_status_len(11);
             p.set_star_bytes(10, 0x08);
         },
         QX_RESULT_SUCCESS, "cover_open", "closed", nullptr, "1B 06 01"},
        {"star 7 bytes with junk first", "tsp650ii",
         [](printer_sim &p) {
             p.set_star_status_len(7);
             p.junk_before_next(std::string("\x80\x91\x13", 3));
             p.split_next({2, 3}, 10);
             p.set_paper(paper::out);
         },
         QX_RESULT_SUCCESS, "paper_out", "closed", nullptr, "1B 06 01"},
        // A status message of an earlier moment (cover open, drawer open)
        // comes in the same write before the answer: the answer counts.
        {"star older message before the answer", "tsp650ii",
         [](printer_sim &p) { p.junk_before_next(std::string("\x23\x02\x24\x00\x00\x00\x00\x00\x00", 9)); },
         QX_RESULT_SUCCESS, "idle", "closed", nullptr, "1B 06 01"},
        {"star handheld", "sm-s230i", [](printer_sim &) {}, QX_RESULT_SUCCESS, "na", "na", nullptr, ""},
        {"seiko idle", "rp-f10", [](printer_sim &) {}, QX_RESULT_SUCCESS, "idle", "closed", nullptr, seiko},
        {"seiko drawer open", "rp-f10", [](printer_sim &p) { p.set_drawer_open(true); }, QX_RESULT_SUCCESS, "idle",
         "open", nullptr, seiko},
        {"seiko paper out", "rp-f10", [](printer_sim &p) { p.set_paper(paper::out); }, QX_RESULT_SUCCESS,
         "paper_out", "closed", nullptr, seiko},
        {"seiko cover", "rp-f10", [](printer_sim &p) { p.set_cover_open(true); }, QX_RESULT_SUCCESS, "cover_open",
         "closed", nullptr, seiko},
        {"seiko jam", "rp-f10", [](printer_sim &p) { p.set_jam(true); }, QX_RESULT_SUCCESS, "paper_jam", "closed",
         nullptr, seiko},
        {"seiko voltage", "rp-f10", [](printer_sim &p) { p.set_error_bits(0x01); }, QX_RESULT_DEVICE_ERROR, "idle",
         "<none>", "Printer reported voltage error", "1D 72 00"},
        {"seiko head temperature", "rp-f10", [](printer_sim &p) { p.set_error_bits(0x04); },
         QX_RESULT_DEVICE_ERROR, "idle", "<none>", "Printer reported head temperature error", "1D 72 00"},
        {"seiko handheld", "mp-b20", [](printer_sim &) {}, QX_RESULT_SUCCESS, "idle", "<none>", nullptr,
         "1D 72 00 1D 72 01 1D 72 02 1D 72 08"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // On the test clock from the open on: a reply is never late because
        // the machine is.
        opened l(r.model, true);
        r.set(*l.prn);
        auto a = l.condition();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, "printer"), r.printer);
        EXPECT_EQ(val(a, "cashdrawer"), r.drawer);
        EXPECT_EQ(val(a, "error"), r.error != nullptr ? r.error : "<none>");
        // The check ends by asking its last request again.
        const std::string want = r.sent.empty() ? r.sent : r.sent + " " + r.sent.substr(r.sent.size() - 8);
        EXPECT_EQ(l.sent_until(want), want);
    }
}

// A status reply with noise in front, cut at every point (the noise alone
// in a read of its own too): the query reads it as it reads the whole.
TEST(EscStatus, StatusReplyParsesTheSameAtEverySplit)
{
    for (const char *model : {"tm-t20ii", "rp-f10"}) {
        SCOPED_TRACE(model);
        opened l(model);
        auto   whole = l.condition();
        ASSERT_EQ(whole.result, QX_RESULT_SUCCESS) << val(whole, "error");
        const std::string noise("\x00\x80", 2);
        for (size_t k = 0; k <= noise.size() + 1; k++) {
            SCOPED_TRACE(k);
            l.prn->junk_before_next(noise);
            if (k != 0)
                l.prn->split_next({k}, 20);
            auto a = l.condition();
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
            EXPECT_EQ(val(a, "printer"), val(whole, "printer"));
            EXPECT_EQ(val(a, "cashdrawer"), val(whole, "cashdrawer"));
            EXPECT_EQ(val(a, "error"), "<none>");
        }
    }
}

// An Epson reply without a status byte fails the query (once the reply
// time-out shows that no status byte follows).
TEST(EscStatus, EpsonReplyWithoutStatusByte)
{
    opened             l("tm-m10");
    esclane::testclock clk;
    l.prn->silence(true);
    esclane::recorder r;
    ASSERT_EQ(QX_dev_condition(l.dev, esclane::recorder::cb, &r), QX_RESULT_SUCCESS);
    ASSERT_TRUE(l.wait_received(3));
    l.prn->silence(false);
    ASSERT_TRUE(l.prn->link().write(std::string("\x00\x80\xFF", 3)));
    EXPECT_FALSE(r.wait(1, 100));
    ASSERT_TRUE(l.timeout_armed(ESC_REPLY_TIMEOUT_MS));
    M_event_testclock_advance(ESC_REPLY_TIMEOUT_MS);
    auto a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "Failed to receive printer status");
}

std::string sale_receipt(size_t width)
{
    M_rcpt_init();
    std::map<std::string, std::string> kv = {
        {"merch_name", "Blue Cafe"},   {"merch_addr1", "12 Main St"}, {"action", "sale"},
        {"laneid", "3"},               {"cardtype", "VISA"},          {"rcpt_entry_mode", "C"},
        {"account", "4111111111111111"}, {"cardholdername", "DOE/JANE"}, {"rcpt_host_ts", "123124235959"},
        {"ordernum", "A1001"},         {"ttid", "96748596"},          {"auth", "123456"},
        {"code", "AUTH"},              {"phard_code", "SUCCESS"},     {"u_action", "sale"},
        {"amount", "20.00"},           {"tax", "1.50"},               {"rcpt_emv_name", "VISA CREDIT"},
        {"rcpt_emv_aid", "A0000000031010"}};
    M_hash_dict_t *d = M_hash_dict_create(16, 75, 0);
    for (const auto &e : kv)
        M_hash_dict_insert(d, e.first.c_str(), e.second.c_str());
    M_rcpt_config_t cfg = {{0, 0}, 840, 840, 1, nullptr};
    M_hash_dict_t  *out = M_rcpt_generate_plain(d, &cfg, width, "\n");
    M_hash_dict_destroy(d);
    std::string text;
    for (const char *b : {"cust_merch_info", "cust_reference", "cust_items", "cust_money", "cust_disposition",
                          "cust_emv", "cust_notice"}) {
        const char *v = M_hash_dict_get_direct(out, b);
        if (v != nullptr)
            text += std::string(v) + "\n\n";
    }
    M_hash_dict_destroy(out);
    return text;
}

// A sale's plain-text receipt at the printer's line length, on each family:
// the printer renders it line for line, then its feed and cut.
TEST(EscPrint, SaleReceiptOnEachFamily)
{
    struct row {
        const char *model;
        size_t      width;
        std::string tail;     // rendered after the text
        std::string trailer;  // bytes after the text
        const char *mode;     // mode command, or none
    } rows[] = {
        {"tm-t20ii", 48, "\n\n\n\n\n--- cut ---\n", "1B 64 05 1D 56 01", "ESC S"},
        {"tsp650ii", 48, "\n\n\n--- cut ---\n", "1B 61 03 1B 64 03", nullptr},
        {"mpop", 32, "\n\n\n--- cut ---\n", "1B 61 03 1B 64 03", "ESC GS P 31"},
        {"sp700", 42, "\n\n\n--- cut ---\n", "1B 61 03 1B 64 03", nullptr},
        {"sm-t300i", 48, "\n--- cut ---\n", "1B 4A 65 1B 64 03", nullptr},
        {"rp-f10", 48, "\n\n\n\n\n--- cut ---\n", "1B 64 05 1D 56 01", "ESC S"},
        {"mp-b20", 32, "\n\n\n\n\n", "1B 64 05", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.model);
        opened l(r.model);
        EXPECT_EQ(l.info("line_len"), std::to_string(r.width));
        std::string text = sale_receipt(r.width);
        ASSERT_GT(text.size(), 200u);
        auto a = l.print(text);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        // Without a status check after the text (the handhelds), the print
        // ends once its bytes are handed to the link: they may still be on
        // their way to the printer.
        for (int i = 0; i < 2500 && l.prn->rendered() != text + r.tail; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        l.settle();
        EXPECT_EQ(l.prn->rendered(), text + r.tail);
        std::string got = l.prn->received();
        size_t      at  = got.find(text);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(esclane::hexs(got.substr(at + text.size(), r.trailer.size() / 3 + 1)), r.trailer);
        EXPECT_EQ(l.prn->count("ESC S") + l.prn->count("ESC GS P 31"), r.mode != nullptr ? 1u : 0u);
        if (r.mode != nullptr) {
            EXPECT_EQ(l.prn->count(r.mode), 1u);
        }
    }
}

// Epson, byte for byte: status (its last request asked again), mode, text
// and trailer, status again.
TEST(EscPrint, EpsonExactBytes)
{
    opened l("tm-m10", true);
    auto a = l.print("AB\n");
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    const std::string st = "10 04 01 10 04 04 10 04 02 10 04 03 10 04 03";
    const std::string    want = st + " 1B 53 41 42 0A 1B 64 05 1D 56 01 " + st;
    EXPECT_EQ(l.sent_until(want), want);
    EXPECT_EQ(val(a, "printer"), "idle");
}

// What the status checks around a print make of it.
TEST(EscPrint, OutcomeTable)
{
    struct row {
        const char                         *what;
        const char                         *model;
        std::function<void(printer_sim &)> set;
        QX_result_t                         result;
        const char *printer, *error;
        bool                                printed;
    } rows[] = {
        {"paper low, then out", "tm-t20ii",
         [](printer_sim &p) {
             p.set_paper(paper::low);
             p.set_paper_after_print(paper::out);
         },
         QX_RESULT_NOPAPER, "paper_out", nullptr, true},
        {"paper low stays", "tm-t20ii", [](printer_sim &p) { p.set_paper(paper::low); }, QX_RESULT_SUCCESS,
         "paper_low", nullptr, true},
        {"star jams", "tsp650ii", [](printer_sim &p) { p.on_printed([](printer_sim &q) { q.set_jam(true); }); },
         QX_RESULT_PAPERJAM, "paper_jam", nullptr, true},
        {"seiko paper out", "rp-f10", [](printer_sim &p) { p.set_paper_after_print(paper::out); },
         QX_RESULT_NOPAPER, "paper_out", nullptr, true},
        // A printer found with its cover open or offline after the text
        // went out did not print it.
        {"epson cover opens", "tm-t20ii",
         [](printer_sim &p) { p.on_printed([](printer_sim &q) { q.set_cover_open(true); }); },
         QX_RESULT_DEVICE_ERROR, "cover_open", "Printer cover open", true},
        {"star goes offline", "tsp650ii",
         [](printer_sim &p) { p.on_printed([](printer_sim &q) { q.set_offline(true); }); }, QX_RESULT_DEVICE_ERROR,
         "offline", "Printer offline", true},
        // A printer already without paper or with its cover open is not
        // sent the text (it would come out once the printer is ready, and
        // again with the reprint).
        {"seiko cover open", "rp-f10", [](printer_sim &p) { p.set_cover_open(true); }, QX_RESULT_DEVICE_ERROR,
         "cover_open", "Printer cover open", false},
        {"epson paper out", "tm-t20ii", [](printer_sim &p) { p.set_paper(paper::out); }, QX_RESULT_NOPAPER,
         "paper_out", nullptr, false},
        {"star cover open", "tsp650ii", [](printer_sim &p) { p.set_cover_open(true); }, QX_RESULT_DEVICE_ERROR,
         "cover_open", "Printer cover open", false},
        // A failing first check prints nothing.
        {"seiko voltage error", "rp-f10", [](printer_sim &p) { p.set_error_bits(0x01); }, QX_RESULT_DEVICE_ERROR,
         "idle", "Printer reported voltage error", false},
        {"star thermistor", "tsp650ii", [](printer_sim &p) { p.set_error_bits(0x04); }, QX_RESULT_DEVICE_ERROR,
         "idle", "Printer reported error with head thermistor", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        opened l(r.model);
        r.set(*l.prn);
        auto a = l.print("HELLO\n");
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, "printer"), r.printer);
        EXPECT_EQ(val(a, "error"), r.error != nullptr ? r.error : "<none>");
        EXPECT_EQ(l.prn->rendered().find("HELLO\n") == 0, r.printed) << l.prn->rendered();
    }
}

TEST(EscPrint, MissingOrEmptyText)
{
    opened l("tm-m10");
    auto   a = l.op([](QX_dev_t *d, esclane::recorder &r) {
        return QX_dev_print(d, reinterpret_cast<const unsigned char *>("\0abc"), 4, esclane::recorder::cb, &r);
    });
    EXPECT_EQ(a.result, QX_RESULT_CANNOTRUN);
    EXPECT_EQ(val(a, "error"), "Operation start failure");
    a = l.op([](QX_dev_t *d, esclane::recorder &r) {
        return QX_dev_print(d, reinterpret_cast<const unsigned char *>(""), 0, esclane::recorder::cb, &r);
    });
    EXPECT_NE(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.prn->received(), "");
}

} // namespace

namespace {

// A printer that sends each reply again 0.2 s later, in a write of its own,
// and reads its next command only after that: the copy of one answer comes
// after the next request went out, in front of that request's answer. Each
// answer is still taken for the request it answers: the open reads the
// identifying texts, the print reads a status that says nothing is wrong,
// the drawer reads open after the kick.
TEST(EscRepeats, EachReplyAgainLater)
{
    for (const char *model : {"tm-m10", "tsp650ii", "rp-f10"}) {
        SCOPED_TRACE(model);
        esclane::lane l(model);
        l.use_clock();
        l.prn->set_identity("SERIAL-77", "9.87", "SOME MAKER");
        l.prn->repeat_later(200);
        auto o = l.open();
        ASSERT_EQ(o.result, QX_RESULT_SUCCESS) << val(o, "error");
        if (std::string(model) == "tm-m10") {
            EXPECT_EQ(l.info("serialnum"), "SERIAL-77");
        }
        if (std::string(model) != "tsp650ii") {
            EXPECT_EQ(l.info("device_fwver"), "9.87");
            EXPECT_EQ(l.info("device_manuf"), "SOME MAKER");
        }
        auto p = l.print("RECEIPT LINE 1\n");
        EXPECT_EQ(p.result, QX_RESULT_SUCCESS) << val(p, "error");
        EXPECT_EQ(val(p, "printer"), "idle");
        auto d = l.drawer();
        EXPECT_EQ(d.result, QX_RESULT_SUCCESS) << val(d, "error");
        EXPECT_EQ(val(d, "cashdrawer"), "open");
    }
}

// A Star printer that sends a stale status message in front of each answer,
// the whole a byte at a time: the answer is the message behind it. The
// stale one says the drawer is shut, or the paper out; the answers say the
// drawer opened at the kick, the paper is there.
TEST(EscRepeats, StarStaleStatusInFrontByteByByte)
{
    std::string shut(9, '\0');
    shut[0] = 0x23;
    shut[1] = 0x02;
    std::string no_paper = shut;
    no_paper[5] = 0x08;
    {
        esclane::lane l("tsp650ii");
        l.use_clock();
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        l.prn->stale_before_status(shut, 20);
        auto d = l.drawer();
        EXPECT_EQ(d.result, QX_RESULT_SUCCESS) << val(d, "error");
        EXPECT_EQ(val(d, "cashdrawer"), "open");
        EXPECT_TRUE(l.prn->drawer_open());
    }
    {
        esclane::lane l("tsp650ii");
        l.use_clock();
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        l.prn->stale_before_status(no_paper, 20);
        auto p = l.print("RECEIPT LINE 1\n");
        EXPECT_EQ(p.result, QX_RESULT_SUCCESS) << val(p, "error");
        EXPECT_EQ(val(p, "printer"), "idle");
        EXPECT_NE(l.prn->rendered().find("RECEIPT LINE 1"), std::string::npos);
    }
}

} // namespace

namespace {

enum class op { print, drawer };

// Status answers among bytes that do not answer the request: a stray byte
// in front of a status byte (a framed reply's first byte: Epson "_", Seiko
// STX), a stale status in front of every answer (a byte at a time, or in a
// write of its own a moment ahead), every answer twice (in one write, cut
// between the copies, or the copy with the next answer), every reply again
// later a byte at a time. Each answer is taken for the request it answers:
// the printer is identified, a print is "printed" only when the printer
// said so after the text, never with its paper out, a drawer that opened
// reads open. On the test clock, moved on only once the printer's bytes
// have reached the host, so that no outcome hangs on thread timing.
TEST(EscStale, EachAnswerTakenForItsOwnRequest)
{
    auto star = [](unsigned char b2, unsigned char b3, unsigned char b5) {
        std::string m(9, '\0');
        m[0] = 0x23;
        m[1] = 0x02;
        m[2] = static_cast<char>(b2);
        m[3] = static_cast<char>(b3);
        m[5] = static_cast<char>(b5);
        return m;
    };
    const std::string star_shut = star(0, 0, 0), star_no_paper = star(0, 0, 0x08), star_jam = star(0, 0x08, 0);
    struct row {
        const char                         *what;
        const char                         *model;
        std::function<void(printer_sim &)> set;
        op                                  what_op;
        QX_result_t                         result;
        const char                         *printer; // print: "printer"; drawer: "cashdrawer"
        bool                                printed;
    } rows[] = {
        // One stray byte in front of one status byte.
        {"epson: '_' in front of the first status", "tm-t20ii",
         [](printer_sim &p) { p.junk_before_status(1, "_"); }, op::print, QX_RESULT_SUCCESS, "idle", true},
        {"epson: '_' in front of the first status after the text", "tm-t20ii",
         [](printer_sim &p) { p.junk_before_status(5, "_"); }, op::print, QX_RESULT_SUCCESS, "idle", true},
        {"epson out of paper: '_' in front of the paper status", "tm-t20ii",
         [](printer_sim &p) {
             p.set_paper(paper::out);
             p.junk_before_status(2, "_");
         },
         op::print, QX_RESULT_NOPAPER, "paper_out", false},
        {"epson: '_' in front of the drawer check before the kick", "tm-t20ii",
         [](printer_sim &p) { p.junk_before_status(1, "_"); }, op::drawer, QX_RESULT_SUCCESS, "open", false},
        {"epson: '_' in front of the drawer check after the kick", "tm-t20ii",
         [](printer_sim &p) { p.junk_before_status(2, "_"); }, op::drawer, QX_RESULT_SUCCESS, "open", false},
        {"seiko: STX in front of the first status", "rp-f10",
         [](printer_sim &p) { p.junk_before_status(1, "\x02"); }, op::print, QX_RESULT_SUCCESS, "idle", true},
        {"seiko out of paper: STX in front of the paper status", "rp-f10",
         [](printer_sim &p) {
             p.set_paper(paper::out);
             p.junk_before_status(2, "\x02");
         },
         op::print, QX_RESULT_NOPAPER, "paper_out", false},
        {"seiko: STX in front of the drawer check after the kick", "rp-f10",
         [](printer_sim &p) { p.junk_before_status(2, "\x02"); }, op::drawer, QX_RESULT_SUCCESS, "open", false},
        // A stale status in front of every answer, a byte every 50 ms.
        {"seiko: a stale jam in front, a byte every 50 ms", "rp-f10",
         [](printer_sim &p) { p.stale_before_status("\xA8", 50); }, op::print, QX_RESULT_SUCCESS, "idle", true},
        {"epson: a stale paper out in front, a byte every 50 ms", "tm-t20ii",
         [](printer_sim &p) { p.stale_before_status("\x72", 50); }, op::print, QX_RESULT_SUCCESS, "idle", true},
        {"epson out of paper mid-receipt: a stale all-clear in front, a byte every 50 ms", "tm-t20ii",
         [](printer_sim &p) {
             p.set_paper_after_print(paper::out);
             p.stale_before_status("\x12", 50);
         },
         op::print, QX_RESULT_NOPAPER, "paper_out", true},
        // A stale status in a write of its own, 30 ms ahead of every answer.
        {"epson: stale shut drawer 30 ms ahead", "tm-t20ii",
         [](printer_sim &p) { p.stale_ahead_of_status("\x16", 30); }, op::drawer, QX_RESULT_SUCCESS, "open", false},
        {"seiko: stale shut drawer 30 ms ahead", "rp-f10",
         [](printer_sim &p) { p.stale_ahead_of_status("\xA8", 30); }, op::drawer, QX_RESULT_SUCCESS, "open", false},
        {"star: stale shut drawer 30 ms ahead", "tsp650ii",
         [=](printer_sim &p) { p.stale_ahead_of_status(star_shut, 30); }, op::drawer, QX_RESULT_SUCCESS, "open",
         false},
        {"epson out of paper mid-receipt: stale all-clear 30 ms ahead", "tm-t20ii",
         [](printer_sim &p) {
             p.set_paper_after_print(paper::out);
             p.stale_ahead_of_status("\x12", 30);
         },
         op::print, QX_RESULT_NOPAPER, "paper_out", true},
        {"seiko out of paper mid-receipt: stale all-clear 30 ms ahead", "rp-f10",
         [](printer_sim &p) {
             p.set_paper_after_print(paper::out);
             p.stale_ahead_of_status("\xA0", 30);
         },
         op::print, QX_RESULT_NOPAPER, "paper_out", true},
        {"star: stale paper out 30 ms ahead", "tsp650ii",
         [=](printer_sim &p) { p.stale_ahead_of_status(star_no_paper, 30); }, op::print, QX_RESULT_SUCCESS, "idle",
         true},
        {"star: stale jam 30 ms ahead", "tsp650ii",
         [=](printer_sim &p) { p.stale_ahead_of_status(star_jam, 30); }, op::print, QX_RESULT_SUCCESS, "idle",
         true},
        // Every status answer twice in one write, or cut between the copies.
        {"seiko out of paper: each status twice in one write", "rp-f10",
         [](printer_sim &p) {
             p.set_paper(paper::out);
             p.repeat_status(2);
         },
         op::print, QX_RESULT_NOPAPER, "paper_out", false},
        {"seiko: each status twice, the copy in a write of its own", "rp-f10",
         [](printer_sim &p) { p.repeat_status(2, {1}, 20); }, op::print, QX_RESULT_SUCCESS, "idle", true},
        {"epson out of paper: each status twice, the copy in a write of its own", "tm-t20ii",
         [](printer_sim &p) {
             p.set_paper(paper::out);
             p.repeat_status(2, {1}, 20);
         },
         op::print, QX_RESULT_NOPAPER, "paper_out", false},
        // Every answer's copy with the next answer.
        {"epson: each copy with the next answer", "tm-t20ii", [](printer_sim &p) { p.repeat_with_next(true); },
         op::print, QX_RESULT_SUCCESS, "idle", true},
        {"seiko out of paper mid-receipt: each copy with the next answer", "rp-f10",
         [](printer_sim &p) {
             p.set_paper_after_print(paper::out);
             p.repeat_with_next(true);
         },
         op::print, QX_RESULT_NOPAPER, "paper_out", true},
        {"star: each copy with the next answer", "tsp650ii", [](printer_sim &p) { p.repeat_with_next(true); },
         op::print, QX_RESULT_SUCCESS, "idle", true},
        // The firmware reply's copy in front of the first status answer.
        {"star out of paper: each copy with the next answer", "tsp650ii",
         [](printer_sim &p) {
             p.set_auto_status(false);
             p.set_paper(paper::out);
             p.repeat_with_next(true);
         },
         op::print, QX_RESULT_NOPAPER, "paper_out", false},
        {"star: each copy with the next answer, drawer", "tsp650ii",
         [](printer_sim &p) { p.repeat_with_next(true); }, op::drawer, QX_RESULT_SUCCESS, "open", false},
        // Every reply again 0.2 s later, a byte every 50 ms.
        {"epson: each reply again later, a byte at a time", "tm-t20ii",
         [](printer_sim &p) { p.repeat_later(200, 50); }, op::print, QX_RESULT_SUCCESS, "idle", true},
        {"seiko: each reply again later, a byte at a time", "rp-f10",
         [](printer_sim &p) { p.repeat_later(200, 50); }, op::drawer, QX_RESULT_SUCCESS, "open", false},
        {"star out of paper mid-receipt: each reply again later, a byte at a time", "tsp650ii",
         [](printer_sim &p) {
             p.set_paper_after_print(paper::out);
             p.repeat_later(200, 50);
         },
         op::print, QX_RESULT_NOPAPER, "paper_out", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        esclane::lane l(r.model);
        l.use_clock();
        r.set(*l.prn);
        auto o = l.open();
        ASSERT_EQ(o.result, QX_RESULT_SUCCESS) << val(o, "error");
        const std::map<std::string, std::string> names = {
            {"tm-t20ii", "TM-T20II"}, {"rp-f10", "RP-F10"}, {"tsp650ii", "TSP650II"}};
        EXPECT_EQ(l.info("device_model"), names.at(r.model));
        if (r.what_op == op::print) {
            auto a = l.print("RECEIPT LINE 1\n");
            EXPECT_EQ(a.result, r.result) << val(a, "error");
            EXPECT_EQ(val(a, "printer"), r.printer);
            EXPECT_EQ(val(a, "error"), "<none>");
        } else {
            auto a = l.drawer();
            EXPECT_EQ(a.result, r.result) << val(a, "error");
            EXPECT_EQ(val(a, "cashdrawer"), r.printer);
            EXPECT_TRUE(l.prn->drawer_open());
        }
        EXPECT_EQ(l.prn->rendered().find("RECEIPT LINE 1") != std::string::npos, r.printed) << l.prn->rendered();
    }
}

} // namespace

namespace {

// The quiet that ends a status reply of a printer seen sending status
// unasked, on the test clock with the bytes written by hand: bytes that
// come less than ESC_REPLY_SETTLE_MS apart
// keep the reply open, whatever they are, and of the status bytes that
// came until the line was quiet the last is the answer. The Epson drawer
// check: 0x16 reads shut, 0x12 open; "_6" NUL is an identifying reply sent
// again, whose "6" (0x36) looks like a status byte (shut, offline).
TEST(EscStale, ReplyEndsOnceTheLineIsQuiet)
{
    constexpr int gap = ESC_REPLY_SETTLE_MS * 3 / 5;
    struct piece {
        int         after_ms;
        std::string bytes;
    };
    struct row {
        const char        *what;
        std::vector<piece> reply;
        const char        *drawer;
    } rows[] = {
        {"stale shut, the answer open behind it", {{0, "\x16"}, {gap, "\x12"}}, "open"},
        {"stale open, the answer shut behind it", {{0, "\x12"}, {gap, "\x16"}}, "closed"},
        {"noise, stale shut, noise, the answer open",
         {{0, std::string("\x00", 1)}, {gap, "\x16"}, {gap, "\x80"}, {gap, "\x12"}}, "open"},
        {"an identifying reply again a byte at a time, then the answer",
         {{0, "_"}, {gap, "6"}, {gap, std::string("\x00", 1)}, {gap, "\x12"}}, "open"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        opened l("tm-m10");
        // A printer seen sending its status twice for one request: from
        // then on its replies settle.
        l.prn->repeat_status(2);
        ASSERT_EQ(l.condition().result, QX_RESULT_SUCCESS);
        ASSERT_TRUE(l.priv().stray);
        l.prn->repeat_status(1);
        l.settle();
        l.prn->clear_records();
        esclane::testclock clk;
        l.prn->silence(true);
        // Each write reaches the driver before the clock moves on.
        size_t got   = l.taken_in();
        auto   write = [&](const std::string &bytes) {
            ASSERT_TRUE(l.prn->link().write(bytes));
            got += bytes.size();
            ASSERT_TRUE(l.wait_taken_in(got, 20000));
        };
        esclane::recorder rec;
        ASSERT_EQ(QX_dev_condition(l.dev, esclane::recorder::cb, &rec), QX_RESULT_SUCCESS);
        ASSERT_TRUE(l.wait_received(3));
        for (const auto &p : r.reply) {
            if (p.after_ms > 0)
                M_event_testclock_advance(static_cast<uint64_t>(p.after_ms));
            write(p.bytes);
        }
        // Nothing taken while the line is not quiet yet: the next request
        // goes out once it is.
        EXPECT_EQ(l.prn->received().size(), 3u);
        // The paper, offline and error checks, each answered at once, and
        // the error check asked again.
        for (size_t sent = 6; sent <= 15; sent += 3) {
            M_event_testclock_advance(ESC_REPLY_SETTLE_MS);
            ASSERT_TRUE(l.wait_received(sent, 20000)) << l.log();
            write("\x12");
        }
        M_event_testclock_advance(ESC_REPLY_SETTLE_MS);
        auto a = lane::wait(rec);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "cashdrawer"), r.drawer);
        EXPECT_EQ(val(a, "printer"), "idle");
        EXPECT_EQ(esclane::hexs(l.prn->received()), "10 04 01 10 04 04 10 04 02 10 04 03 10 04 03");
    }
}

} // namespace

namespace {

// Replies timed on the printer's clock (the test clock): every answer again
// 200 or 500 ms later (the printer busy meanwhile, its next answer behind
// the copy, or answering on), a stale status 100 to 200 ms ahead of every
// status answer (the printer busy meanwhile), a line never quiet (a status
// byte or 0xFF every 50 to 90 ms). Each family, print and drawer: a print is
// "printed" only when the printer's own answer after the text says so, a
// paper out found before the text fails it unprinted, a drawer that opened
// reads open; the outcome comes within its bound of the clock (a lone
// answer costs a few byte times, a printer seen sending status unasked a
// settle per answer, none of it the reply time-out).
TEST(EscStale, RepliesTimedOnThePrintersClock)
{
    enum class state { ok, out, out_after };
    struct fam {
        const char *model;
        std::string shut_stale, clear_stale; // a stale drawer-shut / all-clear status
        std::string noise;                  // status bytes and 0xFF of a line never quiet
    };
    std::string star_clear(9, '\0');
    star_clear[0] = 0x23;
    star_clear[1] = 0x02;
    const fam fams[] = {
        {"tm-t20ii", "\x16", "\x12", "\x12\xFF\x16"},
        {"tsp650ii", star_clear, star_clear, "\xFF\x23\xFF"},
        {"rp-f10", "\xA8", "\xA0", "\xA0\xFF\xA8"},
    };
    struct fault {
        const char                                       *what;
        std::function<void(printer_sim &, const fam &)> set;
        uint64_t                                          print_ms, drawer_ms; // bounds on the clock
    };
    const std::vector<int> gaps = {50, 70, 90, 60, 80};
    const fault faults[] = {
        {"none", [](printer_sim &, const fam &) {}, 100, 100},
        {"copy 200 ms later, busy", [](printer_sim &p, const fam &) { p.copy_later(200, true); }, 12000, 12000},
        {"copy 500 ms later, busy", [](printer_sim &p, const fam &) { p.copy_later(500, true); }, 25000, 25000},
        {"copy 200 ms later", [](printer_sim &p, const fam &) { p.copy_later(200, false); }, 12000, 12000},
        {"copy 500 ms later", [](printer_sim &p, const fam &) { p.copy_later(500, false); }, 12000, 12000},
        {"stale drawer shut 100 ms ahead", [](printer_sim &p, const fam &f) { p.stale_lead(f.shut_stale, 100); },
         12000, 12000},
        {"stale all-clear 200 ms ahead", [](printer_sim &p, const fam &f) { p.stale_lead(f.clear_stale, 200); },
         12000, 12000},
        // A noise status next to an answer looks like a printer that sends
        // status unasked: from then on each reply waits out its cap.
        {"never quiet", [&](printer_sim &p, const fam &f) { p.noise(f.noise, gaps); }, 30000, 30000},
    };
    for (const auto &f : fams) {
        for (const auto &fl : faults) {
            for (state st : {state::ok, state::out, state::out_after}) {
                for (bool drawer : {false, true}) {
                    if (drawer && st != state::ok)
                        continue;
                    SCOPED_TRACE(std::string(f.model) + ", " + fl.what + (drawer ? ", drawer" : ", print") +
                                 (st == state::out ? ", paper out" : st == state::out_after ? ", paper out mid-receipt" : ""));
                    esclane::lane l(f.model);
                    // The open on the clock too: a reply of the open late
                    // only because the machine is loaded would have the
                    // driver read this clean printer carefully.
                    l.use_clock();
                    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
                    if (st == state::out)
                        l.prn->set_paper(paper::out);
                    if (st == state::out_after)
                        l.prn->set_paper_after_print(paper::out);
                    fl.set(*l.prn, f);
                    const uint64_t from = M_event_testclock_now_ms();
                    if (drawer) {
                        auto a = l.drawer();
                        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
                        EXPECT_EQ(val(a, "cashdrawer"), "open");
                        EXPECT_LE(M_event_testclock_now_ms() - from, fl.drawer_ms);
                        continue;
                    }
                    auto a = l.print("RECEIPT LINE 1\n");
                    EXPECT_LE(M_event_testclock_now_ms() - from, fl.print_ms);
                    const bool printed = l.prn->rendered().find("RECEIPT LINE 1") != std::string::npos;
                    if (st == state::ok) {
                        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
                        EXPECT_EQ(val(a, "printer"), "idle");
                        EXPECT_TRUE(printed);
                    } else {
                        // Never a success; no paper, or a failure to tell
                        // the answers apart, never another printer fault.
                        EXPECT_EQ(a.result, QX_RESULT_NOPAPER) << val(a, "error");
                        EXPECT_EQ(val(a, "printer"), "paper_out");
                        EXPECT_EQ(printed, st == state::out_after);
                    }
                }
            }
        }
    }
}

} // namespace
