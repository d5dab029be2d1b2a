// Chip-data helpers and the contactless parameter rules, value by value.
#include "devices/lib/support_life.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using life::handle;

namespace {

// Runs the chip-data helpers over tables of rows and compares the text or bytes they give. A row
// describes its configuration as field entries; with_load puts them in a load store and builds a
// handle from it, whose dev the QX_icc_ calls then read. Helpers that append to a buffer go
// through built, which returns the bytes as hex. Rows get a handle of their own, so no setting
// carries over from one to the next. The last tests also write parameters and results into the
// device directly, as no transaction runs.
struct field {
    const char *id;
    // In the rows below 9 carries the terminal capabilities, 8 the terminal type and 28 the
    // industry.
    uint64_t    num;
    const char *value;
    // The same id and number can be stored once per interface, and several helpers give another
    // answer when only one of the two is present.
    int         iface;
};

// Interface argument of the load store's field calls: 0 contact, else
// contactless (the QX_LOAD_IFACE_ bits are for the AID lists only).
constexpr int CT = 0;
constexpr int CL = 1;

// A handle (never opened) whose load store holds the given fields.
std::unique_ptr<handle> with_load(const std::vector<field> &fields)
{
    QX_load_t *load = QX_load_create();
    for (const auto &f : fields)
        QX_load_set_emvfield(load, f.id, f.num, f.value, f.iface);
    auto h = std::make_unique<handle>(QX_CONN_IP, 2, "127.0.0.1:1", load);
    // The store is gone once the handle has been built from it, so tests reach the fields through
    // h->dev and never through load.
    QX_load_destroy(load);
    return h;
}

std::string hex_of(M_buf_t *b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string       s;
    // Unsigned bytes keep the table index in range: a signed 0xC0 would be negative after the
    // shift.
    const auto       *p = reinterpret_cast<const unsigned char *>(M_buf_peek(b));
    // The length of the buffer ends the loop, not a terminator, because zero bytes are part of
    // values such as 00004000.
    for (size_t i = 0; i < M_buf_len(b); i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 0xF];
    }
    return s;
}

template <typename F>
std::string built(F &&fn)
{
    M_buf_t *b = M_buf_create();
    fn(b);
    // The text has to be taken before the buffer is cancelled, which frees the bytes.
    std::string s = hex_of(b);
    M_buf_cancel(b);
    return s;
}

constexpr const char *VISA = "A0000000031010";
constexpr const char *MC   = "A0000000041010";
constexpr const char *AMEX = "A000000025010801";
constexpr const char *DISC = "A0000001523010";
constexpr const char *JCB  = "A0000000651010";

TEST(QxIcc, Brands)
{
    struct row {
        const char *aid;
        // Each known brand is a bit of its own, from 2 to 512, and 0 stands for no match. A0000001
        // is too short to match, and a null AID is accepted.
        uint32_t    brand;
    } rows[] = {{"a0000000031010", 2}, {"A0000000980840", 2}, {MC, 4}, {"A0000000051010", 8}, {AMEX, 16},
                {DISC, 32},         {"A0000003241010", 32}, {"A000000333010101", 64}, {JCB, 128},
                {"A0000002771010", 256}, {"A0000006200620", 512}, {"A0000001", 0}, {"", 0}, {nullptr, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(QX_icc_brand(r.aid), r.brand) << (r.aid ? r.aid : "NULL");
    // Lower case is accepted and the extra byte ff at the end does not spoil the match.
    EXPECT_TRUE(QX_icc_is_debit_aid("a000000333010108ff"));
    EXPECT_FALSE(QX_icc_is_debit_aid(VISA));
    EXPECT_TRUE(QX_icc_is_us_common_debit_aid("A0000000042203"));
    EXPECT_FALSE(QX_icc_is_us_common_debit_aid("A0000000043060"));
    EXPECT_TRUE(QX_icc_mc_is_maestro("a0000000043060"));
    // Here an extra byte does count: A0000000042203 followed by 01 is not taken as US Maestro.
    EXPECT_FALSE(QX_icc_mc_is_usmaestro("A000000004220301"));
    EXPECT_TRUE(QX_icc_disc_is_dpas(DISC));
    // The caller owns this list and destroys it. Its entries can be shorter than a full AID, as
    // the American Express one at index 3 is.
    M_list_str_t *msd = QX_icc_all_msd_cless_aids();
    ASSERT_EQ(M_list_str_len(msd), 6u);
    EXPECT_STREQ(M_list_str_at(msd, 0), "A0000000031010");
    EXPECT_STREQ(M_list_str_at(msd, 3), "A00000002501");
    EXPECT_STREQ(M_list_str_at(msd, 5), "A0000003241010");
    M_list_str_destroy(msd);
    EXPECT_FALSE(QX_icc_has_msd_cless());
}

TEST(QxIcc, Cless9F33)
{
    struct row {
        const char *aid;
        const char *termcaps; // contactless, NULL: none
        // Only the second byte changes. Visa turns F8 into 68, JCB turns 28 into 20, and American
        // Express raises 08 to 88 but leaves 68 alone. A value that is missing, not hex or not
        // three bytes long gives E028C8.
        const char *want;
    } rows[] = {
        {AMEX, "E00808", "E08808"}, {VISA, "E0F8C8", "E068C8"}, {DISC, "E0F8C8", "E0F8C8"},
        {JCB, "E028C8", "E020C8"},  {AMEX, "E06808", "E06808"}, {VISA, nullptr, "E028C8"},
        {VISA, "E0F8", "E028C8"},   {VISA, "E0F8C8C8", "E028C8"}, {MC, "zzzzzz", "E028C8"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.aid) + " " + (r.termcaps ? r.termcaps : "-"));
        std::vector<field> f;
        if (r.termcaps != nullptr)
            f.push_back({r.aid, 9, r.termcaps, CL});
        auto h = with_load(f);
        char out[16];
        QX_icc_gen_cless_9F33(h->dev, r.aid, out, sizeof(out));
        EXPECT_STREQ(out, r.want);
    }
    // The hex text is cut to the room given.
    auto h = with_load({{VISA, 9, "E0F8C8", CL}});
    char small[4];
    QX_icc_gen_cless_9F33(h->dev, VISA, small, sizeof(small));
    // Four bytes hold three digits of E068C8 and the terminator, so the cut can fall in the middle
    // of a byte.
    EXPECT_STREQ(small, "E06");
}

TEST(QxIcc, Mastercard9F1DAndKernel)
{
    struct row {
        const char        *what;
        std::vector<field> fields;
        const char        *aid;
        // Eight bytes as hex. The plain US row starts with 6C; a limit of 0.00, whether configured
        // or taken by default for A0000000043060, drops 0x08 and gives 64. The Europe and UK rows
        // start with 0C.
        const char        *want_9f1d;
        // One byte, B0 or 90. The bit 0x20 is missing for US Maestro and for the unattended
        // terminal without CVM.
        const char        *want_kernel;
    } rows[] = {
        {"Europe, contactless", {{"", 3, "978", CT}, {MC, 9, "E0F8C8", CL}}, MC, "0C3A800000000000", "B0"},
        {"UK, contactless", {{"", 3, "826", CT}, {MC, 9, "E008C8", CL}}, MC, "0C3A800000000000", "B0"},
        {"US, no limit set", {{"", 3, "840", CT}, {MC, 9, "E0F8C8", CL}}, MC, "6C28800000000000", "B0"},
        {"intl Maestro takes 0.00", {{"", 3, "840", CT}, {"A0000000043060", 9, "E0F8C8", CL}}, "A0000000043060",
         "6428800000000000", "B0"},
        {"US Maestro", {{"A0000000042203", 9, "E0F8C8", CL}}, "A0000000042203", "4828800000000000", "90"},
        {"limit 0 configured", {{MC, 7, "0.00", CL}, {MC, 9, "E0F8C8", CL}}, MC, "6428800000000000", "B0"},
        {"unattended, no CVM", {{"", 8, "25", CT}, {MC, 9, "E00808", CL}}, MC, "0828800000000000", "90"},
        {"global termcaps with 0x80", {{"", 9, "E0B8C8", CT}, {MC, 9, "E0F8C8", CL}}, MC, "6C3A800000000000", "B0"},
        {"contact only", {{"", 9, "E0F8C8", CT}, {MC, 9, "E0F8C8", CT}}, MC, "6C7AC00000000000", "B0"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        auto h = with_load(r.fields);
        char out[32];
        QX_icc_gen_mc_9F1D(h->dev, r.aid, out, sizeof(out));
        EXPECT_STREQ(out, r.want_9f1d);
        // Writes over the same buffer, so the 9F1D text must be checked before this call.
        QX_icc_gen_mc_kernel_config(h->dev, r.aid, out, sizeof(out));
        EXPECT_STREQ(out, r.want_kernel);
    }
}

TEST(QxIcc, TermcapsAboveBelow)
{
    char a[8], b[8];
    auto h = with_load({{MC, 9, "E0F8C8", CL}, {"A0000000043060", 9, "E0F8C8", CL}, {VISA, 9, "E0F", CL}});
    ASSERT_EQ(QX_icc_gen_mc_termcaps_above_below(h->dev, MC, a, sizeof(a), b, sizeof(b)), 1);
    // The second byte F8 is split: above the limit F0 remains, below it only 08.
    EXPECT_STREQ(a, "E0F0C8");
    EXPECT_STREQ(b, "E008C8");
    ASSERT_EQ(QX_icc_gen_mc_termcaps_above_below(h->dev, VISA, a, sizeof(a), b, sizeof(b)), 1);
    // The stored text E0F is handed out unchanged on both sides, and the call still reports
    // success.
    EXPECT_STREQ(a, "E0F");
    EXPECT_STREQ(b, "E0F");
    // No capabilities are stored for this AID, so there is nothing to split.
    EXPECT_EQ(QX_icc_gen_mc_termcaps_above_below(h->dev, JCB, a, sizeof(a), b, sizeof(b)), 0);
    // Six digits need seven bytes with the terminator. Too little room fails here, while the 9F33
    // helper cuts its text.
    EXPECT_EQ(QX_icc_gen_mc_termcaps_above_below(h->dev, MC, a, 6, b, sizeof(b)), 0);
    // A null buffer of size 0 means that this half is not wanted; the other is still written.
    EXPECT_EQ(QX_icc_gen_mc_termcaps_above_below(h->dev, MC, nullptr, 0, b, sizeof(b)), 1);
    auto eu = with_load({{"", 3, "978", CT}, {"A0000000043060", 9, "E0F8C8", CL}});
    ASSERT_EQ(QX_icc_gen_mc_termcaps_above_below(eu->dev, "A0000000043060", a, sizeof(a), b, sizeof(b)), 1);
    // With 978 in field 3 the value for above the limit keeps its 0x08 bit, unlike the Mastercard
    // case before.
    EXPECT_STREQ(a, "E0F8C8");
}

TEST(QxIcc, ByteBuilders)
{
    struct row {
        const char        *what;
        // The interface of a stored field matters as much as its value: E0F8C8 gives 9F6D as C0
        // when contactless and as 40 when contact. With equal fields Visa gets 36004000 for 9F66
        // and Discover 36604000; without any field 00004000 is left.
        std::vector<field> fields;
        const char        *aid;
        // The builders share this signature, so a row can name the function it tests.
        std::function<void(QX_dev_t *, const char *, M_buf_t *)> build;
        const char        *want;
    } rows[] = {
        {"9F6D contactless", {{AMEX, 9, "E0F8C8", CL}}, AMEX, QX_icc_gen_amex_9F6D, "C0"},
        {"9F6D contact", {{AMEX, 9, "E0F8C8", CT}}, AMEX, QX_icc_gen_amex_9F6D, "40"},
        {"9F6E contactless only", {{AMEX, 9, "E0F8C8", CL}}, AMEX, QX_icc_gen_amex_9F6E, "18F00000"},
        {"9F6E both, no CVM", {{AMEX, 9, "E00800", CL}, {AMEX, 9, "E00800", CT}}, AMEX, QX_icc_gen_amex_9F6E, "98A00000"},
        {"9F66 Visa", {{VISA, 9, "E0F8C8", CL}, {VISA, 9, "E0F8C8", CT}}, VISA, QX_icc_gen_9F66, "36004000"},
        {"9F66 Discover", {{DISC, 9, "E0F8C8", CL}, {DISC, 9, "E0F8C8", CT}}, DISC, QX_icc_gen_9F66, "36604000"},
        {"9F66 Discover no CVM only", {{DISC, 9, "E008C8", CL}}, DISC, QX_icc_gen_9F66, "20004000"},
        {"9F66 defaults", {}, MC, QX_icc_gen_9F66, "00004000"},
        {"9F53 JCB contactless", {{JCB, 9, "E0F8C8", CL}}, JCB, QX_icc_gen_9F53_JCB, "700000"},
        {"9F53 JCB contact", {{JCB, 9, "E00000", CT}}, JCB, QX_icc_gen_9F53_JCB, "120000"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        auto h = with_load(r.fields);
        EXPECT_EQ(built([&](M_buf_t *b) { r.build(h->dev, r.aid, b); }), r.want);
    }
    // The Express Pay 4 flag of the device information.
    auto h = with_load({{AMEX, 9, "E0F8C8", CL}});
    // Set by hand because the handle is never opened. Against the contactless only row, 18F00000,
    // the flag adds 0x04 to the first byte and 0x03 to the last.
    M_hash_dict_insert(h->dev->info, "expresspay4", "yes");
    EXPECT_EQ(built([&](M_buf_t *b) { QX_icc_gen_amex_9F6E(h->dev, AMEX, b); }), "1CF00003");
}

TEST(QxIcc, Interac9F35)
{
    // 22 becomes 21 and 25 becomes 24, while 14 and 11 stay. The values 23 and 00, the single
    // digit 9 and an unset field give 21.
    struct row {
        const char *type;
        const char *want;
    } rows[] = {{"22", "21"}, {"25", "24"}, {"14", "14"}, {"", "21"}, {"00", "21"}, {"11", "11"}, {"23", "21"},
                {"9", "21"}};
    const char *aid = "A0000002771010";
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        std::vector<field> f;
        if (*r.type != '\0')
            f.push_back({aid, 8, r.type, CL});
        auto h = with_load(f);
        // As hex text: the two digits themselves.
        EXPECT_EQ(built([&](M_buf_t *b) { QX_icc_gen_interac_cless_9F35(h->dev, aid, b, true); }),
                  built([&](M_buf_t *b) { M_buf_add_str(b, r.want); }));
        // With false the value is appended as one byte, 0x21 for example; with true it is the two
        // characters, which built shows as 3231.
        EXPECT_EQ(built([&](M_buf_t *b) { QX_icc_gen_interac_cless_9F35(h->dev, aid, b, false); }), r.want);
    }
}

TEST(QxIcc, CategoryCode9F53)
{
    // The category is F, H or R. Lower case f is raised to F, and an unset industry or one of two
    // letters, FH, falls back to R.
    struct row {
        const char *industry;
        const char *code;
        const char *hex;
    } rows[] = {{"f", "F", "46"}, {"H", "H", "48"}, {nullptr, "R", "52"}, {"R", "R", "52"}, {"FH", "R", "52"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.industry ? r.industry : "unset");
        std::vector<field> f;
        if (r.industry != nullptr)
            f.push_back({"", 28, r.industry, CT});
        auto h = with_load(f);
        char out[3];
        // One call gives two forms: it returns the letter and writes the hex of its character code
        // to the buffer, so F comes with 46. Three bytes are just enough for that.
        EXPECT_STREQ(QX_icc_gen_9F53(h->dev, out, sizeof(out)), r.code);
        EXPECT_STREQ(out, r.hex);
    }
}

TEST(QxIcc, LimitsAndPlaceholder)
{
    const char *dflt = nullptr;
    auto        h    = with_load({{MC, 9, "E008C8", CL}, {VISA, 9, "E008C8", CL}});
    // The result is the number of the limit field, 7 here as in the row with limit 0 configured
    // above; the amount for an unset field comes back through the pointer.
    EXPECT_EQ(QX_icc_get_nodcvm_cless_limit(h->dev, MC, &dflt), 7u);
    EXPECT_STREQ(dflt, "50.00");
    EXPECT_EQ(QX_icc_get_nodcvm_cless_limit(h->dev, VISA, &dflt), 6u);
    EXPECT_STREQ(dflt, "9999.99");
    // The second byte of E008C8 is 08, which leaves no CVM as the only method.
    EXPECT_TRUE(QX_icc_is_nocvm_only(h->dev->load, MC));
    EXPECT_FALSE(QX_icc_is_europe(h->dev->load));

    // Amounts come back in hundredths: 1.005 is rounded up to 101 and 2.5 gives 250. An unset,
    // zero or unreadable value gives 123, and transaction types 3 and 4 give 0 even with an amount
    // configured.
    struct row {
        const char *value;
        uint32_t    trantype;
        uint64_t    want;
    } rows[] = {{nullptr, 1, 123}, {"1.00", 1, 100}, {"1.005", 1, 101}, {"2.5", 1, 250}, {"0", 1, 123},
                {"abc", 1, 123},   {"1.00", 4, 0},   {"1.00", 3, 0}};
    EXPECT_EQ(QX_icc_gen_qc_placeholder_amount(nullptr), 0u);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value ? r.value : "unset");
        QX_load_t *load = QX_load_create();
        if (r.value != nullptr)
            QX_load_set_configfield(load, QX_LOAD_CONFIG_PLACEHOLDER_AMOUNT, r.value);
        handle hh(QX_CONN_IP, 2, "127.0.0.1:1", load);
        QX_load_destroy(load);
        // No transaction is started, so the parameters are put in by hand, under the lock that
        // guards them.
        M_thread_mutex_lock(hh.dev->param_lock);
        hh.dev->params = M_hash_multi_create(0);
        M_hash_multi_u64_insert_uint(hh.dev->params, QX_PARAM_TRANTYPE, r.trantype);
        M_thread_mutex_unlock(hh.dev->param_lock);
        EXPECT_EQ(QX_icc_gen_qc_placeholder_amount(hh.dev), r.want);
    }
}

TEST(QxIcc, GetAid)
{
    struct row {
        // Tag 4F wins over 84 and 9F06 although it comes last in the first row, and 84 wins over
        // 9F06 in the second. A length that runs past the data, as in 4F07A000, is a failure.
        const char *icc;
        // The 14 digits of a seven-byte AID need 15 bytes with the terminator, so 15 succeeds and
        // 14 fails.
        size_t      buflen;
        int         ok;
        const char *aid;
    } rows[] = {
        {"9F0607A00000000310108407A00000000410104F07A0000000651010", 32, 1, "A0000000651010"},
        {"9F0607A00000000310108407A0000000041010", 32, 1, "A0000000041010"},
        {"9F0607A0000000031010", 32, 1, "A0000000031010"},
        {"4F07A0000000031010", 15, 1, "A0000000031010"},
        {"4F07A0000000031010", 14, 0, ""},
        {"4F07A0000000031010", 10, 0, ""},
        {"9F02060000000001005F2A020840", 32, 0, ""},
        {"4F07A000", 32, 0, ""},
        {"", 32, 0, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.icc);
        char buf[64] = "";
        EXPECT_EQ(QX_icc_get_aid(r.icc, buf, r.buflen), r.ok);
        // After a failure the content of the buffer is not checked.
        if (r.ok) {
            EXPECT_STREQ(buf, r.aid);
        }
    }
}

TEST(QxIcc, SetIntoTheResult)
{
    handle h(QX_CONN_IP, 2, "127.0.0.1:1");
    // M_str_safe turns a missing entry into empty text, since a std::string must not be built from
    // a null pointer.
    auto   icc = [&] { return std::string(M_str_safe(M_hash_dict_get_direct(h.dev->result_dict, "icc"))); };
    EXPECT_TRUE(QX_icc_set(h.dev, "5F2A020840", false));
    EXPECT_EQ(icc(), "5F2A020840");
    // Empty data leaves the stored value alone when merging, but removes the entry when replacing,
    // as a later step shows.
    EXPECT_TRUE(QX_icc_set(h.dev, "", true));
    EXPECT_EQ(icc(), "5F2A020840");
    EXPECT_TRUE(QX_icc_set(h.dev, "5F2A0209788A023030", true));
    // A merge replaces a tag already there, 0840 by 0978, and adds new ones. Searching for each
    // tag leaves their order open.
    EXPECT_NE(icc().find("5F2A020978"), std::string::npos);
    EXPECT_NE(icc().find("8A023030"), std::string::npos);
    EXPECT_EQ(icc().find("5F2A020840"), std::string::npos);
    // The tag 5F2A has no length or value after it, so the data cannot be parsed.
    EXPECT_FALSE(QX_icc_set(h.dev, "5F2A", true)); // a merge that fails keeps what was stored
    EXPECT_NE(icc().find("8A023030"), std::string::npos);
    EXPECT_TRUE(QX_icc_set(h.dev, "", false));
    EXPECT_EQ(M_hash_dict_get_direct(h.dev->result_dict, "icc"), nullptr);
    // A stored affirmative word gives way to the chip data.
    M_hash_dict_insert(h.dev->result_dict, "icc", "yes");
    EXPECT_TRUE(QX_icc_set(h.dev, "8A023030", true));
    EXPECT_EQ(icc(), "8A023030");
    EXPECT_FALSE(QX_icc_set(nullptr, "8A023030", true));
}

} // namespace
