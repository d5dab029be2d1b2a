// XPI prompts against the simulated PIN pad: display, confirm, input,
// lists, card class and amount selection; texts that would break a request.
#include "devices/drivers/support_xpi_lane.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using stub::answer;
using xpilane::lane;
using xpilane::val;

// Separator between the fields of a request body. It is a std::string so that "text" + FS joins
// the two; two plain string literals could not be added with +.
const std::string FS = "\x1c";

// Gives each test its own opened lane. A failed ASSERT in SetUp keeps the test body from running,
// so no test works on a device that did not open. Requests are checked by taking mark() before an
// operation and since() after it.
struct XpiPrompts : ::testing::Test {
    lane l;
    void SetUp() override { ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS); }
    size_t mark() { return l.term->requests().size(); }
    // Copies the log first, so both iterators come from the same vector. The position must come
    // from mark() on the same lane, as a larger one would run past the end.
    std::vector<sim::xpi_terminal::request> since(size_t from)
    {
        auto all = l.term->requests();
        return std::vector<sim::xpi_terminal::request>(all.begin() + static_cast<long>(from), all.end());
    }
    // Builds the library's list inside the operation and destroys it once select_from_list has
    // returned, so whatever the driver needs later it must have taken over during that call.
    answer list(const std::vector<std::string> &items, const std::string &title = "PICK ONE")
    {
        return l.run_op(24, [&](QX_dev_t *d) {
            M_list_str_t *li = M_list_str_create(M_LIST_STR_NONE);
            for (const auto &i : items)
                M_list_str_insert(li, i.c_str());
            QX_result_t r = d->funcs.select_from_list(d, title.c_str(), li);
            M_list_str_destroy(li);
            return r;
        });
    }
};

TEST_F(XpiPrompts, DisplayLaysOutTheTextAndEndsAtTheAck)
{
    size_t m = mark();
    auto   a = l.run_op(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "PLEASE SEE PHONE"); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    ASSERT_TRUE(l.last_is("S14"));
    auto r = since(m);
    // A fatal check, because indexing r below would be undefined on an empty vector.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, "S14");
    // The text takes the first field and a single space the second. Two empty fields come before
    // the last one, hence three separators in a row.
    EXPECT_EQ(r[0].data, "PLEASE SEE PHONE" + FS + " " + FS + FS + FS + "99999");
    // An empty text resets the terminal.
    m = mark();
    a = l.run_op(31, [](QX_dev_t *d) { return d->funcs.display_string(d, ""); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    ASSERT_TRUE(l.last_is("S01"));
    r = since(m);
    ASSERT_EQ(r.size(), 2u);
    // Command and data are joined to compare both at once. The position in r also fixes the order:
    // this request goes out before S01.
    EXPECT_EQ(r[0].cmd + r[0].data, "S00211");
    EXPECT_EQ(r[1].cmd, "S01");
}

TEST_F(XpiPrompts, ConfirmKeys)
{
    struct tc {
        std::string reply;
        QX_result_t want;
        std::string confirmed, error;
    };
    // The last digit picks the outcome while the leading part is zero. "00002" is a "no" and still
    // a success; "00009" is a key without a meaning, so the error names the 9. "10000" also ends
    // in the 0 of "yes" but fails, so the leading part has to be looked at as well.
    const std::vector<tc> cases = {
        {"00000", QX_RESULT_SUCCESS, "yes", "<none>"},
        {"00002", QX_RESULT_SUCCESS, "no", "<none>"},
        {"00001", QX_RESULT_CORRECTION, "<none>", "Correction"},
        {"00004", QX_RESULT_TIMEOUT, "<none>", "Timeout"},
        {"00009", QX_RESULT_DEVICE_ERROR, "<none>", "Unsupported selection 9"},
        {"10000", QX_RESULT_DEVICE_ERROR, "<none>", "Unknown return code"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        l.term->script_reply("S11", c.reply);
        size_t m = mark();
        auto   a = l.run_op(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "TOTAL OK?", nullptr, 1, 100); });
        EXPECT_EQ(a.result, c.want);
        EXPECT_EQ(val(a, "confirmed"), c.confirmed);
        EXPECT_EQ(val(a, "error"), c.error);
        auto r = since(m);
        ASSERT_EQ(r.size(), 1u);
        // The same five fields as for a displayed text, with the last one empty here.
        EXPECT_EQ(r[0].data, "TOTAL OK?" + FS + " " + FS + FS + FS);
    }
    // Unlike display_string, where an empty text is a reset, a question without text is refused.
    auto a = l.run_op(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "", nullptr, 1, 100); });
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
}

TEST_F(XpiPrompts, InputEntryAndReprompt)
{
    // Nothing is scripted for this first entry, so the number comes from the simulated pad's own
    // setting.
    size_t m = mark();
    auto   a = l.run_op(21, [](QX_dev_t *d) { return d->funcs.input(d, 1); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "input"), "5551234");
    auto r = since(m);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].data, "ENTER PHONE" + FS + "NUMBER" + FS + FS + "05" + FS + "15" + FS + "0" + FS + "255");

    // Code 4 asks again with the same prompt; an empty S18 is a cancel.
    l.term->script_reply("S18", "S1804");
    // The scripted reply serves one request only. The repeated prompt gets the pad's normal
    // answer, so the operation ends in success after exactly two requests.
    m = mark();
    a = l.run_op(21, [](QX_dev_t *d) { return d->funcs.input(d, 3); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    r = since(m);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].data, r[1].data);
    l.term->script_reply("S18", "S18");
    a = l.run_op(21, [](QX_dev_t *d) { return d->funcs.input(d, 2); });
    EXPECT_EQ(a.result, QX_RESULT_CANCEL);
    // A good code followed by a separator but no digits is an error, not an empty input.
    l.term->script_reply("S18", "S1800" + FS);
    a = l.run_op(21, [](QX_dev_t *d) { return d->funcs.input(d, 2); });
    EXPECT_EQ(val(a, "error"), "Could not read data");
    a = l.run_op(21, [](QX_dev_t *d) { return d->funcs.input(d, 4); });
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
}

TEST_F(XpiPrompts, ListsPadTruncateAndSelect)
{
    struct tc {
        std::vector<std::string> items;
        std::string              code;
        std::string              items_sent; // after the title's two lines
        std::string              idx;
    };
    // Each item is followed by a separator, and short lists are filled up to three separators. The
    // fifth item "E" is dropped, and names are cut to nine characters. With two items code 13
    // means the second one, index 1; with more items the codes count up from 10, so 13 is then the
    // fourth.
    const std::vector<tc> cases = {
        {{"ONE", "TWO"}, "13", "ONE" + FS + "TWO" + FS + FS, "1"},
        {{"A", "B", "C", "D", "E"}, "10", "A" + FS + "B" + FS + "C" + FS + "D" + FS, "0"},
        {{"LONGERTHANNINE"}, "10", "LONGERTHA" + FS + FS + FS, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.items_sent);
        l.term->set_selection(c.code);
        size_t m = mark();
        auto   a = list(c.items);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "idx"), c.idx);
        auto r = since(m);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].cmd, "S13");
        EXPECT_EQ(r[0].data, "PICK ONE" + FS + " " + FS + c.items_sent);
    }
    struct code_case {
        std::string reply;
        QX_result_t want;
        std::string error;
    };
    // Replies that select nothing. "01" is a known code that leads to no item, "77" is not known
    // at all, and "X" is too short to hold a code.
    const std::vector<code_case> codes = {{"02", QX_RESULT_TIMEOUT, "Timeout"},
                                          {"03", QX_RESULT_CANCEL, "Canceled"},
                                          {"04", QX_RESULT_CORRECTION, "corection selected"},
                                          {"01", QX_RESULT_DEVICE_ERROR, "Could not determine selection"},
                                          {"77", QX_RESULT_DEVICE_ERROR, "Unknown return code"},
                                          {"X", QX_RESULT_DEVICE_ERROR, "Missing response code"}};
    for (const auto &c : codes) {
        SCOPED_TRACE(c.reply);
        l.term->script_reply("S13", c.reply);
        auto a = list({"ONE"});
        EXPECT_EQ(a.result, c.want);
        EXPECT_EQ(val(a, "error"), c.error);
    }
    // Code 0 shows the list again.
    l.term->script_reply("S13", "00");
    // The scripted 00 answers the first S13 and this selection the second, which makes two
    // requests for one call.
    l.term->set_selection("10");
    size_t m = mark();
    EXPECT_EQ(list({"ONE"}).result, QX_RESULT_SUCCESS);
    EXPECT_EQ(since(m).size(), 2u);
}

TEST_F(XpiPrompts, CardClassAndSelectAmount)
{
    // The mask yields the choices 1, 8 and 16 in that order. Code 11 is the second of them, so the
    // result is the mask bit "8", not the list index 1.
    l.term->set_selection("11");
    auto a = l.run_op(22, [](QX_dev_t *d) { return d->funcs.cardclass(d, 0x1 | 0x8 | 0x10); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "cardclass"), "8");
    auto s13 = l.term->requests("S13").back().data;
    EXPECT_EQ(s13, "SELECT" + FS + "PAYMENT" + FS + "CREDIT" + FS + "EBTFS" + FS + "GIFT" + FS);

    // Presets 0, 5, 10, 15, 20 with another amount: 5, 10, 15, OTHER; "10"
    // for cash back is 1000 cents.
    auto select = [&](uint32_t kind, std::vector<uint64_t> presets, bool other) {
        // Kind 2 offers cash back amounts and kind 1 tip percents. The preset list lives only for
        // the duration of the driver call.
        return l.run_op(23, [&](QX_dev_t *d) {
            M_list_u64_t *p = M_list_u64_create(M_LIST_U64_NONE);
            for (auto v : presets)
                M_list_u64_insert(p, v);
            QX_result_t r = d->funcs.select_amount(d, kind, 1, 1000, p, other);
            M_list_u64_destroy(p);
            return r;
        });
    };
    l.term->set_selection("11");
    // Zero is not offered, and OTHER takes the last of the four places, so 20 no longer fits. Code
    // 11 is the second place, 10.
    a = select(2, {0, 5, 10, 15, 20}, true);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "amount"), "1000");
    s13 = l.term->requests("S13").back().data;
    EXPECT_EQ(s13, "CASHBACK" + FS + "AMOUNT" + FS + "5" + FS + "10" + FS + "15" + FS + "OTHER" + FS);

    // Tip percent stays a percent; OTHER asks for the amount.
    l.term->set_selection("12");
    a = select(1, {10, 15, 20}, false);
    EXPECT_EQ(val(a, "percent"), "20");
    // Four entries are shown now, 10, 15, 20 and OTHER, so 13 lands on OTHER and a second request,
    // Z56, asks for the amount. The answer then has an amount and no percent.
    l.term->set_selection("13");
    l.term->set_amount("");
    size_t m = mark();
    a        = select(1, {10, 15, 20}, true);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "percent"), "<none>");
    EXPECT_EQ(val(a, "amount"), "0"); // code 0 without digits
    auto r = since(m);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].cmd, "Z56");
    EXPECT_EQ(r[1].data, FS + FS + "TIP AMOUNT");

    // The only preset is dropped for being zero and OTHER is off, which leaves nothing to show.
    a = select(2, {0}, false);
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(val(a, "error"), "No amounts specified");
}

TEST_F(XpiPrompts, ControlCharactersAreRefusedUnsent)
{
    // The literals are split because a hex escape takes in every hex digit that follows: "\x02B"
    // would be the single character 0x2B, a plus sign, and the test would send harmless text.
    const std::vector<std::string> bad = {std::string("A\x02" "B"), std::string("A\x03" "B"), "A" + FS + "B"};
    for (const auto &t : bad) {
        SCOPED_TRACE(sim::wire::hex(t));
        size_t m = mark();
        EXPECT_EQ(l.run_op(31, [&](QX_dev_t *d) { return d->funcs.display_string(d, t.c_str()); }).result,
                  QX_RESULT_INVALIDUSE);
        EXPECT_EQ(l.run_op(25, [&](QX_dev_t *d) { return d->funcs.confirm(d, t.c_str(), nullptr, 1, 1); }).result,
                  QX_RESULT_INVALIDUSE);
        EXPECT_EQ(list({"OK"}, t).result, QX_RESULT_INVALIDUSE);
        // The bad text is the second item here, so checking just the title or the first item is
        // not enough.
        EXPECT_EQ(list({"OK", t}).result, QX_RESULT_INVALIDUSE);
        // All four calls must refuse before anything goes out; an error after sending would show
        // up in this count.
        EXPECT_EQ(since(m).size(), 0u);
    }
}

} // namespace
