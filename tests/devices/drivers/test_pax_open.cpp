// PAX open against the simulated terminal over a pty, loopback TCP and TLS:
// the identification, the swap check, the application and version rules,
// and what the driver answers without the terminal (information, levels of
// assurance, capabilities).
#include "devices/drivers/support_pax_lane.hpp"

#include "quarnix/tls/tls_harness.hpp"

#include <openssl/ssl.h>

using namespace paxlane;

namespace {

// OPENSSL_init_ssl returns 1 on success. It runs as this constant is initialised, and OverTls
// asserts the result before it builds a certificate.
const bool k_ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;

// The fatal assertion inside ends this helper only, not the calling test, so a caller goes on with
// its own checks after a failed open.
void expect_opened(lane &l, const answer &a)
{
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error") << "\n" << l.log();
    EXPECT_EQ(l.info("serialnum"), "53900001");
    EXPECT_EQ(l.info("device_model"), "A80");
    EXPECT_EQ(l.info("osver"), "PayDroid_7.1.2");
    EXPECT_EQ(l.info("device_app"), "BroadPOS P2PE");
    EXPECT_EQ(l.info("device_appver"), "V1.02.03");
    EXPECT_EQ(l.info("device_kernver"), "v652_04");
    EXPECT_EQ(l.info("device_manuf"), "PAX");
    EXPECT_EQ(l.info("line_len"), "30");
    EXPECT_EQ(l.info("EMVKERNEL"), "V652");
    // Reset (cancel, clear screen), then the identification.
    EXPECT_EQ(l.commands(), (std::vector<std::string>{"A14", "A16", "A00"}));
}

} // namespace

TEST(PaxOpen, OverSerialAndTcp)
{
    for (conn c : {conn::serial, conn::tcp}) {
        SCOPED_TRACE(c == conn::serial ? "serial" : "tcp");
        lane l(c);
        ASSERT_NE(l.dev, nullptr);
        expect_opened(l, l.open());
        // The A00 request on the wire, byte for byte.
        std::string raw = l.term->peer().raw();
        // The length 11 is given for the pieces 1 + 4 + 5 + 1. The literal is split because a hex
        // escape takes in following hex digits: "\x02A00" would be one escape. The closing "A" is
        // the check byte, the XOR of the bytes after 0x02 up to and including 0x03, which comes to
        // 0x41.
        EXPECT_NE(raw.find(std::string("\x02" "A00\x1C" "1.44\x03" "A", 11)), std::string::npos)
            << sim::wire::hex(raw);
    }
}

TEST(PaxOpen, OverTls)
{
    ASSERT_TRUE(k_ssl_ready);
    tlstest::pki pki;
    pki.setup();
    X509       *leaf = pki.leaf({"pax", "IP:127.0.0.1"});
    std::string crt  = pki.write("pax.pem", tlstest::pem_of(leaf));
    X509_free(leaf);
    // Trust is set without naming a device, so it must be in place before the lane connects. Full
    // verification also checks the peer's name, which is why the leaf carries IP:127.0.0.1.
    ASSERT_TRUE(QX_dev_tls_set_trust((pki.dir + "/ca.pem").c_str(), nullptr, M_TLS_VERIFY_FULL));
    {
        lane l(conn::tls, {}, crt, pki.dir + "/leaf.key");
        expect_opened(l, l.open());
        // The terminal closed after the reset's exchange ("A14" has no reply
        // of its own): the identification came on a second connection.
        EXPECT_EQ(l.term->peer().connects(), 2u);
    }
    // The inner scope has destroyed the lane by now, so no connection is left when the trust is
    // cleared and the certificate files go.
    QX_dev_tls_set_trust(nullptr, nullptr, M_TLS_VERIFY_FULL);
    pki.teardown();
}

TEST(PaxOpen, ApplicationAndVersionRules)
{
    // Case, a dash or a suffix does not stop a name from matching, and the name is kept as the
    // terminal spelt it; an empty one becomes "BroadPOS-P2PE". Version "v1.2" or no version gives
    // kernel v652_04, while "2.00" gives "0" and still opens.
    struct row {
        const char *appname;
        const char *appver;
        QX_result_t result;
        const char *error;
        const char *app;
        const char *kernver;
    } rows[] = {
        {"BroadPOS P2PE", "V1.02", QX_RESULT_SUCCESS, "", "BroadPOS P2PE", "v652_04"},
        {"broadpos p2pe", "v1.2", QX_RESULT_SUCCESS, "", "broadpos p2pe", "v652_04"},
        {"BROADPOS-P2PE v3", "2.00", QX_RESULT_SUCCESS, "", "BROADPOS-P2PE v3", "0"},
        {"", "", QX_RESULT_SUCCESS, "", "BroadPOS-P2PE", "v652_04"},
        {"Other", "V1.0", QX_RESULT_DEVICE_ERROR, "Failed to open device: Unsupported application 'Other'", "", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.appname);
        sim::pax_profile p;
        p.appname = r.appname;
        p.appver  = r.appver;
        // The row without a version empties the extra fields too, so the profile reports neither.
        if (*r.appver == '\0')
            p.extra = {};
        lane   l(conn::tcp, p);
        answer a = l.open();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.result != QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "error"), r.error);
            continue;
        }
        EXPECT_EQ(l.info("device_app"), r.app);
        EXPECT_EQ(l.info("device_kernver"), r.kernver);
    }
}

TEST(PaxOpen, IdentificationFailures)
{
    using s = sim::pax_terminal::scripted;
    // The first reply fails by its code, and its text "BUSY" ends up in the message. The others
    // succeed by code but blank one field each: position 0 is the serial number, 1 the model, 2
    // the OS version.
    struct row {
        const char *what;
        s           reply;
        const char *error;
    } rows[] = {
        {"code", s{"100001", "BUSY", {}}, "Failed to open device: BUSY"},
        {"serial", s{"000000", "OK", {"", "A80", "7.1", "0", "2", "16", ""}}, "Failed to open device: Missing serial number"},
        {"model", s{"000000", "OK", {"123", "", "7.1", "0", "2", "16", ""}}, "Failed to open device: Missing device model"},
        {"os", s{"000000", "OK", {"123", "A80", "", "0", "2", "16", ""}}, "Failed to open device: Missing OS version"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        lane l(conn::tcp);
        // The reply has to be scripted before the open, since the open itself sends A00.
        l.term->script_reply("A00", r.reply);
        answer a = l.open();
        EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
        EXPECT_EQ(val(a, "error"), r.error);
    }
}

// A new unit behind the lane: DEVICE_SWAPPED with both numbers, and the
// number kept is the old one.
TEST(PaxOpen, SwappedUnit)
{
    lane l(conn::tcp);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.term->swap_unit("53900002");
    // The same device is opened a second time, so the driver holds a serial number to compare the
    // new one with.
    answer a = l.run_op(3, [](QX_dev_t *d) { return d->funcs.open(d); });
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(val(a, "error"), "Device swapped!");
    EXPECT_EQ(val(a, "serialnum_previous"), "53900001");
    EXPECT_EQ(val(a, "serialnum"), "53900002");
    EXPECT_EQ(l.info("serialnum"), "53900001");
}

TEST(PaxOpen, AnswersWithoutTheTerminal)
{
    // The A60 row differs from the others by the bit 0x100000 in its capabilities. Its version
    // 2.00 means kernel "0", as in ApplicationAndVersionRules, so the levels of assurance are
    // refused although the open succeeded.
    struct row {
        const char *model;
        const char *appver;
        uint32_t    caps;
        QX_result_t loas;
    } rows[] = {
        {"A80", "V1.02", 0xF5F787, QX_RESULT_SUCCESS},
        {"a80s", "V1.02", 0xF5F787, QX_RESULT_SUCCESS},
        {"A60", "2.00", 0xE5F787, QX_RESULT_DEVICE_UNSUPPORTED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.model);
        sim::pax_profile p;
        p.model  = r.model;
        p.appver = r.appver;
        lane l(conn::tcp, p);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        // The count is taken after the open and compared at the end of the pass, which shows that
        // none of the three calls sent a command.
        size_t before = l.term->requests().size();
        uint32_t caps = 0;
        // Capabilities come back as a plain return value, not through an answer, so the call is
        // made on the event loop and its result stored in a local.
        stub::on_loop([&] { caps = l.dev->funcs.capabilities(l.dev); });
        EXPECT_EQ(caps, r.caps);
        answer info = l.run_op(35, [](QX_dev_t *d) { return d->funcs.info(d); });
        EXPECT_EQ(info.result, QX_RESULT_SUCCESS);
        EXPECT_EQ(val(info, "device_model"), r.model);
        answer loa = l.run_op(37, [](QX_dev_t *d) { return d->funcs.loas(d); });
        EXPECT_EQ(loa.result, r.loas);
        if (r.loas == QX_RESULT_SUCCESS) {
            // The heading is 43 characters plus the newline, hence 44.
            EXPECT_EQ(val(loa, "loa").substr(0, 44), "id,termtype,termcaps,addltermcaps,pinbypass\n");
            // The leading newline ties the match to the start of a line, so a longer id ending in
            // 12C cannot satisfy it.
            EXPECT_NE(val(loa, "loa").find("\n12C,25,6008C8,6000F05001,no\n"), std::string::npos);
        } else {
            EXPECT_EQ(val(loa, "error"), "Kernel version is not supported");
        }
        EXPECT_EQ(l.term->requests().size(), before);
    }
}

TEST(PaxOpen, RegistryAndSdk)
{
    stub::loop();
    ASSERT_TRUE(QX_dev_pax_register());
    EXPECT_EQ(QX_supported_conns(14), static_cast<uint32_t>(QX_CONN_SERIAL | QX_CONN_IP | QX_CONN_TLS));
    EXPECT_STREQ(QX_dev_model_pax(), "PAX Q30/A60 BroadPOS P2PE");
    EXPECT_STREQ(QX_dev_manuf_pax(), "PAX Technology");
    // The pointer starts as a non-null dummy, so the null check below proves that the create call
    // cleared it.
    M_io_t *io = reinterpret_cast<M_io_t *>(&io);
    EXPECT_EQ(QX_dev_pax_sdk_create(nullptr, &io), M_IO_ERROR_NOTIMPL);
    EXPECT_EQ(io, nullptr);
    // Both outcomes are accepted: no device at all, or a device whose open fails with this text
    // and which must then be destroyed here.
    QX_dev_t *dev = QX_create(QX_CONN_SDK, 14, "x", nullptr, 0);
    if (dev != nullptr) {
        char err[128] = {0};
        EXPECT_FALSE(QX_dev_open_conn(dev, stub::loop(), err, sizeof(err)));
        EXPECT_STREQ(err, "Failed to open SDK connection");
        QX_destroy(dev, nullptr, nullptr);
    }
}
