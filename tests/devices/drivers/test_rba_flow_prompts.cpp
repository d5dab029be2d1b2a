// RBA/UPP cardholder prompts against the simulated terminal: the form or
// entry request the terminal gets, and every kind of key or entry it answers.
#include "devices/drivers/rba_flow_rig.hpp"

namespace {

using namespace rbaflow;

// Numbers passed to the rig's run and start next to a lambda that calls the matching driver
// function. They are not message ids, though some look alike: SLOT_SELECT_LIST is 24, yet the list
// goes out as message 35.
enum : size_t { SLOT_INPUT = 21, SLOT_SELECT_AMOUNT = 23, SLOT_SELECT_LIST = 24, SLOT_CONFIRM = 25 };

// One scripted answer and what must come of it. The answer starts with a status character, and the
// key or entry follows. In failing rows key is nullptr and value holds the error text, so check
// looks at "error" instead.
struct prompt_row {
    const char *what;
    std::string answer; // the terminal's answer data
    QX_result_t code;
    const char *key;    // result key on success
    const char *value;  // its value, or the error text
};

void check(const stub::answer &a, const prompt_row &w)
{
    EXPECT_EQ(a.result, w.code);
    if (w.code == QX_RESULT_SUCCESS) {
        EXPECT_EQ(get(a, w.key), w.value);
    } else {
        EXPECT_EQ(get(a, "error"), w.value);
    }
}

TEST(RbaPromptFlow, Confirm)
{
    rig r(sim::rba_profile::make_rba("iSC250", 230004));
    // The key comes after status 0: carriage return and Y confirm, n declines, and escape counts
    // as a cancel. An unsupported key is reported by its character code, which for Z is 0x5a.
    prompt_row rows[] = {
        {"enter", "0\r", QX_RESULT_SUCCESS, "confirmed", "yes"},
        {"Y", "0Y", QX_RESULT_SUCCESS, "confirmed", "yes"},
        {"n", "0n", QX_RESULT_SUCCESS, "confirmed", "no"},
        {"escape", "0\x1b", QX_RESULT_CANCEL, nullptr, "Canceled"},
        {"other key", "0Z", QX_RESULT_DEVICE_ERROR, nullptr, "Unsupported selection (0x5a)"},
        {"no key", "0", QX_RESULT_DEVICE_ERROR, nullptr, "Could not determine selection"},
        {"status 3", "3", QX_RESULT_DEVICE_ERROR, nullptr, "Invalid response (3)"},
        {"unreadable", "x", QX_RESULT_DEVICE_ERROR, nullptr, "Could not parse response"},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.what);
        r.term->set_answer(24, w.answer);
        check(r.run(SLOT_CONFIRM, [](QX_dev_t *d) { return d->funcs.confirm(d, "Pay?", "L1\nL2", 1, 1000); }), w);
    }
    {
        // The long text goes to the pole display line by line while the
        // question is on the screen (the cardholder answers later).
        r.term->set_confirm(0);
        // The rows above have already sent L2 lines, so the search starts behind them.
        size_t         poles = r.msgs(28).size();
        stub::recorder rec;
        r.start(rec, SLOT_CONFIRM, [](QX_dev_t *d) { return d->funcs.confirm(d, "Pay?", "L1\nL2", 1, 1000); });
        // (A clean-up line of the rows above may still come in first: wait
        // for the second line itself.)
        auto has_l2 = [&] {
            auto m = r.msgs(28);
            for (size_t i = poles; i < m.size(); i++) {
                if (m[i].data == "90000104L2")
                    return true;
            }
            return false;
        };
        for (int i = 0; i < 2500 && !has_l2(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(has_l2());
        // The test sends the key in the cardholder's place, and only once the second line has been
        // seen. An earlier answer could end the question before L2 was shown.
        r.term->peer().write_frame(sim::rba::msg(24, "0y"));
        ASSERT_TRUE(rec.wait(1));
        EXPECT_EQ(get(rec.copy()[0], "confirmed"), "yes");
    }
    auto forms = r.msgs(24);
    ASSERT_FALSE(forms.empty());
    EXPECT_EQ(forms[0].data, "QFAMTV.K3Z" + F + "TPROMPTLINE1,Pay?" + F + "Bbtny,S" + F + "Bbtnn,S" + F);
    std::vector<std::string> pole;
    for (const auto &m : r.msgs(28))
        pole.push_back(m.data);
    // Searched for anywhere in the list, because the rows repeat the same lines and clean-up lines
    // come in between.
    EXPECT_NE(std::find(pole.begin(), pole.end(), "90000104L1"), pole.end());
    EXPECT_NE(std::find(pole.begin(), pole.end(), "90000104L2"), pole.end());
    // Texts that would end a field or the frame: refused, nothing sent.
    size_t before = r.msgs(24).size();
    // 0x1c separates fields and 0x03 ends a frame. The literal is split because a hex escape takes
    // in every hex digit that follows it, and B is one.
    auto   a      = r.run(SLOT_CONFIRM, [](QX_dev_t *d) { return d->funcs.confirm(d, "A\x1c" "B", "", 1, 0); });
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
    a = r.run(SLOT_CONFIRM, [](QX_dev_t *d) { return d->funcs.confirm(d, "A", "x\x03", 1, 0); });
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(r.msgs(24).size(), before);
}

TEST(RbaPromptFlow, Input)
{
    // The type picks the format string sent in message 21. An empty entry is a success: type 6
    // turns it into "0", while types 2 and 9 return an empty string. Type 0 is refused without a
    // request, so its row sets no answer.
    struct row {
        prompt_row p;
        uint32_t   type;
        const char *request; // nullptr: nothing sent
    } rows[] = {
        {{"amount, empty", "0", QX_RESULT_SUCCESS, "input", "0"}, 6, "00120019\x1c%m0%M8%o %h,%o  %s$%o0%f.%o00"},
        {{"invoice, empty", "0", QX_RESULT_SUCCESS, "input", ""}, 2, "00120235\x1c%m1%M20"},
        {{"zip", "030301", QX_RESULT_SUCCESS, "input", "30301"}, 3, "00509251\x1c%z%m5%M9"},
        {{"phone", "05551234567", QX_RESULT_SUCCESS, "input", "5551234567"}, 1,
         "00110202\x1c%m10%M10%dl%f(%o   %f) %o   %f-%o    "},
        {{"cancel", "1", QX_RESULT_CANCEL, nullptr, "Canceled"}, 2, "00120235\x1c%m1%M20"},
        {{"bad", "5", QX_RESULT_DEVICE_ERROR, nullptr, "Bad response (5)"}, 2, "00120235\x1c%m1%M20"},
        {{"no type", "", QX_RESULT_DEVICE_ERROR, nullptr, "Missing input type"}, 0, nullptr},
        {{"unknown type", "0", QX_RESULT_SUCCESS, "input", ""}, 9, "0"},
    };
    rig r(sim::rba_profile::make_rba("iSC250", 230004));
    for (const auto &w : rows) {
        SCOPED_TRACE(w.p.what);
        size_t before = r.msgs(21).size();
        if (w.request != nullptr)
            r.term->set_answer(21, w.p.answer);
        uint32_t type = w.type;
        check(r.run(SLOT_INPUT, [&](QX_dev_t *d) { return d->funcs.input(d, type); }), w.p);
        auto sent = r.msgs(21);
        if (w.request == nullptr) {
            EXPECT_EQ(sent.size(), before);
        } else {
            // Exactly one new message: a request sent twice would go unnoticed if only the last
            // one were compared.
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_EQ(sent.back().data, w.request);
        }
    }
    {
        // E-mail: alphanumeric entry where the model has it, refused on an iPP320.
        r.term->set_answer(27, "0a@b.c");
        // Type 7 goes out as message 27 instead of 21, and what follows the status 0 is returned
        // unchanged.
        auto a = r.run(SLOT_INPUT, [](QX_dev_t *d) { return d->funcs.input(d, 7); });
        EXPECT_EQ(get(a, "input"), "a@b.c");
        ASSERT_FALSE(r.msgs(27).empty());
        EXPECT_EQ(r.msgs(27)[0].data, "005402212" + F + F + "ALPHA.K3Z");
        // The model is fixed by the profile, so the refusal needs a rig of its own. It has to come
        // before any message 27 is sent.
        rig  r320(sim::rba_profile::make_rba("iPP320", 230004));
        auto b = r320.run(SLOT_INPUT, [](QX_dev_t *d) { return d->funcs.input(d, 7); });
        EXPECT_EQ(b.result, QX_RESULT_DEVICE_ERROR);
        EXPECT_EQ(get(b, "error"), "Does does not support alpha input");
        EXPECT_TRUE(r320.msgs(27).empty());
    }
}

TEST(RbaPromptFlow, SelectAmount)
{
    // Kind 1 offers tips, kind 2 cashback. A chosen tip comes back as "percent" (15 stays 15), a
    // chosen cashback as "amount" times 100 (20 gives 2000). Typed entries differ too: tip 250
    // stays 250, cashback 20 becomes 2000. The cashback preset 1500 is cut to 999 and gives 99900.
    struct row {
        const char           *what;
        uint32_t              kind;
        std::vector<uint64_t> presets;
        // Lets the cardholder type an amount. With it, presets that are all zero lead to the typed
        // entry; without it, the call is refused as invalid.
        bool                  other;
        // Message id and data in the order they are needed: the key on the form (24), then the
        // typed entry (21). In "missing preset" button B has no preset behind it, so the driver
        // goes on to the typed entry, and an empty one gives 0.
        std::vector<std::pair<int, std::string>> answers;
        QX_result_t           code;
        const char           *key;
        const char           *value;
    } rows[] = {
        {"cashback preset 20", 2, {10, 20, 40}, false, {{24, "0B"}}, QX_RESULT_SUCCESS, "amount", "2000"},
        {"cashback preset 1500 shows $999", 2, {10, 20, 1500}, false, {{24, "0c"}}, QX_RESULT_SUCCESS, "amount",
         "99900"},
        {"tip preset 15", 1, {15, 18, 20}, false, {{24, "0A"}}, QX_RESULT_SUCCESS, "percent", "15"},
        {"typed tip 250", 1, {15, 18, 20}, true, {{24, "0O"}, {21, "0250"}}, QX_RESULT_SUCCESS, "amount", "250"},
        {"typed cashback 20", 2, {10}, true, {{24, "0O"}, {21, "020"}}, QX_RESULT_SUCCESS, "amount", "2000"},
        {"missing preset", 2, {10}, true, {{24, "0B"}, {21, "0"}}, QX_RESULT_SUCCESS, "amount", "0"},
        {"all zero, typed", 1, {0, 0, 0}, true, {{21, "0125"}}, QX_RESULT_SUCCESS, "amount", "125"},
        {"all zero", 1, {0, 0, 0}, false, {}, QX_RESULT_INVALIDUSE, nullptr, "All amounts cannot be 0"},
        {"none", 1, {}, false, {}, QX_RESULT_INVALIDUSE, nullptr, "No amounts specified"},
        {"no key", 1, {15}, false, {{24, "0N"}}, QX_RESULT_CANCEL, nullptr, "Canceled"},
        {"status 2", 1, {15}, false, {{24, "2"}}, QX_RESULT_DEVICE_ERROR, nullptr, "Invalid resposne (2)"},
        {"typed junk", 1, {15}, true, {{24, "0O"}, {21, "01x"}}, QX_RESULT_DEVICE_ERROR, nullptr,
         "Could not determine amount"},
    };
    rig r(sim::rba_profile::make_rba("iSC250", 230004));
    for (const auto &w : rows) {
        SCOPED_TRACE(w.what);
        for (const auto &[id, data] : w.answers)
            r.term->set_answer(id, data);
        size_t forms = r.msgs(24).size();
        auto   a     = r.run(SLOT_SELECT_AMOUNT, [&](QX_dev_t *d) {
            // The list is destroyed as soon as select_amount returns, while the cardholder's
            // answer comes later, so the driver must not rely on the caller's list after the call.
            // Insertion order decides the button: the second value is B.
            M_list_u64_t *l = M_list_u64_create(M_LIST_U64_NONE);
            for (uint64_t v : w.presets)
                M_list_u64_insert(l, v);
            QX_result_t res = d->funcs.select_amount(d, w.kind, 1, 5000, l, w.other);
            M_list_u64_destroy(l);
            return res;
        });
        EXPECT_EQ(a.result, w.code);
        if (w.key != nullptr) {
            EXPECT_EQ(get(a, w.key), w.value);
        } else {
            EXPECT_EQ(get(a, "error"), w.value);
        }
        if (std::string(w.what) == "cashback preset 1500 shows $999") {
            auto f = r.msgs(24);
            ASSERT_GT(f.size(), forms);
            EXPECT_NE(f.back().data.find("Bbtnc,$999" + F), std::string::npos) << f.back().data;
            EXPECT_NE(f.back().data.find("TPROMPTLINE1,CASHBACK AMOUNT?" + F), std::string::npos);
            EXPECT_NE(f.back().data.find("Bbtno,H" + F), std::string::npos);
        }
        if (std::string(w.what) == "typed tip 250") {
            EXPECT_EQ(r.msgs(21).back().data, "00120019" + F + "%m0%M5%o %h,%o  %s$%o0%f.%o00");
        }
    }
}

TEST(RbaPromptFlow, SelectList)
{
    // The terminal counts items from 1 and the driver returns an index from 0, so "03" (status 0,
    // item 3) gives idx 2. With three items, 0 and 4 are both out of range. Cancel is status 2
    // here, not 1 as for typed entries.
    prompt_row rows[] = {
        {"third", "03", QX_RESULT_SUCCESS, "idx", "2"},
        {"first", "01", QX_RESULT_SUCCESS, "idx", "0"},
        {"zero", "00", QX_RESULT_DEVICE_ERROR, nullptr, "Could not determine selected item"},
        {"past the list", "04", QX_RESULT_DEVICE_ERROR, nullptr, "Could not determine selected item"},
        {"empty", "0", QX_RESULT_DEVICE_ERROR, nullptr, "Could not determine selected item"},
        {"cancel", "2", QX_RESULT_CANCEL, nullptr, "Canceled"},
        {"other", "7", QX_RESULT_DEVICE_ERROR, nullptr, "Bad response (7)"},
    };
    rig r(sim::rba_profile::make_rba("iSC250", 230004));
    auto run_list = [&](const char *title, std::vector<const char *> names) {
        return r.run(SLOT_SELECT_LIST, [&](QX_dev_t *d) {
            M_list_str_t *l = M_list_str_create(M_LIST_STR_NONE);
            for (const char *n : names)
                M_list_str_insert(l, n);
            QX_result_t res = d->funcs.select_from_list(d, title, l);
            M_list_str_destroy(l);
            return res;
        });
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.what);
        r.term->set_answer(35, w.answer);
        check(run_list("Pick", {"Red", "Green", "Blue"}), w);
    }
    ASSERT_FALSE(r.msgs(35).empty());
    EXPECT_EQ(r.msgs(35)[0].data, F + "Pick" + F + "1" + F + "Red" + F + "Green" + F + "Blue" + F);
    size_t before = r.msgs(35).size();
    // A separator is refused both in the title (0x1c) and in an item (0x1d). The literals are
    // split because the c and d after the escapes are hex digits and would be read as part of
    // them.
    EXPECT_EQ(run_list("Pi\x1c" "ck", {"Red"}).result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(run_list("Pick", {"Re\x1d" "d"}).result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(r.msgs(35).size(), before);
}

} // namespace
