// PAX signature capture: the terminal's point text turned into segments,
// the paged "A08"/"A09" exchange with the simulated terminal, the image
// read back with libtiff, and the ends of a capture that cannot finish.
#include "devices/drivers/support_pax_lane.hpp"

#include "support/tiff_image.hpp"

#include <tiffio.h>
#include <unistd.h>

#include <cmath>

using namespace paxlane;

namespace {

const std::string FS(1, 0x1C);

struct seg {
    uint64_t x1, y1, x2, y2;
};

std::vector<seg> segments_of(QX_pax_sigcap_t *sig)
{
    std::vector<seg> out;
    for (size_t i = 0; i < M_list_len(sig->segments); i++) {
        // The pointers belong to the list inside sig. The values are copied out so that a test can
        // index and compare them without touching the list.
        auto *s = static_cast<const QX_pax_sigcap_segement_t *>(M_list_at(sig->segments, i));
        out.push_back({s->x1, s->y1, s->x2, s->y2});
    }
    return out;
}

using tiff_image = tifftest::image;

tiff_image read_tiff(const std::string &b64)
{
    return tifftest::read_base64(b64);
}

} // namespace

TEST(PaxSigcap, PointsToSegments)
{
    // Two strokes of two points each: "0,65535" stands between strokes, "~" closes the text, and
    // every item before it ends in "^". The pen lift makes no segment, so four points give two.
    std::string text = sim::pax::encode_points({{{100, 200}, {110, 210}}, {{50, 60}, {55, 66}}});
    ASSERT_EQ(text, "100,200^110,210^0,65535^50,60^55,66^~");
    QX_pax_sigcap_t *sig = QX_pax_sigcap_create(text.data(), text.size());
    ASSERT_NE(sig, nullptr);
    auto segs = segments_of(sig);
    ASSERT_EQ(segs.size(), 2u);
    // Points are moved so that the smallest x and y become 0. Here these are 50 and 60, so
    // (100,200) turns into (50,140) and (50,60) into (0,0).
    EXPECT_EQ(segs[0].x1, 50u);
    EXPECT_EQ(segs[0].y1, 140u);
    EXPECT_EQ(segs[0].x2, 60u);
    EXPECT_EQ(segs[0].y2, 150u);
    EXPECT_EQ(segs[1].x1, 0u);
    EXPECT_EQ(segs[1].y1, 0u);
    EXPECT_EQ(segs[1].x2, 5u);
    EXPECT_EQ(segs[1].y2, 6u);
    // Width and height are the largest coordinates after the move: 110 - 50 = 60 and 210 - 60 =
    // 150. The aspect is height over width, 150 / 60 = 2.5.
    EXPECT_EQ(sig->width, 60u);
    EXPECT_EQ(sig->height, 150u);
    EXPECT_FLOAT_EQ(sig->aspect, 2.5f);
    EXPECT_FLOAT_EQ(sig->scale, 0.5f / 120.0f);
    float x1, y1, x2, y2;
    // Each call hands out the next segment, x divided by the width and y by the height. The first
    // ends at y 150 of 150, which is 1.0, and the third call returns false because both segments
    // are used up.
    ASSERT_TRUE(QX_pax_sig_seg_cb(sig, &x1, &y1, &x2, &y2));
    EXPECT_FLOAT_EQ(x1, 50.0f / 60);
    EXPECT_FLOAT_EQ(y2, 1.0f);
    ASSERT_TRUE(QX_pax_sig_seg_cb(sig, &x1, &y1, &x2, &y2));
    EXPECT_FALSE(QX_pax_sig_seg_cb(sig, &x1, &y1, &x2, &y2));
    QX_pax_sigcap_destroy(sig);

    // Texts that cannot be converted, points that do not read, no segment.
    struct row {
        std::string text;
        // Converting and yielding segments are separate results: a text with its end mark may
        // convert to an empty list, as when a stroke keeps only one readable point.
        bool        converts;
        size_t      segments;
    } rows[] = {
        {"~", false, 0},
        {"100,200^110,210^", false, 0},
        {"1,2^3,4~", false, 0},
        {"1,2^x,4^3,4^5,^7,8,9^~", true, 1},
        {"10,20^99999999999,4^0,65535^30,40^~", true, 0},
        {"5;6^7;8^0,65535^~", true, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        QX_pax_sigcap_t *s = QX_pax_sigcap_create(r.text.data(), r.text.size());
        EXPECT_EQ(s != nullptr, r.converts);
        if (s != nullptr) {
            EXPECT_EQ(M_list_len(s->segments), r.segments);
        }
        QX_pax_sigcap_destroy(s);
    }
}

// The points come in parts of the simulator's page size; the image shows
// the strokes.
TEST(PaxSignature, PagedImage)
{
    auto l = std::make_unique<lane>(conn::serial);
    ASSERT_EQ(l->open().result, QX_RESULT_SUCCESS);
    std::string text = sim::pax::encode_points({{{0, 0}, {300, 0}, {300, 100}}, {{0, 100}, {150, 50}}});
    l->term->set_signature(text);
    // The text has 40 characters, so parts of 17 start at 0, 17 and 34. The second ends inside
    // "150", after "15", so a number is whole only once the parts are joined.
    l->term->set_sig_page(17);
    answer a = l->run_op(20, [](QX_dev_t *d) { return d->funcs.signature(d); });
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(sim::pax::join(l->term->requests("A56").back().fields, 0x1C),
              "PLEASE SIGN" + std::string(14, 0x1C) + "1" + FS + "0");
    auto parts = l->term->requests("A08");
    // Adding 16 before dividing rounds up, so the shorter last part counts too: 56 / 17 gives 3.
    ASSERT_EQ(parts.size(), (text.size() + 16) / 17);
    for (size_t i = 0; i < parts.size(); i++)
        EXPECT_EQ(sim::pax::join(parts[i].fields, 0x1C), std::to_string(i * 17) + FS);
    tiff_image img = read_tiff(val(a, "image"));
    ASSERT_TRUE(img.ok);
    ASSERT_GT(img.w, 0u);
    // The strokes span 300 by 100, and the image has to keep that ratio.
    EXPECT_NEAR(static_cast<double>(img.h) / img.w, 1.0 / 3, 0.05);
    // On every segment, and nothing far from them.
    for (auto p : {std::pair{0.5, 0.0}, {1.0, 0.5}, {0.25, 0.75}, {0.0, 1.0}})
        EXPECT_TRUE(img.at(p.first, p.second, 3)) << p.first << "," << p.second;
    // In terminal units these spots are (225, 90) and (60, 30), away from both strokes.
    EXPECT_FALSE(img.at(0.75, 0.9, 3));
    EXPECT_FALSE(img.at(0.2, 0.3, 3));
}

// Captures that cannot finish end with the conversion failure, with no
// endless asking for parts.
TEST(PaxSignature, CaptureThatCannotFinish)
{
    struct row {
        const char *what;
        std::string total, part, points;
        // Number of "A08" requests this row may add; one means the capture stops after the first
        // reply.
        size_t      asked;
    } rows[] = {
        {"tilde alone", "1", "1", "~", 1},
        {"no points", "0", "0", "", 1},
        {"nothing added before the total", "500", "0", "", 1},
        {"total above the cap", std::to_string(QX_PAX_SIG_MAX + 1), "10", "1,1^2,2^3,", 1},
    };
    auto l = std::make_unique<lane>(conn::serial);
    ASSERT_EQ(l->open().result, QX_RESULT_SUCCESS);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The lane is shared by the rows and its request log keeps growing, so each row counts
        // from where the previous one ended.
        size_t before = l->term->requests("A08").size();
        l->term->script_reply("A08", {"000000", "OK", {r.total, r.part}, r.points});
        answer a = l->run_op(20, [](QX_dev_t *d) { return d->funcs.signature(d); });
        EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
        EXPECT_EQ(val(a, "error"), "signature entry failed: error during TIFF conversion");
        EXPECT_EQ(l->term->requests("A08").size(), before + r.asked);
    }
}
