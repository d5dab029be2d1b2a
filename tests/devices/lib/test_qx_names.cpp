// Device framework vocabulary and the display texts in five languages.
#include <quarnix/base/m_mem.h>
#include <zorvane/qx_names.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Checks the lookups that turn device codes into names and names back into codes, and the
// translated display texts, against literal expectations. Most lookups are compared in place,
// while the connection list is handed over as allocated memory and goes through take, which copies
// it and releases it with M_free. The second test reads the text tables by language and id, then
// sweeps the id range in five languages, and last tears the tables down and reads again, so that
// step has to stay behind the other text checks.
std::string take(char *s)
{
    // Building a std::string from a null pointer is undefined, so null becomes a visible marker.
    // The copy has to be made before M_free below.
    std::string out = s == nullptr ? "<null>" : s;
    M_free(s);
    return out;
}

TEST(QxNames, ResultAndTypeNames)
{
    struct tcase {
        int         code;
        const char *name;
    };
    // 38 still has a name of its own; 39 and -1 on either side of the range give UNKNOWN.
    const tcase results[] = {{0, "NONE"},      {1, "SUCCESS"},          {13, "DEVICECONNUNSUPPORTED"},
                             {26, "CARDREMOVED"}, {38, "PAPERJAM"},     {39, "UNKNOWN"},
                             {-1, "UNKNOWN"}};
    for (const tcase &c : results)
        EXPECT_STREQ(QX_result_to_str(c.code), c.name) << c.code;

    EXPECT_STREQ(QX_dev_type_to_str(1), "ingenico_rba");
    EXPECT_STREQ(QX_dev_type_to_str(15), "xpi");
    EXPECT_STREQ(QX_dev_type_to_str(0), "UNKNOWN");
    EXPECT_STREQ(QX_dev_type_to_str(16), "UNKNOWN");
    // Matching ignores case but needs the whole name: "ingenico" is just the start of
    // "ingenico_rba" and gives 0, as null does.
    EXPECT_EQ(QX_dev_type_from_string("IDTECH_NEO"), 8);
    EXPECT_EQ(QX_dev_type_from_string("ingenico"), 0);
    EXPECT_EQ(QX_dev_type_from_string(nullptr), 0);

    EXPECT_STREQ(QX_conn_to_string(0), "NONE");
    EXPECT_STREQ(QX_conn_to_string(0x100), "IPCLIENT");
    // This lookup takes a single connection bit, so 0x3 with two bits set has no name. Sets go
    // through QX_conns_to_string, where 0x41 is 0x40 (IP) plus 0x01 (HID).
    EXPECT_STREQ(QX_conn_to_string(0x3), "UNKNOWN");
    EXPECT_EQ(take(QX_conns_to_string(0x41)), "HID|IP");
    EXPECT_EQ(take(QX_conns_to_string(0)), "NONE");
    EXPECT_EQ(take(QX_conns_to_string(0x3FF)), "HID|SERIAL|BLUETOOTH|BLE|BLESRV|MFI|IP|TLS|IPCLIENT|SDK");
    // BLE is 0x08 and TLS is 0x80, together 0x88; the unrecognised word adds nothing and does not
    // fail the call.
    EXPECT_EQ(QX_conn_from_string("ble|Tls|nonsense"), 0x88u);
    EXPECT_EQ(QX_conn_from_string(""), 0u);

    EXPECT_STREQ(QX_lang_to_string(2), "ES");
    EXPECT_STREQ(QX_lang_to_string(5), "UNKNOWN");
    EXPECT_STREQ(QX_lang_to_string_lower(3), "de");
    EXPECT_STREQ(QX_lang_to_string_lower(-1), "unknown");
    EXPECT_STREQ(QX_lang_to_string_long(3), "DEUTSCHE");
    EXPECT_EQ(QX_lang_from_string("It"), 4);
    EXPECT_EQ(QX_lang_from_string("xx"), 0);

    EXPECT_STREQ(QX_loglevel_to_str(64), "IO");
    EXPECT_STREQ(QX_loglevel_to_str(3), "UNKNOWN");
    // The sums show the bits: MSR 1, CONTACT 2, CONTACTLESS 4. The names do not follow bit order.
    EXPECT_STREQ(QX_interface_to_string(7), "CONTACT|CONTACTLESS|MSR");
    EXPECT_STREQ(QX_interface_to_string(6), "CONTACT|CONTACTLESS");
    EXPECT_STREQ(QX_interface_to_string(5), "CONTACTLESS|MSR");
    EXPECT_STREQ(QX_interface_to_string(3), "CONTACT|MSR");
    EXPECT_STREQ(QX_interface_to_string(8), "UNKNOWN");
    EXPECT_STREQ(QX_keyedverify_to_string(0), "NONE");
    EXPECT_STREQ(QX_keyedverify_to_string(6), "CVV|ZIP");
    // 13 is 8 + 4 + 1: the bit without a name is dropped beside EXP and ZIP, yet 8 alone gives
    // UNKNOWN rather than NONE.
    EXPECT_STREQ(QX_keyedverify_to_string(13), "EXP|ZIP");
    EXPECT_STREQ(QX_keyedverify_to_string(8), "UNKNOWN");
    EXPECT_STREQ(QX_pin_type_to_string(2), "MASTERSESSION");
    EXPECT_STREQ(QX_pin_type_to_string(0), "UNKNOWN");
    EXPECT_STREQ(QX_inputtype_to_str(5), "cashback amount");
    EXPECT_STREQ(QX_inputtype_to_str(8), "unknown");
    EXPECT_STREQ(QX_cardtype_to_str(64), "VISA DEBIT");
    EXPECT_STREQ(QX_cardtype_to_str(2048), "EBT");
    EXPECT_STREQ(QX_cardtype_to_str(3), "UNKNOWN");
    EXPECT_STREQ(QX_cardtype_to_str(0), "UNKNOWN");
    EXPECT_STREQ(QX_extselect_to_str(1), "AID");
    EXPECT_STREQ(QX_extselect_to_str(2), "UNKNOWN");
}

TEST(QxNames, DisplayTexts)
{
    struct tcase {
        int         lang;
        uint64_t    id;
        const char *text;
    };
    const tcase cases[] = {
        {7, 12, "APPROVED"}, // outside 1 to 4: English
        {0, 141, "Select application"},
        {2, 71, "IINGRESAR CANTIDAD"},
        {1, 106, "INSEREZ "},
        {3, 16, "NINE"},
        {3, 113, "KARTE EINFÜHREN"},
        {1, 62, "PAS CHARGÉ"},
        {4, 127, "Attendere prego"},
        {2, 120, "WELCOME / BONJOUR"},
        {1, 141, "Selectionner une application"},
    };
    for (const tcase &c : cases)
        EXPECT_STREQ(QX_msg_to_string(c.lang, c.id), c.text) << c.lang << " " << c.id;
    // Ids just outside 1 to 141 give null, unlike the status, type and title lookups below, which
    // answer with an UNKNOWN text in the chosen language.
    EXPECT_EQ(QX_msg_to_string(1, 142), nullptr);
    EXPECT_EQ(QX_msg_to_string(0, 0), nullptr);

    EXPECT_STREQ(QX_status_to_str(0, 0), "UNKNOWN");
    EXPECT_STREQ(QX_status_to_str(2, 11), "Mal inserto, a la espera de la eliminación de la tarjeta");
    EXPECT_STREQ(QX_status_to_str(0, 19), "Requesting tap");
    EXPECT_STREQ(QX_status_to_str(3, 20), "UNBEKANNT");
    EXPECT_STREQ(QX_trantype_to_str(0, 4), "BALANCE INQUIRY");
    EXPECT_STREQ(QX_trantype_to_str(4, 1), "ACQUISTO");
    EXPECT_STREQ(QX_trantype_to_str(0, 11), "UNKNOWN");
    EXPECT_STREQ(QX_extselect_title_str(1, 1), "Selectionner une application");
    EXPECT_STREQ(QX_extselect_title_str(0, 0), "UNKNOWN");

    // Every id 1 to 141 has a text in every language; prompts are upper
    // case, status and title texts are not.
    for (int lang = 0; lang < 5; lang++) {
        for (uint64_t id = 1; id <= 141; id++) {
            const char *t = QX_msg_to_string(lang, id);
            ASSERT_NE(t, nullptr) << lang << " " << id;
            EXPECT_GT(std::strlen(t), 0u);
            // Only ASCII a to z counts as lower case, so the UTF-8 bytes of a letter such as É do
            // not disturb the check.
            bool has_lower = false;
            for (const char *p = t; *p; p++)
                has_lower = has_lower || (*p >= 'a' && *p <= 'z');
            // Id 8 is the one exception among the prompts and must contain a lower-case letter,
            // like ids 122 to 141.
            const bool prompt = id <= 121 && id != 8;
            EXPECT_EQ(has_lower, !prompt) << lang << " " << id << " " << t;
        }
    }
    // The second call finds nothing left to release and must be harmless.
    QX_deinit_translations();
    QX_deinit_translations();
    EXPECT_STREQ(QX_msg_to_string(0, 1), "UNKNOWN"); // built again on demand
    // The lookup above has already rebuilt the tables, so this call runs with them in place.
    QX_init_translations();
}

} // namespace
