/*
 * Runs M_verify_domain, M_verify_email_address and M_verify_email_address_list over tables that
 * pair an input with the expected verdict. Strings at the length limits are built in code before
 * each table. The loops use EXPECT_EQ and print the input, so one failing row does not hide the
 * rows after it. Null is checked outside the tables, because a std::string row cannot hold a null
 * pointer. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <quarnix/text/m_verify.h>

#include <string>

namespace {

std::string label(size_t n, char c = 'a')
{
    return std::string(n, c);
}

TEST(VerifyDomain, Table)
{
    /* 253 characters: four labels of 63 and one dot between each, plus "ab". */
    std::string d253 = label(63) + "." + label(63) + "." + label(63) + "." + label(61);
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253. The last label has room to spare, so the row that
    // appends "b" makes it 62 long and can fail only on the total of 254.
    ASSERT_EQ(d253.size(), 253u);
    struct {
        std::string text;
        bool        ok;
    } cases[] = {
        {"example.com", true},
        {"localhost", true},
        {"a-b.c0m", true},
        {"EXAMPLE.Com", true},
        {"example.com.", false},
        {".example.com", false},
        {"a..b", false},
        {"-ab.com", false},
        {"ab-.com", false},
        {label(63) + ".com", true},
        {label(64) + ".com", false},
        {"ex_ample.com", false},
        {"ex ample.com", false},
        {"b\xC3\xBC" "cher.de", false},
        {d253, true},
        {d253 + "b", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(M_verify_domain(c.text.c_str()), c.ok) << c.text;
    EXPECT_FALSE(M_verify_domain(nullptr));
}

TEST(VerifyEmail, Table)
{
    /* 254 characters: a 64-character local part and a 189-character domain. */
    std::string a254 = label(64, 'x') + "@" + label(63) + "." + label(63) + "." + label(61);
    // 64 + 1 + 189 = 254. Appending "x" lengthens a label of 61 to 62, which is still valid, so
    // that row tests the total length alone.
    ASSERT_EQ(a254.size(), 254u);
    // Quoting decides several rows: a comma or angle brackets in the display name pass inside
    // double quotes, while a bare comma fails.
    struct {
        std::string text;
        bool        ok;
    } cases[] = {
        {"a@b.c", true},
        {"John Doe <a@b.c>", true},
        {"<a@b.c>", true},
        {"first.o'neil+tag=x^y_{z}~*@mail.example.com", true},
        {"ab", false},
        {"a@b@c.d", false},
        {"ab.c", false},
        {".a@b.c", false},
        {"a.@b.c", false},
        {"-a@b.c", false},
        {"a-@b.c", true},
        {"a@-b.c", false},
        {"a@b.c.", false},
        {"John <a@b.c>x", false},
        {"John <a@b.c", false},
        {"John a@b.c>", false},
        {"<a@b.c> <d@e.f>", false},
        {"John >a@b.c<", false},
        {label(64, 'x') + "@b.c", true},
        {label(65, 'x') + "@b.c", false},
        {a254, true},
        {a254 + "x", false},
        {"a b@c.d", false},
        {"\"Doe, John [x]\" <a@b.c>", true},
        {"\"John <the> Doe\" <a@b.c>", true},
        {"Doe, John <a@b.c>", false},
        {"John (x) <a@b.c>", false},
        {"J!#$%&'*+-/=?^_{}~|` x <a@b.c>", true},
        {"\"unterminated <a@b.c>", false},
        {"John \"Q.\" Public <a@b.c>", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(M_verify_email_address(c.text.c_str()), c.ok) << c.text;
    EXPECT_FALSE(M_verify_email_address(nullptr));
}

TEST(VerifyEmailList, Table)
{
    // The separator goes before every entry but the first, so the list has no trailing delimiter,
    // which would be rejected for its own sake.
    std::string list100;
    for (int i = 0; i < 100; i++)
        list100 += (i ? ", " : "") + std::string("u") + std::to_string(i) + "@example.com";
    // One more valid address makes 101, so only the count can turn the verdict to false.
    std::string list101 = list100 + ", last@example.com";
    // AUTO accepts either delimiter but not a mix of both; a delimiter inside a quoted name does
    // not count towards the mix.
    struct {
        std::string                text;
        M_verify_email_listdelim_t mode;
        bool                       ok;
    } cases[] = {
        {"a@b.c, d@e.f", M_VERIFY_EMAIL_LISTDELIM_AUTO, true},
        {"a@b.c;d@e.f", M_VERIFY_EMAIL_LISTDELIM_AUTO, true},
        {"a@b.c, d@e.f; g@h.i", M_VERIFY_EMAIL_LISTDELIM_AUTO, false},
        {"\"Doe, J\" <a@b.c>, d@e.f", M_VERIFY_EMAIL_LISTDELIM_AUTO, true},
        {"\"Doe; J\" <a@b.c>, d@e.f", M_VERIFY_EMAIL_LISTDELIM_AUTO, true},
        {"a@b.c", M_VERIFY_EMAIL_LISTDELIM_AUTO, true},
        {"a@b.c,,d@e.f", M_VERIFY_EMAIL_LISTDELIM_AUTO, false},
        {"a@b.c, ", M_VERIFY_EMAIL_LISTDELIM_AUTO, false},
        {"a@b.c;d@e.f", M_VERIFY_EMAIL_LISTDELIM_SEMICOLON, true},
        {"a@b.c;d@e.f", M_VERIFY_EMAIL_LISTDELIM_COMMA, false},
        {"a@b.c,d@e.f", M_VERIFY_EMAIL_LISTDELIM_COMMA, true},
        {"a@b.c\n,d@e.f", M_VERIFY_EMAIL_LISTDELIM_AUTO, false},
        {"a@b.c\r", M_VERIFY_EMAIL_LISTDELIM_AUTO, false},
        {"", M_VERIFY_EMAIL_LISTDELIM_AUTO, false},
        {list100, M_VERIFY_EMAIL_LISTDELIM_AUTO, true},
        {list101, M_VERIFY_EMAIL_LISTDELIM_AUTO, false},
        {"a@b.c, bad", M_VERIFY_EMAIL_LISTDELIM_AUTO, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(M_verify_email_address_list(c.text.c_str(), c.mode), c.ok) << c.text;
    EXPECT_FALSE(M_verify_email_address_list(nullptr, M_VERIFY_EMAIL_LISTDELIM_AUTO));
}

} // namespace
