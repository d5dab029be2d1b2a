// EPE EMV load against the simulated terminal: the files written (read
// back with xmllint), their order, the load id cached only after the
// terminal took the configuration, the approval numbers, the AID entries
// by brand, and the welcome image (replaced only while the stock one shows;
// libpng reads the built-in image).
#include "devices/drivers/support_epe_lane.hpp"
#include "sim/epe_sim_pay.hpp"

#include <zorvane/qx_load.h>

#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using epelane::lane;
using epelane::val;
using stub::answer;
using stub::recorder;

namespace {

// Bytes whose CRC-32 is the terminal's stock welcome image checksum.
std::string stock_image()
{
    // The digits are read two at a time, so the length must stay even: "53" becomes the byte 0x53.
    // The expected checksum is a property of these exact bytes, so a change to any digit makes
    // this image count as a custom one.
    std::string h = "53544f434b2d57454c434f4d452d494d41474575e63ec3", out;
    for (size_t i = 0; i < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Each element is here for something the first test checks after the rewrite: an old AID and
// comments that must go, two Tags lists that must become one, two kernels that must become one,
// and a startemv event whose variables must be extended. The failure test also compares this text
// byte for byte, so it doubles as the untouched file.
const char k_conf[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<EMVConfig>
  <EMVTables comment="factory">
    <AIDList><APP AID="A0000000999090" comment="old"/></AIDList>
    <Tags><Tag name="9F1A" value="0124"/></Tags>
    <Tags><Tag name="5F2A" value="0124"/></Tags>
    <ApprovedConfigurations><Configuration ApprovalNumber="old"/></ApprovedConfigurations>
    <EmvResponses><Event Name="startemv" Variables="Emv.Status"/></EmvResponses>
    <CLKernels><Kernel Id="00"/><Kernel Id="03"/></CLKernels>
  </EMVTables>
</EMVConfig>
)";

// The caller owns the result until set_load hands it to a device. Only the LOA id varies between
// tests; the load id is LOAD-42 in each load, including those that are expected to fail.
QX_load_t *make_load(const char *loa)
{
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_COUNTRYCODE, "0840", 0);
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_CURRENCYEXP, "02", 0);
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_LOA_ID, loa, 0);
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_LOADID, "LOAD-42", 0);
    // The last argument separates the two entries of one AID. Visa has both 0 and 1 and ends up
    // with an APP and a CLAPP element, while US debit also sets 1 here and must still get no
    // CLAPP.
    QX_load_set_emvfield(ld, "A0000000031010", QX_LOAD_EMV_DESCRIPTION, "VISA", 0);
    QX_load_set_emvfield(ld, "A0000000031010", QX_LOAD_EMV_DESCRIPTION, "VISA", 1);
    QX_load_set_emvfield(ld, "A0000000041010", QX_LOAD_EMV_DESCRIPTION, "MASTERCARD", 0);
    // No description is set with a last argument of 1 for this AID; the limit alone has to be
    // enough to produce its CLAPP element. 50.00 is expected there as 000000005000.
    QX_load_set_emvfield(ld, "A0000000041010", QX_LOAD_EMV_NOCVM_LIMIT, "50.00", 1);
    QX_load_set_emvfield(ld, "A0000006200620", QX_LOAD_EMV_DESCRIPTION, "US DEBIT", 0);
    QX_load_set_emvfield(ld, "A0000006200620", QX_LOAD_EMV_DESCRIPTION, "US DEBIT", 1);
    // The modulus has ten hex digits, so the key file must give it a Keylen of 5. The second key
    // has the three-byte exponent 010001, which the test expects to be written as 01.
    QX_load_add_capk(ld, "A000000003", "92", "AABBCCDDEE", "03", "1122334455");
    QX_load_add_capk(ld, "A000000004", "F1", "A0B0C0", "010001", "99887766");
    return ld;
}

// Takes ownership of ld: the device's old load is destroyed first, so the caller must not destroy
// or reuse the pointer afterwards. Both steps share one callback, so nothing else on the loop can
// run between the destroy and the assignment and find a dangling load.
void set_load(lane &l, QX_load_t *ld)
{
    stub::on_loop([&] {
        QX_load_destroy(l.dev->load);
        l.dev->load = ld;
    });
}

// Starts the load and then moves time along for it, since the flow stops on timers that a frozen
// test clock would never fire. The same load stays on the device afterwards, so a second call
// repeats it without another set_load.
answer run_load(lane &l)
{
    recorder r;
    stub::start_op(l.dev, 40, [](QX_dev_t *d) { return d->funcs.load(d, true); }, r);
    // The loop ends as soon as the recorder holds an answer. The bound of 10000 rounds keeps a
    // stuck flow from looping forever; at 2 ms per idle round that is about 20 seconds of
    // sleeping.
    for (int i = 0; i < 10000 && r.copy().empty(); i++) {
        uint64_t left = 0;
        stub::on_loop([&] {
            // Takes the first running timer of the two, and skips one not created yet. The timers
            // are read on the loop, and left stays 0 when neither is pending.
            for (M_event_timer_t *t : {l.dev->delay_timer, l.dev->reconnect_timer})
                if (left == 0 && t != nullptr && M_event_timer_get_status(t))
                    left = M_event_timer_get_remaining_ms(t);
        });
        // With a test clock the pending delay is jumped over in one step. Without one, as in the
        // tests that create no testclock, the thread just sleeps and the timers run in real time.
        if (left != 0 && M_event_testclock_active())
            M_event_testclock_advance(left);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return lane::wait(r);
}

// The file exists exactly as long as the object, so keep it in scope until the last command or
// library call that uses path has finished.
struct tmpfile_ {
    std::string path;
    explicit tmpfile_(const std::string &data)
    {
        // mkstemp replaces the X characters in place, so this must be a writable array, and path
        // can be copied only after the call.
        char p[] = "/tmp/epeloadXXXXXX";
        int  fd  = mkstemp(p);
        path     = p;
        if (fd >= 0) {
            (void)!write(fd, data.data(), data.size());
            close(fd);
        }
    }
    ~tmpfile_() { unlink(path.c_str()); }
};

std::string run(const std::string &cmd)
{
    std::string out;
    FILE       *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    int rc = pclose(f);
    // A failing command gets a prefix, so its output cannot be mistaken for an expected value. The
    // number is the raw status from pclose, not the exit code: on Linux an exit code of 1 shows as
    // 256.
    return rc == 0 ? out : "<rc " + std::to_string(rc) + ">" + out;
}

// xmllint as the oracle: well-formed, then the value of an XPath.
std::string xpath(const std::string &doc, const std::string &expr)
{
    tmpfile_    f(doc);
    // The expression sits between single quotes for the shell, so it must contain none itself;
    // XPath strings use double quotes instead. The first command prints nothing for a well-formed
    // file, and on a parse error the && stops the second, leaving the error text as the result.
    // That text then shows up in the failed comparison.
    std::string out = run("xmllint --noout " + f.path + " 2>&1 && xmllint --xpath '" + expr + "' " + f.path + " 2>&1");
    // xmllint ends its output with a newline, which would break the exact comparisons.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace

TEST(EpeLoad, WritesKeysRangesConfigurationThenImage)
{
    // Declared before the lane so that it outlives it; run_load needs an active test clock to jump
    // over the delays.
    epelane::testclock clock;
    sim::epe_profile   prof;
    prof.files["pinpad/files/EMV_CONF.XML"] = k_conf;
    prof.files["pinpad/files/Welcome.png"]  = stock_image();
    lane l(prof);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    set_load(l, make_load("1C"));
    // The open also sends requests, among them a read of EMV_CONF.XML, so only those after this
    // index belong to the load.
    size_t from = l.term->requests().size();
    answer a    = run_load(l);
    ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("LOAD-42", l.info("loadid"));

    std::vector<std::string> t;
    auto                     reqs = l.term->requests();
    for (size_t i = from; i < reqs.size(); i++)
        t.push_back(reqs[i].target);
    // Guards the indexing below: the eight ordered requests plus at least one more, which leaves
    // room for the restart.
    ASSERT_GE(t.size(), 9u);
    // The package is cleared twice, once before the configuration files and once more before the
    // image. The image is read first, because the second clear and the put follow only when the
    // stock image is found.
    const std::vector<std::string> want = {
        "/cgi-bin/package/clear",
        "/cgi-bin/file/put?path=pinpad%2Ffiles%2FEMV_CAPK.XML",
        "/cgi-bin/file/put?path=pinpad%2Ffiles%2FCardRanges.xml",
        "/cgi-bin/file/get?path=pinpad%2Ffiles%2FEMV_CONF.XML",
        "/cgi-bin/file/put?path=pinpad%2Ffiles%2FEMV_CONF.XML",
        "/cgi-bin/file/get?path=pinpad%2Ffiles%2FWelcome.png",
        "/cgi-bin/package/clear",
        "/cgi-bin/file/put?path=pinpad%2Ffiles%2FWelcome.png",
    };
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(want[i], t[i]) << i;
    // Only the presence of the restart is checked, not its position.
    EXPECT_NE(t.end(), std::find(t.begin(), t.end(), "/cgi-bin/platform/restart?time=10"));

    auto files = l.term->profile().files;
    const std::string capk = files["pinpad/files/EMV_CAPK.XML"];
    ASSERT_FALSE(capk.empty());
    EXPECT_EQ('\n', capk.back());
    EXPECT_EQ("01", xpath(capk, "string(//PK[@RID=\"A000000004\"]/@Exponent)"));
    EXPECT_EQ("03", xpath(capk, "string(//PK[@RID=\"A000000003\"]/@Exponent)"));
    EXPECT_EQ("5", xpath(capk, "string(//PK[@RID=\"A000000003\"]/@Keylen)"));
    EXPECT_EQ("1122334455", xpath(capk, "string(//PK[@Index=\"92\"]/@Hash)"));
    // XPath cannot see the order of attributes, so the raw text is searched to pin it.
    EXPECT_NE(std::string::npos, capk.find("<PK RID=\"A000000003\" Index=\"92\" Exponent=\"03\" Keylen=\"5\" Expdate="));

    const std::string ranges = files["pinpad/files/CardRanges.xml"];
    EXPECT_EQ("19", xpath(ranges, "count(//range)"));
    EXPECT_EQ("9999999999999999999", xpath(ranges, "string(//range[@id=\"19\"]/@to)"));
    EXPECT_EQ("4", xpath(ranges, "string(//key/DukptSlotId)"));

    const std::string conf = files["pinpad/files/EMV_CONF.XML"];
    struct row {
        const char *expr;
        const char *want;
    };
    // Several values can be traced to make_load: 0840 replaces the factory's 0124, the currency
    // exponent 02 appears as tag 5F36, and the LOA id 1C sits inside the approval number. The zero
    // counts matter as much as the values, since they show that factory entries were removed and
    // not merely added to.
    const std::vector<row> rows = {
        {"count(//@comment)", "0"},
        {"count(//EMVTables/Tags)", "1"},
        {"string(//Tags/Tag[@name=\"9F1A\"]/@value)", "0840"},
        {"string(//Tags/Tag[@name=\"5F36\"]/@value)", "02"},
        {"string(//Zorvane/loadid)", "LOAD-42"},
        {"string(//ApprovedConfigurations/Configuration/@ApprovalNumber)", "2-03804-1-1C-ULVS-0217-4.3.e"},
        {"count(//CLKernels/Kernel)", "1"},
        {"string(//CLKernels/Kernel/@PTags)", "019F09010202020200"},
        {"string(//Options/CLMSD/@Enabled)", "false"},
        {"string(//Options/Compat/@Tag9F33)", "Rebuild"},
        {"string(//EmvResponses/Event[@Name=\"startemv\"]/@Variables)",
         "Emv.Status,E2EEncType,E2EEncryptionStatus,DUKPTP2P.KSN"},
        {"count(//EmvResponses/Event)", "5"},
        {"count(//APP[@AID=\"A0000000999090\"])", "0"},
        // Mastercard contactless: its kernel, control and rows.
        {"string(//CLAPP[@AID=\"A0000000041010\"]/@Kernel)", "02"},
        {"string(//CLAPP[@AID=\"A0000000041010\"]/@Control)", "A0"},
        {"string(//CLAPP[@AID=\"A0000000041010\"]/@SupportedVersions)", "0002"},
        {"count(//CLAPP[@AID=\"A0000000041010\"]/Tag[@name=\"EQ31\" or @name=\"EQ32\" or @name=\"EQ33\"])", "0"},
        {"count(//CLAPP[@AID=\"A0000000041010\"]/Tag[@name=\"EQ34\"])", "1"},
        {"count(//CLAPP[@AID=\"A0000000041010\"]/Tag)", "21"},
        {"string(//CLAPP[@AID=\"A0000000041010\"]/Tag[@name=\"DF8126\"]/@value)", "000000005000"},
        {"string(//CLAPP[@AID=\"A0000000041010\"]/Tag[@name=\"DF811B\"]/@value)", "B0"},
        // Visa contactless.
        {"string(//CLAPP[@AID=\"A0000000031010\"]/@Kernel)", "03"},
        {"string(//CLAPP[@AID=\"A0000000031010\"]/@Control)", "03"},
        {"count(//CLAPP[@AID=\"A0000000031010\"]/Tag[@name=\"EQ31\" or @name=\"EQ32\" or @name=\"EQ33\" or "
         "@name=\"9F66\"])",
         "4"},
        {"string(//CLAPP[@AID=\"A0000000031010\"]/Tag[@name=\"EQ33\"]/@value)", "000000005000"},
        {"string(//APP[@AID=\"A0000000031010\"]/@Control)", "04"},
        {"string(//APP[@AID=\"A0000000031010\"]/Tag[@name=\"EQ05\"]/@value)", "0000000000FC500C8800FC500C8800"},
        // US debit: contact only.
        {"count(//APP[@AID=\"A0000006200620\"])", "1"},
        {"count(//CLAPP[@AID=\"A0000006200620\"])", "0"},
        {"count(//APP[@AID=\"A0000006200620\"]/Tag)", "5"},
    };
    // One xmllint run answers every expression.
    std::string all = "concat(";
    // Each value is followed by a #, so the output starts 0#1#0840#02#LOAD-42#. This works only
    // while no value contains a # itself. The empty string added after the loop closes the
    // argument list behind the last comma.
    for (const auto &r : rows)
        all += std::string(r.expr) + ",\"#\",";
    all += "\"\")";
    std::string got = xpath(conf, all);
    for (const auto &r : rows) {
        // If the # is missing, for example because xmllint failed, the first affected row shows
        // the whole remaining output and the rows after it compare against an empty string.
        size_t cut = got.find('#');
        EXPECT_EQ(r.want, got.substr(0, cut)) << r.expr;
        got = cut == std::string::npos ? "" : got.substr(cut + 1);
    }

    // The built-in image replaced the stock one.
    const std::string png = files["pinpad/files/Welcome.png"];
    tmpfile_          f(png);
    png_image         img{};
    // libpng requires the version to be set before the read begins; the rest of the structure must
    // be zero. Beginning the read parses only the header, which is enough for the size and format.
    img.version = PNG_IMAGE_VERSION;
    ASSERT_NE(0, png_image_begin_read_from_file(&img, f.path.c_str()));
    EXPECT_EQ(320u, img.width);
    EXPECT_EQ(240u, img.height);
    EXPECT_EQ(static_cast<png_uint_32>(PNG_FORMAT_RGBA), img.format);
    // The read is never finished, so the memory libpng allocated at its beginning has to be
    // released here.
    png_image_free(&img);
}

TEST(EpeLoad, FailuresKeepTheLoadIdAndCustomImagesStay)
{
    sim::epe_profile prof;
    prof.files["pinpad/files/EMV_CONF.XML"] = k_conf;
    prof.files["pinpad/files/Welcome.png"]  = "A CUSTOM IMAGE";
    lane l(prof);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    // Both failing loads carry LOAD-42, so comparing with this earlier value shows that a failure
    // did not store the new id.
    std::string before = l.info("loadid");

    // An unsupported LOA id: the configuration is not written.
    set_load(l, make_load("5C"));
    size_t from = l.term->requests().size();
    answer a    = run_load(l);
    EXPECT_EQ(QX_RESULT_GENERICFAIL, a.result);
    EXPECT_EQ("emv load failure: unsupported config '5C'", val(a, "error"));
    EXPECT_EQ(before, l.info("loadid"));
    auto reqs = l.term->requests();
    for (size_t i = from; i < reqs.size(); i++)
        EXPECT_NE("/cgi-bin/file/put?path=pinpad%2Ffiles%2FEMV_CONF.XML", reqs[i].target);
    EXPECT_EQ(k_conf, l.term->profile().files["pinpad/files/EMV_CONF.XML"]);

    // The terminal refuses the configuration: the load id is not cached.
    set_load(l, make_load("2C"));
    sim::epe_fault refuse;
    refuse.match        = "file/put";
    // The HTTP status reports success and the refusal is only in the body, so the driver has to
    // read the response to notice it.
    refuse.status       = 200;
    refuse.replace      = true;
    refuse.content_type = "text/xml";
    refuse.body         = "<response>1</response>";
    // The clear, the keys, the ranges and the read pass; the configuration
    // is refused.
    for (int i = 0; i < 4; i++)
        l.term->script(sim::epe_fault{});
    l.term->script(refuse);
    a = run_load(l);
    EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result);
    EXPECT_EQ("failed to update EMV config file", val(a, "error"));
    EXPECT_EQ(before, l.info("loadid"));

    // The scripted entries are used up by now, so the same load, still on the device after the
    // refusal, goes through.
    a = run_load(l);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");

    // A custom image stays, and nothing reboots the terminal.
    reqs = l.term->requests();
    // The image read being the very last request rules out a second clear, an image put and a
    // restart in one check.
    EXPECT_EQ("/cgi-bin/file/get?path=pinpad%2Ffiles%2FWelcome.png", reqs.back().target);
    EXPECT_EQ("A CUSTOM IMAGE", l.term->profile().files["pinpad/files/Welcome.png"]);
    EXPECT_EQ("LOAD-42", l.info("loadid"));
}

// Terminal files that repeat or nest the tables the rewrite looks up: the
// first table set is the one rewritten, elements of the same name inside
// others go with them (never freed twice or used once freed), and a set
// without the lists fails without writing the configuration.
TEST(EpeLoad, RepeatedAndNestedTablesInTheTerminalFile)
{
    // A null error marks a case that must succeed; otherwise the file must come back unchanged
    // with this message.
    struct row {
        const char *name;
        const char *conf;
        QX_result_t result;
        const char *error;
    };
    // In the first case the second table set does have an AIDList, so the error shows that the
    // search stays in the first set. The second case has no CLKernels at all, yet one kernel is
    // expected, so the rewrite has to create the list.
    const row rows[] = {
        {"empty set first",
         "<?xml version=\"1.0\"?><emv><EMVTables/><EMVTables><AIDList/><Tags/><ApprovedConfigurations/>"
         "<EmvResponses/></EMVTables></emv>",
         QX_RESULT_DEVICE_ERROR, "emv load failure: couldn't find //EMVTables/AIDList"},
        {"sets nested in a list",
         "<?xml version=\"1.0\"?><emv><EMVTables><AIDList/><Tags/><ApprovedConfigurations/><EmvResponses/>"
         "<EMVTables><AIDList><EMVTables><AIDList/></EMVTables></AIDList></EMVTables></EMVTables></emv>",
         QX_RESULT_SUCCESS, nullptr},
        {"kernels nested in a kernel",
         "<?xml version=\"1.0\"?><emv><EMVTables><AIDList/><Tags/><ApprovedConfigurations/><EmvResponses/>"
         "<CLKernels><Kernel Id=\"01\"><CLKernels><Kernel Id=\"02\"/></CLKernels></Kernel><Kernel Id=\"00\"/>"
         "</CLKernels></EMVTables></emv>",
         QX_RESULT_SUCCESS, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sim::epe_profile prof;
        prof.files["pinpad/files/EMV_CONF.XML"] = r.conf;
        lane l(prof);
        ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
        set_load(l, make_load("2C"));
        answer a = run_load(l);
        EXPECT_EQ(r.result, a.result) << val(a, "error");
        std::string written = l.term->profile().files["pinpad/files/EMV_CONF.XML"];
        if (r.error != nullptr) {
            EXPECT_EQ(r.error, val(a, "error"));
            EXPECT_EQ(r.conf, written);
            continue;
        }
        // The second case starts with three EMVTables elements, one inside the other, so a count
        // of 1 shows that the nested ones left with their parents.
        EXPECT_EQ("1", xpath(written, "count(//EMVTables)"));
        EXPECT_EQ("1", xpath(written, "count(//CLKernels/Kernel)"));
        // No input uses the id 05, so this kernel must come from the rewrite and not be a survivor
        // of the old list.
        EXPECT_EQ("05", xpath(written, "string(//CLKernels/Kernel/@Id)"));
        EXPECT_EQ("LOAD-42", xpath(written, "string(//Zorvane/loadid)"));
        EXPECT_NE("0", xpath(written, "count(//AIDList/APP)"));
    }
}
