// Logging: line prefixes, log ids, the masked dictionary dumps, and set-up
// from the settings writing real files.
#include <zorvane/u_logging.h>
#include <zorvane/u_mask.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Copies a string returned by the library into a std::string and frees the original with M_free,
// so callers can compare it inline without leaking. Null becomes "<null>", because building a
// std::string from a null pointer is undefined, and the marker makes a failed comparison readable.
std::string take(char *s)
{
    std::string out = s != nullptr ? s : "<null>";
    M_free(s);
    return out;
}

// Reads the file in binary mode so byte comparisons hold. A file that cannot be opened gives an
// empty string, not an error, so a check that some text is absent means little unless another
// check finds text that is present.
std::string slurp(const std::string &path)
{
    std::ifstream     in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lets unique_ptr release the dictionary, also when an ASSERT leaves the test body early.
struct dict_deleter {
    void operator()(M_hash_dict_t *d) const { M_hash_dict_destroy(d); }
};
using dict_ptr = std::unique_ptr<M_hash_dict_t, dict_deleter>;

// Takes a vector of pairs, not a map, because the order of the pairs matters: the dictionary is
// created with ordered keys, and the expected dump texts list the pairs in the order given here.
// Key lookup ignores letter case, so two keys that differ only in case would share one entry.
dict_ptr make_dict(const std::vector<std::pair<std::string, std::string>> &kvs)
{
    dict_ptr d(M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED));
    for (const auto &[k, v] : kvs)
        M_hash_dict_insert(d.get(), k.c_str(), v.c_str());
    return d;
}

// Runs one dump from start to end: builds the dictionary, formats it as a request or a response
// according to kind, and frees both the dictionary and the returned text.
std::string dump(const std::vector<std::pair<std::string, std::string>> &kvs, int kind)
{
    dict_ptr d = make_dict(kvs);
    return take(u_logging_kvs_to_str(d.get(), kind));
}

// An id of zero drops both the "ID" suffix and the number, so U_LOGID_SYS with 0 gives "[SYS]"
// while U_LOGID_TRAN with 0x1F gives "[TRANID 0x1F]". The number is upper-case hex without leading
// zeros, up to the full 64 bits. A type without a name, such as 9, prints as a dash.
TEST(LogPrefix, IdAndType)
{
    const struct {
        uint64_t    id;
        uint32_t    type;
        const char *text;
    } cases[] = {
        {0x1F, U_LOGID_TRAN, " [TRANID 0x1F]: "},
        {0, U_LOGID_SYS, " [SYS]: "},
        {0, 9, " [-]: "},
        {0xABCDEF0123456789ull, U_LOGID_M_CONN, " [M_CONNID 0xABCDEF0123456789]: "},
        {1, U_LOGID_DB_CONN, " [DB_CONNID 0x1]: "},
        {0, U_LOGID_NONE, " [NONE]: "},
    };
    for (const auto &c : cases) {
        // Each case gets a fresh buffer because the prefix is appended to what the buffer holds.
        // M_buf_finish_str turns the buffer into a plain string, which take then frees.
        M_buf_t *buf = M_buf_create();
        u_logging_format_prefix(buf, c.id, c.type);
        EXPECT_EQ(take(M_buf_finish_str(buf, nullptr)), c.text);
    }
    // The logger's prefix writer: nothing for a line without an id record.
    M_buf_t  *buf = M_buf_create();
    // 31 is 0x1F, so the record must give the same text as the first row of the table above.
    u_logid_t id{31, U_LOGID_TRAN};
    // Both calls write to one buffer: if the call with a null record added even a space, the
    // comparison after the second call would fail.
    u_logging_log_add_prefix(buf, U_LOG_INFO, nullptr, nullptr);
    u_logging_log_add_prefix(buf, U_LOG_INFO, nullptr, &id);
    EXPECT_EQ(take(M_buf_finish_str(buf, nullptr)), " [TRANID 0x1F]: ");
}

// The expected value spells out the layout: node id from bit 60, a 6 for the year 2026 from bit
// 56, the nine-bit day of the year from bit 47 and the second of the day from bit 30. The second
// is 12*3600 + 34*60 + 56 = 45296, which fits the 17 bits below the day. The low 30 bits stay
// zero.
TEST(LogId, PrefixBits)
{
    // 2026-10-27T12:34:56Z: day 299 (0-based), second 45296.
    const uint64_t expect = (3ull << 60) | (6ull << 56) | (299ull << 47) | (45296ull << 30);
    EXPECT_EQ(u_logging_make_logid_prefix(3, 1793104496), expect);
    // Only the low four bits of the node count.
    EXPECT_EQ(u_logging_make_logid_prefix(0x13, 1793104496), expect);
    // Same second of the day on day 44: another prefix.
    EXPECT_NE(u_logging_make_logid_prefix(3, 1771072496), expect);
    // 0x1FF shifted by 47 covers just the day field. With it cleared on both sides, node, year and
    // second must agree, which proves that the two prefixes differ in the day and in nothing else.
    EXPECT_EQ(u_logging_make_logid_prefix(3, 1771072496) & ~(0x1FFull << 47), expect & ~(0x1FFull << 47));
}

// Escaping works on bytes, not on characters: the two UTF-8 bytes of an accented e become two
// separate escapes. Double quotes and square brackets are escaped although they are printable,
// since quotes delimit values in the dumps and brackets delimit line prefixes. Tabs and line ends
// are escaped too, so a value cannot break a log line in two.
TEST(LogOnlyPrint, EscapesBytes)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain text 123", "plain text 123"},
        {"say \"hi\"", "say \\u0022hi\\u0022"},
        {"[x]", "\\u005Bx\\u005D"},
        {"a\tb\nc\r", "a\\u0009b\\u000Ac\\u000D"},
        {"\x7f\x1f", "\\u007F\\u001F"},
        {"caf\xc3\xa9", "caf\\u00C3\\u00A9"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(u_logging_only_print(c.in)), c.out) << c.in;
    // Null input gives an empty string, not null; a null result would show up here as "<null>".
    EXPECT_EQ(take(u_logging_only_print(nullptr)), "");
}

// Request dumps work from what may be shown: a key that is not known to be harmless has its value
// replaced by its length, so "4111111111111111" under "cc" becomes <HIDDEN...16>. Keys match
// without regard to letter case but are printed as they were given.
TEST(LogDump, RequestsShowOnlyHarmlessValues)
{
    // A key longer than 32 characters is cut: 40 letters k print as the first 32 in quotes
    // followed by (...40), which tells the reader the full length.
    const std::string key40(40, 'k');
    const std::string b64(1000, 'A');
    // Beyond masking, the rows cover the shape of the line. Keys with a space or an equals sign
    // are quoted so that the pair can still be read, shown values go through the same escaping as
    // u_logging_only_print, and an empty dictionary leaves just the "REQ: " label.
    const struct {
        std::vector<std::pair<std::string, std::string>> kvs;
        std::string                                      text;
    } cases[] = {
        {{{"password", "abc"}}, "REQ: password=<HIDDEN...3>"},
        {{{"u_b64data", b64}}, "REQ: u_b64data=<HIDDEN...1000>"},
        {{{"U_B64DATA", "xy"}}, "REQ: U_B64DATA=<HIDDEN...2>"},
        {{{"amount", "1.00"}, {"u_action", "txnrequest"}, {"Device_Type", "x"}, {"cc", "4111111111111111"}},
         "REQ: amount=\"1.00\", u_action=\"txnrequest\", Device_Type=\"x\", cc=<HIDDEN...16>"},
        {{{"username", "bob"}, {"auth_apikey_secret", "s3cr3t"}, {"mfa_code", "123456"}},
         "REQ: username=\"bob\", auth_apikey_secret=<HIDDEN...6>, mfa_code=<HIDDEN...6>"},
        // Prefixed keys are shown unless their own name is on the masking list.
        {{{"u_pin", "1"}, {"device_ksn", "2"}}, "REQ: u_pin=\"1\", device_ksn=\"2\""},
        {{{"amount", "say \"x\""}}, "REQ: amount=\"say \\u0022x\\u0022\""},
        {{{key40, "1"}}, "REQ: \"" + std::string(32, 'k') + "\"(...40)=<HIDDEN...1>"},
        {{{"my key", "1"}, {"a=b", "2"}}, "REQ: \"my key\"=<HIDDEN...1>, \"a=b\"=<HIDDEN...1>"},
        {{}, "REQ: "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dump(c.kvs, U_LOG_KVS_REQ), c.text);
}

// Responses work the other way round from requests: a value is shown unless its key is on the
// masking list. That is why "verbiage" and "msg" appear in clear here, while a request would need
// them to be known keys.
TEST(LogDump, ResponsesMaskTheSharedList)
{
    // A shown value is cut at 128 characters with its full length appended, so 200 letters v print
    // as 128 of them followed by (...200).
    const std::string long_val(200, 'v');
    const struct {
        std::vector<std::pair<std::string, std::string>> kvs;
        std::string                                      text;
    } cases[] = {
        {{{"code", "AUTH"}, {"tpk", "0123456789ABCDEF0123456789ABCDEF"}, {"TAK", "FEDCBA9876543210"}},
         "RESP: code=\"AUTH\", tpk=<HIDDEN...32>, TAK=<HIDDEN...16>"},
        {{{"keyblock", "K"}, {"Password", "pw"}, {"pwd", "pw"}, {"PIN", "1234"}, {"ksn", "FFFF"}},
         "RESP: keyblock=<HIDDEN...1>, Password=<HIDDEN...2>, pwd=<HIDDEN...2>, PIN=<HIDDEN...4>, ksn=<HIDDEN...4>"},
        {{{"trackdata", "t"}, {"e_trackdata", "e"}, {"icc", "i"}, {"cv", "123"}, {"expdate", "1229"}},
         "RESP: trackdata=<HIDDEN...1>, e_trackdata=<HIDDEN...1>, icc=<HIDDEN...1>, cv=<HIDDEN...3>, "
         "expdate=<HIDDEN...4>"},
        {{{"cardholdername", "DOE/JOHN"}, {"account", "4111111111111111"}},
         "RESP: cardholdername=<HIDDEN...8>, account=<HIDDEN...16>"},
        // An account already masked is shown.
        {{{"account", "XXXXXXXXXXXX1111"}, {"verbiage", "APPROVED"}},
         "RESP: account=\"XXXXXXXXXXXX1111\", verbiage=\"APPROVED\""},
        {{{"account", "411111******1111"}}, "RESP: account=\"411111******1111\""},
        {{{"msg", long_val}}, "RESP: msg=\"" + std::string(128, 'v') + "\"(...200)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dump(c.kvs, U_LOG_KVS_RESP), c.text);
}

// Expiry, name and print text hidden wherever they come from; a card
// number inside any shown value masked as an account.
TEST(LogDump, CardDataInFreeValuesIsMasked)
{
    // Each row names its dump kind, since this masking applies to requests and responses alike. A
    // card number keeps its first six and last four digits, so 5105105105105100 becomes
    // 510510******5100 and the text around it stays. The "ttid" value ends in 2 where the Luhn
    // check digit would be 1, so it does not count as a card number and is shown whole.
    const struct {
        std::vector<std::pair<std::string, std::string>> kvs;
        int                                              kind;
        std::string                                      text;
    } cases[] = {
        {{{"u_expdate", "3912"}, {"u_cardholdername", "DOE/JANE"}, {"u_last4", "1111"}},
         U_LOG_KVS_REQ,
         "REQ: u_expdate=<HIDDEN...4>, u_cardholdername=<HIDDEN...8>, u_last4=\"1111\""},
        {{{"u_text", "CUSTOMER COPY DOE/JANE"}}, U_LOG_KVS_REQ, "REQ: u_text=<HIDDEN...22>"},
        {{{"u_id", "4111111111111111"}, {"ordernum", "PO 5105105105105100 B"}},
         U_LOG_KVS_REQ,
         "REQ: u_id=\"411111******1111\", ordernum=\"PO 510510******5100 B\""},
        {{{"comments", "card 4111111111111111"}, {"u_cardholdername", "DOE/JANE"}, {"ttid", "4111111111111112"}},
         U_LOG_KVS_RESP,
         "RESP: comments=\"card 411111******1111\", u_cardholdername=<HIDDEN...8>, ttid=\"4111111111111112\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dump(c.kvs, c.kind), c.text);
}

// Builds a response dump, because there the values of unlisted keys stay visible and make the text
// long enough to wrap.
TEST(LogDump, LongDumpsWrap)
{
    std::vector<std::pair<std::string, std::string>> kvs;
    // Every pair gets its own letter, key0 with a up to key9 with j, so the search at the end can
    // tell that the last pair came through the wrapping whole.
    for (int i = 0; i < 10; i++)
        kvs.emplace_back("key" + std::to_string(i), std::string(30, static_cast<char>('a' + i)));
    const std::string text = dump(kvs, U_LOG_KVS_RESP);
    // Each line stays near the limit; continuation lines start with a space.
    std::stringstream ss(text);
    std::string       line;
    int               lines = 0;
    // getline removes the line break, so what is checked is the text of each line alone.
    while (std::getline(ss, line)) {
        EXPECT_LE(line.size(), 124u + 41 + 135) << line;
        if (lines > 0) {
            EXPECT_EQ(line[0], ' ');
        }
        lines++;
        // The last line has no line break after it, so reading it sets eof. Only lines that were
        // wrapped must end in a comma and a space; the last one ends with its closing quote.
        if (!ss.eof()) {
            EXPECT_EQ(line.substr(line.size() - 2), ", ") << line;
        }
    }
    EXPECT_EQ(lines, 4); // three pairs of 43 bytes per line
    EXPECT_EQ(text.substr(0, 6), "RESP: ");
    EXPECT_NE(text.find("key9=\"jjjjjjjjjjjjjjjjjjjjjjjjjjjjjj\""), std::string::npos);
}

TEST(LogMask, SharedList)
{
    // The list ends with a null pointer. Upper-casing every entry proves that the lookup ignores
    // letter case for the whole list, so a key added later is covered without a change here.
    for (const char *const *k = u_mask_keys; *k != nullptr; k++) {
        std::string upper = *k;
        for (auto &ch : upper)
            ch = static_cast<char>(toupper(ch));
        EXPECT_TRUE(u_mask_key_is_secret(upper.c_str())) << upper;
    }
    // Counting digits alone does not separate these cases: "411111******1111" and "41111 11111"
    // both hold ten, yet only the first counts as masked. Two stars among fourteen digits are not
    // enough, while four bare digits are.
    const struct {
        const char *value;
        bool        masked;
    } accounts[] = {
        {"4111111111111111", false}, {"XXXXXXXXXXXX1111", true}, {"411111******1111", true},
        {"4111111111**1111", false}, {"1111", true},             {"41111 11111", false},
    };
    for (const auto &a : accounts)
        EXPECT_EQ(u_mask_account_is_masked(a.value), a.masked) << a.value;
    EXPECT_FALSE(u_mask_value_hidden("verbiage", "x"));
    // A null key counts as not secret, so callers may pass one without a check of their own.
    EXPECT_FALSE(u_mask_key_is_secret(nullptr));
    // Receipts print the cardholder's name; the data KSN rides in "e_id".
    EXPECT_TRUE(u_mask_value_hidden("u_rcpt_merch_signature", "DOE/JANE"));
    EXPECT_TRUE(u_mask_value_hidden("U_RCPT_CUST_REFERENCE", "CUSTOMER: DOE/JANE"));
    EXPECT_TRUE(u_mask_value_hidden("e_id", "Lumifrayte|FFFF9876543210E00002"));
    // The receipt rule depends on the u_ prefix: the same kind of name without it is not hidden.
    EXPECT_FALSE(u_mask_value_hidden("rcpt_user_notes", "x"));
}

// Set-up from the settings with real outputs.
class LogSetup : public ::testing::Test {
protected:
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable array
    // and not a string literal. Each test gets its own directory, which keeps log files of one
    // test out of another.
    void SetUp() override
    {
        char tmpl[] = "/tmp/zv_logging_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Logging goes down first, while its settings and its directory still exist. Most tests have
    // already called u_logging_deinit by then to read the log, so a second call must be harmless.
    void TearDown() override
    {
        u_logging_deinit();
        u_settings_destroy();
        if (std::system(("rm -rf " + dir_).c_str()) != 0)
            ADD_FAILURE() << "cleanup " << dir_;
    }
    // Settings are loaded before logging starts, because u_logging_init takes its set-up from
    // them. The given lines land in the [logging] section, which is last in the file. The result
    // is false when either step fails, but err is filled only once the logging step has run. Host,
    // port and node id written here are what the start-up lines in the log are compared with.
    bool setup(const std::string &logging, std::string *err = nullptr)
    {
        const std::string ini = dir_ + "/zorvane.ini";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete when the settings read it.
        std::ofstream(ini) << "[payment_server]\nhost=pay.example\nport=443\n[zorvane]\nnodeid=5\n[logging]\n"
                           << logging;
        if (!u_settings_init(ini.c_str()))
            return false;
        char       buf[512] = "";
        const bool ok       = u_logging_init(nullptr, buf, sizeof(buf));
        if (err != nullptr)
            *err = buf;
        return ok;
    }
    std::string dir_;
};

// Level names are joined by a bar and unknown ones are skipped; with no value at all the default
// mask 0x407F applies. Bit 0x4000 is set in every row, even when no name is known. DEBUG, SQL and
// PEL_IO add no bit: "CRIT|ERROR|SQL|PEL_IO|EXTERNAL" gives 0x4003, that is 0x4000 and the two
// lowest bits.
TEST_F(LogSetup, LevelFromSetting)
{
    const struct {
        const char *line;
        uint32_t    level;
    } cases[] = {
        {"", 0x407F},
        {"level=\n", 0x407F},
        {"level=DEBUG|INFO\n", 0x4008},
        {"level=bogus|nothing\n", 0x4000},
        {"level=CRIT|ERROR|SQL|PEL_IO|EXTERNAL\n", 0x4003},
    };
    for (const auto &c : cases) {
        std::string err;
        ASSERT_TRUE(setup(std::string(c.line) + "system=console\n", &err)) << err;
        EXPECT_EQ(u_logging_level(), c.level) << c.line;
        // Stopping must bring the mask down to zero, and it also clears the way for the next row's
        // set-up.
        u_logging_deinit();
        EXPECT_EQ(u_logging_level(), 0u);
    }
}

// An unknown output name is ignored as long as a known one stands beside it. When nothing usable
// remains, as with an empty value or only "bogus", the log goes to a file.
TEST_F(LogSetup, OutputsFromSetting)
{
    const struct {
        std::string system;
        bool        file;
    } cases[] = {
        {"console|bogus", false},
        {"", true},
        {"bogus", true},
        {"FILE|console", true},
    };
    for (const auto &c : cases) {
        // The row's index goes into the directory name, so a log file left by an earlier row
        // cannot satisfy the check for this one.
        const std::string logs = dir_ + "/out" + std::to_string(&c - cases);
        std::string       err;
        ASSERT_TRUE(setup("system=" + c.system + "\nfile_directory=" + logs + "\n", &err)) << err;
        u_logging_deinit();
        EXPECT_EQ(access((logs + "/zorvane.log").c_str(), F_OK) == 0, c.file) << c.system;
    }
}

TEST_F(LogSetup, FileLinesAreMaskedAndPrefixed)
{
    std::string err;
    ASSERT_TRUE(setup("file_directory=" + dir_ + "/logs\n", &err)) << err;
    EXPECT_NE(u_logging_logid_prefix(), 0u);
    // The top four bits hold the node id, which is the nodeid=5 that setup writes, in the layout
    // checked under PrefixBits.
    EXPECT_EQ(u_logging_logid_prefix() >> 60, 5u);

    dict_ptr req  = make_dict({{"u_action", "txnrequest"}, {"password", "abc"}, {"amount", "1.00"}});
    dict_ptr resp = make_dict({{"code", "AUTH"}, {"tpk", "SECRETTPKVALUE01"}, {"tak", "SECRETTAKVALUE02"}});
    u_logging_log_kvs(U_LOG_TRAN_DETAIL, 0x1F, U_LOGID_TRAN, req.get(), U_LOG_KVS_REQ);
    u_logging_log_kvs(U_LOG_PEL_DETAIL, 0x1F, U_LOGID_TRAN, resp.get(), U_LOG_KVS_RESP);
    u_logging_log(U_LOG_DEBUG, 0, U_LOGID_SYS, "debug is never on");
    zorvane_log_external_message("host app", "hello");
    u_logging_io_trace_pellorn(nullptr, M_IO_TRACE_TYPE_READ, M_EVENT_TYPE_READ,
                               reinterpret_cast<const unsigned char *>("abc"), 3);
    // The logger sees a transaction only as an opaque pointer and asks this callback for its id.
    // Here the pointer leads to a plain integer, so 0x2A comes out as "[TRANID 0x2A]".
    u_logging_set_txn_logid_cb([](const void *txn) { return *static_cast<const uint64_t *>(txn); });
    const uint64_t txn_id = 0x2A;
    u_logging_log_txn(U_LOG_INFO, &txn_id, "step %d", 7);
    // The callback is not tied to the fixture, so it is removed here and does not reach into later
    // tests.
    u_logging_set_txn_logid_cb(nullptr);
    // The log is stopped before it is read, so that lines still held in memory have reached the
    // file.
    u_logging_deinit();

    const std::string text = slurp(dir_ + "/logs/zorvane.log");
    EXPECT_NE(text.find("[INFO] [SYS]: INIT: Zorvane version "), std::string::npos) << text;
    EXPECT_NE(text.find("[INFO] [SYS]: INIT: Using ini: '" + dir_ + "/zorvane.ini'"), std::string::npos);
    EXPECT_NE(text.find("[INFO] [SYS]: INIT: Using payment server: 'pay.example:443'"), std::string::npos);
    EXPECT_NE(text.find("[INFO] [SYS]: INIT: Node ID: '5'"), std::string::npos);
    EXPECT_NE(text.find("[INFO] [SYS]: INIT: Event loop: 'single'"), std::string::npos);
    EXPECT_NE(text.find("[TRAN_DETAIL] [TRANID 0x1F]: REQ: u_action=\"txnrequest\", password=<HIDDEN...3>, "
                        "amount=\"1.00\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[PEL_DETAIL] [TRANID 0x1F]: RESP: code=\"AUTH\", tpk=<HIDDEN...16>, tak=<HIDDEN...16>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[EXTERNAL] [SYS]: host app - hello"), std::string::npos);
    EXPECT_NE(text.find("[INFO] [TRANID 0x2A]: step 7"), std::string::npos);
    // Both secret values start with the same seven letters, so this one search covers them both,
    // wherever in the log they might appear.
    EXPECT_EQ(text.find("SECRETT"), std::string::npos);
    EXPECT_EQ(text.find("never on"), std::string::npos);
    EXPECT_EQ(text.find("READ"), std::string::npos); // PEL_IO is never enabled
}

// Free text the host logs has card numbers masked; an I/O trace of
// payment-server traffic (under any tag that is on) gives sizes only.
TEST_F(LogSetup, HostTextAndTrafficTracesHoldNoCardData)
{
    std::string err;
    ASSERT_TRUE(setup("file_directory=" + dir_ + "/logs\n", &err)) << err;
    zorvane_log_external_message("pos", "paid with 4111111111111111");
    // The literal is split because a hex escape takes in every hex digit after it: joined up,
    // "\x02" would swallow the 1, and "\x1C" the "acc" of "account".
    const std::string body = "\x02" "1\x1C" "account=4111111111111111\npassword=Zv-pw-91\n\x03";
    // Traced under INFO, which is on, so a line is really written; under a tag that is off, the
    // checks for absent text would prove nothing. The body is 47 bytes long, so the line reads
    // "WRITE: 47 bytes".
    u_logging_io_trace_init(U_LOG_INFO, 7, U_LOGID_M_CONN, M_IO_TRACE_TYPE_WRITE,
                            reinterpret_cast<const unsigned char *>(body.data()), body.size());
    u_logging_deinit();
    const std::string text = slurp(dir_ + "/logs/zorvane.log");
    EXPECT_NE(text.find("[EXTERNAL] [SYS]: pos - paid with 411111******1111"), std::string::npos) << text;
    EXPECT_NE(text.find("]: WRITE: " + std::to_string(body.size()) + " bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << text;
    EXPECT_EQ(text.find("61 63 63"), std::string::npos) << text; // "acc" in hex
    EXPECT_EQ(text.find("Zv-pw-91"), std::string::npos) << text;
}

// The device-server hooks write their text with the object as id, under
// their own tags.
TEST_F(LogSetup, DeviceServerHookLines)
{
    std::string err;
    ASSERT_TRUE(setup("level=CONN|ERROR|WARN|INFO\nfile_directory=" + dir_ + "/logs\n", &err)) << err;
    // These addresses belong to no object. The hooks may only print them as the id, so 0xAB0
    // appears as such in the prefix; reading through them would crash.
    auto *obj = reinterpret_cast<M_io_t *>(static_cast<uintptr_t>(0xAB0));
    auto *cl  = reinterpret_cast<QX_ipclient_t *>(static_cast<uintptr_t>(0xCD0));
    u_log_ipserver_listen(obj, "Started IP device server on port 7000");
    u_log_ipserver_listen_stop(obj, "Stopped IP device server on port 7000");
    u_log_ipserver_connected(cl, "(OPEN) 127.0.0.1:5000");
    u_log_ipserver_disconnected(cl, "127.0.0.1", 5000, 1, "S1", "(CLOSE) 127.0.0.1:5000 CLEAN (1s)");
    // Failures and alerts carry the D_CONNID type even though they are given the same listener
    // object that logs as DS_CONNID when it starts and stops.
    u_log_ipserver_conn_failure(obj, "127.0.0.1", 5000, "x", "(ABORT) failed");
    u_log_ipserver_error_cb(obj, "(ALERT) taken");
    u_log_ipserver_warn_cb(cl, "Heartbeat monitor failed");
    // Null becomes id zero, so the prefix shrinks to "[D_CONN]" without a number.
    u_log_ipserver_info_cb(nullptr, "Number of devices connected: 0");
    u_log_ipserver_debug_cb("debug is off");
    u_logging_deinit();
    const std::string text = slurp(dir_ + "/logs/zorvane.log");
    for (const char *want : {"[CONN] [DS_CONNID 0xAB0]: Started IP device server on port 7000",
                             "[CONN] [DS_CONNID 0xAB0]: Stopped IP device server on port 7000",
                             "[CONN] [D_CONNID 0xCD0]: (OPEN) 127.0.0.1:5000",
                             "[CONN] [D_CONNID 0xCD0]: (CLOSE) 127.0.0.1:5000 CLEAN (1s)",
                             "[ERROR] [D_CONNID 0xAB0]: (ABORT) failed", "[ERROR] [D_CONNID 0xAB0]: (ALERT) taken",
                             "[WARN] [D_CONNID 0xCD0]: Heartbeat monitor failed",
                             "[INFO] [D_CONN]: Number of devices connected: 0"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(text.find("debug is off"), std::string::npos);
}

// The old log has to exist before set-up, since the rotation under test happens while the file
// output starts.
TEST_F(LogSetup, RotateAtSetUp)
{
    const std::string logs = dir_ + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::ofstream(logs + "/zorvane.log") << "old line\n";
    std::string err;
    ASSERT_TRUE(setup("file_directory=" + logs + "\nfile_rotate_autostart=yes\nfile_rotate_days=2\n", &err)) << err;
    u_logging_deinit();
    // Compared as a whole: the old file is moved aside unchanged, and no line of the new run is
    // added to it.
    EXPECT_EQ(slurp(logs + "/zorvane.log.1"), "old line\n");
    EXPECT_EQ(slurp(logs + "/zorvane.log").find("old line"), std::string::npos);
}

TEST_F(LogSetup, FailuresNameTheOutput)
{
    // A regular file sits where a parent directory would be needed, so creating the directory
    // fails for root too, which a permission bit would not achieve.
    const std::string blocker = dir_ + "/blocker";
    std::ofstream(blocker) << "a file";
    const struct {
        std::string logging;
        std::string err;
    } cases[] = {
        {"system=file\nfile_directory=" + blocker + "/logs\n",
         "Failed to create data directory for Zorvane log files (" + blocker + "/logs)"},
        {"system=tcpsyslog\ntcpsyslog_host=127.0.0.1\ntcpsyslog_port=514\n",
         "Failed to create tcp syslog logging system: "},
    };
    for (const auto &c : cases) {
        std::string err;
        EXPECT_FALSE(setup(c.logging, &err)) << c.logging;
        // Only the start is compared, because the text after it may give a cause that depends on
        // the system.
        EXPECT_EQ(err.substr(0, c.err.size()), c.err);
        // Called after a failed set-up as well, so that the next row starts from a stopped logger.
        u_logging_deinit();
    }
}

} // namespace
