// EPE payment flows against the simulated terminal over loopback TCP: the
// variables of payment start, the outcomes of the test cards (chip, tap,
// swipe, keyed; clear and encrypted), completion, PIN, card removal, card
// classes, clear card data refused while a key is loaded, bounded polling,
// and no card secret in any log.
#include "devices/drivers/support_epe_lane.hpp"
#include "sim/epe_sim_pay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using epelane::lane;
using epelane::val;
using sim::epe_values;
using stub::answer;

namespace {

sim::epe_profile no_key_profile()
{
    sim::epe_profile p;
    p.keys.clear();
    return p;
}

// Value of a variable set in a POST body.
std::string var(const std::string &body, const std::string &id)
{
    std::string key = "id=\"" + id + "\">";
    size_t      at  = body.find(key);
    if (at == std::string::npos) {
        // An empty value may be written as <set id="x"/>.
        if (body.find("id=\"" + id + "\"/>") != std::string::npos)
            return "";
        return "<none>";
    }
    at += key.size();
    return body.substr(at, body.find('<', at) - at);
}

std::string body_of(lane &l, const std::string &target_prefix)
{
    std::string got;
    for (const auto &r : l.term->requests()) {
        if (r.target.rfind("/cgi-bin/" + target_prefix, 0) == 0)
            got = r.body;
    }
    return got;
}

size_t count_of(lane &l, const std::string &target_prefix, size_t from = 0)
{
    size_t n    = 0;
    auto   reqs = l.term->requests();
    for (size_t i = from; i < reqs.size(); i++) {
        if (reqs[i].target.rfind("/cgi-bin/" + target_prefix, 0) == 0)
            n++;
    }
    return n;
}

answer start(lane &l, uint32_t type, uint64_t amount, bool quick, uint32_t ifaces, int64_t timeout = -1)
{
    return l.run_op(13, [=](QX_dev_t *d) { return d->funcs.payment_start(d, type, amount, quick, ifaces, timeout); });
}

answer complete(lane &l, const std::string &icc, bool unreachable = false)
{
    return l.run_op(16, [=](QX_dev_t *d) { return d->funcs.payment_complete(d, icc.c_str(), unreachable); });
}

answer keyed(lane &l, uint32_t prompts)
{
    return l.run_op(18, [=](QX_dev_t *d) { return d->funcs.keyed(d, 1, 1000, prompts); });
}

void script(lane &l, const epe_values &v) { l.term->script(sim::epe_payment_event(v)); }

// The next removal request is answered "4": no card in the reader.
void no_card(lane &l)
{
    sim::epe_fault none;
    none.match        = "payment/remove";
    none.status       = 200;
    none.replace      = true;
    none.content_type = "text/xml";
    none.body         = "<?xml version=\"1.0\"?>\n<response>4</response>\n";
    l.term->script(none);
}

} // namespace

TEST(EpePayment, StartVariables)
{
    struct row {
        const char *name;
        uint32_t    type;
        uint64_t    amount;
        bool        quick;
        int64_t     timeout;
        std::vector<std::pair<const char *, const char *>> want;
    };
    const std::vector<row> rows = {
        {"quick remove, amount 0", 1, 0, true, -1,
         {{"Emv.Tag.EQ16", "01"}, {"DisplayTrans", "0"}, {"Emv.Tag.9F02", "000000000123"}, {"PEFormTimeout", "150"}}},
        {"amount 0 without quick remove", 1, 0, false, 0,
         {{"Emv.Tag.EQ16", "00"}, {"DisplayTrans", "1"}, {"Emv.Tag.9F02", "000000000000"},
          {"PEFormTimeout", "100000"}, {"Emv.Tag.9C", "00"}, {"Emv.Tag.EQ07", "8220"}}},
        {"verification", 3, 500, false, 1499,
         {{"Emv.Tag.9F02", "000000000000"}, {"Emv.Tag.9C", "00"}, {"Emv.Tag.EQ07", "8222"}, {"PEFormTimeout", "1"}}},
        {"refund", 2, 1234, false, -1,
         {{"Emv.Tag.9F02", "000000001234"}, {"Emv.Tag.9C", "20"}, {"EncType", "D"}, {"dindex", "1"},
          {"MSR.Enabled", "1"}, {"Emv.CT.Enabled", "0"}, {"Emv.CL.Enabled", "1"}, {"Emv.AppName", "pinpad"},
          {"LanguageCode", "en"}, {"Emv.Tag.EQ39", "01"}, {"ManualEntry.Enabled", "<none>"}}},
    };
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        script(l, sim::epe_swipe(true, true));
        answer a = start(l, r.type, r.amount, r.quick, 0x5, r.timeout);
        EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
        std::string body = body_of(l, "payment/start");
        for (const auto &w : r.want)
            EXPECT_EQ(w.second, var(body, w.first)) << w.first;
    }
}

TEST(EpePayment, EventOutcomes)
{
    struct row {
        const char *name;
        epe_values  ev;
        QX_result_t result;
        const char *error;
        std::vector<std::pair<const char *, const char *>> want;
    };
    epe_values no_enc57 = sim::epe_chip("130", true);
    sim::epe_unset(no_enc57, "Emv.Tag.Encrypted.57");
    epe_values ta3 = sim::epe_swipe(true, true);
    sim::epe_set(ta3, "E2EEncryptionStatus", "TA3");
    epe_values ta10 = ta3;
    sim::epe_set(ta10, "E2EEncryptionStatus", "ta10");
    epe_values bad_status = ta3;
    sim::epe_set(bad_status, "E2EEncryptionStatus", "TAx");
    epe_values transarmor = sim::epe_swipe(true, true);
    sim::epe_set(transarmor, "E2EEncType", "2");
    epe_values no_ksn = sim::epe_swipe(true, true);
    sim::epe_unset(no_ksn, "DUKPTP2P.KSN");
    epe_values no_status = {{"response", "0"}, {"Payment.Step", "ManualEntry"}};
    epe_values arc = sim::epe_chip("999", true);

    const std::vector<row> rows = {
        {"encrypted swipe", sim::epe_swipe(true, true), QX_RESULT_SUCCESS, "<none>",
         {{"e_trackdata", "%B476173******0010^VISA TEST/CARD^2212?;476173******0010=2212?|9A8B7C6D5E4F30211203|"
                          "0A1B2C3D4E5F60718293"},
          {"e_id", "Lumifrayte|FFFF9876543210E00001"}, {"trackdata", "<none>"}}},
        {"bad swipe", sim::epe_swipe(false, true), QX_RESULT_BADREAD, "bad MSR swipe", {}},
        {"white-listed status goes on", ta3, QX_RESULT_SUCCESS, "<none>", {}},
        {"encryption failure", ta10, QX_RESULT_DEVICE_ERROR, "Device encryption failed (generic)", {}},
        {"unreadable status", bad_status, QX_RESULT_GENERICFAIL, "Unrecognized encryption status code: TAx", {}},
        {"TransArmor", transarmor, QX_RESULT_DEVICE_ERROR, "Unsupported data encryption type: TransArmor", {}},
        {"no KSN", no_ksn, QX_RESULT_DEVICE_ERROR, "Lumifrayte data encryption error: DUKPT KSN missing", {}},
        {"contact go online with PIN", sim::epe_chip("130", true, true), QX_RESULT_SUCCESS, "<none>",
         {{"goonline", "yes"}, {"needcomplete", "yes"}, {"pin", sim::epe_card::pin_block},
          {"ksn", sim::epe_card::pin_ksn}, {"e_trackdata", "476173******0010=2212201|0C1D2E3F405162738495"},
          {"rfid", "<none>"}}},
        {"encrypted track 2 equivalent missing", no_enc57, QX_RESULT_DEVICE_ERROR,
         "encrypted track2 eq data is expected, but missing", {}},
        {"tap, EQ26 02 without PIN", sim::epe_tap("CLEMV", "130", "02", true), QX_RESULT_SUCCESS, "<none>",
         {{"rfid", "yes"}, {"pinbypass", "yes"}, {"goonline", "yes"}, {"needcomplete", "<none>"}}},
        {"mobile tap", sim::epe_tap("MOBILE CLESS", "130", "00", true), QX_RESULT_SUCCESS, "<none>",
         {{"rfid", "yes"}, {"pinbypass", "<none>"}}},
        {"contactless MSD", sim::epe_tap("CLMSD", "130", "", true), QX_RESULT_UNSUPPORTEDCARD,
         "Contactless MSD not supported", {}},
        {"no status", no_status, QX_RESULT_GENERICFAIL, "status code was missing", {}},
    };
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        script(l, sim::epe_waiting());
        script(l, r.ev);
        // A failure's cleanup asks for removal: the card is taken out.
        if (r.result != QX_RESULT_SUCCESS)
            script(l, sim::epe_removed());
        answer a = start(l, 1, 1000, false, 0x7);
        EXPECT_EQ(r.result, a.result) << val(a, "error");
        EXPECT_EQ(r.error, val(a, "error"));
        for (const auto &w : r.want)
            EXPECT_EQ(w.second, val(a, w.first)) << w.first;
        std::string icc = val(a, "icc");
        if (r.result == QX_RESULT_SUCCESS && icc != "<none>") {
            // Encrypted chip data leave tags 57 and 5A out of "icc".
            EXPECT_EQ(std::string::npos, icc.find("4761730000000010")) << icc;
            EXPECT_EQ(std::string::npos, icc.find("5A08")) << icc;
        }
        if (std::string(r.name).rfind("tap, EQ26", 0) == 0) {
            EXPECT_NE(std::string::npos, icc.find("9F34031F0302")) << icc;
        }
    }
}

TEST(EpePayment, ClearCardDataOnlyWhiteListedWhileKeyLoaded)
{
    struct row {
        const char *name;
        epe_values  ev;
        QX_result_t result;
        const char *key; // a result key that must hold clear data (or must be absent)
    };
    epe_values sw0 = sim::epe_swipe(true, false);
    epe_values sw2 = sw0;
    sim::epe_set(sw2, "E2EEncryptionStatus", "2");
    epe_values sw3 = sw0;
    sim::epe_set(sw3, "E2EEncryptionStatus", "TA3");
    epe_values chip0 = sim::epe_chip("130", false);
    const std::vector<row> rows = {
        {"clear swipe", sw0, QX_RESULT_DEVICE_ERROR, "trackdata"},
        {"clear swipe, bad checksum", sw2, QX_RESULT_BADREAD, "trackdata"},
        {"white-listed swipe", sw3, QX_RESULT_SUCCESS, "trackdata"},
        {"clear chip", chip0, QX_RESULT_DEVICE_ERROR, "icc"},
    };
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        script(l, r.ev);
        if (r.result != QX_RESULT_SUCCESS)
            script(l, sim::epe_removed());
        answer a = start(l, 1, 1000, false, 0x7);
        EXPECT_EQ(r.result, a.result) << val(a, "error");
        if (r.result == QX_RESULT_SUCCESS) {
            EXPECT_EQ("%B4761739001010010^VISA TEST/CARD^22122011143804400000?;4761739001010010=22122011143804400000?",
                      val(a, r.key));
        } else {
            for (const auto &kv : a.dict)
                EXPECT_EQ(std::string::npos, kv.second.find(sim::epe_card::pan)) << kv.first;
        }
    }

    // Without a key in the terminal clear data are the normal case.
    lane nk(no_key_profile());
    ASSERT_EQ(QX_RESULT_SUCCESS, nk.open().result);
    script(nk, sw0);
    answer a = start(nk, 1, 1000, false, 0x7);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("%B4761739001010010^VISA TEST/CARD^22122011143804400000?;4761739001010010=22122011143804400000?",
              val(a, "trackdata"));
    EXPECT_EQ("<none>", var(body_of(nk, "payment/start"), "EncType"));
    script(nk, chip0);
    a = start(nk, 1, 1000, false, 0x7);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_NE(std::string::npos, val(a, "icc").find(sim::epe_card::pan));
}

TEST(EpePayment, CompletionAfterGoOnline)
{
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    // A contactless go-online leaves no payment running on the terminal.
    script(l, sim::epe_tap("CLEMV", "130", "01", true));
    answer a = start(l, 1, 1000, false, 0x7);
    ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    a = complete(l, "8A023030");
    EXPECT_EQ(QX_RESULT_CANNOTRUN, a.result);

    // A contact card stays in the terminal's payment; the completion posts
    // the host's answer and the card is removed after the approval.
    script(l, sim::epe_chip("130", true, true));
    a = start(l, 1, 1000, false, 0x7);
    ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("yes", val(a, "needcomplete"));
    script(l, sim::epe_waiting("CompleteEmv"));
    script(l, sim::epe_completion("129"));
    script(l, sim::epe_removed());
    a = complete(l, "8A0259319F2701407105860300112272039F1801");
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    std::string body = body_of(l, "payment/complete");
    EXPECT_EQ("00", var(body, "Emv.Tag.EQ11"));
    EXPECT_EQ("7105860300112272039F1801", var(body, "Emv.Tag.EQ12"));
    EXPECT_EQ("<none>", var(body, "Emv.Tag.71"));
    EXPECT_EQ("40", var(body, "Emv.Tag.9F27"));
    EXPECT_NE(std::string::npos, val(a, "icc").find("8A023030"));
    EXPECT_EQ(1u, count_of(l, "payment/remove"));

    // Host unreachable: EQ11 "03".
    script(l, sim::epe_chip("130", true));
    ASSERT_EQ(QX_RESULT_SUCCESS, start(l, 1, 1000, false, 0x7).result);
    script(l, sim::epe_completion("129"));
    script(l, sim::epe_removed());
    a = complete(l, "8A023030", true);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("03", var(body_of(l, "payment/complete"), "Emv.Tag.EQ11"));
}

TEST(EpePayment, DeclinesCleanUp)
{
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    // Declined offline: the card's tags stay for the receipt, the terminal's
    // payment is cleared and the card removal asked for.
    script(l, sim::epe_chip("128", true));
    script(l, sim::epe_removed());
    size_t from = l.term->requests().size();
    answer a    = start(l, 1, 1000, false, 0x3);
    EXPECT_EQ(QX_RESULT_CARDDECLINE, a.result);
    EXPECT_EQ("DECLINED OFFLINE", val(a, "error"));
    EXPECT_NE(std::string::npos, val(a, "icc").find("9F2701"));
    auto targets = l.term->targets();
    std::vector<std::string> after(targets.begin() + static_cast<long>(from), targets.end());
    size_t start_at = 0, clear_at = 0, remove_at = 0;
    for (size_t i = 0; i < after.size(); i++) {
        if (after[i] == "/cgi-bin/payment/start")
            start_at = i;
        if (after[i] == "/cgi-bin/payment/clear")
            clear_at = i;
        if (after[i] == "/cgi-bin/payment/remove")
            remove_at = i;
    }
    EXPECT_LT(start_at, clear_at);
    EXPECT_LT(clear_at, remove_at);

    // Declined at completion.
    script(l, sim::epe_chip("130", true));
    ASSERT_EQ(QX_RESULT_SUCCESS, start(l, 1, 1000, false, 0x3).result);
    script(l, sim::epe_completion("128"));
    script(l, sim::epe_removed());
    from = l.term->requests().size();
    a    = complete(l, "8A025A31");
    EXPECT_EQ(QX_RESULT_CARDDECLINE, a.result);
    EXPECT_EQ("DECLINED", val(a, "error"));
    EXPECT_EQ("01", var(body_of(l, "payment/complete"), "Emv.Tag.EQ11"));
    EXPECT_EQ(1u, count_of(l, "payment/clear", from));
    EXPECT_EQ(1u, count_of(l, "payment/remove", from));

    // Approved offline; the removal answered "4" (no card) ends at once.
    script(l, sim::epe_chip("129", true));
    no_card(l);
    from = l.term->requests().size();
    a    = start(l, 1, 1000, false, 0x3);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    auto t = l.term->targets();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ("/cgi-bin/payment/remove", t.back());
    EXPECT_EQ(1u, count_of(l, "payment/event", from));
}

TEST(EpePayment, KeyedEntry)
{
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    // Account, expiration date, postal code; no CVV asked.
    epe_values manual = {{"response", "0"}, {"Payment.Step", "ManualEntry"}, {"Emv.Status", "0"},
                         {"E2EEncType", "4"}, {"DUKPTP2P.KSN", sim::epe_card::data_ksn},
                         {"encAccountNumber", "ENCACCT0123"}, {"maskAccountNumber", "476173******0010"}};
    epe_values expd = {{"response", "0"}, {"Payment.Step", "ExpDate"}, {"Emv.Status", "0"}, {"expd", "2612"}};
    script(l, manual);
    script(l, expd);
    l.term->script(sim::epe_page_events("pinpad/stock_VariableNumber.html", {"pageclosed", "12345"}));
    size_t from = l.term->requests().size();
    answer a    = keyed(l, 0x1 | 0x4);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("ENCACCT0123", val(a, "e_datafield"));
    EXPECT_EQ("476173******0010", val(a, "e_datafieldmasked"));
    EXPECT_EQ("accountcvv2split", val(a, "e_datafieldfmt"));
    EXPECT_EQ("1226", val(a, "expdate"));
    EXPECT_EQ("12345", val(a, "zip"));
    EXPECT_EQ("<none>", val(a, "input"));
    EXPECT_EQ(1u, count_of(l, "payment/expd", from));
    EXPECT_EQ(0u, count_of(l, "payment/cvv", from));
    EXPECT_EQ("1", var(body_of(l, "payment/start"), "ManualEntry.Enabled"));
    EXPECT_EQ("<none>", var(body_of(l, "payment/start"), "MSR.Enabled"));
    EXPECT_EQ("4", var(body_of(l, "variable/set"), "PromptNum"));

    // Encrypted CVV joins the account; a missing one fails.
    epe_values cvv = {{"response", "0"}, {"Payment.Step", "CVV"}, {"Emv.Status", "0"}, {"E2EEncType", "4"},
                      {"DUKPTP2P.KSN", sim::epe_card::data_ksn}, {"encCVV", "ENCCVV"}};
    script(l, manual);
    script(l, cvv);
    a = keyed(l, 0x2);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("ENCACCT0123|ENCCVV", val(a, "e_datafield"));

    struct row {
        const char *name;
        epe_values  second;
        const char *error;
    };
    epe_values bad_expd = expd;
    sim::epe_set(bad_expd, "expd", "126");
    epe_values no_expd = expd;
    sim::epe_unset(no_expd, "expd");
    epe_values no_cvv = cvv;
    sim::epe_unset(no_cvv, "encCVV");
    epe_values no_status = {{"response", "0"}, {"Payment.Step", "ManualEntry"}};
    const std::vector<row> rows = {
        {"short expiry", bad_expd, "keyed entry failed, invalid expdate"},
        {"no expiry", no_expd, "keyed entry failed, expdate requested but missing"},
        {"no CVV", no_cvv, "keyed entry failed, CVV requested but missing"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        script(l, manual);
        script(l, r.second);
        script(l, sim::epe_removed());
        a = keyed(l, 0x3);
        EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result);
        EXPECT_EQ(r.error, val(a, "error"));
    }
    // Without "Emv.Status" the event is taken as a chip outcome.
    script(l, no_status);
    script(l, sim::epe_removed());
    a = keyed(l, 0x1);
    EXPECT_EQ(QX_RESULT_GENERICFAIL, a.result);
    EXPECT_EQ("status code was missing", val(a, "error"));

    // A clear keyed account with the key loaded is refused.
    epe_values clear = {{"response", "0"}, {"Payment.Step", "ManualEntry"}, {"Emv.Status", "0"},
                        {"E2EEncType", "0"}, {"cnum", sim::epe_card::pan}};
    script(l, clear);
    script(l, sim::epe_removed());
    a = keyed(l, 0);
    EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result);
    EXPECT_EQ("<none>", val(a, "account"));

    // So is a clear CVV, even when the terminal sends it as the first step.
    epe_values clear_cvv = {{"response", "0"}, {"Payment.Step", "CVV"}, {"Emv.Status", "0"}, {"CVV", "999"}};
    script(l, clear_cvv);
    script(l, sim::epe_removed());
    a = keyed(l, 0x2);
    EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result);
    EXPECT_EQ("card data not encrypted although an encryption key is loaded", val(a, "error"));
    EXPECT_EQ("<none>", val(a, "cv"));
}

TEST(EpePayment, PinAndCardClass)
{
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    struct row {
        epe_values  ev;
        QX_result_t result;
        const char *error;
    };
    const std::vector<row> rows = {
        {{{"response", "0"}, {"pinstatus", "1"}, {"encryptedpin", sim::epe_card::pin_block},
          {"ksn", sim::epe_card::pin_ksn}},
         QX_RESULT_SUCCESS, "<none>"},
        {{{"response", "0"}, {"pinstatus", "1"}, {"encryptedpin", sim::epe_card::pin_block}},
         QX_RESULT_DEVICE_ERROR, "PIN entry failed due to missing KSN"},
        {{{"response", "0"}, {"pinstatus", "-1"}}, QX_RESULT_DEVICE_ERROR, "PIN entry failed due to encryption error"},
        {{{"response", "3"}}, QX_RESULT_DEVICE_ERROR, "payment/pin failed while waiting for events"},
    };
    for (const auto &r : rows) {
        script(l, r.ev);
        answer a = l.run_op(19, [](QX_dev_t *d) { return d->funcs.pin(d, "", 1); });
        EXPECT_EQ(r.result, a.result) << val(a, "error");
        EXPECT_EQ(r.error, val(a, "error"));
        if (r.result == QX_RESULT_SUCCESS) {
            EXPECT_EQ(sim::epe_card::pin_block, val(a, "pin"));
            EXPECT_EQ(sim::epe_card::pin_ksn, val(a, "ksn"));
        }
    }

    auto cardclass = [&](uint32_t classes) {
        return l.run_op(22, [=](QX_dev_t *d) { return d->funcs.cardclass(d, classes); });
    };
    size_t from = l.term->requests().size();
    answer a    = cardclass(0x10);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("16", val(a, "cardclass"));
    EXPECT_EQ(0u, count_of(l, "page/show", from));

    a = cardclass(0x20);
    EXPECT_EQ(QX_RESULT_INVALIDUSE, a.result);
    EXPECT_EQ("No menu entries specified", val(a, "error"));

    l.term->script(sim::epe_page_events("pinpad/stock_Menu.html", {"2"}));
    a = cardclass(0x1 | 0x2 | 0x10);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("2", val(a, "cardclass"));
    EXPECT_EQ("&quot;Credit&quot;,&quot;Debit&quot;,&quot;Gift&quot;,", var(body_of(l, "variable/set"), "MenuList"));
}

TEST(EpePayment, PollingIsBounded)
{
    epelane::testclock clock;
    lane               l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    auto run_until_answer = [&](stub::recorder &r) {
        // Time moves in steps, each after the terminal has taken more polls,
        // so no single request stays out long enough for its own time-out.
        for (int i = 0; i < 40 && r.copy().empty(); i++) {
            size_t n = l.term->requests().size();
            for (int w = 0; w < 2000 && l.term->requests().size() < n + 2 && r.copy().empty(); w++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            M_event_testclock_advance(10000);
        }
        return lane::wait(r);
    };

    // Payment start with a 1 s form time-out: nothing happens on the
    // terminal, polling stops and the payment is cleared.
    stub::recorder r;
    stub::start_op(l.dev, 13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 100, false, 0x7, 1000); }, r);
    ASSERT_TRUE(l.term->wait_requests(l.term->requests().size() + 4));
    size_t from = l.term->requests().size();
    no_card(l);
    answer a = run_until_answer(r);
    EXPECT_EQ(QX_RESULT_TIMEOUT, a.result) << val(a, "error");
    EXPECT_GE(count_of(l, "payment/clear", from > 3 ? from - 3 : 0), 1u);

    // Completion: the same once the card has gone online.
    script(l, sim::epe_chip("130", true));
    a = start(l, 1, 1000, false, 0x3);
    ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    stub::recorder rc;
    no_card(l);
    stub::start_op(l.dev, 16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); }, rc);
    from = l.term->requests().size();
    a    = run_until_answer(rc);
    EXPECT_EQ(QX_RESULT_TIMEOUT, a.result) << val(a, "error");
    EXPECT_GE(count_of(l, "payment/clear", from), 1u);
}

TEST(EpePayment, NoCardSecretInLogs)
{
    lane l(no_key_profile());
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    script(l, sim::epe_swipe(true, false));
    EXPECT_EQ(QX_RESULT_SUCCESS, start(l, 1, 1000, false, 0x1).result);
    script(l, sim::epe_chip("130", false, true));
    EXPECT_EQ(QX_RESULT_SUCCESS, start(l, 1, 1000, false, 0x2).result);
    script(l, sim::epe_completion("129"));
    script(l, sim::epe_removed());
    EXPECT_EQ(QX_RESULT_SUCCESS, complete(l, "8A0230305A0847617390010100105713" "4761739001010010D22122011143804400000F").result);
    epe_values manual = {{"response", "0"}, {"Payment.Step", "ManualEntry"}, {"Emv.Status", "0"},
                         {"cnum", sim::epe_card::pan}};
    epe_values cvv    = {{"response", "0"}, {"Payment.Step", "CVV"}, {"Emv.Status", "0"}, {"CVV", "737"}};
    script(l, manual);
    script(l, cvv);
    answer a = keyed(l, 0x2);
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("737", val(a, "cv"));
    script(l, {{"response", "0"}, {"pinstatus", "1"}, {"encryptedpin", sim::epe_card::pin_block},
               {"ksn", sim::epe_card::pin_ksn}});
    EXPECT_EQ(QX_RESULT_SUCCESS, l.run_op(19, [](QX_dev_t *d) { return d->funcs.pin(d, "", 1); }).result);

    std::string log = l.log();
    ASSERT_FALSE(log.empty());
    for (const auto &s : sim::epe_card_secrets())
        EXPECT_EQ(std::string::npos, log.find(s)) << s;
    EXPECT_EQ(std::string::npos, log.find("CVV=737")) << "CVV";
    EXPECT_EQ(std::string::npos, log.find(">737<")) << "CVV";
}

// A completion whose exchange fails, through the exported calls: its answer
// cannot be read (bytes that are no HTTP), or never comes (a silent
// terminal: one 60 s time-out on the test clock, no second one). Either way
// the clean-up starts on a clean parser and a fresh connection, and the
// terminal gets the cancel and then the card removal.
TEST(EpePayment, FailedExchangeCleanUpCancelsAndAsksTheCardOut)
{
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent terminal" : "answer that cannot be read");
        epelane::testclock clock;
        lane               l;
        ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
        script(l, sim::epe_chip("130", true));
        ASSERT_EQ(QX_RESULT_SUCCESS, start(l, 1, 1000, false, 0x3).result);

        sim::epe_fault f;
        f.match = "payment/complete";
        (silent ? f.silent : f.junk) = true;
        l.term->script(f);
        script(l, sim::epe_removed());
        const size_t from  = l.term->requests().size();
        const int    conns = l.term->connections();
        stub::recorder r;
        ASSERT_EQ(QX_RESULT_SUCCESS, QX_dev_payment_complete(l.dev, "8A023030", stub::recorder::cb, nullptr, &r));
        if (silent) {
            ASSERT_TRUE(l.term->wait_requests(from + 1));
            ASSERT_TRUE(l.advance_timeout(60000));
        }
        ASSERT_TRUE(r.wait(1, 5000)) << "the clean-up waited for the failed exchange";
        answer a = r.copy().back();
        EXPECT_EQ(silent ? QX_RESULT_TIMEOUT : QX_RESULT_GENERICFAIL, a.result) << val(a, "error");
        EXPECT_EQ(1u, count_of(l, "payment/clear", from));
        EXPECT_EQ(1u, count_of(l, "payment/remove", from));
        auto reqs = l.term->requests();
        ASSERT_GE(reqs.size(), from + 2);
        EXPECT_EQ("/cgi-bin/payment/clear", reqs[from + 1].target);
        EXPECT_GT(reqs[from + 1].conn, reqs[from].conn) << "the cancel went out on the failed connection";
        EXPECT_GT(l.term->connections(), conns);
    }
}

// The terminal takes a poll, hands its event to it and closes the connection
// without answering: the poll goes out again on a new connection, but the
// terminal delivers an event once and has none left. The wait for it ends at
// once, as a drop during the exchange, instead of waiting out the bound of
// the step (the test clock stands still): payment start fails and clears the
// payment, a completion fails and its cleanup cancels the payment and asks
// the card out, the removal wait ends as a removal drop does. A terminal that
// closed the connection before it took the poll still gives the event to the
// poll sent again.
TEST(EpePayment, EventTakenThenConnectionClosedUnanswered)
{
    enum at_t { continue_emv, complete_emv, remove_card };
    struct row {
        at_t        at;
        bool        taken;  // the terminal took the event before it closed
        QX_result_t start;  // payment start
        QX_result_t finish; // payment complete
    };
    const row rows[] = {
        {continue_emv, true, QX_RESULT_DEVICE_DISCONNECTED, QX_RESULT_NONE},
        {complete_emv, true, QX_RESULT_SUCCESS, QX_RESULT_DEVICE_DISCONNECTED},
        // The card approved (its chip data say so): only its removal failed.
        {remove_card, true, QX_RESULT_SUCCESS, QX_RESULT_DEVICE_DISCONNECTED},
        {continue_emv, false, QX_RESULT_SUCCESS, QX_RESULT_SUCCESS},
        {complete_emv, false, QX_RESULT_SUCCESS, QX_RESULT_SUCCESS},
        {remove_card, false, QX_RESULT_SUCCESS, QX_RESULT_SUCCESS},
    };
    const epe_values events[] = {sim::epe_chip("130", true, true), sim::epe_completion("129"), sim::epe_removed()};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.at == continue_emv ? "ContinueEMV" : r.at == complete_emv ? "CompleteEmv"
                                                                                              : "RemoveCard") +
                     (r.taken ? ", taken" : ", not taken"));
        epelane::testclock clock;
        lane               l;
        ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
        // Each step's events go in as the step begins.
        auto events_of = [&](int from, int to) {
            for (int i = from; i < to; i++) {
                if (i == r.at && !r.taken) {
                    sim::epe_fault gone;
                    gone.match = "payment/event";
                    gone.drop  = true;
                    l.term->script(gone);
                }
                sim::epe_fault f = sim::epe_payment_event(events[i]);
                f.drop           = i == r.at && r.taken;
                l.term->script(f);
                // The terminal has no event after the one it took; the
                // cleanup asks the card out: it is gone already.
                if (f.drop) {
                    if (i == remove_card) {
                        sim::epe_fault asked; // the removal request itself
                        asked.match = "payment/remove";
                        l.term->script(asked);
                    }
                    no_card(l);
                    break;
                }
            }
        };
        events_of(0, 1);
        stub::recorder rs;
        stub::start_op(l.dev, 13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x7, -1); },
                       rs);
        answer a = lane::wait(rs, 20000);
        EXPECT_EQ(r.start, a.result) << val(a, "error");
        if (r.start == QX_RESULT_SUCCESS) {
            events_of(1, 3);
            stub::recorder rc;
            stub::start_op(l.dev, 16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); },
                           rc);
            a = lane::wait(rc, 20000);
            EXPECT_EQ(r.finish, a.result) << val(a, "error");
            if (r.at == remove_card) {
                EXPECT_NE(std::string::npos, val(a, "icc").find("9F270140"));
            }
        }
        EXPECT_EQ(2, l.term->connections());
        size_t clears = count_of(l, "payment/clear");
        EXPECT_GE(clears, r.taken && r.at != remove_card ? 2u : 1u);
    }
}

// A card's result decides only its own payment. An event the terminal hands
// to this payment's poll that carries another payment's amount (9F02), or a
// completion whose card transaction counter (9F36) or unpredictable number
// (9F37) differ from those of this payment's chip outcome, is a late result
// of a payment given up: it is refused and its chip data stay out of the
// result (no approval, no go-online), and the terminal's payment is cleared.
// A completion's outcome handed to payment start is refused the same way.
// Values the event does not carry tie nothing and refuse nothing.
TEST(EpePayment, AnEventOfAnotherPaymentDecidesNothing)
{
    struct row {
        const char *name;
        epe_values  chip;       // payment start's event (amount 10.00)
        epe_values  completion; // empty: the row ends at payment start
        bool        refused;
    };
    auto with = [](epe_values v, std::vector<std::pair<std::string, std::string>> set) {
        for (const auto &kv : set)
            sim::epe_set(v, kv.first, kv.second);
        return v;
    };
    const epe_values chip = with(sim::epe_chip("130", true, true),
                                 {{"Emv.Tag.9F02", "000000001000"}, {"Emv.Tag.9F37", "1A2B3C4D"}});
    const epe_values done = sim::epe_completion("129");
    const row        rows[] = {
        {"go-online of another amount", with(chip, {{"Emv.Tag.9F02", "000000001100"}}), {}, true},
        {"offline approval of another amount", with(sim::epe_chip("129", true), {{"Emv.Tag.9F02", "000000000500"}}),
         {}, true},
        {"an earlier payment's completion at payment start", with(done, {{"Emv.Tag.9F02", "000000001000"}}), {},
         true},
        {"completion of another card counter", chip, with(done, {{"Emv.Tag.9F36", "0030"}}), true},
        {"completion of another unpredictable number", chip, with(done, {{"Emv.Tag.9F37", "99887766"}}), true},
        {"completion of another amount", chip, with(done, {{"Emv.Tag.9F02", "000000001100"}}), true},
        {"completion of this payment", chip,
         with(done, {{"Emv.Tag.9F36", "0031"}, {"Emv.Tag.9F37", "1A2B3C4D"}, {"Emv.Tag.9F02", "000000001000"}}),
         false},
        {"completion carrying none of them", chip, done, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        lane l;
        ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
        script(l, r.chip);
        if (r.completion.empty())
            no_card(l); // the cleanup's removal request
        size_t from = l.term->requests().size();
        answer a    = start(l, 1, 1000, false, 0x7);
        if (r.completion.empty()) {
            EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result) << val(a, "error");
            EXPECT_EQ("<none>", val(a, "goonline"));
            EXPECT_EQ("<none>", val(a, "icc"));
            EXPECT_GE(count_of(l, "payment/clear", from), 1u);
            continue;
        }
        ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
        script(l, r.completion);
        script(l, sim::epe_removed());
        from = l.term->requests().size();
        a    = complete(l, "8A023030");
        if (r.refused) {
            EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result) << val(a, "error");
            EXPECT_EQ(std::string::npos, val(a, "icc").find("9F2701")) << val(a, "icc");
            EXPECT_GE(count_of(l, "payment/clear", from), 1u);
        } else {
            EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
            EXPECT_NE(std::string::npos, val(a, "icc").find("9F270140"));
        }
    }
}
