// Receipt model: vocabulary, money and time, response wording, line items.
#include <quarnix/base/m_mem.h>
#include <zorvane/receipt.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using kv = std::map<std::string, std::string>;

// Owns a hash dictionary filled from a map, so a test can pass field data as a literal and have it
// freed at scope exit. Copying is deleted because two owners of the same handle would destroy it
// twice. A temporary such as dict(kv{}).d lives until the end of the full expression, so its
// handle is good for the one call it is passed to.
struct dict {
    explicit dict(const kv &entries)
    {
        d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
        for (const auto &[k, v] : entries)
            M_hash_dict_insert(d, k.c_str(), v.c_str());
    }
    ~dict() { M_hash_dict_destroy(d); }
    dict(const dict &)            = delete;
    dict &operator=(const dict &) = delete;
    M_hash_dict_t *d;
};

// For functions that hand over an allocated string. It copies the text before M_free releases it,
// and maps null to nullopt, so a test can tell "no text" from an empty string.
std::optional<std::string> take(char *s)
{
    if (s == nullptr)
        return std::nullopt;
    std::string out(s);
    M_free(s);
    return out;
}

// Counterpart of take() for borrowed strings: it copies the text and frees nothing. Using take()
// on such a pointer would free memory the caller does not own.
std::optional<std::string> opt(const char *s)
{
    return s ? std::optional<std::string>(s) : std::nullopt;
}

// Builds attributes with the same language in both config slots, so the final flag, which picks
// between the slots, makes no difference here. The null at the end leaves the time zone unset.
M_rcpt_attrs_t attrs_for(int32_t lang, int32_t country, int32_t currency)
{
    M_rcpt_config_t cfg = {{lang, lang}, country, currency, 1, nullptr};
    M_rcpt_attrs_t  a;
    M_rcpt_setup_rcpt_attrs(&a, &cfg, true);
    return a;
}

TEST(receipt_model, vocabulary)
{
    // The repeated call checks that initialising twice leaves a usable table for the lookups that
    // follow.
    M_rcpt_init();
    M_rcpt_init();
    // Rows whose texts are fixed.
    struct {
        // Message id. The loop below prints it with the language index, since all rows share the
        // same assertion.
        uint32_t    id;
        // Indexed by language number: 0 English, 1 French, 2 Spanish, 3 German, 4 Italian. The
        // comparison is byte for byte, so spacing and letter case count.
        const char *text[5];
    } fixed[] = {
        {2, {"Transaction Record", "Releve De Transaction", "Registro de la transaccion", "Transaktionen Aufzeichnung",
             "Record di transazione"}},
        {3, {"Online Receipt", "Recu en ligne", "Recibo en linea", "Online-Rechnung", "Scontrino online"}},
        {5, {"Transaction type", "Type de transaction", "Tipo de transacci\xC3\xB3n", "Art der Transaktion",
             "Tipo di transazione"}},
        {17, {"Verified By Pin", " Verifiee par NIP", "Verificado por pin", "Bestatigt von Pin", "Verificato da pin"}},
        {20, {"Approved", "Approuve", "Aprobado", "Genehmigt", "Approvato"}},
        {21, {"Approved - Thank You", "Approuve - Merci", "Aprobado - Gracias", "Danke", "Grazie"}},
        {26, {"Declined", "Diminue", "Rechazado", "Abgelehnt", "Diminuito"}},
        {34, {"Duplicate", "Dupliquer", "Duplicar", "Duplikat", "Duplicare"}},
        {35, {"Customer Copy", "Copie Du Client", "Copia del cliente", "Kundenkopie", "Copia per il cliente"}},
        {36, {"Merchant Copy", "Copie Du Detaillant", "Copia del Comerciante", "Handlerkopie",
              "Copia del commerciante"}},
        {42, {"MID", "MID", "MID", "MID", "MID"}},
        {80, {"AID", "AID", "AID", "AID", "AID"}},
        {86, {"AC", "AC", "AC", "AC", "AC"}},
    };
    for (const auto &f : fixed) {
        for (int32_t l = 0; l < 5; l++)
            EXPECT_STREQ(M_rcpt_msg_to_string(l, f.id), f.text[l]) << f.id << "/" << l;
    }
    // English texts of the whole table (a sample), and every row in every language.
    EXPECT_STREQ(M_rcpt_msg_to_string(0, 28),
                 "Cardholder Will Pay Card Issuer Above Amount Pursuant To Cardholder Agreement");
    EXPECT_STREQ(M_rcpt_msg_to_string(0, 99), "Non Cash Price");
    EXPECT_STREQ(M_rcpt_msg_to_string(0, 1), "Unknown");
    // Ids run from 1 to 99 without gaps, and each must have a text of at least two characters in
    // all five languages.
    for (uint32_t id = 1; id <= 99; id++) {
        for (int32_t l = 0; l < 5; l++) {
            const char *t = M_rcpt_msg_to_string(l, id);
            // ASSERT rather than EXPECT, because the next line builds a std::string from the
            // pointer and that must not happen with null.
            ASSERT_NE(t, nullptr) << id << "/" << l;
            EXPECT_GT(std::string(t).size(), 1u) << id << "/" << l;
            // Only the Spanish row 5 leaves ASCII.
            if (!(id == 5 && l == 2)) {
                for (const char *c = t; *c; c++)
                    EXPECT_LT(static_cast<unsigned char>(*c), 0x80) << id << "/" << l;
            }
        }
    }
    // 0 and 100 lie just outside the id range and give null, not a fallback text.
    EXPECT_EQ(M_rcpt_msg_to_string(0, 0), nullptr);
    EXPECT_EQ(M_rcpt_msg_to_string(0, 100), nullptr);
    // A language outside 0 to 4, above or below, falls back to English, unlike an unknown id.
    EXPECT_STREQ(M_rcpt_msg_to_string(7, 20), "Approved");
    EXPECT_STREQ(M_rcpt_msg_to_string(-1, 20), "Approved");
    // The colon variant returns an allocated string, hence take(). For an unknown id it yields an
    // empty string instead of null, and no lone colon.
    EXPECT_EQ(take(M_rcpt_msg_to_string_colon(3, 60)), "Betrag:");
    EXPECT_EQ(take(M_rcpt_msg_to_string_colon(0, 100)), "");

    // Built again after a tear-down.
    M_rcpt_deinit();
    EXPECT_STREQ(M_rcpt_msg_to_string(1, 36), "Copie Du Detaillant");
    // Pairs with the lookup above, which got its text after the first tear-down with no new init
    // call.
    M_rcpt_deinit();

    // Codes match in either case. Null, empty and unsupported codes such as "pt" all give 0,
    // English.
    struct {
        const char *code;
        int32_t     lang;
    } langs[] = {{"", 0}, {nullptr, 0}, {"en", 0}, {"FR", 1}, {"es", 2}, {"De", 3}, {"it", 4}, {"pt", 0}};
    for (const auto &l : langs)
        EXPECT_EQ(M_rcpt_lang_from_str(l.code), l.lang) << (l.code ? l.code : "NULL");
    EXPECT_STREQ(M_rcpt_line_item_type_to_str(M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_CASH), "order_discount_cash");
    // The kinds seen in the line_items test run from 0 to 7, so 8 is the first value past them and
    // must get the fallback name.
    EXPECT_STREQ(M_rcpt_line_item_type_to_str(static_cast<M_rcpt_line_item_type_t>(8)), "unknown");
}

TEST(receipt_model, attributes_and_copies)
{
    M_rcpt_attrs_t a;
    // Without a config the defaults apply: English, dollar sign, decimal point and country 840.
    M_rcpt_setup_rcpt_attrs(&a, nullptr, true);
    EXPECT_EQ(a.lang, 0);
    EXPECT_STREQ(a.currency_symbol, "$");
    EXPECT_EQ(a.decimal_sep, '.');
    EXPECT_EQ(a.country, 840);
    // Two different languages in the config: the final flag selects the first when true and the
    // second when false. The fr_ca flag is set for language 1 with country 124.
    M_rcpt_config_t cfg = {{1, 3}, 124, 124, 1, nullptr};
    M_rcpt_setup_rcpt_attrs(&a, &cfg, true);
    EXPECT_EQ(a.lang, 1);
    EXPECT_EQ(a.fr_ca, 1);
    // Reuses the same struct on purpose. fr_ca was 1 before this call, so reading 0 afterwards
    // shows that setup writes the field instead of leaving the old value.
    M_rcpt_setup_rcpt_attrs(&a, &cfg, false);
    EXPECT_EQ(a.lang, 3);
    EXPECT_EQ(a.fr_ca, 0);
    // Each indicator is a single bit. Combined bits and the value 8 are not covered by these two
    // loops.
    for (int32_t ind : {1, 2, 4, 16, 64})
        EXPECT_TRUE(M_rcpt_generate_merch_copy(ind)) << ind;
    for (int32_t ind : {32, 128})
        EXPECT_FALSE(M_rcpt_generate_merch_copy(ind)) << ind;
}

TEST(receipt_model, money)
{
    struct {
        // Amounts are padded or trimmed to two decimals: "12.5" becomes 12.50 and "12.340" becomes
        // 12.34. A third significant decimal, as in "12.345", is refused rather than rounded, as
        // is text that is empty or not a number. No thousands separators are added.
        const char                *amount;
        // The symbol follows the number just for language 1 together with country 124; either one
        // alone keeps it in front.
        int32_t                    lang, country, currency;
        // nullopt means no text is produced. In the rows below, the symbol bytes and digits are
        // separate literals because a hex escape takes in every hex digit after it, so "\xAC12"
        // would be read as one oversized character.
        std::optional<std::string> want;
    } cases[] = {
        {"12.5", 0, 840, 840, "$12.50"},
        {"12.5", 0, 250, 978, "\xE2\x82\xAC" "12,50"},
        {"12.5", 0, 826, 826, "\xC2\xA3" "12.50"},
        {"12.5", 1, 124, 124, "12.50$"},
        {"12.5", 0, 124, 124, "$12.50"},
        {"12.5", 1, 250, 978, "\xE2\x82\xAC" "12,50"},
        {"12.340", 0, 840, 840, "$12.34"},
        {"1234567.8", 0, 840, 840, "$1234567.80"},
        {"12.345", 0, 840, 840, std::nullopt},
        {"abc", 0, 840, 840, std::nullopt},
        {"", 0, 840, 840, std::nullopt},
    };
    for (const auto &c : cases) {
        M_rcpt_attrs_t a = attrs_for(c.lang, c.country, c.currency);
        EXPECT_EQ(take(M_rcpt_format_money(c.amount, &a)), c.want) << c.amount << " " << c.currency;
    }
    M_rcpt_attrs_t usd   = attrs_for(0, 840, 840);
    M_list_str_t  *list  = M_list_str_create(M_LIST_STR_NONE);
    // An empty list gives a plain zero with no currency symbol, not null.
    EXPECT_EQ(take(M_rcpt_format_monies(list, &usd)), "0.00");
    M_list_str_insert(list, "1.10");
    // Unlike a single amount, a sum may carry a third decimal and is rounded: 1.10 + 2.205 =
    // 3.305, shown as $3.31.
    M_list_str_insert(list, "2.205");
    EXPECT_EQ(take(M_rcpt_format_monies(list, &usd)), "$3.31");
    // Brings the sum to 3.305 - 5 = -1.695, for which no text is returned.
    M_list_str_insert(list, "-5");
    EXPECT_EQ(take(M_rcpt_format_monies(list, &usd)), std::nullopt);
    M_list_str_destroy(list);

    EXPECT_TRUE(M_rcpt_is_zero_money("0.00"));
    // A missing amount counts as zero.
    EXPECT_TRUE(M_rcpt_is_zero_money(nullptr));
    EXPECT_FALSE(M_rcpt_is_zero_money("0.01"));
}

TEST(receipt_model, composite_amounts)
{
    M_rcpt_attrs_t usd = attrs_for(0, 840, 840);
    // The values are chosen so that each result below can be traced to a distinct sum. u_tip
    // repeats examount and u_cashback repeats cashbackamount, which shows up if a pair is counted
    // twice.
    dict           d({{"amount", "20.00"}, {"examount", "2.00"}, {"tax", "1.50"}, {"cashbackamount", "5.00"},
                      {"surchargeamount", "0.50"}, {"fee", "0.25"}, {"discountamount", "1.25"}, {"u_tip", "2.00"},
                      {"u_cashback", "5.00"}, {"authamount", "15.00"}, {"order_total", "30.00"},
                      {"order_tip", "3.00"}, {"order_tax", "2.00"}});
    // Extras come off and the discount goes back on: 20.00 - 2.00 - 1.50 - 5.00 - 0.50 - 0.25 +
    // 1.25 = 12.00. Tip and cashback are each taken off once although two fields carry them.
    EXPECT_EQ(take(M_rcpt_format_subtotal(d.d, &usd)), "$12.00");
    // Order total less order tip and order tax: 30.00 - 3.00 - 2.00 = 25.00.
    EXPECT_EQ(take(M_rcpt_format_order_subtotal(d.d, &usd)), "$25.00");
    // Amount plus requested tip and cashback: 20.00 + 2.00 + 5.00 = 27.00.
    EXPECT_EQ(take(M_rcpt_format_total_amount(d.d, &usd)), "$27.00");
    EXPECT_EQ(take(M_rcpt_format_authamount(d.d, &usd)), "$15.00");
    // What the authorisation left unpaid: 20.00 - 15.00 = 5.00.
    EXPECT_EQ(take(M_rcpt_format_amount_due(d.d, &usd)), "$5.00");
    EXPECT_TRUE(M_rcpt_have_order_money(d.d));
    // The amount of 20.00 is below the order total of 30.00; the equal amounts at the end of this
    // test are not partial.
    EXPECT_TRUE(M_rcpt_is_order_parital_payment(d.d));
    char *disc = nullptr, *cash = nullptr;
    // Both outputs are strings the caller must free, so each goes through take(). This payment is
    // not cash, so the whole discount lands in the first output and the second stays null.
    M_rcpt_format_payment_discounts(d.d, &usd, &disc, &cash);
    EXPECT_EQ(take(disc), "$1.25");
    EXPECT_EQ(take(cash), std::nullopt);

    // An authorised amount equal to the amount is none, but the result still
    // reads as partially approved.
    dict same({{"amount", "20.00"}, {"authamount", "20.00"}, {"code", "AUTH"}});
    EXPECT_EQ(take(M_rcpt_format_authamount(same.d, &usd)), std::nullopt);
    EXPECT_EQ(take(M_rcpt_format_amount_due(same.d, &usd)), std::nullopt);
    EXPECT_STREQ(M_rcpt_get_result(same.d, 0), "Transaction Partially Approved");
    EXPECT_EQ(take(M_rcpt_format_subtotal(dict(kv{}).d, &usd)), std::nullopt);

    // Cash payments split the discount.
    dict cashd({{"cardtype", "CASH"}, {"discountamount", "3.00"}, {"order_cash_discount", "1.00"}});
    // disc and cash may still hold addresses that take() has already freed. The call therefore has
    // to write both outputs, null included, or the next take() would free a stale pointer. Here
    // 3.00 splits into 1.00 for cash and 2.00 for the rest.
    M_rcpt_format_payment_discounts(cashd.d, &usd, &disc, &cash);
    EXPECT_EQ(take(disc), "$2.00");
    EXPECT_EQ(take(cash), "$1.00");
    // The card type matches in lower case too. The cash part uses up the whole discount, 1.00 -
    // 1.00 = 0, and the empty remainder is null rather than "$0.00".
    dict cash_only({{"cardtype", "cash"}, {"discountamount", "1.00"}, {"order_cash_discount", "1.00"}});
    M_rcpt_format_payment_discounts(cash_only.d, &usd, &disc, &cash);
    EXPECT_EQ(take(disc), std::nullopt);
    EXPECT_EQ(take(cash), "$1.00");

    dict whole({{"amount", "30.00"}, {"order_total", "30.00"}});
    EXPECT_FALSE(M_rcpt_is_order_parital_payment(whole.d));
}

// Time zone callback with a constant offset: data points to the offset in seconds. The time
// argument is ignored, daylight saving is reported as off, and the abbreviation output is left
// untouched.
M_time_t fixed_offset(const void *data, M_time_t, int64_t *isdst, const char **)
{
    if (isdst != nullptr)
        *isdst = 0;
    return *static_cast<const M_time_t *>(data);
}

TEST(receipt_model, time)
{
    // The zones keep pointers to these locals, so they must live as long as utc and east are used.
    M_time_t    utc_offset = 0, plus5 = 5 * 3600;
    M_time_tz_t utc        = {0, &utc_offset, nullptr, nullptr, fixed_offset};
    M_time_tz_t east       = {0, &plus5, nullptr, nullptr, fixed_offset};
    struct {
        // 1735689599 is the last second of 2024 in UTC. Five hours east it is already 04:59:59 on
        // 1 January 2025, so a missed offset would show in the date as well as the hour. A host
        // time is digits in the order month, day, year, hour, minute, second.
        kv                 data;
        // Decides the order of the date: 840 puts the month first, 124 and 250 the day.
        int32_t            country;
        const M_time_tz_t *tz;
        const char        *want;
    } cases[] = {
        {{{"timestamp", "1735689599"}}, 840, &utc, "12/31/24 23:59:59"},
        {{{"timestamp", "1735689599"}}, 124, &utc, "31/12/24 23:59:59"},
        {{{"timestamp", "1735689599"}}, 840, &east, "01/01/25 04:59:59"},
        // The server's own time is shown as it is, whatever the zone.
        {{{"rcpt_host_ts", "123124235959"}, {"timestamp", "0"}}, 840, &east, "12/31/24 23:59:59"},
        {{{"rcpt_host_ts", "123124235959"}}, 250, &utc, "31/12/24 23:59:59"},
    };
    for (const auto &c : cases) {
        dict            d(c.data);
        M_rcpt_config_t cfg = {{0, 0}, c.country, 840, 1, c.tz};
        M_rcpt_attrs_t  a;
        M_rcpt_setup_rcpt_attrs(&a, &cfg, true);
        EXPECT_EQ(take(M_rcpt_format_time(d.d, &a)), c.want) << c.country;
    }
}

TEST(receipt_model, response_wording)
{
    struct {
        // Fields of one response. The same dictionary feeds five functions, so a row also shows
        // that a field meant for one does not disturb the others.
        kv                         data;
        std::optional<std::string> respcode, mode, card, pin, result;
    } cases[] = {
        // Approved chip sale with PIN: the server's codes, no derived mode for "sale".
        {{{"code", "AUTH"}, {"phard_code", "SUCCESS"}, {"u_action", "sale"}, {"rcpt_issuer_resp_code", "00"},
          {"rcpt_resp_code", "027"}, {"rcpt_emv_cvm", "pin"}},
         "00/027", std::nullopt, std::nullopt, "Verified By Pin", "Approved"},
        {{{"code", "AUTH"}, {"phard_code", "SUCCESS"}, {"u_action", "sale"}}, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, "Approved"},
        // Derived codes for the transaction actions.
        {{{"code", "AUTH"}, {"phard_code", "SUCCESS"}, {"u_action", "txnrequest"}, {"rcpt_resp_code", "A1"}},
         "A1", "Issuer", std::nullopt, std::nullopt, "Approved"},
        {{{"code", "AUTH"}, {"u_standin", "yes"}, {"u_action", "txnrequest"}}, "Y3", "Issuer Standin", std::nullopt,
         std::nullopt, "Approved"},
        {{{"orig_code", "TIMEOUT"}, {"code", "DENY"}, {"u_action", "txnquick"}}, "Z3", std::nullopt, std::nullopt,
         std::nullopt, "Transaction Not Completed"},
        {{{"code", "DENY"}, {"msoft_code", "CONN_MAXSENDS"}}, "Z3", std::nullopt, std::nullopt, std::nullopt,
         "Transaction Not Completed"},
        {{{"code", "DENY"}, {"u_errorcode", "emv_card_deny"}, {"phard_code", "DECLINE"}}, "Z1", "Card",
         "Declined By Card", std::nullopt, "Declined"},
        {{{"code", "DENY"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "DECLINE"}, {"issuer_decline", "true"}},
         std::nullopt, "Issuer", std::nullopt, std::nullopt, "Transaction Not Approved"},
        {{{"code", "CALL"}, {"u_action", "admin"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "Declined - Call Issuer"},
        {{{"u_errorcode", "CANCELED"}, {"code", "AUTH"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "Transaction Canceled"},
        {{{"txnstatus", "settled,voided"}, {"code", "AUTH"}, {"rcpt_emv_pinbypass", "1"}}, std::nullopt, std::nullopt,
         std::nullopt, "Pin Bypassed", "Voided"},
        {{{"reversal_reason", "cardremoved"}, {"code", "DENY"}, {"phard_code", "unknown"}}, std::nullopt,
         std::nullopt, "Card Removed", std::nullopt, "Transaction Not Completed"},
        {{{"rcpt_entry_mode", "F"}, {"code", "DENY"}, {"phard_code", "BAD_PIN"}, {"rcpt_emv_cvm", "pinsig"}},
         std::nullopt, std::nullopt, "Chip Card Swiped", std::nullopt, "Declined"},
    };
    for (const auto &c : cases) {
        dict d(c.data);
        // Labels failures by the first field in key order, not in the order written, so the first
        // row reads "code=AUTH". Several rows share a label. Every row needs at least one field,
        // since begin() is dereferenced.
        std::string where = c.data.begin()->first + "=" + c.data.begin()->second;
        EXPECT_EQ(take(M_rcpt_get_respcode(d.d)), c.respcode) << where;
        EXPECT_EQ(opt(M_rcpt_get_mode(d.d, 0)), c.mode) << where;
        EXPECT_EQ(opt(M_rcpt_get_card_status(d.d, 0)), c.card) << where;
        EXPECT_EQ(opt(M_rcpt_get_pin_status(d.d, 0)), c.pin) << where;
        EXPECT_EQ(opt(M_rcpt_get_result(d.d, 0)), c.result) << where;
    }
    EXPECT_STREQ(M_rcpt_get_result(dict(kv{{"code", "AUTH"}}).d, 2), "Aprobado");

    // The field with the orig_ prefix is preferred, but an empty one counts as absent: orig_code
    // is "" so code is used, while orig_phard_code hides phard_code.
    dict orig({{"orig_code", ""}, {"code", "AUTH"}, {"orig_phard_code", "CALL"}, {"phard_code", "x"}});
    EXPECT_STREQ(M_rcpt_get_orig(orig.d, "code"), "AUTH");
    EXPECT_STREQ(M_rcpt_get_orig(orig.d, "phard_code"), "CALL");

    struct {
        // Account types are shown for Interac cards, matched in either case; the VISA row gives
        // none. Entry mode "t" turns "checking" into Flash Default, and an unrecognised type comes
        // back as it was given.
        kv                         data;
        std::optional<std::string> want;
    } accts[] = {
        {{{"cardtype", "INTERAC"}, {"rcpt_acct_type", "flashdefault"}}, "Flash Default"},
        {{{"cardtype", "Interac"}, {"rcpt_acct_type", "checking"}, {"rcpt_entry_mode", "t"}}, "Flash Default"},
        {{{"cardtype", "Interac"}, {"rcpt_acct_type", "CHEQUING"}}, "Chequing"},
        {{{"cardtype", "Interac"}, {"rcpt_acct_type", "savings"}}, "Savings"},
        {{{"cardtype", "Interac"}, {"rcpt_acct_type", "other"}}, "other"},
        {{{"cardtype", "VISA"}, {"rcpt_acct_type", "savings"}}, std::nullopt},
    };
    for (const auto &a : accts)
        EXPECT_EQ(opt(M_rcpt_get_acct_type(dict(a.data).d, 0)), a.want);

    // The captured flag is found inside a list separated by "|", and both "true" and "yes" count
    // as set.
    dict sig({{"u_need_signature", "true"}, {"u_flowflags", "reversed|sigcaptured"}, {"u_duplicate", "yes"}});
    // The length includes the X: 5 gives X and four underscores.
    EXPECT_EQ(take(M_rcpt_get_signature_line(sig.d, 5)), "X____");
    EXPECT_STREQ(M_rcpt_get_signature_electronic(sig.d, 0), "Signature Captured Electronically");
    EXPECT_TRUE(M_rcpt_is_duplicate(sig.d));
    EXPECT_EQ(take(M_rcpt_get_signature_line(dict(kv{}).d, 5)), std::nullopt);
    EXPECT_EQ(M_rcpt_get_signature_agreement(dict(kv{}).d, 0), nullptr);
}

TEST(receipt_model, transaction_types)
{
    struct {
        // Matched in either case, as "SALE" shows. An action without a wording, such as "tabopen",
        // is returned unchanged.
        const char *action;
        const char *plain;
        // The action being undone, used by the second function alone. For "void" it turns
        // "purchase" into "Purchase Correction" and "preauth" into "Pre-authorization Completion";
        // null gives a bare "Correction". The plain wording is "Refund" in all three rows.
        const char *correction;
        const char *tessaly;
    } cases[] = {
        {"SALE", "Purchase", nullptr, "Purchase"},
        {"incremental", "Purchase", nullptr, "Purchase"},
        {"preauth", "Authorization", nullptr, "Pre-authorization"},
        {"force", "Purchase", nullptr, "Pre-authorization Completion"},
        {"preauthcomplete", "preauthcomplete", nullptr, "Pre-authorization Completion"},
        {"return", "Refund", nullptr, "Refund"},
        {"void", "Refund", "purchase", "Purchase Correction"},
        {"reversal", "reversal", "refund", "Refund Correction"},
        {"void", "Refund", "preauth", "Pre-authorization Completion"},
        {"void", "Refund", nullptr, "Correction"},
        {"verifyonly", "Verification", nullptr, "Card Verification"},
        {"issue", "Activate", nullptr, "Activate"},
        {"credit", "Reload", nullptr, "Reload"},
        {"ebtfsbalance", "Balance Inquiry", nullptr, "Balance Inquiry"},
        {"cardtype", "Administrative", nullptr, "Administrative"},
        {"cashout", "Cash Out", nullptr, "Cash Out"},
        {"tabopen", "tabopen", nullptr, "tabopen"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(M_rcpt_get_tran_type(c.action, 0), c.plain) << c.action;
        EXPECT_STREQ(M_rcpt_get_tran_type_tessaly(c.action, c.correction, 0), c.tessaly) << c.action;
    }
    EXPECT_STREQ(M_rcpt_get_tran_type("sale", 1), "Achat");
}

// One reported line. The optional fields keep an absent quantity or price distinct from an empty
// one, and the defaulted comparison lets the whole list be checked at once, order included.
struct seen_item {
    std::string                name;
    std::optional<std::string> qty, price;
    int                        kind;
    bool                       operator==(const seen_item &) const = default;
};

// Callback that appends each reported line to the vector passed as user. It copies the strings, so
// nothing depends on the pointers after it returns.
void collect(void *, const char *name, const char *qty, const char *price, M_rcpt_line_item_type_t kind, void *user)
{
    static_cast<std::vector<seen_item> *>(user)->push_back({name, opt(qty), opt(price), static_cast<int>(kind)});
}

TEST(receipt_model, line_items)
{
    // Mixes valid entries with ones to be skipped: an item with an empty name goes together with
    // its notes and modifiers, as do a nameless modifier and an array element that is not an
    // object.
    const char *json = R"([
        {"name":"10% off","type":"discount_percent","price":"10"},
        {"name":"Coffee","qty":"2","price":"3.5","type":"item","notes":"extra hot",
         "modifiers":[{"name":"Oat milk","type":"item","price":"0.5"},
                      {"name":"Promo","type":"discount_fixed","price":"1"},
                      {"name":"Half","type":"discount_percent","price":"50"},
                      {"type":"item","name":""}]},
        {"name":"","notes":"dropped","modifiers":[{"name":"also dropped"}]},
        {"name":"Bag","type":"addon","price":"0.105"},
        "not an object",
        {"name":"Cash","type":"cashdiscount","price":"2"},
        {"name":"Coupon","type":"DISCOUNT_FIXED","price":"1.00"}
    ])";
    M_rcpt_attrs_t         usd = attrs_for(0, 840, 840);
    std::vector<seen_item> got;
    M_rcpt_generate_line_items(json, nullptr, &usd, collect, &got);
    // Notes follow their item as a line of kind 7, before its modifiers. The same discount type
    // gives kinds 2 and 3 inside an item but 4 and 5 for the order, and those order discounts move
    // to the end while the cash discount keeps its place. Percentages and the cash discount keep
    // their raw text. The price 0.105 has too many decimals, so Bag is reported without one.
    // Coffee shows its unit price, not 2 x 3.50.
    const std::vector<seen_item> want = {
        {"Coffee", "2", "$3.50", 0},
        {"extra hot", std::nullopt, std::nullopt, 7},
        {"Oat milk", std::nullopt, "$0.50", 1},
        {"Promo", std::nullopt, "$1.00", 3},
        {"Half", std::nullopt, "50", 2},
        {"Bag", std::nullopt, std::nullopt, 1},
        {"Cash", std::nullopt, "2", 6},
        {"10% off", std::nullopt, "10", 4},
        {"Coupon", std::nullopt, "$1.00", 5},
    };
    EXPECT_EQ(got, want);
    // Empty text, an object instead of an array, invalid JSON and an array without objects all end
    // with no callback.
    for (const char *bad : {"", "{}", "not json", "[1,2]"}) {
        // Cleared first so that leftovers from an earlier run cannot be mistaken for new lines.
        got.clear();
        M_rcpt_generate_line_items(bad, nullptr, &usd, collect, &got);
        EXPECT_TRUE(got.empty()) << bad;
    }
}

} // namespace
