// Settings: the key table, loading with legacy names, configuration changes
// merged into the file on disk and failures that must leave the file alone.
#include <zorvane/u_settings.h>

#include "src/comm_pellorn_int.hpp"

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_ini.h>
#include <quarnix/tls/m_tls_ctx.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Owns the returned string and frees it with M_free after copying. Null turns into "<null>", which
// keeps a key that is not set apart from a key set to an empty value.
std::string take(char *s)
{
    std::string out = s != nullptr ? s : "<null>";
    M_free(s);
    return out;
}

// Reads a setting by its numeric id as the program would see it now, from memory and not from the
// file. "<null>" means that the key is not set.
std::string value(int32_t id)
{
    return take(u_settings_get_value(id));
}

// Binary mode keeps the exact bytes, which the comparisons of the file before and after a change
// rely on.
std::string slurp(const std::string &path)
{
    std::ifstream     in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file. The stream closes on return, so a load that follows sees the complete
// text.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct dict_deleter {
    void operator()(M_hash_dict_t *d) const { M_hash_dict_destroy(d); }
};
using dict_ptr = std::unique_ptr<M_hash_dict_t, dict_deleter>;

// Builds the dictionary of changes in the given order. Keys are compared without regard to letter
// case, but "payment_server/host" and "payment_server.host" remain two entries, which the
// slash-over-dot case needs.
dict_ptr make_dict(const std::vector<std::pair<std::string, std::string>> &kvs)
{
    dict_ptr d(M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED));
    for (const auto &[k, v] : kvs)
        M_hash_dict_insert(d.get(), k.c_str(), v.c_str());
    return d;
}

// A small valid file that most tests start from or add sections to. The mixed case of the password
// matters: one change below alters nothing but its letter case.
constexpr char kBase[] = "[payment_server]\nhost=pay.example\nport=443\n[db]\npassword=Secret\n";

// Gives each test a private directory with one settings file. The settings themselves are global
// to the process, so tests share them and TearDown has to destroy them.
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zv_settings_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_  = tmpl;
        path_ = dir_ + "/zorvane.ini";
    }
    void TearDown() override
    {
        u_settings_destroy();
        // One test takes the write permission off the directory; without it back, rm could not
        // delete the files inside.
        chmod(dir_.c_str(), 0755);
        if (std::system(("rm -rf " + dir_).c_str()) != 0)
            ADD_FAILURE() << "cleanup " << dir_;
    }
    // Writes the text and loads it in one step. Loading over settings already in force is allowed,
    // and the table-driven tests do so for every row.
    bool load(const std::string &text)
    {
        spit(path_, text);
        return u_settings_init(path_.c_str());
    }
    // Applies a change; returns {ok, write_failed, message}.
    std::tuple<bool, int, std::string> change(const std::vector<std::pair<std::string, std::string>> &kvs)
    {
        // Starts at -1, which is neither result the tests expect, so a 0 or a 1 proves that the
        // save really set the flag.
        dict_ptr d            = make_dict(kvs);
        int      write_failed = -1;
        char     err[256]     = "";
        bool     ok           = u_settings_save_dict(d.get(), &write_failed, err, sizeof(err));
        return {ok, write_failed, err};
    }

    std::string dir_;
    std::string path_;
};

// Checks the table against itself first and then against fixed rows, so both a broken pair of
// names and a shifted id are noticed.
TEST(SettingsKeys, TableRowsAndNames)
{
    std::vector<int32_t> ids;
    // The row with id 0 ends the table, so no real key may use that id.
    for (const u_settings_key_t *r = key_names; r->id != 0; r++) {
        ids.push_back(r->id);
        std::string dot = r->dot_name;
        // Turning the first dot into a slash must give the slash name, which ties the two
        // spellings of every row together.
        dot[dot.find('.')] = '/';
        EXPECT_EQ(dot, r->slash_name) << r->id;
    }
    // Ids run from 1 to 106 with holes at 25 and 89, which leaves 104 rows. A new key changes this
    // count and the upper bound of the loop below.
    EXPECT_EQ(ids.size(), 104u);
    for (int32_t id = 1; id <= 106; id++) {
        const bool hole = id == 25 || id == 89;
        EXPECT_EQ(u_settings_get_key_name(id) == nullptr, hole) << id;
    }
    // The deny_list block keeps its order.
    auto at = [&](int32_t id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
    EXPECT_EQ(at(88), at(85) + 1);
    EXPECT_EQ(at(90), at(88) + 1);
    EXPECT_EQ(at(86), at(90) + 1);
    EXPECT_EQ(at(87), at(86) + 1);

    // Besides known names, the rows ask for both holes and for ids just outside the range, 0, 107
    // and -1, which must give null in both spellings.
    const struct {
        int32_t     id;
        const char *slash;
        const char *dot;
    } cases[] = {
        {1, "payment_server/host", "payment_server.host"},
        {24, "zorvane/cardwait", "zorvane.cardwait"},
        {85, "deny_list/allowlist", "deny_list.allowlist"},
        {105, "rcpt/use_merch_lang", "rcpt.use_merch_lang"},
        {106, "zorvane/test_loopback_mac", "zorvane.test_loopback_mac"},
        {25, nullptr, nullptr},
        {89, nullptr, nullptr},
        {0, nullptr, nullptr},
        {107, nullptr, nullptr},
        {-1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(u_settings_get_key_name(c.id), c.slash) << c.id;
        EXPECT_STREQ(u_settings_get_key_name_dot(c.id), c.dot) << c.id;
    }
}

TEST_F(Settings, LoadLookupsAndState)
{
    // "nodeid=" has an empty value and "cardwait = 30" has spaces around the sign, which are not
    // part of the value read.
    ASSERT_TRUE(load(std::string(kBase) + "[zorvane]\nnodeid=\ncardwait = 30\n"));
    EXPECT_EQ(value(1), "pay.example");
    EXPECT_EQ(value(2), "443");
    EXPECT_EQ(value(24), "30");
    EXPECT_TRUE(u_settings_has_value(31)); // present with an empty value
    EXPECT_EQ(value(31), "");
    EXPECT_FALSE(u_settings_has_value(30));
    EXPECT_EQ(value(30), "<null>");
    // Three of these ids name no key at all, while 106 is a valid key that the file does not set;
    // a caller gets the same answer for both.
    for (int32_t id : {25, 89, 0, 106}) {
        EXPECT_EQ(u_settings_get_value(id), nullptr) << id;
        EXPECT_FALSE(u_settings_has_value(id)) << id;
    }
    EXPECT_EQ(take(u_settings_ini_filename()), path_);

    // After destroy, every lookup must answer as if nothing were set, and not reach into freed
    // settings.
    u_settings_destroy();
    EXPECT_EQ(u_settings_get_value(1), nullptr);
    EXPECT_FALSE(u_settings_has_value(1));
    EXPECT_EQ(u_settings_ini_filename(), nullptr);

    // These loads run with no settings in force, so the null lookup at the end shows that a failed
    // load leaves nothing behind, not even from the file that does not parse.
    EXPECT_FALSE(u_settings_init(""));
    EXPECT_FALSE(u_settings_init(nullptr));
    EXPECT_FALSE(u_settings_init((dir_ + "/missing.ini").c_str()));
    EXPECT_FALSE(load("[unclosed\nkey=1\n"));
    EXPECT_EQ(u_settings_get_value(1), nullptr);
}

// Works on a bare parsed tree without the fixture. With overwrite off, a value under the current
// name wins and the legacy one is dropped; with it on, the legacy value replaces the current one.
// The legacy key is gone in either case.
TEST(SettingsLegacy, ConvertWithAndWithoutOverwrite)
{
    // One key can be renamed twice: blacklist/whitelist changes both its section and its name and
    // ends as deny_list/allowlist. The two lists under [zorvane] also move to another section.
    // Section names match without regard to letter case, as "[PelLorn]" shows.
    const struct {
        const char                                *text;
        bool                                       overwrite;
        std::map<std::string, std::string>         expect;
        std::vector<std::string>                   gone;
    } cases[] = {
        {"[pellorn]\nhost=old\n[payment_server]\nhost=new\n", false, {{"payment_server/host", "new"}}, {"pellorn/host"}},
        {"[pellorn]\nhost=old\n[payment_server]\nhost=new\n", true, {{"payment_server/host", "old"}}, {"pellorn/host"}},
        {"[PelLorn]\nport=9\n", false, {{"payment_server/port", "9"}}, {"pellorn/port"}},
        {"[blacklist]\nban_time=5\n", false, {{"deny_list/ban_time", "5"}}, {"blacklist/ban_time"}},
        {"[blacklist]\nwhitelist=10.0.0.0/8\n", false, {{"deny_list/allowlist", "10.0.0.0/8"}},
         {"deny_list/whitelist", "blacklist/whitelist"}},
        {"[zorvane]\nunauthenticated_whitelist=a\nmaster_command_whitelist=b\n", false,
         {{"deny_list/unauthenticated_allowlist", "a"}, {"deny_list/master_command_allowlist", "b"}},
         {"zorvane/unauthenticated_whitelist", "zorvane/master_command_whitelist"}},
        {"[deny_list]\nallowlist=cur\nwhitelist=old\nwhitelist_log=1\n", false,
         {{"deny_list/allowlist", "cur"}, {"deny_list/allowlist_log", "1"}}, {"deny_list/whitelist"}},
        {"[deny_list]\nallowlist=cur\nwhitelist=old\n", true, {{"deny_list/allowlist", "old"}}, {"deny_list/whitelist"}},
        // A legacy key written without a value moves too.
        {"[blacklist]\nwhitelist\n", false, {}, {"deny_list/whitelist", "blacklist/whitelist"}},
    };
    M_ini_settings_t *info = M_ini_settings_create();
    for (const auto &c : cases) {
        M_ini_t *tree = M_ini_read(c.text, info, true, nullptr);
        ASSERT_NE(tree, nullptr) << c.text;
        convert_legacy_entries(tree, c.overwrite);
        for (const auto &[k, v] : c.expect)
            EXPECT_STREQ(M_ini_kv_get_direct(tree, k.c_str(), 0), v.c_str()) << c.text << " " << k;
        for (const auto &k : c.gone)
            EXPECT_FALSE(M_ini_kv_has_key(tree, k.c_str())) << c.text << " " << k;
        // Writing the tree out catches what the key lookups cannot see, such as an empty legacy
        // section header that stayed behind.
        char *out = M_ini_write(tree, info);
        EXPECT_EQ(std::string(out).find("pellorn"), std::string::npos) << out;
        EXPECT_EQ(std::string(out).find("[blacklist]"), std::string::npos) << out;
        EXPECT_EQ(std::string(out).find("whitelist"), std::string::npos) << out;
        M_free(out);
        M_ini_destroy(tree);
    }
    M_ini_settings_destroy(info);
}

// The setting is a set of names joined by a bar: txnreq is 1, cardreq is 2, and "yes" or "true"
// stands for both, so 3. Unknown names are skipped, hence "bogus|cardreq" gives 2. Not set, empty
// and "no" all give 0.
TEST_F(Settings, UnsupportedCardBits)
{
    const struct {
        const char *value;
        uint32_t    bits;
    } cases[] = {
        {"txnreq|cardreq", 3}, {"yes", 3}, {"TRUE", 3}, {"CARDREQ", 2}, {"TxnReq", 1},
        {"bogus|cardreq", 2},  {"no", 0},  {"", 0},     {nullptr, 0},
    };
    for (const auto &c : cases) {
        std::string text = kBase;
        // A null value leaves the whole section out, which tests the unset key apart from the
        // empty one.
        if (c.value != nullptr)
            text += std::string("[zorvane]\nunsupportedcard=") + c.value + "\n";
        ASSERT_TRUE(load(text));
        EXPECT_EQ(u_settings_unsupportedcard_req_type(), c.bits) << (c.value ? c.value : "unset");
    }
}

// Unset and empty both mean TLS 1.2 and 1.3. A trailing plus takes in the newer versions, so
// "tlsv1.1+" gives 1.1, 1.2 and 1.3. An unknown name gives -1 and a message quoting the configured
// text, so callers must check for -1 before using the result as bits.
TEST_F(Settings, SslProtocols)
{
    const struct {
        int32_t     id;
        const char *value;
        int         bits;
        const char *err;
    } cases[] = {
        {17, nullptr, M_TLS_PROTOCOL_TLSv1_2 | M_TLS_PROTOCOL_TLSv1_3, ""},
        {17, "", M_TLS_PROTOCOL_TLSv1_2 | M_TLS_PROTOCOL_TLSv1_3, ""},
        {39, "", M_TLS_PROTOCOL_TLSv1_2 | M_TLS_PROTOCOL_TLSv1_3, ""},
        {39, "tlsv1.3", M_TLS_PROTOCOL_TLSv1_3, ""},
        {17, "tlsv1.1+", M_TLS_PROTOCOL_TLSv1_1 | M_TLS_PROTOCOL_TLSv1_2 | M_TLS_PROTOCOL_TLSv1_3, ""},
        {17, "tlsv1.9", -1, "Unknown TLS protocols configured: 'tlsv1.9'"},
    };
    for (const auto &c : cases) {
        std::string text = kBase;
        if (c.value != nullptr) {
            // Id 17 is the setting under [zorvane] and id 39 the one under [device_server]; both
            // go through the same function.
            text += c.id == 17 ? "[zorvane]\nssl_protocols=" : "[device_server]\nssl_protocols=";
            text += std::string(c.value) + "\n";
        }
        ASSERT_TRUE(load(text));
        // Filled beforehand, so the empty text expected on success proves that the function clears
        // the buffer.
        char err[128] = "x";
        EXPECT_EQ(u_get_ssl_protocols(c.id, err, sizeof(err)), c.bits) << c.id << " " << (c.value ? c.value : "-");
        EXPECT_STREQ(err, c.err);
    }
}

// The later of two lines of one key is the value read and the line left
// active when the file is written back; the earlier becomes a comment.
TEST_F(Settings, RepeatedKeyKeepsTheLaterLineActive)
{
    ASSERT_TRUE(load(std::string(kBase) + "[logging]\nlevel=ERROR\nlevel=INFO\n"));
    EXPECT_EQ(value(54), "INFO");
    // Changes an unrelated key just to have the file written back; the repeated lines must come
    // through that with the same meaning.
    auto [ok, wf, msg] = change({{"zorvane/nodeid", "3"}});
    ASSERT_TRUE(ok) << msg;
    const std::string file = slurp(path_);
    EXPECT_NE(file.find("#level=ERROR\nlevel=INFO\n"), std::string::npos) << file;
    // Loads the written file again, since the value in memory alone would not show which of the
    // two lines now counts.
    ASSERT_TRUE(u_settings_init(path_.c_str()));
    EXPECT_EQ(value(54), "INFO");
}

TEST_F(Settings, ChangesAppliedAndMerged)
{
    // The keys to change, in any accepted spelling, and the values then expected by id.
    struct step {
        std::vector<std::pair<std::string, std::string>> change;
        std::map<int32_t, std::string>                   expect;
    };
    // Keys may come with a slash or a dot and under legacy names. In "slash wins over dot" the dot
    // form is given last, so the result does not follow the order of the entries. An empty value
    // means no change, so level stays INFO. In the last row the file holds both host=legacy and
    // host=pay.example, and the re-read during the save lets the legacy one win.
    const struct {
        const char *name;
        std::string file;
        step        s;
    } cases[] = {
        {"dot form", kBase, {{{"payment_server.host", "dot.example"}}, {{1, "dot.example"}}}},
        {"legacy slash", kBase, {{{"pellorn/host", "leg.example"}}, {{1, "leg.example"}}}},
        {"legacy dot", kBase, {{{"pellorn.port", "8443"}}, {{2, "8443"}}}},
        {"slash wins over dot", kBase,
         {{{"payment_server/host", "slash"}, {"payment_server.host", "dot"}}, {{1, "slash"}}}},
        {"empty leaves the key", std::string(kBase) + "[logging]\nlevel=INFO\n",
         {{{"logging.level", ""}, {"logging/level", ""}}, {{54, "INFO"}}}},
        // Values that differ only in letter case are changes.
        {"case-only change", kBase, {{{"db/password", "SECRET"}}, {{53, "SECRET"}}}},
        {"new key and section", kBase, {{{"rcpt.type", "json"}}, {{103, "json"}}}},
        // The file's legacy value counts again when a change re-reads it.
        {"legacy in file wins on re-read", "[pellorn]\nhost=legacy\n" + std::string(kBase),
         {{{"zorvane/nodeid", "1"}}, {{1, "legacy"}, {31, "1"}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(load(c.file));
        auto [ok, wf, msg] = change(c.s.change);
        ASSERT_TRUE(ok) << msg;
        EXPECT_EQ(wf, 0);
        for (const auto &[id, v] : c.s.expect)
            EXPECT_EQ(value(id), v) << id;
        // The file holds the same values when read again.
        ASSERT_TRUE(u_settings_init(path_.c_str()));
        // Same checks as before the reload: first they prove the settings in memory, now the file.
        for (const auto &[id, v] : c.s.expect)
            EXPECT_EQ(value(id), v) << id;
        // A save also carries the renaming into the file, so no legacy section or key is left in
        // it.
        EXPECT_EQ(slurp(path_).find("pellorn"), std::string::npos);
    }
}

TEST_F(Settings, EditOnDiskSurvivesASave)
{
    ASSERT_TRUE(load(std::string(kBase) + "# keep me\n[zorvane]\nnodeid=1\n"));
    // Someone edits the file after the load.
    spit(path_, std::string(kBase) + "# keep me\n[zorvane]\nnodeid=1\ncardwait=45\n");
    // The save does not write out what was loaded earlier: it reads the file again and puts the
    // change on top. That is why cardwait, added on disk after the load, is kept in the file and
    // is also in force afterwards.
    auto [ok, wf, msg] = change({{"zorvane.nodeid", "2"}});
    ASSERT_TRUE(ok) << msg;
    EXPECT_EQ(value(31), "2");
    EXPECT_EQ(value(24), "45");
    const std::string file = slurp(path_);
    EXPECT_NE(file.find("# keep me"), std::string::npos) << file;
    EXPECT_NE(file.find("cardwait=45"), std::string::npos) << file;
    EXPECT_NE(file.find("nodeid=2"), std::string::npos) << file;
}

TEST_F(Settings, InvalidPortChangesNothing)
{
    // Valid ports run from 1 to 65535, so 0 and 65536 are the nearest values outside. "abc" is
    // read as the number 0, which is what its message shows. The check applies to every spelling
    // of the key, the legacy one included.
    const struct {
        const char *key;
        const char *port;
        const char *msg;
    } cases[] = {
        {"payment_server/port", "70000", "Payment Server port (70000) is invalid"},
        {"payment_server.port", "0", "Payment Server port (0) is invalid"},
        {"pellorn/port", "65536", "Payment Server port (65536) is invalid"},
        {"payment_server/port", "abc", "Payment Server port (0) is invalid"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(load(kBase));
        const std::string before = slurp(path_);
        // The host in the same change would be valid by itself. It must be refused along with the
        // port, as a change is applied whole or not at all.
        auto [ok, wf, msg]       = change({{"payment_server/host", "other"}, {c.key, c.port}});
        EXPECT_FALSE(ok) << c.key << "=" << c.port;
        // 0 although the change failed: it was refused before any write. A save that fails on the
        // file reports 1, so callers can tell a bad value from a bad disk.
        EXPECT_EQ(wf, 0);
        EXPECT_EQ(msg, c.msg);
        EXPECT_EQ(slurp(path_), before);
        EXPECT_EQ(value(1), "pay.example");
        EXPECT_EQ(value(2), "443");
    }
}

// A file that cannot be re-read or merged: nothing is written, the change is
// not applied and the settings stay usable.
TEST_F(Settings, FailedReReadWritesNothing)
{
    // The file is spoiled after a good load, so the settings in memory are intact and only the
    // re-read can fail. An empty file counts as a failure too; treated as valid, it would be
    // written back without the user's other settings.
    const struct {
        const char *name;
        const char *on_disk; // nullptr: the file is gone
    } cases[] = {
        {"file removed", nullptr},
        {"file unparsable", "[broken\n"},
        {"file empty", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(load(kBase));
        if (c.on_disk == nullptr)
            unlink(path_.c_str());
        else
            spit(path_, c.on_disk);
        auto [ok, wf, msg] = change({{"payment_server/host", "changed"}});
        EXPECT_FALSE(ok);
        EXPECT_EQ(wf, 1);
        EXPECT_EQ(msg, "Could not save settings to ini");
        EXPECT_EQ(value(1), "pay.example");
        // A file that was removed must not be created again by the failed save.
        if (c.on_disk == nullptr)
            EXPECT_NE(access(path_.c_str(), F_OK), 0);
        else
            EXPECT_EQ(slurp(path_), c.on_disk);
    }
}

// A directory that takes no new file: the user's file stays byte-identical
// and the settings in force stay as they were. Root ignores permissions, so
// the change runs as nobody in a child.
TEST_F(Settings, FailedWriteLeavesTheFile)
{
    ASSERT_TRUE(load(kBase));
    const std::string before = slurp(path_);
    // Without write permission on the directory no new file can be created in it, even though the
    // settings file itself stays writable to its owner.
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    // The child starts with a copy of the loaded settings and can give up root for good, while the
    // parent keeps its rights for the checks and the clean-up.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // When the tests do not run as root, the permissions already apply and the user need not
        // change.
        if (geteuid() == 0 && setuid(65534) != 0)
            _exit(10);
        auto [ok, wf, msg] = change({{"payment_server/host", "changed"}});
        if (ok)
            _exit(11);
        if (wf != 1 || msg != "Could not save settings to ini")
            _exit(12);
        // Usable, and unchanged: what could not be saved is not in force.
        if (value(1) != "pay.example" || value(2) != "443")
            _exit(13);
        // _exit skips the fixture's TearDown and the test framework's own ending, so the child
        // cannot delete the directory the parent still needs. EXPECT failures in the child would
        // not reach the parent, so each failed step has its own exit code, from 10 to 13.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    EXPECT_EQ(slurp(path_), before);
}

// A saved change undone (its later steps failed): the file holds again the
// bytes it held before the save, an edit made on disk meanwhile included,
// and the settings and the payment-server port are those of before. Once
// undone or kept, there is nothing to undo.
TEST_F(Settings, UndoPutsTheFileAndTheSettingsBack)
{
    ASSERT_TRUE(load(kBase));
    // The port is also held by the communication code, outside the settings, so it has to follow
    // both the save and the undo.
    const uint16_t port = zorvane::comm::pellorn_port_get();
    spit(path_, std::string(kBase) + "# edited by hand\n[zorvane]\ncardwait=45\n");
    // Taken after the hand edit, so this is the text the undo must bring back, and not the text
    // that was loaded at the start.
    const std::string before = slurp(path_);
    auto [ok, wf, msg]       = change({{"payment_server.host", "other"}, {"payment_server.port", "8443"},
                                       {"zorvane.nodeid", "3"}});
    ASSERT_TRUE(ok) << msg;
    EXPECT_EQ(zorvane::comm::pellorn_port_get(), 8443);
    EXPECT_EQ(value(31), "3");

    char err[256] = "x";
    EXPECT_TRUE(u_settings_save_undo(err, sizeof(err)));
    EXPECT_STREQ(err, "");
    // Compared byte for byte: the undo puts the earlier text back and does not write the restored
    // settings out again, which could change the layout.
    EXPECT_EQ(slurp(path_), before);
    EXPECT_EQ(value(1), "pay.example");
    EXPECT_EQ(value(2), "443");
    EXPECT_EQ(value(31), "<null>");
    EXPECT_EQ(value(24), "<null>"); // the hand edit is in the file, not in force
    EXPECT_EQ(zorvane::comm::pellorn_port_get(), port);
    // An undo uses up the saved state, so a second one fails with a message and changes nothing.
    EXPECT_FALSE(u_settings_save_undo(err, sizeof(err)));
    EXPECT_STREQ(err, "No saved change to undo");

    // The next change merges as before the undone one.
    std::tie(ok, wf, msg) = change({{"zorvane.nodeid", "4"}});
    ASSERT_TRUE(ok) << msg;
    // Confirms the change: the state for an undo is dropped, the undo that follows must fail, and
    // node id 4 stays.
    u_settings_save_keep();
    EXPECT_FALSE(u_settings_save_undo(err, sizeof(err)));
    EXPECT_EQ(value(31), "4");
    // The hand edit comes into force only now, because this save read the file again and merged
    // it.
    EXPECT_EQ(value(24), "45");
    const std::string file = slurp(path_);
    EXPECT_NE(file.find("# edited by hand"), std::string::npos) << file;
    EXPECT_NE(file.find("host=pay.example"), std::string::npos) << file;
}

} // namespace
