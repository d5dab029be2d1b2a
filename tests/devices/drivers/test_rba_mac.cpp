// MAC data for the RBA/UPP terminals: Base64 pieces checked against
// OpenSSL's encoder; the UPP log carries the plain data's length only.
#include "support/dev_stub.hpp"

#include "devices/drivers/rba/qx_rba.h"
#include "devices/lib/qx_dev_int.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

std::string b64(const std::string &s)
{
    // EVP_EncodeBlock ends its output with a NUL, hence the extra byte, which the resize drops
    // again. The eight bytes of "AMT=100;" need 4 * (10 / 3) + 1 = 13, and n comes back as 12; an
    // empty string gets one byte and n is 0.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int         n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                    reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(RbaMac, DataLayouts)
{
    // The enhanced row expects the Base64 of the masked value for this object, so the full number
    // in "data" must not reach the output.
    const std::string acct = R"({"type":"account","data":"4111111111111111","masked":"411111******1111","encrypted":true})";
    struct row {
        const char *what;
        bool        enhanced;
        std::string in;
        const char *out_null; // non-null: refused
        std::string out;
    } rows[] = {
        {"plain", false, "0123 account 4111111111111111", nullptr, b64("0123 account 4111111111111111")},
        {"enhanced", true,
         "[{\"type\":\"text\",\"data\":\"AMT=100;\",\"encrypted\":false}," + acct +
             ",{\"data\":\"X\"},{\"type\":\"EXPDATE\",\"data\":\"2512\",\"encrypted\":\"yes\"},{\"data\":\"TAIL\"}]",
         nullptr, b64("AMT=100;") + ":" + b64("411111******1111") + ":" + b64("X") + "$" + b64("2512") + "$" + b64("TAIL")},
        {"track2 and service code", true,
         R"([{"type":"track2","data":"4111=2512","encrypted":true},{"type":"service_code","data":"201","encrypted":true}])",
         nullptr, "!" + b64("4111=2512") + "!#" + b64("201") + "#"},
        {"not JSON", true, "{oops", "", ""},
        {"not an array", true, R"({"type":"x"})", "", ""},
        {"unknown encrypted type", true, R"([{"type":"pan","data":"1","encrypted":true}])", "", ""},
        {"empty", false, "", "", ""},
    };
    for (bool upp : {false, true}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.what) + (upp ? " UPP" : " RBA"));
            stub::on_loop([&] {
                QX_dev_funcs_t f   = stub::funcs();
                QX_dev_t      *dev = zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_NONE);
                // Logging has to be on before the call: with an empty buffer the "not found"
                // checks below would pass without proving anything.
                QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
                // A row has one expected string for both functions, so the RBA and UPP layouts may
                // not drift apart.
                char *out = (upp ? QX_dev_upp_mac_data : QX_dev_rba_mac_data)(dev, r.in.c_str(), r.enhanced);
                if (r.out_null != nullptr) {
                    EXPECT_EQ(out, nullptr);
                } else {
                    ASSERT_NE(out, nullptr);
                    EXPECT_EQ(std::string(out), r.out);
                }
                M_free(out);
                // The caller owns the returned text, so it is copied into a std::string and freed
                // before the checks; a null buffer counts as an empty log.
                char       *l   = QX_dev_logging_get_buffer(dev);
                std::string log = l != nullptr ? l : "";
                M_free(l);
                EXPECT_EQ(log.find("MACDATA"), std::string::npos) << log;
                EXPECT_EQ(log.find("AMT=100"), std::string::npos) << log;
                EXPECT_EQ(log.find("TAIL"), std::string::npos) << log;
                if (upp && std::string(r.what) == "enhanced") {
                    // Matched as a prefix: a length starting with 4 passes. The encoded result is
                    // 12 + 24 + 4 + 8 + 8 characters plus 4 separators, 60 in all, so logging that
                    // length instead would fail here.
                    EXPECT_NE(log.find("Formatted MAC data length: 4"), std::string::npos) << log;
                }
                zorvane::qx::dev_free(dev);
            });
        }
    }
}

} // namespace
