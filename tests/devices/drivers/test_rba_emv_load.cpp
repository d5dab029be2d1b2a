// RBA and UPP EMV configuration loading against the simulated terminal:
// the three configuration files (read by the terminal's own reader, and by
// libxml2 as the oracle of well-formedness), the AID processing message, the
// contactless switch and the contactless file chosen per payment.
#include "devices/drivers/support_rba_lane.hpp"

#include <zorvane/qx_load.h>

#include <libxml/parser.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using rbalane::lane;
using rbalane::val;
using sim::rba_profile;
using stub::answer;
using stub::recorder;
namespace r = sim::rba;

// Runs whole EMV configuration loads against a simulated terminal and checks what arrives there. A
// test opens a lane, swaps in a prepared load with set_load and starts do_load; it then looks at
// the messages sent since a remembered position and at the XML files the terminal stored.
// read_file flattens such a file into path and value pairs in file order, which leaf and record
// search. The lane must be opened before set_load, since set_load writes into the lane's device.
// The last test starts payments without loading first and checks which contactless file is named.
const std::string FS = "\x1c";
const std::string GS = "\x1d";

// The recorder lives on this stack frame, so the function must not return before the operation has
// ended; lane::wait sees to that. EXPECT is used because ASSERT cannot appear in a function that
// returns a value.
answer do_load(lane &l, bool full = false)
{
    recorder rec;
    EXPECT_EQ(QX_dev_load(l.dev, full, recorder::cb, &rec), QX_RESULT_SUCCESS);
    return lane::wait(rec);
}

// The device owns its load. The old one is freed and the new one taken over on the loop thread, so
// the caller must neither free load nor use it again.
void set_load(lane &l, QX_load_t *load)
{
    stub::on_loop([&] {
        QX_load_destroy(l.dev->load);
        l.dev->load = load;
    });
}

// Two RIDs of two contact AIDs each, CA keys of two RIDs (three and one),
// contactless Visa, Mastercard and American Express.
QX_load_t *sample_load(const std::string &amex_floor = "9999.99")
{
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, "A0000000031010", 1, "VISA CREDIT", 0);
    QX_load_set_emvfield(ld, "A0000000031010", 14, "10.00", 0);
    QX_load_set_emvfield(ld, "A0000000031010", 5, "25.00", 0);
    // Field 29 is what makes the first AID processing entry differ in its PIN bypass columns; the
    // load in WithoutContactless lacks it and gets zeros there.
    QX_load_set_emvfield(ld, "A0000000031010", 29, "1", 0);
    QX_load_set_emvfield(ld, "A0000000032010", 1, "VISA ELECTRON", 0);
    QX_load_set_emvfield(ld, "A0000000041010", 9, "E0F8C8", 0); // no description
    QX_load_set_emvfield(ld, "A0000000043060", 1, "MAESTRO", 0);
    QX_load_set_emvfield(ld, nullptr, 9, "E0F8C8", 0);
    QX_load_set_emvfield(ld, "A0000000031010", 6, "100.00", 1);
    QX_load_set_emvfield(ld, "A0000000041010", 9, "E068C8", 1);
    QX_load_set_emvfield(ld, "A0000000041010", 7, "100.00", 1);
    QX_load_set_emvfield(ld, "A00000002501", 5, "25.00", 1);
    QX_load_set_emvfield(ld, "A00000002501", 6, amex_floor.c_str(), 1);
    QX_load_add_capk(ld, "A000000003", "01", "C696034213D7D8546984579D1D0F0EA5", "03", "A5B5");
    QX_load_add_capk(ld, "A000000003", "07", "A89F25A56FA6DA258C8CA8B40427D927", "03", "B4BC");
    QX_load_add_capk(ld, "A000000003", "08", "D9FD6ED75D51D0E30664BD157023EAA1", "03", "20D2");
    QX_load_add_capk(ld, "A000000004", "05", "B8048ABC30C90D976336543E3FD7091C", "03", "EBFA");
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_LOADID, "LOAD-1", 0);
    return ld;
}

using leaves_t = std::vector<std::pair<std::string, std::string>>;

// Reads the file twice on purpose. The terminal's reader gives the leaves the tests compare, while
// libxml2 is a second opinion on the syntax, so a mistake shared by writer and simulated reader
// still shows.
leaves_t read_file(lane &l, const std::string &name)
{
    r::tlv_node top;
    std::string err;
    EXPECT_TRUE(l.term->tlvtree(name, &top, &err)) << name << ": " << err;
    EXPECT_EQ(r::check_tlvtree(top), "") << name;
    std::string xml = l.term->file(name);
    xmlDocPtr   doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), name.c_str(), nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(doc, nullptr) << name << " is not well-formed";
    // Also reached when parsing failed, since EXPECT goes on; xmlFreeDoc accepts null.
    xmlFreeDoc(doc);
    return r::tlv_leaves(top);
}

// Returns the first leaf with exactly this path. The marker for a missing leaf differs from an
// empty string, so a leaf that is present but empty is not taken for an absent one.
std::string leaf(const leaves_t &v, const std::string &path)
{
    for (const auto &[p, x] : v)
        if (p == path)
            return x;
    return "<none>";
}

// The leaves of the contactless record of an AID (the nth such record).
std::map<std::string, std::vector<std::string>> record(const leaves_t &v, const std::string &aid, int nth = 0)
{
    const std::string base = "0x0/0xBF918800/0x1000/";
    std::map<std::string, std::vector<std::string>> out;
    // Starts at -1 so that the first matching AID counts up to 0, the default nth.
    int                                              seen = -1;
    bool                                             in   = false;
    for (const auto &[p, x] : v) {
        if (p.rfind(base, 0) != 0)
            continue;
        std::string tag = p.substr(base.size());
        if (tag == "0x9F06" || tag == "0x9FA15D") {
            // A record starts with its AID (JCB: its name first).
            if (tag == "0x9FA15D" && x == "4A43422D50") {
                in = false;
                continue;
            }
            if (tag == "0x9F06") {
                in = x == aid && ++seen == nth;
                if (in)
                    out.clear();
            }
        }
        if (in)
            out[tag].push_back(x);
    }
    return out;
}

TEST(RbaEmvLoad, ContactFile)
{
    lane l(rba_profile::make_rba("iSC250", 230004));
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    set_load(l, sample_load());
    auto a = do_load(l);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto c = read_file(l, "EMVCONTACT.XML");
    for (const char *rec : {"0x1001", "0x1002", "0x1003", "0x1004"})
        EXPECT_NE(leaf(c, std::string("0x0/0x1000/") + rec + "/0x9F06"), "<none>") << rec;
    // The sample has four contact AIDs. American Express has contactless fields only, so no fifth
    // record may appear.
    EXPECT_EQ(leaf(c, "0x0/0x1000/0x1005/0x9F06"), "<none>");
    // The leading 07 is the length of the AID in bytes, 14 hex digits being 7 bytes.
    EXPECT_EQ(leaf(c, "0x0/0x1000/0x1001/0x9F06"), "07A0000000031010");
    // Names are written as hex text: this is "VISA CREDIT". The third AID has no description in
    // the sample and gets "UNKNOWN" in the next line.
    EXPECT_EQ(leaf(c, "0x0/0x1000/0x1001/0x9FFF00"), "5649534120435245444954");
    EXPECT_EQ(leaf(c, "0x0/0x1000/0x1003/0x9FFF00"), "554E4B4E4F574E");
    // 10.00 is 1000 cents, written in binary form as hex 3E8. The 25.00 two checks further down
    // appears as the decimal digits 00002500, so the two amounts must not share a conversion.
    EXPECT_EQ(leaf(c, "0x0/0x1000/0x1001/0x9F812B"), "000003E8");
    EXPECT_EQ(leaf(c, "0x0/0x1000/0x1002/0x9F812B"), "00000000");
    EXPECT_EQ(leaf(c, "0x0/0x1000/0x1001/0x9F1B"), "00002500");
    EXPECT_EQ(leaf(c, "0x0/0x1000/0x1002/0x9F1B"), "00000000");
    EXPECT_EQ(leaf(c, "0x0/0x1000/0x1003/0x9F33"), "E0F8C8");
    EXPECT_EQ(leaf(c, "0x0/0x1000/0x1001/0x9F1A"), "0840");
    EXPECT_EQ(leaf(c, "0x0/0x1000/0x1001/0x9F841D"), "00");
    for (const char *rec : {"0x1101", "0x1102", "0x1103", "0x1104"})
        EXPECT_NE(leaf(c, std::string("0x0/0x1100/") + rec + "/0x9F8123"), "<none>") << rec;
    // CA keys are numbered straight through all RIDs, so the single key of the second RID follows
    // the three of the first as 1104.
    EXPECT_EQ(leaf(c, "0x0/0x1100/0x1104/0x9F06"), "A000000004");
    EXPECT_EQ(leaf(c, "0x0/0x1100/0x1101/0x9F8123"), "C696034213D7D8546984579D1D0F0EA5"); // unchanged
    EXPECT_EQ(leaf(c, "0x0/0x1100/0x1105/0x9F06"), "<none>");
    EXPECT_EQ(leaf(c, "0x0/0x1300/0x1301/0x9F8450"), "44454641554C54");
    EXPECT_EQ(leaf(c, "0x0/0x1300/0x1301/0x9F35"), "22");
    EXPECT_EQ(leaf(c, "0x0/0x1300/0x1301/0x9F8460"), "01");
    // The file starts with the declaration and is indented with tabs.
    std::string x = l.term->file("EMVCONTACT.XML");
    EXPECT_EQ(x.substr(0, x.find('\n')), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>");
    EXPECT_NE(x.find("\n\t<node tag=\"0x0\">"), std::string::npos);
    // Starts with the opposite of the expected value, so the check cannot pass unless the flag was
    // really read. The read happens on the loop thread, which owns the device.
    bool reboot = false;
    stub::on_loop([&] { reboot = l.dev->needs_reboot != 0; });
    EXPECT_TRUE(reboot);
}

TEST(RbaEmvLoad, ContactlessFiles)
{
    lane l(rba_profile::make_rba("iSC250", 230004));
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    set_load(l, sample_load());
    // Remembers how many messages opening the lane took, so that only those of the load are
    // examined.
    size_t from = l.sent().size();
    ASSERT_EQ(do_load(l).result, QX_RESULT_SUCCESS);
    auto s = l.sent_since(from);
    // AID processing: one entry per table row, PIN bypass where allowed.
    std::string ap;
    for (const auto &m : s)
        if (m.rfind("60.21" + GS, 0) == 0)
            ap = m;
    // Entries are separated by FS. Only the first carries the "60." prefix and later ones start
    // with "21", which is why the searches below look for FS followed by 21.
    EXPECT_EQ(ap.substr(0, ap.find(FS)), "60.21" + GS + "1" + GS + "A0000000031010   55 2 02 0 0 0 2");
    EXPECT_NE(ap.find(FS + "21" + GS + "2" + GS + "A0000000041010   55 0 01 0 0 0 0" + FS), std::string::npos);
    EXPECT_NE(ap.find(FS + "21" + GS + "12" + GS + "A0000000651010   55 0 08 0 0 0 0"), std::string::npos);
    EXPECT_EQ(ap.find(GS + "13" + GS), std::string::npos); // RBA: 12 rows
    // The 9 switches contactless on; a load without contactless data sends 0 in the same place, as
    // WithoutContactless checks.
    EXPECT_NE(std::find(s.begin(), s.end(), "60.8" + GS + "1" + GS + "9" + FS), s.end());

    auto cl = read_file(l, "EMVCLESS.XML");
    auto pr = read_file(l, "EMVCLPR.XML");
    EXPECT_EQ(leaf(cl, "0x0/0x9F918801"), "44656661756C7420506172616D6574657273");
    auto amex = record(cl, "A00000002501");
    // Needed before the lookups, because operator[] on a missing tag would quietly create an empty
    // vector.
    ASSERT_FALSE(amex.empty());
    // 25.00 is 2500 cents, hex 9C4. Unlike in the contact file, this tag holds a binary number
    // here, while the 12-digit tags below keep decimal digits.
    EXPECT_EQ(amex["0x9F1B"], std::vector<std::string>{"000009C4"});
    // 1000000 cents is one more than the 9999.99 of the sample. The 100.00 given for Visa is
    // expected as 10000, without that extra cent.
    EXPECT_EQ(amex["0x9F92810D"], std::vector<std::string>{"000001000000"});
    EXPECT_EQ(amex["0x9F92810F"], std::vector<std::string>{"000000002500"});
    EXPECT_EQ(amex["0x9F928101"], std::vector<std::string>{"0004"});
    auto visa = record(cl, "A0000000031010");
    EXPECT_EQ(visa["0x9F92810D"], std::vector<std::string>{"000000010000"});
    EXPECT_EQ(visa["0x9F92810E"], std::vector<std::string>{"000000005000"});
    EXPECT_TRUE(record(cl, "A0000000032010").empty()); // no contactless data of its own
    // CA keys: only RIDs of the table's AIDs.
    EXPECT_EQ(leaf(cl, "0x0/0xBF918801/0x1000/0x9F06"), "A000000003");
    // The currencies are quoted text.
    EXPECT_EQ(leaf(cl, "0x0/0xBF918804/0x9F918802"), "\"EUR9782,.1\"");

    // The two files differ only in the Mastercard PAN-retrieval values.
    ASSERT_EQ(cl.size(), pr.size());
    std::vector<std::string> diff;
    for (size_t i = 0; i < cl.size(); i++) {
        ASSERT_EQ(cl[i].first, pr[i].first);
        if (cl[i].second != pr[i].second)
            diff.push_back(cl[i].first.substr(cl[i].first.rfind('/') + 1) + "=" + pr[i].second);
    }
    for (const auto &d : diff)
        EXPECT_TRUE(d == "0x9F918524=08" || d == "0x9F918525=D8" || d == "0x9F918526=08") << d;
    // The loop above passes when there are no differences at all, so this makes sure the
    // payment-return file really is a different one.
    EXPECT_FALSE(diff.empty());
    auto mc_pr = record(pr, "A0000000041010");
    EXPECT_EQ(mc_pr["0x9F918524"], std::vector<std::string>{"08"});
    EXPECT_EQ(mc_pr["0x9F918525"], std::vector<std::string>{"D8"});
    EXPECT_EQ(mc_pr["0x9F918526"], std::vector<std::string>{"08"});
    auto mc = record(cl, "A0000000041010");
    EXPECT_EQ(mc["0x9F918523"], std::vector<std::string>{"E0"});
    EXPECT_EQ(mc["0x9F918524"], std::vector<std::string>{"C8"});

    // A second load writes the same files.
    std::string first = l.term->file("EMVCLESS.XML");
    // Catches anything a load would leave behind in the device and carry into the next one.
    ASSERT_EQ(do_load(l).result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.term->file("EMVCLESS.XML"), first);
}

TEST(RbaEmvLoad, UppRecords)
{
    lane l(rba_profile::make_upp("L5000", 80010));
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    QX_load_t *ld = sample_load();
    QX_load_set_emvfield(ld, "A0000002771010", 16, "FC500C8800", 1);
    QX_load_set_emvfield(ld, "A0000000651010", 16, "FC6024A800", 1);
    QX_load_add_capk(ld, "A000000999", "01", "AABB", "03", "CCDD"); // no table AID of that RID
    set_load(l, ld);
    size_t from = l.sent().size();
    auto   a    = do_load(l);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto cl = read_file(l, "EMVCLESS.XML");
    auto ir = record(cl, "A0000002771010");
    // F4240 is 1000000 in hex, that is 10000.00 in cents.
    EXPECT_EQ(ir["0x9F1B"], std::vector<std::string>{"000F4240"});
    EXPECT_EQ(ir["0x9F92810E"], std::vector<std::string>{"000000001000"});
    // This AID has two contactless records, and the last argument of record tells them apart: 0
    // for the first in the file and 1 for the second.
    auto jp = record(cl, "A0000000651010", 0);
    auto jr = record(cl, "A0000000651010", 1);
    EXPECT_EQ(jp["0x9F918701"], std::vector<std::string>{"00"});
    EXPECT_EQ(jr["0x9F918701"], std::vector<std::string>{"20"});
    EXPECT_EQ(jp["0x9F918F09"].size(), 2u);
    EXPECT_EQ(jr["0x9F918F09"].size(), 2u);
    // The key of a RID without a table AID stays in the contact file only.
    auto c = read_file(l, "EMVCONTACT.XML");
    // The sample's four keys take 1101 to 1104, so the added one is the fifth.
    EXPECT_EQ(leaf(c, "0x0/0x1100/0x1105/0x9F06"), "A000000999");
    // Looks at every leaf and not at one path, so the RID cannot hide anywhere in the contactless
    // file.
    for (const auto &[p, x] : cl)
        EXPECT_NE(x, "A000000999") << p;
    // UPP rows 13 and 14 and their columns.
    auto s = l.sent_since(from);
    std::string ap;
    for (const auto &m : s)
        if (m.rfind("60.21" + GS, 0) == 0)
            ap = m;
    // UPP entries have more columns than RBA ones, and the PIN bypass value is 1 where RBA sends
    // 2.
    EXPECT_EQ(ap.substr(0, ap.find(FS)), "60.21" + GS + "1" + GS + "A0000000031010   55 1 02 0 0 0 1 0 0 0 0 0 1 0");
    EXPECT_NE(ap.find(FS + "21" + GS + "14" + GS + "A0000000033010   55 0 01 0 0 0 0 0 0 0 0 0 1 0"),
              std::string::npos);
    // Starts as true because false is expected, so a read that did not happen would fail the test.
    bool reboot = true;
    stub::on_loop([&] { reboot = l.dev->needs_reboot != 0; });
    EXPECT_FALSE(reboot); // UPP: no reboot after the uploads
}

// Contactless text goes into the files without entity encoding: a value
// that is not of its field's form fails the load, and the file is not sent.
TEST(RbaEmvLoad, RefusedValues)
{
    struct row {
        const char *value;
    } rows[] = {{"1<2"}, {"5&0"}, {"100.00>"}, {"ABC"}};
    // The first three values contain XML markup characters; ABC has none but is not an amount, so
    // the check goes by the form of the field and not by a list of forbidden characters.
    for (const auto &rw : rows) {
        SCOPED_TRACE(rw.value);
        // A new terminal for each value has no stored files, so the empty content below means that
        // nothing was sent.
        lane l(rba_profile::make_rba("iSC250", 230004));
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        set_load(l, sample_load(rw.value));
        auto a = do_load(l);
        EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
        EXPECT_EQ(val(a, "error"), "EMV load value of ctls_floor_limit cannot go into EMVCLESS.XML");
        EXPECT_EQ(l.term->file("EMVCLESS.XML"), "");
    }
    // A hexadecimal field holding markup.
    lane l(rba_profile::make_rba("iSC250", 230004));
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    QX_load_t *ld = sample_load();
    // Unescaped, this value would close its node and open another one, giving a file that is still
    // well-formed but holds a forged limit. The parser would not notice, so the value has to be
    // refused before writing.
    QX_load_set_emvfield(ld, "A0000000031010", 16, "</node><node tag=\"0x9F1B\">FF", 1);
    set_load(l, ld);
    auto a = do_load(l);
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(val(a, "error"), "EMV load value of tac_default cannot go into EMVCLESS.XML");
}

TEST(RbaEmvLoad, WithoutContactless)
{
    lane l(rba_profile::make_rba("iSC250", 230004));
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, "A0000000031010", 1, "VISA", 0);
    set_load(l, ld);
    size_t from = l.sent().size();
    ASSERT_EQ(do_load(l).result, QX_RESULT_SUCCESS);
    auto s = l.sent_since(from);
    EXPECT_NE(std::find(s.begin(), s.end(), "60.8" + GS + "1" + GS + "0" + FS), s.end());
    EXPECT_EQ(l.term->file("EMVCLESS.XML"), "");
    // The AID processing message goes out all the same, here without PIN
    // bypass, and the terminal keeps the entries.
    EXPECT_EQ(l.term->profile().variables["21.1"], "A0000000031010   55 0 02 0 0 0 0");
    EXPECT_EQ(l.term->profile().variables["8.1"], "0");
    EXPECT_NE(l.term->file("EMVCONTACT.XML"), "");
}

// The contactless file chosen at the start of a payment.
TEST(RbaEmvLoad, ContactlessFileOfThePayment)
{
    struct row {
        uint32_t    fw;
        uint32_t    type;
        const char *sent; // nullptr: no "33.08"
    } rows[] = {
        {230004, 1, "EMVCLESS.XML"}, {230004, 2, "EMVCLPR.XML"}, {230004, 7, "EMVCLPR.XML"},
        {230004, 10, "EMVCLESS.XML"}, {200000, 2, nullptr},
    };
    // Types 2 and 7 get the file with the PAN-retrieval values, types 1 and 10 the normal one.
    // Firmware 200000 must send no choice at all, even for type 2.
    for (const auto &rw : rows) {
        SCOPED_TRACE(std::to_string(rw.fw) + " type " + std::to_string(rw.type));
        lane l(rba_profile::make_rba("iPP350", rw.fw));
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        set_load(l, sample_load());
        // A swiped card lets the payment run to its end, so the operation completes without any
        // contactless exchange.
        l.term->set_card("swipe");
        // Taken after opening, so a message sent while the lane was being opened cannot be
        // mistaken for the choice of file.
        size_t from = l.sent().size();
        uint32_t type = rw.type;
        auto a = l.run_op(13, [type](QX_dev_t *d) { return d->funcs.payment_start(d, type, 1000, false, 7, -1); });
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto s  = l.sent_since(from);
        auto it = std::find_if(s.begin(), s.end(), [](const std::string &m) { return m.rfind("33.08", 0) == 0; });
        if (rw.sent == nullptr) {
            EXPECT_EQ(it, s.end());
        } else {
            // The iterator may only be dereferenced once the message was found.
            ASSERT_NE(it, s.end());
            EXPECT_EQ(*it, "33.08.0000" + FS + "C" + FS + "H:" + rw.sent);
        }
    }
}

} // namespace
