// PAX EMV loading: the three XML files built from the EMV configuration,
// the archive sent in Base64 chunks to the simulated terminal (which
// reassembles and unzips it), checked with unzip and xmllint, and the
// values that refuse the load before anything is sent.
#include "devices/drivers/support_pax_lane.hpp"

#include <zorvane/qx_load.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace paxlane;

namespace {

// Checks how an EMV configuration becomes three XML documents and how these reach the terminal.
// The XML tests fill a QX_load_t and render one document at a time through xml(), where index 0
// holds the CA keys, 1 the contact data and 2 the contactless data; element() and count() then
// search the text. The upload tests hand such a configuration to a lane, run the load operation
// and inspect what the simulated terminal received. There the same xml() output is the reference
// for the unpacked files, while tmpdir and run() pass them to outside tools. The configuration has
// a single owner, as a copy would destroy it twice.
struct load_ptr {
    QX_load_t *p = QX_load_create();
    ~load_ptr() { QX_load_destroy(p); }
    load_ptr()                            = default;
    load_ptr(const load_ptr &)            = delete;
    load_ptr &operator=(const load_ptr &) = delete;
};

// Renders from a zeroed device that has nothing but its load pointer set, so no open device or
// connection is needed. The configuration is borrowed and stays with the caller. A refused value
// shows as "<null>", and bad then receives the name of the field at fault.
std::string xml(QX_load_t *load, int which, std::string *bad = nullptr)
{
    QX_dev_t d{};
    d.load       = load;
    char  b[64]  = "";
    char *t      = QX_pax_emv_xml(&d, which, b, sizeof(b));
    // The text is copied here because the next line releases the buffer it came from.
    std::string s = t != nullptr ? t : "<null>";
    QX_pax_emv_xml_free(t);
    if (bad != nullptr)
        *bad = b;
    return s;
}

std::string element(const std::string &doc, const std::string &name, size_t from = 0)
{
    std::string open = "<" + name + ">";
    size_t      a    = doc.find(open, from);
    if (a == std::string::npos)
        return "<none>";
    size_t b = doc.find("</" + name + ">", a);
    return b == std::string::npos ? "<none>" : doc.substr(a + open.size(), b - a - open.size());
}

// The closing bracket in the searched text matters: "<CAPK>" does not match "<CAPKLIST>".
size_t count(const std::string &doc, const std::string &what)
{
    size_t n = 0;
    for (size_t p = doc.find(what); p != std::string::npos; p = doc.find(what, p + 1))
        n++;
    return n;
}

struct tmpdir {
    std::string path;
    tmpdir()
    {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char t[] = "/tmp/paxloadXXXXXX";
        path     = mkdtemp(t) != nullptr ? t : "";
    }
    ~tmpdir()
    {
        // The path is empty when the directory could not be created, and then there is nothing to
        // remove.
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    tmpdir(const tmpdir &)            = delete;
    tmpdir &operator=(const tmpdir &) = delete;
    std::string put(const std::string &name, const std::string &data) const
    {
        std::string   p = path + "/" + name;
        // The stream is closed when this function returns, so the data is written out before a
        // caller starts a tool on the file.
        std::ofstream f(p, std::ios::binary);
        f << data;
        return p;
    }
};

// Returns what the command printed, with its error output merged in so that a failed check can
// show it. rc receives the wait status from pclose, not the bare exit code; 0 still means that the
// command ended with success. It is -1 when the command could not be started.
std::string run(const std::string &cmd, int *rc)
{
    std::string out;
    FILE       *f = popen((cmd + " 2>&1").c_str(), "r");
    if (f == nullptr) {
        *rc = -1;
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof(buf), f) != nullptr)
        out += buf;
    *rc = pclose(f);
    return out;
}

} // namespace

// One contact AID and no CA keys, exactly.
TEST(PaxLoadXml, SmallConfigurationExactly)
{
    load_ptr l;
    // A null AID addresses terminal-wide values, otherwise the value belongs to that AID. The last
    // argument picks the contact (0) or contactless (1) set. Here field 20 comes out as
    // TerminalAIDVersion, and field 5 as FloorLimit, where "25.00" becomes 2500 in the currency's
    // minor unit.
    QX_load_set_emvfield(l.p, "A0000000031010", 20, "008C", 0);
    QX_load_set_emvfield(l.p, "A0000000031010", 5, "25.00", 0);
    EXPECT_EQ(xml(l.p, 0), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EMVPARAM>\n\t<CAPKLIST/>\n</EMVPARAM>");
    EXPECT_EQ(xml(l.p, 1), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<EMVPARAM>\n"
                           "\t<AIDLIST>\n"
                           "\t\t<AID>\n"
                           "\t\t\t<ApplicationID>A0000000031010</ApplicationID>\n"
                           "\t\t\t<IfUseLocalAIDName>0</IfUseLocalAIDName>\n"
                           "\t\t\t<LocalAIDName/>\n"
                           "\t\t\t<TerminalRiskManagementData/>\n"
                           "\t\t\t<PartialAIDSelection>1</PartialAIDSelection>\n"
                           "\t\t\t<TerminalAIDVersion>008C</TerminalAIDVersion>\n"
                           "\t\t\t<FloorLimit>2500</FloorLimit>\n"
                           "\t\t\t<Threshold>0</Threshold>\n"
                           "\t\t\t<AIDType>A</AIDType>\n"
                           "\t\t</AID>\n"
                           "\t</AIDLIST>\n"
                           "\t<TERMINALCONFIGURATION>\n"
                           "\t\t<TerminalCountryCode>840</TerminalCountryCode>\n"
                           "\t\t<TerminalCurrencyCode>840</TerminalCurrencyCode>\n"
                           "\t\t<ReferenceCurrencyCode>840</ReferenceCurrencyCode>\n"
                           "\t\t<TerminalCurrencyExponent>2</TerminalCurrencyExponent>\n"
                           "\t\t<ReferenceCurrencyExponent>2</ReferenceCurrencyExponent>\n"
                           "\t\t<DefaultEMVKernelConfiguration>9</DefaultEMVKernelConfiguration>\n"
                           "\t\t<AIDSelectionType>M</AIDSelectionType>\n"
                           "\t\t<CreditAIDFilterRule>B.AC</CreditAIDFilterRule>\n"
                           "\t\t<DebitAIDFilterRule>B.AC</DebitAIDFilterRule>\n"
                           "\t</TERMINALCONFIGURATION>\n"
                           "</EMVPARAM>");
    // Every brand section is there, empty; the floor limit is "0" from "0.00".
    std::string c = xml(l.p, 2);
    for (const char *s : {"PAYPASSPARAM", "PAYWAVEPARAM", "EXPRESSPAYPARAM", "DPASPARAM", "JCBPARAM", "UNIONPAYPARAM"})
        EXPECT_EQ(element(c, s).find("<AID>"), std::string::npos) << s;
    // The AID so far has contact values alone, so the six brand sections carry a self-closed list.
    EXPECT_EQ(count(c, "<AIDLIST/>"), 6u);
    // A first contactless value puts the AID in the PAYWAVEPARAM section. No contactless floor
    // limit is set, so the contact one is used until it is emptied below, after which the limit
    // falls to "0".
    QX_load_set_emvfield(l.p, "A0000000031010", 1, "Visa", 1);
    c = xml(l.p, 2);
    EXPECT_EQ(element(element(c, "PAYWAVEPARAM"), "ContactlessFloorLimit"), "2500") << "contact value by fallback";
    QX_load_set_emvfield(l.p, "A0000000031010", 5, "", 0);
    c = xml(l.p, 2);
    EXPECT_EQ(element(element(c, "PAYWAVEPARAM"), "ContactlessFloorLimit"), "0");
    EXPECT_EQ(element(element(c, "PAYWAVEPARAM"), "ContactlessTransactionLimit"), "999999999999");
    EXPECT_EQ(element(c, "ReferenceCurrenceConverRate"), "1000");
}

TEST(PaxLoadXml, AidTypeAndKernelConfiguration)
{
    struct aid_row {
        const char *aid;
        const char *type;
    } aids[] = {{"A0000000980840", "B"}, {"A0000000033010", "C"}, {"A0000000031010", "A"}, {"A0000000041010", "A"}};
    for (const auto &r : aids) {
        // element() returns the first match, so each AID needs its own configuration for its type
        // to be the one read.
        load_ptr l;
        QX_load_set_emvfield(l.p, r.aid, 20, "0002", 0);
        EXPECT_EQ(element(xml(l.p, 1), "AIDType"), r.type) << r.aid;
    }
    // Among the type 22 rows with three capability bytes, just the second byte differs: F8 gives
    // 1, B8 gives 3 and D8 gives 7. Capabilities too short to hold that byte give 1 for this type,
    // whereas the small configuration above, with neither type nor capabilities set, gives 9.
    // Lower case hex is accepted.
    struct kc_row {
        const char *termtype, *termcaps, *value;
    } kcs[] = {
        {"22", "E0F8C8", "1"}, {"22", "E0B8C8", "3"}, {"21", "e0b0c8", "2"}, {"23", "E020C8", "5"},
        {"22", "E0D8C8", "7"}, {"25", "60D8C8", "9"}, {"25", "6040C8", "11"}, {"24", "60B8C8", "12"},
        {"26", "60D0C8", "10"}, {"22", "E0", "1"},     {"22", "", "1"},
    };
    for (const auto &r : kcs) {
        load_ptr l;
        QX_load_set_emvfield(l.p, nullptr, 8, r.termtype, 0);
        QX_load_set_emvfield(l.p, nullptr, 9, r.termcaps, 0);
        EXPECT_EQ(element(xml(l.p, 1), "DefaultEMVKernelConfiguration"), r.value) << r.termtype << " " << r.termcaps;
    }
}

// Test-mode limit lists: Amex always, Visa only for a euro or sterling
// terminal with Visa contactless configured.
TEST(PaxLoadXml, DynamicLimitLists)
{
    // Test mode is on for "1" and "yes", and off for "0" and an empty value. The two counts are
    // the list entries expected in the Visa and Amex sections.
    struct row {
        const char *testmode, *currency;
        size_t      visa, amex;
    } rows[] = {{"", "0840", 0, 0}, {"1", "0840", 0, 2}, {"1", "0978", 4, 2}, {"yes", "0826", 4, 2}, {"0", "0978", 0, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.testmode) + " " + r.currency);
        load_ptr l;
        QX_load_set_emvfield(l.p, nullptr, 32, r.testmode, 0);
        QX_load_set_emvfield(l.p, nullptr, 3, r.currency, 0);
        // The Visa list depends on this contactless AID. No Amex AID is configured, yet the Amex
        // entries are still expected in test mode.
        QX_load_set_emvfield(l.p, "A0000000031010", 20, "0002", 1);
        std::string c = xml(l.p, 2);
        // Both brands use the same DRL tag, so each count is confined to its own section.
        EXPECT_EQ(count(element(c, "PAYWAVEPARAM"), "<DRL>"), r.visa);
        EXPECT_EQ(count(element(c, "EXPRESSPAYPARAM"), "<DRL>"), r.amex);
        if (r.amex != 0) {
            // This compares the first of the two Amex entries, with the line breaks and tabs
            // included, so a change of indentation fails here too.
            EXPECT_EQ(element(element(c, "EXPRESSPAYPARAM"), "DRL"),
                      "\n\t\t\t\t<DynamicLimitSetID>06</DynamicLimitSetID>\n\t\t\t\t<ContactlessCVMLimit>200</ContactlessCVMLimit>"
                      "\n\t\t\t\t<ContactlessCVMLimitFlag>1</ContactlessCVMLimitFlag>\n\t\t\t\t<ContactlessTransactionLimit>700"
                      "</ContactlessTransactionLimit>\n\t\t\t\t<ContactlessTransactionLimitFlag>1</ContactlessTransactionLimitFlag>"
                      "\n\t\t\t\t<ContactlessFloorLimit>400</ContactlessFloorLimit>\n\t\t\t\t<ContactlessFloorLimitFlag>1"
                      "</ContactlessFloorLimitFlag>\n\t\t\t");
        }
    }
}

// The Mastercard bytes read from the AID's terminal capabilities; a shorter
// value gives "00" for the bytes it does not hold.
TEST(PaxLoadXml, MastercardCapabilityBytes)
{
    // The first capability byte becomes CardDataInput and the third SecurityCapability, written in
    // upper case: "e068c8" gives E0 and C8. "E0F8" has no third byte, hence "00".
    struct row {
        const char *caps, *input, *security;
    } rows[] = {{"E0F8C8", "E0", "C8"}, {"e068c8", "E0", "C8"}, {"E0", "E0", "00"}, {"E0F8", "E0", "00"}};
    for (const auto &r : rows) {
        load_ptr l;
        QX_load_set_emvfield(l.p, "A0000000041010", 9, r.caps, 1);
        std::string pp = element(xml(l.p, 2), "PAYPASSPARAM");
        EXPECT_EQ(element(pp, "CardDataInput"), r.input) << r.caps;
        EXPECT_EQ(element(pp, "SecurityCapability"), r.security) << r.caps;
        EXPECT_EQ(element(pp, "MageticNoCVM"), "00");
    }
}

// Values that would break a file written without entity encoding, or that
// are not of their field's form, refuse the file and name the field.
TEST(PaxLoadXml, RefusedValues)
{
    // A row names the document to render, the value that must refuse it and the field name to be
    // reported. A null AID sets a terminal-wide value.
    struct row {
        const char *aid;
        uint64_t    field;
        const char *value;
        int         which;
        const char *name;
    } rows[] = {
        {nullptr, 9, "E0F8<8", 1, "termcaps"},
        {"A0000000031010", 18, "00&0000000", 1, "tac_deny"},
        {"A0000000031010", 5, "1,00", 1, "offline_floor_limit"},
        {nullptr, 2, "8>0", 1, "countrycode"},
        {"A0000000041010", 9, "</x>", 2, "termcaps"},
        {"A0000000031010", 6, "12.3.4", 2, "ctls_floor_limit"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        load_ptr l;
        // These valid entries put both AIDs in place first, so that the row's value is the one
        // thing left to refuse. With no contactless entry, a bad contactless value might never be
        // rendered.
        QX_load_set_emvfield(l.p, "A0000000031010", 20, "0002", 0);
        QX_load_set_emvfield(l.p, "A0000000041010", 20, "0002", 1);
        QX_load_set_emvfield(l.p, "A0000000031010", 20, "0002", 1);
        // The contactless set is used just for an AID's value checked in document 2; the
        // terminal-wide rows and those for document 1 go to the contact set.
        QX_load_set_emvfield(l.p, r.aid, r.field, r.value, r.aid != nullptr && r.which == 2 ? 1 : 0);
        std::string bad;
        EXPECT_EQ(xml(l.p, r.which, &bad), "<null>");
        EXPECT_EQ(bad, r.name);
    }
    load_ptr l;
    // Keys are checked as well: the "<" in the modulus refuses document 0, and the name reported
    // is that of the key part.
    QX_load_add_capk(l.p, "A000000003", "92", "AB<CD", "03", "00");
    std::string bad;
    EXPECT_EQ(xml(l.p, 0, &bad), "<null>");
    EXPECT_EQ(bad, "capk modulus");
}

// The whole load against the simulated terminal: wait message, chunks of
// 3000 archive bytes, the archive checked by unzip and its files by
// xmllint, the load identifier kept, the terminal reset.
TEST(PaxLoad, UploadToTerminal)
{
    load_ptr l;
    QX_load_set_emvfield(l.p, nullptr, 31, "LOAD-2026-12", 0);
    QX_load_set_emvfield(l.p, nullptr, 8, "22", 0);
    QX_load_set_emvfield(l.p, nullptr, 9, "E0F8C8", 0);
    QX_load_set_emvfield(l.p, "A0000000031010", 20, "008C", 0);
    QX_load_set_emvfield(l.p, "A0000000031010", 20, "008C", 1);
    QX_load_set_emvfield(l.p, "A0000000041010", 20, "0002", 1);
    QX_load_set_emvfield(l.p, "A00000002501", 20, "0001", 1);
    std::string modulus;
    // 176 times "A5" makes 352 hex digits, a 176-byte modulus. Four such keys add 1408 characters
    // to the key file, which helps carry the archive past 6000 bytes.
    for (int i = 0; i < 176; i++)
        modulus += "A5";
    // Enough keys for an archive of three chunks.
    for (int i = 0; i < 4; i++) {
        char idx[8];
        snprintf(idx, sizeof(idx), "%02X", i + 1);
        QX_load_add_capk(l.p, i % 2 ? "A000000004" : "A000000003", idx, modulus.c_str(), "03",
                         "0123456789ABCDEF0123456789ABCDEF01234567");
    }
    auto lp = std::make_unique<lane>(conn::serial, sim::pax_profile{}, "", "", l.p);
    ASSERT_EQ(lp->open().result, QX_RESULT_SUCCESS);
    // Opening the device already sent requests. Their number marks where those of the load begin.
    size_t first = lp->term->requests().size();
    answer a     = lp->run_op(40, [](QX_dev_t *d) { return d->funcs.load(d, true); });
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");

    auto reqs = lp->term->requests();
    std::vector<std::string> cmds;
    for (size_t i = first; i < reqs.size(); i++)
        cmds.push_back(reqs[i].command);
    // The checks below read the first command and the last three, so a shorter list must stop the
    // test here.
    ASSERT_GE(cmds.size(), 5u);
    EXPECT_EQ(cmds.front(), "A10");
    EXPECT_EQ(reqs[first].fields.at(1), "LOADING...");
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 3, cmds.end()), (std::vector<std::string>{"A04", "A14", "A16"}));
    // The 12 characters fit in the first 32-character piece, so four 0x1F separators with empty
    // pieces follow.
    EXPECT_EQ(lp->term->variable("Trailer"), "LOAD-2026-12" + std::string(4, 0x1F));

    std::string archive = lp->term->load_archive();
    auto        chunks  = lp->term->load_chunks();
    // More than 6000 and at most 9000 bytes means exactly three chunks of up to 3000. The lower
    // bound also keeps the unsigned subtraction of 6000 below from wrapping.
    ASSERT_GT(archive.size(), 6000u);
    ASSERT_LE(archive.size(), 9000u);
    ASSERT_EQ(chunks.size(), 3u);
    const uint64_t offsets[] = {0, 3000, 6000};
    // The flag says whether another chunk follows, so it is "0" on the last one alone.
    const char    *more[]    = {"1", "1", "0"};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(chunks[i].offset, offsets[i]);
        EXPECT_EQ(chunks[i].more, more[i]);
        EXPECT_EQ(chunks[i].bytes, i < 2 ? 3000u : archive.size() - 6000);
    }
    // Base64 without line breaks.
    for (const auto &r : lp->term->requests("A18"))
        EXPECT_EQ(r.fields.at(1).find_first_of("\r\n"), std::string::npos);

    auto files = lp->term->load_files();
    ASSERT_EQ(files.size(), 3u);
    // The order matters twice: it is the order of the files in the archive, and each position is
    // the index passed to xml().
    const char *names[]   = {"capk.xml", "emvparam.xml", "clssparam.xml"};
    tmpdir      dir;
    int         rc = 0;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(files[static_cast<size_t>(i)].first, names[i]);
        // Equality with a fresh rendering shows that chunking, Base64 and the archive changed no
        // byte of the file.
        EXPECT_EQ(files[static_cast<size_t>(i)].second, xml(l.p, i));
        std::string p = dir.put(names[i], files[static_cast<size_t>(i)].second);
        std::string out = run("xmllint --noout '" + p + "'", &rc);
        EXPECT_EQ(rc, 0) << names[i] << ": " << out;
    }
    EXPECT_EQ(count(files[0].second, "<CAPK>"), 4u);
    std::string zip = dir.put("load.zip", archive);
    std::string out = run("unzip -Z1 '" + zip + "'", &rc);
    EXPECT_EQ(rc, 0);
    // The listing gives the names in archive order, so this fixes the sequence as well as the
    // names.
    EXPECT_EQ(out, "capk.xml\nemvparam.xml\nclssparam.xml\n");
    out = run("unzip -v '" + zip + "'", &rc);
    // "Stored" marks an entry kept without compression, so the archive's size, and with it the
    // number of chunks, follows directly from the length of the XML.
    EXPECT_EQ(count(out, "Stored"), 3u) << out;
    // The -t option makes unzip read each entry and compare its checksum, which the listings above
    // do not do.
    out = run("unzip -tq '" + zip + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    // The files went to the log at DEBUG.
    std::string log = lp->log();
    EXPECT_NE(log.find("EMV CAPKs XML (capk.xml):"), std::string::npos);
    EXPECT_NE(log.find("EMV Contact XML (emvparam.xml):"), std::string::npos);
    EXPECT_NE(log.find("EMV Cless XML (clssparam.xml):"), std::string::npos);
}

// Nothing is sent when a value or the load identifier refuses the load; a
// refused chunk ends it with the terminal's mapped answer.
TEST(PaxLoad, RefusedBeforeAnyChunk)
{
    // Each row sets one terminal-wide value that refuses the load. The identifier of 161
    // characters is one over the five pieces of 32 that the stored form can hold.
    struct row {
        const char *what;
        uint64_t    field;
        std::string value;
        QX_result_t result;
        std::string error;
    } rows[] = {
        {"markup in a value", 16, "<x/>", QX_RESULT_INVALIDUSE, "EMV load value of tac_default cannot be loaded"},
        {"not hex", 9, "E0F8CZ", QX_RESULT_INVALIDUSE, "EMV load value of termcaps cannot be loaded"},
        {"load id too long", 31, std::string(161, 'L'), QX_RESULT_INVALIDUSE,
         "EMV load value of dev_loadid is longer than 160 characters"},
        {"load id with FS", 31, "AB\x1C" "CD", QX_RESULT_INVALIDUSE,
         "EMV load value of dev_loadid holds a control character"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        load_ptr l;
        QX_load_set_emvfield(l.p, "A0000000031010", 20, "008C", 0);
        QX_load_set_emvfield(l.p, nullptr, r.field, r.value.c_str(), 0);
        auto lp = std::make_unique<lane>(conn::serial, sim::pax_profile{}, "", "", l.p);
        // Opening succeeds even with a bad value in the configuration; the refusal comes when the
        // load is run.
        ASSERT_EQ(lp->open().result, QX_RESULT_SUCCESS);
        answer a = lp->run_op(40, [](QX_dev_t *d) { return d->funcs.load(d, true); });
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(val(a, "error"), r.error);
        // A18 carries the chunks and A04 comes after the last of them, so neither may appear. The
        // check is limited to these two commands, since opening the device sends others.
        EXPECT_TRUE(lp->term->requests("A18").empty());
        EXPECT_TRUE(lp->term->requests("A04").empty());
    }
    // No value is set at all, and the load still gets as far as its first chunk.
    load_ptr l;
    auto     lp = std::make_unique<lane>(conn::serial, sim::pax_profile{}, "", "", l.p);
    ASSERT_EQ(lp->open().result, QX_RESULT_SUCCESS);
    // The code has no mapping of its own, so it ends as a device error whose text is built from
    // the step's name, the code and the terminal's message.
    lp->term->script_reply("A18", {"123456", "NO SPACE", {}, ""});
    answer a = lp->run_op(40, [](QX_dev_t *d) { return d->funcs.load(d, true); });
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "Upload EMV Config error (123456): NO SPACE");
    // A refused chunk ends the sequence, so the command that follows a complete upload must not be
    // sent.
    EXPECT_TRUE(lp->term->requests("A04").empty());
}
