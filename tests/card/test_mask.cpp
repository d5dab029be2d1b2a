// The shared masking rules below the device framework: the secret keys of
// the request and answer dumps, and card numbers inside free text.
#include <zorvane/qz_mask.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Mask, KeysOfCardDataTheDumpsCarry)
{
    // Expiry and name under the names the stored transactions and the
    // server's answers use, a tap's stripe data as tags, print text.
    for (const char *k : {"u_expdate", "U_CARDHOLDERNAME", "icc_nonemv", "expdate", "cardholdername"})
        EXPECT_TRUE(QZ_mask_value_hidden(k, "x")) << k;
    EXPECT_TRUE(QZ_mask_value_hidden("u_text", "CUSTOMER COPY\nDOE/JANE"));
    for (const char *k : {"u_last4", "u_cardtype", "ordernum", "u_id"})
        EXPECT_FALSE(QZ_mask_value_hidden(k, "x")) << k;
}

TEST(Mask, CardNumbersInFreeText)
{
    const struct {
        const char *text;
        const char *masked; // the same text when nothing is masked
    } cases[] = {
        {"4111111111111111", "411111******1111"},                     // 16 digits, Luhn
        {"order 4111111111111111.", "order 411111******1111."},       // inside text
        {"4111111111111112", "4111111111111112"},                     // Luhn fails
        {"4222222222222", "422222***2222"},                           // 13 digits
        {"422222222222", "422222222222"},                             // 12: too short
        {"4000000000000000006", "400000*********0006"},               // 19 digits
        {"40000000000000000006", "40000000000000000006"},             // 20: a longer run
        {"a4111111111111111b5105105105105100", "a411111******1111b510510******5100"},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string t = c.text;
        const bool  has = QZ_mask_text_has_pan(t.data(), t.size());
        EXPECT_EQ(has, std::string(c.text) != c.masked) << c.text;
        QZ_mask_pans(t.data(), t.size());
        EXPECT_EQ(t, c.masked) << c.text;
    }
    // A search from inside a run does not take its tail for a number (the
    // tail "4111111111111111" passes, the run does not), and goes on after it.
    const std::string runs = "94111111111111111 5105105105105100";
    const auto       *d    = reinterpret_cast<const unsigned char *>(runs.data());
    size_t            start = 0, n = 0;
    ASSERT_TRUE(QZ_mask_find_pan(d, runs.size(), 1, &start, &n));
    EXPECT_EQ(start, 18u);
    EXPECT_EQ(n, 16u);
}

} // namespace
