// EPE prompt flows against the simulated terminal: confirmation, numeric
// input, menus and list selection, amount selection, the page-event answer
// codes and the overall time-out of a form nobody answers.
#include "devices/drivers/support_epe_lane.hpp"
#include "sim/epe_sim_pay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using epelane::lane;
using epelane::val;
using stub::answer;

namespace {

constexpr const char *k_menu   = "pinpad/stock_Menu.html";
constexpr const char *k_number = "pinpad/stock_VariableNumber.html";
constexpr const char *k_yesno  = "pinpad/stock_TwoButton.html";

std::string var(const std::string &body, const std::string &id)
{
    std::string key = "id=\"" + id + "\">";
    size_t      at  = body.find(key);
    if (at == std::string::npos)
        return "<none>";
    at += key.size();
    return body.substr(at, body.find('<', at) - at);
}

// The caller passes the request count taken before its operation, so variable sets from the open
// or from earlier prompts stay out. The bodies keep the order in which they were sent.
std::vector<std::string> var_sets(lane &l, size_t from)
{
    std::vector<std::string> out;
    auto                     reqs = l.term->requests();
    for (size_t i = from; i < reqs.size(); i++) {
        if (reqs[i].target == "/cgi-bin/variable/set")
            out.push_back(reqs[i].body);
    }
    return out;
}

// The amount is in cents: 1234 has to reach the form as $12.34.
answer confirm(lane &l)
{
    return l.run_op(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "approve the total", nullptr, 1, 1234); });
}

// The list lives only for the call that starts the flow and is destroyed before the answer is
// awaited, so the driver must take the entries it needs before it returns.
answer list(lane &l, const std::vector<std::string> &items)
{
    return l.run_op(24, [&](QX_dev_t *d) {
        M_list_str_t *li = M_list_str_create(M_LIST_STR_NONE);
        for (const auto &i : items)
            M_list_str_insert(li, i.c_str());
        QX_result_t r = d->funcs.select_from_list(d, "pick one", li);
        M_list_str_destroy(li);
        return r;
    });
}

// Kind 1 answers a chosen preset as a percentage, kind 2 as an amount in cents. As with the menu
// list, the presets are freed as soon as the flow has started.
answer amount(lane &l, uint32_t kind, const std::vector<uint64_t> &presets, bool other)
{
    return l.run_op(23, [&](QX_dev_t *d) {
        M_list_u64_t *p = M_list_u64_create(M_LIST_U64_NONE);
        for (uint64_t v : presets)
            M_list_u64_insert(p, v);
        QX_result_t r = d->funcs.select_amount(d, kind, 1, 1000, p, other);
        M_list_u64_destroy(p);
        return r;
    });
}

} // namespace

// Each step scripts the terminal's events first and then runs one prompt, because the events must
// be waiting when the driver starts to poll. All steps share one open handle, so a cancelled or
// failed prompt must leave it usable for the next.
TEST(EpePrompt, ConfirmationAndInput)
{
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    struct row {
        std::vector<std::string> events;
        const char              *confirmed;
    };
    // The last two rows start with an event that is neither yes nor no: the flow has to pass over
    // it and keep polling until the second event decides.
    const std::vector<row> rows = {
        {{"Enter"}, "yes"}, {{"Clear"}, "no"}, {{"pageclosed", "Yes"}, "yes"}, {{"whatever", "Cancel"}, "no"}};
    for (const auto &r : rows) {
        l.term->script(sim::epe_page_events(k_yesno, r.events));
        size_t from = l.term->requests().size();
        answer a    = confirm(l);
        EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
        EXPECT_EQ(r.confirmed, val(a, "confirmed"));
        auto sets = var_sets(l, from);
        ASSERT_EQ(1u, sets.size());
        EXPECT_EQ("&quot;$12.34&quot;", var(sets[0], "dollarAmount"));
        EXPECT_EQ("1", var(sets[0], "YesBtnOn"));
        EXPECT_EQ("en", var(sets[0], "LanguageCode"));
    }

    // Numeric input: empty and closing events are skipped.
    l.term->script(sim::epe_page_code("2"));
    // Enter without digits is passed over here, although the same event means yes on the
    // confirmation form. 12345 is the first event that ends the input.
    l.term->script(sim::epe_page_events(k_number, {"pageclosed", "Enter", "12345"}));
    size_t from = l.term->requests().size();
    answer a    = l.run_op(21, [](QX_dev_t *d) { return d->funcs.input(d, 1); });
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("12345", val(a, "input"));
    auto sets = var_sets(l, from);
    ASSERT_EQ(1u, sets.size());
    EXPECT_EQ("3", var(sets[0], "PromptNum"));
    // The template has ten places, yet the five digits scripted above are accepted and come back
    // unchanged.
    EXPECT_EQ("(000) 000-0000", var(sets[0], "NumberTemplate"));

    l.term->script(sim::epe_page_events(k_number, {"Cancel"}));
    a = l.run_op(21, [](QX_dev_t *d) { return d->funcs.input(d, 2); });
    EXPECT_EQ(QX_RESULT_CANCEL, a.result);
    EXPECT_EQ("Cancelled", val(a, "error"));
    // The cancelling event is still reported as the input, so a caller must go by the result code
    // and not by whether an input is present.
    EXPECT_EQ("Cancel", val(a, "input"));

    struct code_row {
        const char *code;
        const char *error;
    };
    // Code 2 above let the polling go on; these codes end the prompt at once with a device error.
    const std::vector<code_row> codes = {
        {"1", "Failure while polling for page events: device already busy with another event request"},
        {"7", "Failure while polling for page events: unrecognized response code '7'"},
    };
    for (const auto &c : codes) {
        l.term->script(sim::epe_page_code(c.code));
        a = l.run_op(21, [](QX_dev_t *d) { return d->funcs.input(d, 3); });
        EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result);
        EXPECT_EQ(c.error, val(a, "error"));
    }
}

// The terminal counts menu entries from 1 and the answer's idx counts from 0, so event 2 gives idx
// 1, and event 3 is out of range for two entries.
TEST(EpePrompt, Menus)
{
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    l.term->script(sim::epe_page_events(k_menu, {"3"}));
    answer a = list(l, {"first", "second"});
    EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result);
    EXPECT_EQ("Failure during menu selection: selected index '3' is out of range", val(a, "error"));

    // The x is neither an entry number nor a cancel key, so it is skipped and the 2 makes the
    // choice.
    l.term->script(sim::epe_page_events(k_menu, {"x", "2"}));
    size_t from = l.term->requests().size();
    a           = list(l, {"first", "second"});
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("1", val(a, "idx"));
    auto sets = var_sets(l, from);
    ASSERT_EQ(1u, sets.size());
    // Each entry is quoted, capitalised and followed by a comma, the last one included.
    EXPECT_EQ("&quot;First&quot;,&quot;Second&quot;,", var(sets[0], "MenuList"));
    EXPECT_EQ("&quot;Pick One&quot;", var(sets[0], "Message"));

    l.term->script(sim::epe_page_events(k_menu, {"Clear"}));
    a = list(l, {"first", "second"});
    EXPECT_EQ(QX_RESULT_CANCEL, a.result);

    // A comma in an entry is refused before anything is sent.
    from = l.term->requests().size();
    // The comma separates the entries of MenuList, so one inside an entry would split it in two.
    // The error counts items from 0.
    a    = list(l, {"a,b", "c"});
    EXPECT_EQ(QX_RESULT_INVALIDUSE, a.result);
    EXPECT_EQ("Invalid character (',') in item 0", val(a, "error"));
    EXPECT_TRUE(var_sets(l, from).empty());

    // Answers to showing the menu.
    struct row {
        const char *ctype;
        const char *body;
        const char *error;
    };
    // The answer must be a single plain-text digit. Two characters fail on the length, 1 is a
    // refusal, x is no number, and XML is not accepted even though it carries a 0.
    const std::vector<row> rows = {
        {"text/plain", "12", "Invalid error length received (expected 1, received 2"},
        {"text/plain", "1", "Cannot display menu selection screen"},
        {"text/plain", "x", "Failed to read error response code"},
        {"text/xml", "<response>0</response>", "Failure receiving show menu selection response"},
    };
    for (const auto &r : rows) {
        sim::epe_fault f;
        f.match        = "page/show";
        // With HTTP status 200 the request itself succeeds, so only the content type or the body
        // can cause the failure.
        f.status       = 200;
        f.replace      = true;
        f.content_type = r.ctype;
        f.body         = r.body;
        l.term->script(f);
        a = list(l, {"first", "second"});
        EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result) << r.body;
        EXPECT_EQ(r.error, val(a, "error"));
    }
}

// The choice may take two forms in one operation: the menu, then a number form if an "other" entry
// is picked. Where both are used, both are scripted beforehand, in that order.
TEST(EpePrompt, AmountSelection)
{
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    // Tip percent with "other": five entries; the fourth asks for a
    // percentage, the fifth for an amount.
    l.term->script(sim::epe_page_events(k_menu, {"4"}));
    l.term->script(sim::epe_page_events(k_number, {"22"}));
    size_t from = l.term->requests().size();
    answer a    = amount(l, 1, {15, 18, 20}, true);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("22", val(a, "percent"));
    // A typed percentage is moved to percent; it must not also appear as the raw input of the
    // number form.
    EXPECT_EQ("<none>", val(a, "input"));
    auto sets = var_sets(l, from);
    ASSERT_EQ(2u, sets.size());
    EXPECT_EQ("&quot;15%&quot;,&quot;18%&quot;,&quot;20%&quot;,&quot;Other (percent)&quot;,&quot;Other (amount)&quot;,",
              var(sets[0], "MenuList"));
    // PromptNum tells which question the number form asks: 2 for the tip percentage, 1 for the tip
    // amount and 6 for the cashback amount.
    EXPECT_EQ("2", var(sets[1], "PromptNum"));

    l.term->script(sim::epe_page_events(k_menu, {"5"}));
    l.term->script(sim::epe_page_events(k_number, {"250"}));
    from = l.term->requests().size();
    a    = amount(l, 1, {15, 18, 20}, true);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("250", val(a, "amount"));
    EXPECT_EQ("1", var(var_sets(l, from).back(), "PromptNum"));

    l.term->script(sim::epe_page_events(k_menu, {"2"}));
    a = amount(l, 1, {15, 18, 20}, false);
    EXPECT_EQ("18", val(a, "percent"));

    // Cashback: the second preset in cents; no presets asks at once.
    l.term->script(sim::epe_page_events(k_menu, {"2"}));
    a = amount(l, 2, {10, 20}, false);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    // Cashback presets are whole currency units, so 20 becomes 2000. An amount typed on the number
    // form, such as 500 below, is returned without scaling.
    EXPECT_EQ("2000", val(a, "amount"));

    l.term->script(sim::epe_page_events(k_number, {"500"}));
    from = l.term->requests().size();
    a    = amount(l, 2, {}, true);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("500", val(a, "amount"));
    sets = var_sets(l, from);
    // A single variable set shows that the menu was skipped.
    ASSERT_EQ(1u, sets.size());
    EXPECT_EQ("6", var(sets[0], "PromptNum"));

    a = amount(l, 7, {10}, false);
    EXPECT_EQ(QX_RESULT_INVALIDUSE, a.result);
    EXPECT_EQ("unrecognized amount selection type", val(a, "error"));
}

TEST(EpePrompt, UnansweredFormTimesOut)
{
    epelane::testclock clock;
    // Declared after the clock, so the lane is built on test time and torn down before the clock
    // goes away.
    lane               l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    stub::recorder r;
    // Started without waiting for the answer, because this thread has to move the clock meanwhile.
    stub::start_op(l.dev, 21, [](QX_dev_t *d) { return d->funcs.input(d, 3); }, r);
    // The form is up once the terminal is polled; time then moves in steps
    // after further polls so that only the overall bound can end it.
    for (int i = 0; i < 40 && r.copy().empty(); i++) {
        size_t n = l.term->requests().size();
        // The wait ends after 2000 sleeps of 1 ms even if polling stops, so the test cannot hang
        // here. With 40 rounds of 10000 ms, the prompt has at most 400 s of test time in which to
        // time out.
        for (int w = 0; w < 2000 && l.term->requests().size() < n + 2 && r.copy().empty(); w++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        M_event_testclock_advance(10000);
    }
    answer a = lane::wait(r);
    EXPECT_EQ(QX_RESULT_TIMEOUT, a.result);
    EXPECT_EQ("timeout", val(a, "error"));
}
