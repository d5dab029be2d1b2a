// RBA/UPP keyed entry and the card-class choice against the simulated
// terminal, for each encryption the terminal can report.
#include "devices/drivers/rba_flow_rig.hpp"

namespace {

using namespace rbaflow;

// run takes the slot separately from the lambda that makes the call, so the two must be paired by
// hand: 18 goes with funcs.keyed and 22 with funcs.cardclass.
enum : size_t { SLOT_KEYED = 18, SLOT_CARDCLASS = 22 };

// Kept as a one-character string rather than a char, so that "0007" + G concatenates instead of
// doing pointer arithmetic on the literal.
const std::string G(1, sim::rba::GS);

TEST(RbaKeyedFlow, PerEncryption)
{
    // In verify, 1 asks for expiry, 2 for cvv and 4 for zip. The digit says what the terminal
    // collects with the card number: 1 expiry and cvv, 2 expiry, 3 cvv, 4 neither. Without
    // encryption the cvv has its own prompt, so verify 3 gives digit 2 plus cvv_prompt, while
    // encryption 7 gives digit 1 and no prompt. The want map holds just the keys to compare.
    struct row {
        const char *what;
        int         encryption; // the terminal's variable 91.1
        uint32_t    verify;
        char        digit;
        bool        cvv_prompt, zip_prompt;
        std::map<std::string, std::string> want;
    } rows[] = {
        {"none, zip only", 0, 4, '4', false, true, {{"account", "5499990123456781"}, {"zip", "30301"}, {"expdate", "<none>"}}},
        {"none, expiry and cvv", 0, 3, '2', true, false,
         {{"account", "5499990123456781"}, {"expdate", "1230"}, {"cv", "123"}}},
        {"lumifrayte, expiry and cvv", 7, 3, '1', false, false,
         {{"e_datafieldmasked", "549999******6781"}, {"e_id", "Lumifrayte|FFFF9876543210E00001"},
          {"e_datafieldfmt", "account|expdate|cv"}, {"account", "<none>"}}},
        {"transarmor, expiry", 10, 1, '2', false, false,
         {{"expdate", "1230"}, {"e_id", "TransArmor|TAKEY001"}, {"account", "<none>"}}},
        {"on-guard, expiry", 2, 1, '2', false, false, {{"account", "<none>"}}},
        {"tdes dukpt, cvv", 11, 2, '3', false, false,
         {{"e_datafieldmasked", "549999******6781"}, {"expdate", "1230"},
          {"e_id", "Lumifrayte|FFFF9876543210E00001"}, {"e_datafieldfmt", "ingenico_track"}}},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.what);
        auto p       = sim::rba_profile::make_rba("iPP350", 230004);
        p.encryption = w.encryption;
        rig      r(p);
        uint32_t verify = w.verify;
        auto     a = r.run(SLOT_KEYED, [&](QX_dev_t *d) { return d->funcs.keyed(d, 1, 1000, verify); });
        // ASSERT leaves the whole test, so a failed run also skips the remaining rows.
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << get(a, "error");
        for (const auto &[k, v] : w.want)
            EXPECT_EQ(get(a, k), v) << k;
        // Several 60 messages may have been sent; the last one carries the entry setting under
        // test, and back() needs a non-empty list.
        auto cfg = r.msgs(60);
        ASSERT_FALSE(cfg.empty());
        EXPECT_EQ(cfg.back().data, "0007" + G + "0029" + G + std::string(1, w.digit));
        // Encryption 2 sends the keyed request as message 87 instead of 23, with the same payload.
        auto req = r.msgs(w.encryption == 2 ? 87 : 23);
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0].data, F + "QFCCOD.K3Z" + F + "1" + F + "H");
        // Stronger than the account check in the table: no returned value may contain the clear
        // number, whatever its key.
        if (w.encryption == 2) {
            for (const auto &[k, v] : a.dict)
                EXPECT_EQ(v.find("5499990123456781"), std::string::npos) << k;
        }
        // The full lists are compared, so an unexpected prompt fails as well as a missing one, and
        // cvv must come before zip.
        std::vector<std::string> prompts;
        for (const auto &m : r.msgs(21))
            prompts.push_back(m.data);
        std::vector<std::string> want;
        if (w.cvv_prompt)
            want.push_back("00304155" + F + "%z%m3%M4");
        if (w.zip_prompt)
            want.push_back("00509249" + F + "%z%m5%M9");
        EXPECT_EQ(prompts, want);
        std::string lg = r.log_no_io();
        EXPECT_EQ(lg.find("5499990123456781"), std::string::npos);
        size_t zip = lg.find("30301");
        // The excerpt is built only on failure, so zip is then a real position. The test against
        // 200 stops the unsigned subtraction from wrapping when the match is near the start.
        EXPECT_EQ(zip, std::string::npos) << lg.substr(zip > 200 ? zip - 200 : 0, 300);
    }
}

// A reply is a status digit, then the entry mode, then the account up to the caret. "0H4111^=0000"
// gives account 4111, and its zero expiry counts as absent. An unlisted digit such as 5 is a
// decline, while a non-digit is a parse error.
TEST(RbaKeyedFlow, AnswersAndStrays)
{
    struct row {
        const char *what;
        // Each pair is a message id and its payload. The 9 ahead of the 23 in the first row must
        // be passed over, not taken as the answer.
        std::vector<std::pair<int, std::string>> replies; // to the keyed request
        QX_result_t code;
        const char *value; // account, or the error
    } rows[] = {
        {"stray first", {{9, "0000000"}, {23, "0H4111111111111111^=2512"}}, QX_RESULT_SUCCESS, "4111111111111111"},
        {"bad read", {{23, "1"}}, QX_RESULT_BADREAD, "Bad read"},
        {"cancel", {{23, "2"}}, QX_RESULT_CANCEL, "Canceled"},
        {"encryption", {{23, "7"}}, QX_RESULT_DEVICE_ERROR, "Encryption failed"},
        {"declined", {{23, "9"}}, QX_RESULT_DECLINE, "Declined"},
        {"other status", {{23, "5"}}, QX_RESULT_DECLINE, "Declined"},
        {"unreadable", {{23, "x"}}, QX_RESULT_DEVICE_ERROR, "Could not parse card entry response"},
        {"swiped", {{23, "0M"}}, QX_RESULT_DEVICE_ERROR, "Unsupported entry mode (M) returned"},
        {"no mode", {{23, "0"}}, QX_RESULT_DEVICE_ERROR, "Could not parse card entry mode"},
        {"empty", {{23, "0H"}}, QX_RESULT_DEVICE_ERROR, "No account data present: Empty"},
        {"no caret", {{23, "0H4111"}}, QX_RESULT_DEVICE_ERROR, "Failed to parse account"},
        {"expiry 0000", {{23, "0H4111^=0000"}}, QX_RESULT_SUCCESS, "4111"},
    };
    // One rig serves all the rows, so a failed or canceled entry must leave the device usable for
    // the next.
    rig r(sim::rba_profile::make_rba("iPP350", 230004));
    for (const auto &w : rows) {
        SCOPED_TRACE(w.what);
        r.term->set_replies(23, w.replies);
        auto a = r.run(SLOT_KEYED, [](QX_dev_t *d) { return d->funcs.keyed(d, 1, 1000, 1); });
        EXPECT_EQ(a.result, w.code);
        EXPECT_EQ(get(a, w.code == QX_RESULT_SUCCESS ? "account" : "error"), w.value);
        // Selected by the row's name, so renaming that row would silently drop this check.
        if (std::string(w.what) == "expiry 0000") {
            EXPECT_EQ(get(a, "expdate"), "<none>");
        }
    }
}

// classes is a bit mask: 1 credit, 2 debit, 16 gift. Offered classes fill the buttons from the
// left, and the answer's letter picks by position: 18 shows DEBIT on A and GIFT on B, so "0B"
// yields 16. A lone class, or a one-button model, is settled without a form.
TEST(RbaKeyedFlow, CardClass)
{
    struct row {
        const char *what;
        const char *model;
        uint32_t    classes;
        const char *answer;  // nullptr: no form expected
        QX_result_t code;
        const char *value;   // cardclass or error
        // Offered buttons carry S and the rest H, with a hidden button keeping its position's
        // label. The literals are split after \x1c because the B that follows is a hex digit and
        // would be absorbed into the escape.
        const char *form;    // expected form fields after "QFCSEL.K3Z", or nullptr
    } rows[] = {
        {"credit alone", "iSC250", 1, nullptr, QX_RESULT_SUCCESS, "1", nullptr},
        {"none", "iSC250", 0, nullptr, QX_RESULT_INVALIDUSE, "No card classes specified", nullptr},
        {"one-button model", "iUC285", 3, nullptr, QX_RESULT_SUCCESS, "1", nullptr},
        {"debit and credit", "iSC250", 3, "0A", QX_RESULT_SUCCESS, "2",
         "\x1c" "Bbtna,S\x1c" "Bbtna,DEBIT\x1c" "Bbtnb,S\x1c" "Bbtnb,CREDIT\x1c" "Bbtnc,H\x1c" "Bbtnc,EBTCB\x1c"
         "Bbtnd,H\x1c" "Bbtnd,EBTFS\x1c" "Bbtne,H\x1c" "Bbtne,GIFT"},
        {"debit and gift, 4 buttons", "iPP350", 18, "0B", QX_RESULT_SUCCESS, "16",
         "\x1c" "Bbtna,S\x1c" "Bbtna,DEBIT\x1c" "Bbtnb,S\x1c" "Bbtnb,GIFT\x1c" "Bbtnc,H\x1c" "Bbtnc,EBTCB\x1c"
         "Bbtnd,H\x1c" "Bbtnd,EBTFS"},
        {"escape", "iSC250", 3, "0\x1b", QX_RESULT_CANCEL, "Canceled", nullptr},
        {"other key", "iSC250", 3, "0Z", QX_RESULT_DEVICE_ERROR, "Unsupported selection (0x5a)", nullptr},
        {"status", "iSC250", 3, "4", QX_RESULT_DEVICE_ERROR, "Invalid response (4)", nullptr},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.what);
        rig r(sim::rba_profile::make_rba(w.model, 230004));
        // The answer has to be in place before run, since cardclass waits on it during the call.
        if (w.answer != nullptr)
            r.term->set_answer(24, w.answer);
        uint32_t classes = w.classes;
        auto     a = r.run(SLOT_CARDCLASS, [&](QX_dev_t *d) { return d->funcs.cardclass(d, classes); });
        EXPECT_EQ(a.result, w.code);
        EXPECT_EQ(get(a, w.code == QX_RESULT_SUCCESS ? "cardclass" : "error"), w.value);
        auto forms = r.msgs(24);
        // A null answer also asserts that nothing was displayed; a null form beside a real answer
        // leaves the layout unchecked.
        if (w.answer == nullptr) {
            EXPECT_TRUE(forms.empty());
        } else if (w.form != nullptr) {
            ASSERT_FALSE(forms.empty());
            EXPECT_EQ(forms.back().data, std::string("QFCSEL.K3Z") + w.form);
        }
    }
}

} // namespace
