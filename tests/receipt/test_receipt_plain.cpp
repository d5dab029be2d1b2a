// Plain-text receipts: line primitives, the generic layout and the Tessaly layouts.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <zorvane/receipt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using kv    = std::map<std::string, std::string>;
using lines = std::vector<std::string>;

// The caller owns the returned dictionary and must destroy it. Keys are matched without regard to
// case, and since `kv` is a map, a test changes a field by overwriting its entry before the call.
M_hash_dict_t *make_dict(const kv &entries)
{
    M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    for (const auto &[k, v] : entries)
        M_hash_dict_insert(d, k.c_str(), v.c_str());
    return d;
}

// Writer state for the primitives.
struct plain_state {
    // Sets up just enough writer state to call the line and block functions directly, without a
    // whole receipt. There is no transaction data, so the tests pass the text in as arguments.
    explicit plain_state(size_t width)
    {
        st.out      = M_hash_dict_create(16, 75, M_HASH_DICT_KEYS_ORDERED);
        st.data     = nullptr;
        // A bare "\n" here, unlike the "\r\n" that `blocks::get` splits generated receipts on, so
        // checks on `st.out` must expect the shorter line end.
        st.line_end = "\n";
        st.width    = width;
        // No config is passed; the money checks below rely on the attributes this sets up giving
        // dollar amounts with two decimals.
        M_rcpt_setup_rcpt_attrs(&st.attrs, nullptr, true);
        st.ff_on_cust = false;
        l             = M_list_str_create(M_LIST_STR_NONE);
    }
    ~plain_state()
    {
        M_hash_dict_destroy(st.out);
        M_list_str_destroy(l);
    }
    // A copy would hold the same `out` and `l` pointers, and both destructors would free them.
    plain_state(const plain_state &)            = delete;
    plain_state &operator=(const plain_state &) = delete;
    // Hands over the lines collected so far and starts a fresh list, so each check sees only what
    // was written since the previous `take()`. The pointer in `l` changes here; pass `p.l` anew on
    // each call instead of keeping a copy.
    lines take()
    {
        lines out;
        for (size_t i = 0; i < M_list_str_len(l); i++)
            out.push_back(M_list_str_at(l, i));
        M_list_str_destroy(l);
        l = M_list_str_create(M_LIST_STR_NONE);
        return out;
    }
    M_rcpt_plain_t st;
    M_list_str_t  *l;
};

// Keeps empty pieces, so blank receipt lines stay visible: "a\n\nb" split on "\n" gives "a", ""
// and "b", and an empty string gives one empty line. `sep` must not be empty, or `pos` would stop
// advancing and the loop would not end.
lines split(const std::string &s, const std::string &sep)
{
    lines  out;
    size_t pos = 0;
    for (;;) {
        size_t n = s.find(sep, pos);
        out.push_back(s.substr(pos, n == std::string::npos ? std::string::npos : n - pos));
        if (n == std::string::npos)
            return out;
        pos = n + sep.size();
    }
}

// Code points of a line.
size_t chars(const std::string &s)
{
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "caf\xC3\xA9" has 5
    // bytes; 0xA9 is skipped, which leaves 4.
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Takes ownership of a generated receipt, a dictionary from block name to block text, and frees it
// at the end of the scope. Copying is disabled because two owners would free it twice.
struct blocks {
    explicit blocks(M_hash_dict_t *o) : out(o) {}
    ~blocks() { M_hash_dict_destroy(out); }
    blocks(const blocks &)            = delete;
    blocks &operator=(const blocks &) = delete;
    // Block names in the order the dictionary enumerates them. The tests compare this list
    // exactly, so it pins the order of the blocks as well as which ones exist.
    std::vector<std::string> names() const
    {
        std::vector<std::string> n;
        M_hash_dict_enum_t      *e = nullptr;
        const char              *k, *v;
        M_hash_dict_enumerate(out, &e);
        while (e != nullptr && M_hash_dict_enumerate_next(out, e, &k, &v))
            n.push_back(k);
        M_hash_dict_enumerate_free(e);
        return n;
    }
    bool  has(const char *name) const { return M_hash_dict_get(out, name, nullptr); }
    // The lines of one block. A block that is absent gives an empty list, so check its size or
    // `has()` before indexing where the block may be missing.
    lines get(const char *name, const std::string &sep = "\r\n") const
    {
        const char *v = M_hash_dict_get_direct(out, name);
        return v ? split(v, sep) : lines{};
    }
    M_hash_dict_t *out;
};

TEST(receipt_plain, wrapping_and_alignment)
{
    // Ten columns keep the sums small: "the quick" and "brown fox" are 9 wide each, and centred
    // "abc" gets (10 - 3) / 2 = 3 leading spaces, rounded down. The 16-letter word has no space to
    // break at and is cut into 10 and 6. Blank and null text add no line at all.
    plain_state p(10);
    M_rcpt_plain_format_left(&p.st, "  the quick brown fox  ", p.l);
    M_rcpt_plain_format_center(&p.st, "abc", p.l);
    M_rcpt_plain_format_right(&p.st, "abc", p.l);
    M_rcpt_plain_format_left(&p.st, "abcdefghijklmnop", p.l);
    M_rcpt_plain_format_left(&p.st, "   ", p.l);
    M_rcpt_plain_format_left(&p.st, nullptr, p.l);
    // Widths count code points: "cafe" with an accented e is 4 wide.
    M_rcpt_plain_format_center(&p.st, "caf\xC3\xA9", p.l);
    // The literal is split before "1" because a hex escape would otherwise swallow that digit. The
    // euro sign is 3 bytes but one column, so the text is 2 wide and gets 8 spaces; counting bytes
    // would give 6.
    M_rcpt_plain_format_right(&p.st, "\xE2\x82\xAC" "1", p.l);
    EXPECT_EQ(p.take(), (lines{"the quick", "brown fox", "   abc", "       abc", "abcdefghij", "klmnop", "   caf\xC3\xA9",
                               "        \xE2\x82\xAC" "1"}));

    // "Mode Issuer" would need 11 columns out of 10, so prefix and value land on separate lines.
    // The second call has an empty value and adds nothing, not even its prefix.
    M_rcpt_plain_format_left_prefix(&p.st, "Mode", "Issuer", p.l);
    M_rcpt_plain_format_left_prefix(&p.st, "Mode", "", p.l);
    EXPECT_EQ(p.take(), (lines{"Mode", "Issuer"}));
}

TEST(receipt_plain, label_value_lines)
{
    plain_state p(20);
    // Each case gives the left prefix, left text, right prefix and right text, then the lines
    // expected at 20 columns. "Auth: 1" (7) and "Batch: 2" (8) leave 5 spaces between them, while
    // "Auth: 123456" (12) and "Batch: 7890" (11) need 23 and are split. The last label is itself
    // too long: it wraps after "text", and its remainder is pushed right, next to the value.
    struct {
        const char *lp, *l, *rp, *r;
        lines       want;
    } cases[] = {
        {nullptr, "Total:", nullptr, "$5.00", {"Total:         $5.00"}},
        {nullptr, nullptr, nullptr, "$5.00", {"               $5.00"}},
        {nullptr, " Total: ", nullptr, nullptr, {"Total:"}},
        {nullptr, nullptr, nullptr, nullptr, {}},
        // A prefix without its value is dropped.
        {"Auth:", "123456", "Batch:", nullptr, {"Auth: 123456"}},
        {"Auth:", "1", "Batch:", "2", {"Auth: 1     Batch: 2"}},
        // All four do not fit: two label/value lines.
        {"Auth:", "123456", "Batch:", "7890", {"Auth:         123456", "Batch:          7890"}},
        // Label and value do not fit: the label alone, the value right-aligned below.
        {nullptr, "Customer Name:", nullptr, "JANE DOE", {"Customer Name:", "            JANE DOE"}},
        {nullptr, "A long label text here:", nullptr, "$5.00", {"A long label text", "         here: $5.00"}},
    };
    for (const auto &c : cases) {
        // `take()` empties the list after each case, so a case that should write nothing is
        // compared with an empty list and not with lines left from the one before.
        M_rcpt_plain_format_left_right(&p.st, c.lp, c.l, c.rp, c.r, p.l);
        EXPECT_EQ(p.take(), c.want) << (c.l ? c.l : "") << (c.r ? c.r : "");
    }
    // The last argument marks a deduction, shown as "- " before the symbol, and "1.5" is padded to
    // two decimals. "1.555" has more decimals than the currency takes and "" is no amount, so
    // neither gives a line.
    M_rcpt_plain_add_money(&p.st, "Discount:", "1.5", p.l, true);
    M_rcpt_plain_add_money(&p.st, "Bad:", "1.555", p.l, false);
    M_rcpt_plain_add_money(&p.st, "None:", "", p.l, false);
    EXPECT_EQ(p.take(), (lines{"Discount:    - $1.50"}));

    // Blocks: joined by the line end, upper-cased (ASCII only), blank ones dropped.
    M_list_str_t *bl = M_list_str_create(M_LIST_STR_NONE);
    // Only a block that is blank as a whole is dropped. The empty entry between two lines of text
    // stays, which is why the expected text has two line ends in a row.
    M_list_str_insert(bl, "caf\xC3\xA9 ok");
    M_list_str_insert(bl, "");
    M_list_str_insert(bl, "end");
    M_rcpt_plain_add_block(&p.st, "cust_x", bl);
    // The list is freed before the block is read back below, so the stored text must not depend on
    // the list.
    M_list_str_destroy(bl);
    bl = M_list_str_create(M_LIST_STR_NONE);
    // Spaces count as blank too. The block must then be absent from the dictionary, not present
    // with an empty value.
    M_list_str_insert(bl, "  ");
    M_list_str_insert(bl, "");
    M_rcpt_plain_add_block(&p.st, "cust_blank", bl);
    M_list_str_destroy(bl);
    EXPECT_STREQ(M_hash_dict_get_direct(p.st.out, "cust_x"), "CAF\xC3\xA9 OK\n\nEND");
    EXPECT_FALSE(M_hash_dict_get(p.st.out, "cust_blank", nullptr));
}

// A complete approved sale that most tests start from. Each call returns a new map, so a test can
// overwrite or erase fields without affecting the others. The expected sums depend on the amounts
// here: tax is contained in `amount`, while `u_tip` comes on top of it.
kv sale()
{
    return {{"merch_name", "Blue Cafe"},
            {"merch_addr1", "12 Main St"},
            {"merch_phone", "555-0100"},
            {"action", "sale"},
            {"laneid", "3"},
            {"cardtype", "VISA"},
            {"rcpt_entry_mode", "C"},
            {"account", "4111111111111111"},
            {"trackdata", "4111111111111111=25121010000012345678"},
            {"cardholdername", "DOE/JANE"},
            {"rcpt_host_ts", "123124235959"},
            {"ordernum", "A1001"},
            {"ttid", "96748596"},
            {"auth", "123456"},
            {"batch", "7"},
            {"rcpt_issuer_resp_code", "00"},
            {"rcpt_resp_code", "027"},
            {"code", "AUTH"},
            {"phard_code", "SUCCESS"},
            {"u_action", "sale"},
            {"amount", "20.00"},
            {"tax", "1.50"},
            {"u_tip", "2.00"},
            {"rcpt_emv_name", "VISA CREDIT"},
            {"rcpt_emv_aid", "A0000000031010"},
            {"rcpt_emv_cvm", "pin"},
            {"u_need_signature", "true"},
            {"rcpt_custom", "zeta:1,Alpha:2"},
            {"line_items", R"([{"name":"Coffee","qty":"2","price":"3.5","type":"item",)"
                           R"("modifiers":[{"name":"Oat milk","qty":"1","type":"item","price":"0.5"}]},)"
                           R"({"name":"Muffin","qty":"1","price":"2.25"}])"}};
}

// Builds the generic receipt. Width 0 asks for the default width, and the caller owns the result,
// normally by wrapping it in `blocks`.
M_hash_dict_t *generate(const kv &data, int32_t industry, size_t width = 0, int32_t currency = 840)
{
    M_hash_dict_t  *d   = make_dict(data);
    // Initialised by position, so the values must follow the order of the fields in
    // `M_rcpt_config_t`.
    M_rcpt_config_t cfg = {{0, 0}, 840, currency, industry, nullptr};
    M_hash_dict_t  *out = M_rcpt_generate_plain(d, &cfg, width, nullptr);
    // The input is freed before anyone reads the receipt, so the blocks must hold their own text
    // and not point into the data.
    M_hash_dict_destroy(d);
    return out;
}

TEST(receipt_plain, sale_receipt)
{
    blocks b(generate(sale(), 1));
    // All customer blocks come before all merchant blocks. The sale asks for a signature, yet only
    // the merchant copy has a signature block.
    EXPECT_EQ(b.names(), (std::vector<std::string>{
                             "cust_merch_info", "cust_reference", "cust_items", "cust_money", "cust_disposition",
                             "cust_emv", "cust_notice", "merch_merch_info", "merch_reference", "merch_items",
                             "merch_money", "merch_disposition", "merch_signature", "merch_emv", "merch_notice"}));
    // The host time 123124235959 is read in pairs as month, day, year, hour, minute and second.
    // The response line joins the issuer code and the other response code with a slash. The custom
    // fields come out sorted by name, not in the order "zeta, Alpha" in which they were given.
    EXPECT_EQ(b.get("cust_reference"), (lines{
                                           "                PURCHASE",
                                           "",
                                           "LANE:                                  3",
                                           "VISA                                   C",
                                           "CARD:                   XXXXXXXXXXXX1111",
                                           "CUSTOMER:                       DOE/JANE",
                                           "TIME:                  12/31/24 23:59:59",
                                           "ORDER #:                           A1001",
                                           "TTID:                           96748596",
                                           "RESPCODE:                         00/027",
                                           "AUTH: 123456                    BATCH: 7",
                                           "ALPHA                                  2",
                                           "ZETA                                   1",
                                       }));
    // A quantity above one follows the name in brackets, and the price is shown as given, not
    // multiplied: 2 coffees at 3.5 print $3.50. A modifier gets its own line with "+ " in front,
    // and an item without a type is still listed.
    EXPECT_EQ(b.get("cust_items"), (lines{"COFFEE (2)                         $3.50",
                                          "+ OAT MILK                         $0.50",
                                          "MUFFIN                             $2.25"}));
    // The total is 20.00 + 2.00 tip = 22.00, and the subtotal is 20.00 - 1.50 tax = 18.50. The
    // three parts, 18.50, 2.00 and 1.50, add up to the total again.
    EXPECT_EQ(b.get("cust_money"), (lines{"SUBTOTAL:                         $18.50", "TIP:                               $2.00",
                                          "TAX:                               $1.50", "TOTAL:                            $22.00"}));
    // The empty last entry matters: the block's text ends with a line end, and `split` turns that
    // into a final empty line.
    EXPECT_EQ(b.get("cust_disposition"), (lines{"            VERIFIED BY PIN", "", "                APPROVED", ""}));
    EXPECT_EQ(b.get("merch_signature"), (lines{"SIGNATURE", "", "X_______________________________________",
                                               "                DOE/JANE", "",
                                               " CARDHOLDER WILL PAY CARD ISSUER ABOVE",
                                               "AMOUNT PURSUANT TO CARDHOLDER AGREEMENT"}));
    EXPECT_EQ(b.get("cust_notice"), (lines{" IMPORTANT - RETAIN THIS COPY FOR YOUR", "                RECORDS", "",
                                           "             CUSTOMER COPY"}));
    EXPECT_EQ(b.get("merch_notice").back(), "             MERCHANT COPY");
    // No receipt shows the account number in full, nor the track data.
    for (const auto &name : b.names()) {
        // Searches the raw text of the block for the first six account digits, and for the track's
        // separator with the digits that follow it.
        const std::string text = M_hash_dict_get_direct(b.out, name.c_str());
        EXPECT_EQ(text.find("411111"), std::string::npos) << name;
        EXPECT_EQ(text.find("=2512"), std::string::npos) << name;
    }
}

TEST(receipt_plain, widths_copies_and_wording)
{
    // Requested width against the width really used: 0 means the default of 40, and anything below
    // 10 is raised to 10.
    struct {
        size_t width;
        size_t want;
    } widths[] = {{0, 40}, {5, 10}, {10, 10}, {100, 100}};
    for (const auto &w : widths) {
        blocks b(generate(sale(), 1, w.width));
        // The third signature line is an X followed by underscores up to the full width, so its
        // length shows the width in use. It is plain ASCII, so bytes and columns agree.
        EXPECT_EQ(b.get("merch_signature")[2].size(), w.want) << w.width;
        for (const auto &name : b.names()) {
            for (const auto &line : b.get(name.c_str()))
                EXPECT_LE(chars(line), w.want) << name << ": " << line;
        }
    }
    // A 38-character name on 40 columns starts with one space.
    kv named = sale();
    named["merch_name"] = std::string(38, 'n');
    blocks nb(generate(named, 1));
    EXPECT_EQ(nb.get("cust_merch_info")[0], " " + std::string(38, 'N'));

    // Industries 128 and 32 give the customer copy only.
    for (int32_t ind : {32, 128}) {
        blocks b(generate(sale(), ind));
        // `rfind` with position 0 can match only at the very start, so a result of 0 means the
        // name has the prefix.
        for (const auto &n : b.names())
            EXPECT_EQ(n.rfind("cust_", 0), 0u) << ind << " " << n;
    }
    blocks four(generate(sale(), 4));
    EXPECT_TRUE(four.has("merch_signature"));

    // Letters outside ASCII keep their case; the vocabulary is upper-cased too.
    kv accented        = sale();
    accented["merch_name"] = "Caf\xC3\xA9 \xC3\xA9t\xC3\xA9";
    blocks ab(generate(accented, 1));
    // Eight code points on 40 columns give 16 leading spaces. Counted as 11 bytes, the name would
    // start two columns further left.
    EXPECT_EQ(ab.get("cust_merch_info")[0], "                CAF\xC3\xA9 \xC3\xA9T\xC3\xA9");

    // Missing merchant data reads as unknown; present but empty adds nothing.
    blocks unknown(generate(kv{{"merch_addr1", ""}}, 1));
    // Both fallback texts have an odd number of spare columns, and the odd one goes to the right:
    // "UNKNOWN MERCHANT NAME" is 21 wide, and (40 - 21) / 2 gives 9.
    EXPECT_EQ(unknown.get("cust_merch_info"), (lines{"         UNKNOWN MERCHANT NAME", "             UNKNOWN PHONE"}));

    // Auth and batch that do not fit together; batch missing.
    kv ab2      = sale();
    // "AUTH: " with 21 characters and "BATCH: " with 15 need 27 + 22 = 49 columns, more than the
    // 40 available, so each pair gets a line of its own with the value at the right edge.
    ab2["auth"]  = "APPROVAL-CODE-1234567";
    ab2["batch"] = "BATCH-000000001";
    blocks two(generate(ab2, 1));
    lines  ref = two.get("cust_reference");
    EXPECT_NE(std::find(ref.begin(), ref.end(), "AUTH:              APPROVAL-CODE-1234567"), ref.end());
    EXPECT_NE(std::find(ref.begin(), ref.end(), "BATCH:                   BATCH-000000001"), ref.end());
    kv nobatch = sale();
    // Erased, not set to empty: with no batch at all, the "BATCH:" label must go as well and leave
    // the authorisation alone on its line.
    nobatch.erase("batch");
    blocks one(generate(nobatch, 1));
    ref = one.get("cust_reference");
    EXPECT_NE(std::find(ref.begin(), ref.end(), "AUTH: 123456"), ref.end());
}

TEST(receipt_plain, money_blocks)
{
    // Order money equal to the amount: order block only.
    kv order = {{"amount", "30.00"}, {"order_total", "30.00"}, {"order_tip", "3.00"}, {"order_tax", "2.00"},
                {"order_discount", "1.00"}};
    blocks ob(generate(order, 1));
    EXPECT_FALSE(ob.has("cust_money"));
    // The subtotal of 25.00 is the order total less tip and tax: 30.00 - 3.00 - 2.00.
    EXPECT_EQ(ob.get("cust_order_money"), (lines{"                 ORDER", "", "SUBTOTAL:                         $25.00",
                                                 "DISCOUNT:                        - $1.00",
                                                 "TIP:                               $3.00",
                                                 "TAX:                               $2.00",
                                                 "TOTAL:                            $30.00"}));
    // A partial payment of an order: both blocks, the money block says "Paid".
    order["amount"] = "10.00";
    blocks pb(generate(order, 1));
    // Without tax or tip of its own, the payment's subtotal equals the 10.00 paid. The heading and
    // the blank line below it appear only because an order block is present too; the plain sale
    // has neither.
    EXPECT_EQ(pb.get("cust_money"), (lines{"                PAYMENT", "", "SUBTOTAL:                         $10.00",
                                           "PAID:                             $10.00"}));

    // Partial approval, whatever the currency symbol.
    kv partial = {{"amount", "20.00"}, {"authamount", "15.00"}, {"balance", "4.5"}};
    for (int32_t currency : {840, 978}) {
        blocks b(generate(partial, 1, 0, currency));
        // The euro case changes both the symbol and the decimal mark, so a partial approval cannot
        // be detected or computed by parsing the dollar format.
        const std::string sym = currency == 978 ? "\xE2\x82\xAC" : "$";
        const std::string auth = sym + (currency == 978 ? "15,00" : "15.00");
        const std::string due  = sym + (currency == 978 ? "5,00" : "5.00");
        lines             m    = b.get("cust_money");
        // `ASSERT` and not `EXPECT`, because the checks below index up to `m[6]` and would read
        // past the end of a shorter list.
        ASSERT_EQ(m.size(), 7u);
        EXPECT_EQ(m[2], "");
        // The padding uses `chars`, not `size()`: "\xE2\x82\xAC" followed by 15,00 is 8 bytes but
        // 6 columns, which leaves 40 - 12 - 6 = 22 spaces.
        EXPECT_EQ(m[3], "AUTH AMOUNT:" + std::string(40 - 12 - chars(auth), ' ') + auth);
        EXPECT_EQ(m[4], "AMOUNT DUE:" + std::string(40 - 11 - chars(due), ' ') + due);
        EXPECT_EQ(m[6].rfind("BALANCE:", 0), 0u);
        // The balance is shown on the customer copy only.
        lines mm = b.get("merch_money");
        // Two lines fewer than the customer's seven: the balance goes together with the line
        // before it.
        EXPECT_EQ(mm.size(), 5u);
    }
}

TEST(receipt_plain, tessaly_store_layout)
{
    // Same steps as `generate`, but for the Tessaly entry point, which takes no width. The
    // industry in the config picks the layout: the store layout is 40 columns wide, the e-commerce
    // one 70.
    auto gen = [](const kv &data, int32_t industry) {
        M_hash_dict_t  *d   = make_dict(data);
        M_rcpt_config_t cfg = {{0, 0}, 840, 840, industry, nullptr};
        M_hash_dict_t  *out = M_rcpt_generate_plain_tessaly(d, &cfg);
        M_hash_dict_destroy(d);
        return out;
    };
    kv base            = sale();
    base["rcpt_emv_form_factor"] = "0A";
    blocks b(gen(base, 1));
    // Here the type and money blocks come before the reference, and there are no item or EMV
    // blocks, although the data holds both.
    EXPECT_EQ(b.names(), (std::vector<std::string>{"cust_merch_info", "cust_type", "cust_money", "cust_reference",
                                                   "cust_disposition", "cust_notice", "merch_merch_info", "merch_type",
                                                   "merch_money", "merch_reference", "merch_disposition",
                                                   "merch_signature", "merch_notice"}));
    EXPECT_EQ(b.get("cust_type"), (lines{"TYPE: PURCHASE"}));
    lines disp = b.get("cust_disposition");
    // The result line puts the issuer code in front of the wording and the other response code
    // behind it.
    EXPECT_EQ(disp.back(), "      00 APPROVED - THANK YOU 027");
    // The form factor on the merchant copy only (store industry).
    EXPECT_EQ(b.get("merch_disposition").back(), "FF/DT                                 0A");
    // Industry 128: customer copy only, carrying the form factor.
    blocks c(gen(base, 128));
    for (const auto &n : c.names())
        EXPECT_EQ(n.rfind("cust_", 0), 0u) << n;
    EXPECT_EQ(c.get("cust_disposition").back(), "FF/DT                                 0A");

    // The whole disposition block: lines above the result, the invoice and
    // terminal lines, then the centred result.
    auto lv = [](const std::string &label, const std::string &value) {
        return label + std::string(40 - label.size() - value.size(), ' ') + value;
    };
    // Shared by all cases, between their head and their result. It starts with an empty line, so a
    // head that itself ends with one yields two blank lines in a row.
    const lines tail = {"", lv("INVOICE #:", "A1001"), lv("TTID:", "96748596"), ""};
    // `extra` overrides fields of `sale()`, `head` is what stands above the shared lines, and
    // `result` is the last line. The wording follows `code`, not the issuer code: the first case
    // is denied while "00" from the sale still stands. For Interac the issuer code matters as
    // well, 51 reading "not approved" and 99 "not completed". A reversed transaction shows its
    // wording without codes.
    struct {
        kv          extra;
        lines       head;
        std::string result;
    } cases[] = {
        {{{"reversal_reason", "cardremoved"}, {"code", "DENY"}}, {"CARD REMOVED - 991", ""},
         "    00 TRANSACTION NOT COMPLETED 027"},
        {{{"u_flowflags", "REVERSED"}, {"code", "DENY"}}, {}, "       TRANSACTION NOT COMPLETED"},
        {{{"cardtype", "interac"}, {"code", "DENY"}, {"rcpt_issuer_resp_code", "51"}}, {},
         "    51 TRANSACTION NOT APPROVED 027"},
        {{{"cardtype", "interac"}, {"code", "DENY"}, {"rcpt_issuer_resp_code", "99"}}, {},
         "    99 TRANSACTION NOT COMPLETED 027"},
        {{}, {"VERIFIED BY PIN"}, "      00 APPROVED - THANK YOU 027"},
        {{{"rcpt_entry_mode", "f"}}, {"VERIFIED BY PIN", "CHIP CARD SWIPED"}, "      00 APPROVED - THANK YOU 027"},
    };
    for (const auto &cs : cases) {
        // Overrides are assigned with `[]` because `insert` would leave existing fields such as
        // "code" unchanged.
        kv data = sale();
        for (const auto &[k, v] : cs.extra)
            data[k] = v;
        blocks r(gen(data, 1));
        lines  want = cs.head;
        want.insert(want.end(), tail.begin(), tail.end());
        want.push_back(cs.result);
        EXPECT_EQ(r.get("cust_disposition"), want) << cs.result;
    }

    // Partial approval.
    kv partial           = sale();
    // 15.00 authorised of 20.00 leaves 5.00 due. The lines are searched for, so their place in the
    // block is not fixed by this check.
    partial["authamount"] = "15.00";
    blocks pb(gen(partial, 1));
    lines  money = pb.get("cust_money");
    EXPECT_NE(std::find(money.begin(), money.end(), "PARTIALLY APPROVED:               $15.00"), money.end());
    EXPECT_NE(std::find(money.begin(), money.end(), "AMOUNT DUE:                        $5.00"), money.end());

    // Corrections are typed by what they correct.
    struct {
        const char *custom;
        const char *type;
    } voids[] = {{"correction_type:purchase", "TYPE: PURCHASE CORRECTION"},
                 {"correction_type:preauth", "TYPE: PRE-AUTHORIZATION COMPLETION"},
                 {"", "TYPE: CORRECTION"}};
    for (const auto &v : voids) {
        kv data            = sale();
        data["action"]      = "void";
        data["rcpt_custom"] = v.custom;
        blocks r(gen(data, 1));
        EXPECT_EQ(r.get("cust_type"), (lines{v.type})) << v.custom;
    }
}

// Every Tessaly layout shows at most the last four digits of the account,
// whatever its length or spacing: the store layouts show it masked, the
// e-commerce layout not at all.
TEST(receipt_plain, tessaly_layouts_mask_the_account)
{
    // Sixteen digits, the same length in groups of four, and nineteen digits, so a mask that
    // assumes one fixed length or an unspaced number fails.
    const std::string accounts[] = {"4111111111111111", "5412 7534 6921 0087", "6011593812047765123"};
    for (const std::string &account : accounts) {
        std::string digits;
        for (char ch : account)
            if (ch >= '0' && ch <= '9')
                digits += ch;
        const std::string last4 = digits.substr(digits.size() - 4);
        for (int32_t industry : {1, 128, 4}) {
            kv data           = sale();
            data["account"]   = account;
            // The track repeats the account without spaces, so the digit check below also catches
            // an account number that leaks through the track data.
            data["trackdata"] = digits + "=25121010000012345678";
            M_hash_dict_t  *d   = make_dict(data);
            M_rcpt_config_t cfg = {{0, 0}, 840, 840, industry, nullptr};
            blocks          b(M_rcpt_generate_plain_tessaly(d, &cfg));
            M_hash_dict_destroy(d);
            bool shown = false;
            for (const auto &name : b.names()) {
                // Slides a window of six over the whole number, so any stretch of it is noticed
                // and not just its beginning. Sixteen digits give 11 windows. The spaced form is
                // searched as well, because a window of bare digits would miss text such as "4
                // 6921".
                const std::string text = M_hash_dict_get_direct(b.out, name.c_str());
                // No run of six account digits, spaced as given or not.
                for (size_t off = 0; off + 6 <= digits.size(); off++)
                    EXPECT_EQ(text.find(digits.substr(off, 6)), std::string::npos) << industry << " " << name;
                for (size_t off = 0; off + 6 <= account.size(); off++)
                    EXPECT_EQ(text.find(account.substr(off, 6)), std::string::npos) << industry << " " << name;
                // One mask character right before the last four digits is enough, with or without
                // a space kept from the input. The result accumulates over the blocks, since it is
                // enough for one of them to show the account.
                shown = shown || text.find("X" + last4) != std::string::npos ||
                        text.find("X " + last4) != std::string::npos;
            }
            EXPECT_EQ(shown, industry != 4) << industry << ": the masked account with its last four digits";
        }
    }
}

TEST(receipt_plain, tessaly_ecommerce_layout)
{
    kv data                 = sale();
    data["amount"]          = "125.00";
    data["action_trans"]    = "sale";
    data["surchargeamount"] = "0.00";
    // Custom fields can steer the layout: `correction_type` makes the zero surcharge disappear,
    // and `refnum` supplies the reference printed on the last reference line.
    data["rcpt_custom"]     = "correction_type:purchase,refnum:R-77";
    data["tessaly_rcpt_data"] =
        R"({"items":[{"sku":"SKU-123456789","descr":"Widget","qty":"1","amount":"125.00","subtotal":"125.00"}],)"
        R"("fees":[{"name":"Shipping","val":"0.00"}],"customer":{"bill_name":"Jane Doe","ship_name":"John Doe",)"
        R"("ship_city":"Springfield"},"policy":"No refunds after 30 days."})";
    M_hash_dict_t  *d   = make_dict(data);
    M_rcpt_config_t cfg = {{0, 0}, 840, 840, 4, nullptr};
    blocks          b(M_rcpt_generate_plain_tessaly(d, &cfg));
    // The zero surcharge of a purchase correction was removed from the data.
    EXPECT_FALSE(M_hash_dict_get(d, "surchargeamount", nullptr));
    M_hash_dict_destroy(d);
    EXPECT_EQ(b.names(), (std::vector<std::string>{"cust_merch_info", "cust_reference", "cust_line_items",
                                                   "cust_customer_info", "cust_refund_policy", "merch_merch_info",
                                                   "merch_reference", "merch_line_items", "merch_customer_info",
                                                   "merch_refund_policy"}));
    const lines items = b.get("cust_line_items");
    // Each row is a fixed 70-column frame, and text too long for its column is cut: the SKU keeps
    // 8 characters, "SKU-1234". The fee and tax rows share the right-hand columns with the total,
    // which carries the currency code.
    EXPECT_EQ(items, (lines{
                         std::string(70, '-'),
                         "| ITEM     DESCRIPTION                 QTY   AMOUNT         SUBTOTAL |",
                         "| SKU-1234 WIDGET                      1     125.00         125.00   |",
                         "|                                            SHIPPING       0.00     |",
                         "|                                            TAX            1.50     |",
                         // The total as money: 125.00, not cut to 125.0.
                         "|                                           TOTAL          125.00USD |",
                         std::string(70, '-'),
                     }));
    for (const auto &line : items)
        EXPECT_EQ(line.size(), 70u);
    // Two columns of 35 characters. With a shipping city but no billing city, the left half of
    // that row is filled with spaces so the right half stays in place.
    EXPECT_EQ(b.get("cust_customer_info"),
              (lines{"CUSTOMER INFORMATION", "BILL TO:                           SHIP TO:",
                     "JANE DOE                           JOHN DOE                           ",
                     "                                   SPRINGFIELD                        "}));
    EXPECT_EQ(b.get("cust_refund_policy"), (lines{"                       RETURNS & REFUND POLICY",
                                                  "                      NO REFUNDS AFTER 30 DAYS."}));
    lines ref = b.get("cust_reference");
    EXPECT_EQ(ref[0], "TRANSACTION TYPE: PURCHASE");
    // The left text is 15 wide and the right one 27, so 28 spaces fill the 70 columns.
    EXPECT_EQ(ref.back(), "REFERENCE: R-77" + std::string(70 - 15 - 27, ' ') + "RESPONSE / ISO CODE: 00/027");

    // A reversal leaves out the surcharge, tax and tip rows; a preauth totals as authorised.
    data["action_trans"] = "reversal";
    // From here on the e-commerce function is called directly, not through the entry point that
    // picks it by industry.
    d                    = make_dict(data);
    blocks rv(M_rcpt_generate_plain_tessaly_ecomm(d, &cfg));
    M_hash_dict_destroy(d);
    lines ritems = rv.get("cust_line_items");
    // One row fewer than the seven above: the tax row is gone, while the shipping fee stays.
    EXPECT_EQ(ritems.size(), 6u);
    data["action_trans"] = "preauth";
    d                    = make_dict(data);
    blocks pa(M_rcpt_generate_plain_tessaly_ecomm(d, &cfg));
    M_hash_dict_destroy(d);
    // Index 5 is the total row, after the rule, the header, one item, the fee and the tax. Its
    // label is cut to the 14 characters its column holds.
    EXPECT_EQ(pa.get("cust_line_items")[5], "|                                           AUTHORIZED AMO 125.00USD |");

    // Recurring: no billing column; unreadable processor data keeps the fixed lines.
    kv rec                  = sale();
    rec["recurring"]        = "recurring";
    rec["tessaly_rcpt_data"] = R"({"customer":{"bill_name":"Jane","ship_name":"John"}})";
    d                       = make_dict(rec);
    blocks rb(M_rcpt_generate_plain_tessaly_ecomm(d, &cfg));
    M_hash_dict_destroy(d);
    // The billing name is in the data but must not appear. The shipping column keeps its place at
    // column 35 and does not move to the left.
    EXPECT_EQ(rb.get("cust_customer_info"),
              (lines{"CUSTOMER INFORMATION", "                                   SHIP TO:",
                     "                                   JOHN                               "}));
    rec["tessaly_rcpt_data"] = "not json";
    d                        = make_dict(rec);
    blocks nb(M_rcpt_generate_plain_tessaly_ecomm(d, &cfg));
    M_hash_dict_destroy(d);
    // Two rules, the header, tax and total remain, since tax and amount come from the transaction
    // fields and not from the JSON. The policy block shrinks to one line but is still present.
    EXPECT_EQ(nb.get("cust_line_items").size(), 5u);
    EXPECT_EQ(nb.get("cust_refund_policy").size(), 1u);
}

} // namespace
