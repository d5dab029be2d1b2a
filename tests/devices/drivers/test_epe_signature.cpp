// Equinox signature data: the decoder's segments against points encoded by
// the simulated terminal's own encoder, and the signature flow's image read
// back with libtiff (Group 4, the strokes where they were drawn).
#include "devices/drivers/support_epe_lane.hpp"
#include "sim/epe_sim_pay.hpp"

#include <gtest/gtest.h>

#include "support/tiff_image.hpp"

#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

using epelane::lane;
using epelane::val;
using stub::answer;
using strokes_t = std::vector<std::vector<std::pair<int, int>>>;

namespace {

std::vector<unsigned char> unhex(const std::string &h)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<float> segments(const std::string &hex, bool *ok)
{
    auto   bin = unhex(hex);
    size_t n   = QX_epe_sig_segments(bin.data(), bin.size(), nullptr, 0, ok);
    std::vector<float> c(n * 4);
    QX_epe_sig_segments(bin.data(), bin.size(), c.data(), n, ok);
    return c;
}

using tiff_image = tifftest::image;

tiff_image read_tiff(const std::string &b64)
{
    return tifftest::read_base64(b64);
}

answer signature(lane &l, const std::string &sig)
{
    sim::epe_values ev = {{"response", "0"}};
    if (!sig.empty())
        ev.push_back({"sig", sig});
    l.term->script(sim::epe_payment_event(ev));
    return l.run_op(20, [](QX_dev_t *d) { return d->funcs.signature(d); });
}

} // namespace

TEST(EpeSignature, DecoderScalesSegments)
{
    struct row {
        const char        *name;
        std::string        hex;
        bool               header_ok;
        std::vector<float> want; // x1 y1 x2 y2 per segment, times 15
    };
    const std::vector<row> rows = {
        // Margin 5 without resolution; offsets are the minima less 2.5, whole.
        {"10-bit points", sim::epe_sig_encode(1000, 500, 0, 0, {{{10, 20}, {20, 20}, {20, 30}}}), true,
         {3.5f, 3.5f, 13.5f, 3.5f, 13.5f, 3.5f, 13.5f, 13.5f}},
        // Width 2000 reads 11-bit x; margin 2000 / 100 / 2 = 10.
        {"11-bit points", sim::epe_sig_encode(2000, 500, 1000, 1000, {{{1500, 40}, {1505, 45}}}), true,
         {5.5f, 5.5f, 10.5f, 10.5f}},
        // A move to x = W ends the list; what follows is not read.
        {"move out of the area", sim::epe_sig_encode(100, 100, 0, 0, {{{90, 10}, {100, 10}}, {{1, 1}, {5, 5}}}), true,
         {}},
        {"pen-down points only", sim::epe_sig_encode(300, 100, 0, 0, {{{5, 5}}, {{50, 50}}}), true, {}},
        {"short header", "0008012C0064", false, {}},
        {"header length below 8", "0004012C006400000000", false, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        bool ok = !r.header_ok;
        auto c  = segments(r.hex, &ok);
        EXPECT_EQ(r.header_ok, ok);
        ASSERT_EQ(r.want.size(), c.size());
        for (size_t i = 0; i < c.size(); i++)
            EXPECT_NEAR(r.want[i] / 15.0f, c[i], 1e-5) << i;
    }
}

TEST(EpeSignature, FlowWritesGroup4Image)
{
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    // A cross: one horizontal and one vertical stroke.
    std::string sig = sim::epe_sig_encode(2000, 600, 1000, 1000,
                                          {{{100, 300}, {1900, 300}}, {{1000, 50}, {1000, 550}}});
    answer a = signature(l, sig);
    ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    tiff_image img = read_tiff(val(a, "image"));
    ASSERT_TRUE(img.ok);
    EXPECT_EQ(COMPRESSION_CCITTFAX4, img.compression);
    EXPECT_GT(img.w, img.h);
    // The strokes run through the middle; the corners stay white.
    EXPECT_TRUE(img.at(0.25, 0.5, 2));
    EXPECT_TRUE(img.at(0.75, 0.5, 2));
    EXPECT_TRUE(img.at(0.5, 0.2, 2));
    EXPECT_TRUE(img.at(0.5, 0.8, 2));
    EXPECT_FALSE(img.at(0.1, 0.1, 2));
    EXPECT_FALSE(img.at(0.9, 0.9, 2));

    struct row {
        std::string sig;
        const char *error;
    };
    const std::vector<row> rows = {
        {sim::epe_sig_encode(300, 100, 0, 0, {{{5, 5}}, {{50, 50}}}), "signature entry failed: empty (no signature)"},
        {"00", "signature entry failed: error parsing Equinox sig header"},
        {"", "signature entry failed: signature data missing"},
    };
    for (const auto &r : rows) {
        a = signature(l, r.sig);
        EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result);
        EXPECT_EQ(r.error, val(a, "error"));
        EXPECT_EQ("<none>", val(a, "image"));
    }

    // The terminal refuses the form.
    sim::epe_fault busy;
    busy.match        = "payment/signature";
    busy.status       = 200;
    busy.replace      = true;
    busy.content_type = "text/xml";
    busy.body         = "<response>1</response>";
    l.term->script(busy);
    a = l.run_op(20, [](QX_dev_t *d) { return d->funcs.signature(d); });
    EXPECT_EQ(QX_RESULT_CANNOTRUN, a.result);
    EXPECT_EQ("device blocked signature", val(a, "error"));
}
