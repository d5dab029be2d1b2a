// Handle-level helpers: MAC-data conversion, caller notifications,
// languages and display texts, signature image converters.
#include "support/dev_stub.hpp"

#include "devices/lib/qx_dev_int.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exercises helpers that need at most a bare device handle and no running operation, comparing
// what they return or report with literal expected values. dev_guard supplies that handle straight
// from dev_alloc, with stub::loop() called first and dev_free at the end of the scope. The
// MAC-data and signature cases use no handle. Buffers returned by the converters belong to the
// caller, who releases them with M_free.
struct dev_guard {
    QX_dev_t *dev;
    dev_guard()
    {
        stub::loop();
        QX_dev_funcs_t f = stub::funcs();
        dev              = zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_NONE);
    }
    ~dev_guard() { zorvane::qx::dev_free(dev); }
};

TEST(QxDev, MacdataEnhanceToBasic)
{
    // The data strings are joined before encoding: "ab" and "c" give "abc" and so YWJj, where
    // encoding them apart would give YWI= and Yw==. One encrypted entry makes the whole result
    // NULL, whether the flag is the string "true" or the boolean. An empty array is valid and
    // gives an empty string.
    struct row {
        const char *json;
        const char *want; // nullptr: NULL
    } rows[] = {
        {R"([{"data":"ab"},{"data":"c"}])", "YWJj"},
        {R"([{"data":"ab"},{"data":"c","encrypted":"true"}])", nullptr},
        {R"([{"data":"ab","encrypted":true}])", nullptr},
        {R"([{"data":"ab","encrypted":false}])", "YWI="},
        {R"([])", ""},
        {R"({"data":"ab"})", nullptr},
        {"not json", nullptr},
    };
    for (const auto &r : rows) {
        char *got = QX_macdata_enhance_to_basic(r.json);
        if (r.want == nullptr)
            EXPECT_EQ(got, nullptr) << r.json;
        else
            EXPECT_STREQ(got, r.want) << r.json;
        M_free(got);
    }
    EXPECT_EQ(QX_macdata_enhance_to_basic(nullptr), nullptr);
}

struct notes {
    std::vector<int>         status;
    std::vector<std::string> ext; // "<NULL>" for a clear
};

TEST(QxDev, StatusAndExternalSelectionNotifications)
{
    dev_guard g;
    notes     n;
    // Without callbacks nothing happens.
    QX_emvstatus_update(g.dev, 3);
    EXPECT_FALSE(QX_extselect_update(g.dev, 1, nullptr));
    g.dev->status_cb    = [](int s, void *t) { static_cast<notes *>(t)->status.push_back(s); };
    g.dev->status_thunk = &n;
    // NULL is the signal for a clear, so it is recorded as a marker that can't be confused with an
    // empty text.
    g.dev->extselect_cb = [](const char *req, void *t) {
        static_cast<notes *>(t)->ext.push_back(req != nullptr ? req : "<NULL>");
    };
    g.dev->extselect_thunk = &n;
    QX_emvstatus_update(g.dev, 3);
    QX_emvstatus_update(g.dev, 0);
    EXPECT_EQ(n.status, (std::vector<int>{3, 0}));
    M_hash_dict_t *items = M_hash_dict_create(8, 75, 8);
    EXPECT_TRUE(QX_extselect_update(g.dev, 1, items)); // empty: a clear, not an empty list
    M_hash_dict_insert(items, "A0000000031010", "VISA CREDIT");
    M_hash_dict_insert(items, "A0000000032010", "VISA ELECTRON");
    QX_dev_set_current_language(g.dev, QX_LANG_FRENCH);
    EXPECT_TRUE(QX_extselect_update(g.dev, 1, items));
    // A zero second argument sends a clear even though items still holds two entries.
    EXPECT_TRUE(QX_extselect_update(g.dev, 0, items));
    M_hash_dict_destroy(items);
    ASSERT_EQ(n.ext.size(), 3u);
    EXPECT_EQ(n.ext[0], "<NULL>");
    EXPECT_EQ(n.ext[1], R"({"title":"Selectionner une application","request":[{"id":"A0000000031010","name":"VISA CREDIT"},)"
                        R"({"id":"A0000000032010","name":"VISA ELECTRON"}]})");
    EXPECT_EQ(n.ext[2], "<NULL>");
}

TEST(QxDev, LanguagesAndDisplayTexts)
{
    dev_guard g;
    EXPECT_EQ(QX_dev_get_current_language(nullptr), QX_LANG_ENGLISH);
    EXPECT_EQ(QX_dev_set_current_language(nullptr, 1), QX_RESULT_INVALIDUSE);
    EXPECT_EQ(QX_dev_set_default_language(g.dev, QX_LANG_GERMAN), QX_RESULT_SUCCESS);
    EXPECT_EQ(QX_dev_get_default_language(g.dev), QX_LANG_GERMAN);
    // Setting the default language leaves the current one as it was.
    EXPECT_EQ(QX_dev_get_current_language(g.dev), QX_LANG_ENGLISH);
    // The bits add up: 1 is swipe, 2 insert and 4 tap, so 5 = 1 + 4 reads SWIPE OR TAP CARD. No
    // bits at all, or 8, gives NULL.
    struct row {
        uint32_t    bits;
        const char *en;
    } rows[] = {{1, "SWIPE CARD"},         {2, "INSERT CARD"},       {3, "INSERT OR SWIPE CARD"},
                {4, "TAP CARD"},           {5, "SWIPE OR TAP CARD"}, {6, "INSERT OR TAP CARD"},
                {7, "INSERT SWIPE OR TAP"}};
    for (const auto &r : rows)
        EXPECT_STREQ(QX_interface_to_display_string(g.dev, r.bits), r.en);
    EXPECT_EQ(QX_interface_to_display_string(g.dev, 0), nullptr);
    EXPECT_EQ(QX_interface_to_display_string(g.dev, 8), nullptr);
    QX_dev_set_current_language(g.dev, QX_LANG_GERMAN);
    EXPECT_STREQ(QX_interface_to_display_string(g.dev, 2), "KARTE EINFÜHREN");
    // German is still current, yet message 16 comes back in English. A number without a text gives
    // NULL.
    EXPECT_STREQ(QX_msg_to_string_dev(g.dev, 16), "NINE");
    EXPECT_EQ(QX_msg_to_string_dev(g.dev, 142), nullptr);
    EXPECT_STREQ(QX_msg_to_string_dev(nullptr, 12), "APPROVED");
}

TEST(QxDev, SignatureImageRoundTrip)
{
    stub::loop();
    const size_t               w = 16, h = 3;
    // One bit per pixel: a row of 16 takes 2 bytes, so 3 rows take these 6.
    std::vector<unsigned char> bits = {0xF0, 0x0F, 0x00, 0x00, 0xFF, 0xFF};
    size_t                     len  = 0;
    unsigned char *tiff = QX_helper_bitstring_to_tiffimage(bits.data(), bits.size(), w, h, &len);
    ASSERT_NE(tiff, nullptr);
    ASSERT_GT(len, 8u);
    EXPECT_TRUE((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M'));
    size_t         ow = 0, oh = 0, olen = 0;
    unsigned char *back = QX_helper_tiffimage_to_bitstring(tiff, len, &ow, &oh, &olen);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(ow, w);
    EXPECT_EQ(oh, h);
    EXPECT_EQ(std::vector<unsigned char>(back, back + olen), bits);
    M_free(tiff);
    M_free(back);
    // Raw bits carry no TIFF header, so decoding fails; olen still holds 6 from the call above and
    // must be reset to 0.
    EXPECT_EQ(QX_helper_tiffimage_to_bitstring(bits.data(), bits.size(), &ow, &oh, &olen), nullptr);
    EXPECT_EQ(olen, 0u);
}

} // namespace
