// Password checks through the request road ("shutdown" runs "Check
// password" and then refuses), with the user rows read from the database
// file and the stored hash checked with OpenSSL's PBKDF2.
#include "flow_fixture.hpp"

#include "src/flow/u_flow.hpp"

#include <openssl/evp.h>

#include <quarnix/base/m_mem.h>

using namespace flowtest;

namespace {

// Gives the tests a short way to log in and to look up the resulting user row.
class Chkpwd : public FlowRoad {
protected:
    void TearDown() override
    {
        // The id source outlives a single test, so one set by a test is removed here before the
        // base fixture is taken down.
        u_flow_user_id_source_set(nullptr);
        FlowRoad::TearDown();
    }

    // Works on a copy of the credentials and adds the action. An accepted password shows as
    // INVALID_USE with the k_refused text, because shutdown is refused only after the check has
    // passed; other codes come from the check itself.
    kv shutdown(const kv &creds)
    {
        kv r = creds;
        r["u_action"] = "shutdown";
        return call(r);
    }
    static kv user(const std::string &name, const std::string &pass)
    {
        return {{"username", name}, {"password", pass}};
    }
    // Returns 0 unless exactly one row has the name, so a missing and an ambiguous user look the
    // same. The name goes into the SQL text as it is and must not contain a quote.
    int32_t user_id(const std::string &name)
    {
        auto r = rows("SELECT id FROM user WHERE username = '" + name + "'");
        return r.size() == 1 ? std::stoi(r[0]) : 0;
    }
};

const char *k_refused = "Shutdown not supported";

// Splits text such as "algo=SHA256;num_iter=1000" into its fields. Items without "=" are skipped,
// a repeated key keeps its last value, and a closing semicolon adds nothing.
std::map<std::string, std::string> parse_record(const std::string &rec)
{
    std::map<std::string, std::string> out;
    size_t                             pos = 0;
    while (pos < rec.size()) {
        size_t semi = rec.find(';', pos);
        std::string item = rec.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        // Only the first "=" separates, so a value may contain more of them.
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
        if (semi == std::string::npos)
            break;
        pos = semi + 1;
    }
    return out;
}

// Takes two digits at a time, so "0A1" gives one byte and the odd last digit is ignored. std::stoi
// throws if a pair does not start with a hex digit.
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Upper case, because the result is compared as text with the stored hash.
std::string hex(const unsigned char *p, size_t n)
{
    static const char *d = "0123456789ABCDEF";
    std::string        out;
    for (size_t i = 0; i < n; i++) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

TEST_F(Chkpwd, OnlineSuccessStoresUserAndHash)
{
    start();
    auto a = shutdown(user("merchant", "s3cret"));
    EXPECT_EQ(a["u_errorcode"], "INVALID_USE");
    EXPECT_EQ(a["verbiage"], k_refused);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("action=chkpwd"), std::string::npos);
    EXPECT_NE(sent[0].find("password=s3cret"), std::string::npos);

    // The time cannot be predicted, so SQL reduces it to 1 or 0.
    auto r = rows("SELECT id, auth_type, profile_id, password_hash, last_seen_ts > 0 FROM user "
                  "WHERE username = 'merchant'");
    ASSERT_EQ(r.size(), 1u);
    // Splits the row at "|", the separator rows() puts between columns. An empty column stays as
    // an empty cell, which keeps the indexes below in the order of the SELECT; the last cell has
    // no separator after it and is added after the loop.
    const auto cells = [&] {
        std::vector<std::string> c;
        size_t                   p = 0;
        for (size_t q; (q = r[0].find('|', p)) != std::string::npos; p = q + 1)
            c.push_back(r[0].substr(p, q - p));
        c.push_back(r[0].substr(p));
        return c;
    }();
    EXPECT_EQ(cells[1], "0");
    EXPECT_EQ(cells[2], "");
    EXPECT_EQ(cells[4], "1");
    // The stored hash is PBKDF2-HMAC-SHA256 of the password.
    auto rec = parse_record(cells[3]);
    ASSERT_EQ(rec["algo"], "SHA256");
    const std::string salt = unhex(rec["salt"]);
    const std::string want = rec["hash"];
    // The length to derive comes from the stored hash, at two hex digits per byte: 64 digits would
    // give 32 bytes.
    std::vector<unsigned char> out(want.size() / 2);
    // Salt and iteration count are read from the record, so the check does not depend on their
    // values. The 6 is the length of "s3cret".
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("s3cret", 6, reinterpret_cast<const unsigned char *>(salt.data()),
                                static_cast<int>(salt.size()), std::stoi(rec["num_iter"]), EVP_sha256(),
                                static_cast<int>(out.size()), out.data()),
              1);
    EXPECT_EQ(hex(out.data(), out.size()), want);

    // The same password again leaves the hash; a new one replaces it.
    shutdown(user("merchant", "s3cret"));
    // Compares the whole record, salt and iteration count included, so a repeated login must not
    // write a new one.
    EXPECT_EQ(rows("SELECT password_hash FROM user")[0], cells[3]);
    shutdown(user("merchant", "n3w"));
    EXPECT_NE(rows("SELECT password_hash FROM user")[0], cells[3]);
    // The changed password updated the existing row and did not add a second.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM user")[0], "1");
}

TEST_F(Chkpwd, IdentitiesAreDistinctRows)
{
    start();
    shutdown(user("merchant", "p"));
    shutdown({{"username", "merchant"}, {"password", "p"}, {"profile_id", "7"}});
    shutdown({{"auth_apikey_id", "merchant"}, {"auth_apikey_secret", "p"}});
    // One name gives three users, because the kind of login and the profile are part of the
    // identity. "0|7" reads as auth_type 0 with profile 7, and "1|" is the API key login without a
    // profile.
    EXPECT_EQ(rows("SELECT auth_type, profile_id FROM user WHERE username = 'merchant' ORDER BY auth_type, "
                   "profile_id"),
              (std::vector<std::string>{"0|", "0|7", "1|"}));
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[2].find("auth_apikey_secret=p"), std::string::npos);
    // An API key login goes to the server under its own field names and must not be sent as a
    // username as well.
    EXPECT_EQ(sent[2].find("username="), std::string::npos);
}

TEST_F(Chkpwd, OnlineRefusals)
{
    struct tc {
        const char *name;
        kv          answer;
        std::string code;
        std::string verbiage;
        // Whether the refusal also removes the locally stored password. The first two cases do so;
        // a denial for another reason must keep it.
        bool        forgets;
    };
    const std::vector<tc> cases = {
        {"wrong password", {{"code", "DENY"}, {"msoft_code", "ACCT_AUTHFAILED"}, {"verbiage", "Bad login"}},
         "PELLORN_AUTH_ERROR", "Bad login", true},
        {"too many attempts", {{"code", "DENY"}, {"msoft_code", "acct_toomanyattempts"}}, "PELLORN_ERROR",
         "Could not validate user", true},
        {"other denial", {{"code", "DENY"}, {"phard_code", "DECLINE"}, {"verbiage", "No"}}, "PELLORN_PROC_ERROR",
         "No", false},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first logs in successfully, so there is a stored password to lose; the
        // assertion below makes sure of it.
        server_->on("chkpwd", answer(body({{"code", "AUTH"}})));
        shutdown(user("merchant", "good"));
        const int32_t id = user_id("merchant");
        ASSERT_NE(id, 0);
        char *stored = pwd_keystore_get_pwd(static_cast<uint64_t>(id));
        // Without this check, a password that was never stored would pass for one that was
        // forgotten.
        ASSERT_NE(stored, nullptr);
        M_free(stored);

        server_->on("chkpwd", answer(body(c.answer)));
        auto a = shutdown(user("merchant", "good"));
        EXPECT_EQ(a["u_errorcode"], c.code);
        EXPECT_EQ(a["verbiage"], c.verbiage);
        stored = pwd_keystore_get_pwd(static_cast<uint64_t>(id));
        EXPECT_EQ(stored == nullptr, c.forgets);
        M_free(stored);
    }
}

TEST_F(Chkpwd, OfflineWhenUnreachable)
{
    struct tc {
        const char *name;
        kv          creds;
        std::string code;
        std::string verbiage;
    };
    const std::vector<tc> cases = {
        {"known user", user("merchant", "Secret"), "INVALID_USE", k_refused},
        {"case differs", user("merchant", "secret"), "FAILURE", "AUTHENTICATION FAILED"},
        {"unknown user", user("stranger", "Secret"), "FAILURE",
         "AUTHENTICATION FAILED: Offline user validation failed"},
        {"other profile", {{"username", "merchant"}, {"password", "Secret"}, {"profile_id", "2"}}, "FAILURE",
         "AUTHENTICATION FAILED: Offline user validation failed"},
    };
    start("[standin]\nenabled=yes\n");
    // This login has to happen while the server still runs: it is what leaves the user row and
    // hash that the offline checks depend on.
    shutdown(user("merchant", "Secret"));
    ASSERT_NE(user_id("merchant"), 0);
    server_->stop();
    // The server stays down for both passes, and the same cases must give the same answers from
    // either source.
    for (int round = 0; round < 2; round++) {
        // Round 1 from the stored hash, round 2 from the password store.
        if (round == 0)
            pwd_keystore_deinit();
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (round == 0 ? " (hash)" : " (store)"));
            // Drops the connection so that each case has to connect again and meets the stopped
            // server.
            comm_pellorn_disconnect();
            auto a = shutdown(c.creds);
            EXPECT_EQ(a["u_errorcode"], c.code);
            EXPECT_EQ(a["verbiage"], c.verbiage);
        }
    }
    // Without standin the connection failure stands.
    settings();
    comm_pellorn_disconnect();
    auto a = shutdown(user("merchant", "Secret"));
    // The same correct credentials that passed offline now fail with the connection error, since
    // the settings no longer enable standin.
    EXPECT_EQ(a["u_errorcode"], "PELLORN_CONNFAIL");
}

// Draws the same id each time, and the test below has already given that id to another user.
int32_t taken_id(M_sql_connpool_t *) { return 4242; }

TEST_F(Chkpwd, UserInsertDrawsAreBounded)
{
    start();
    // Occupies id 4242, so every id drawn for "merchant" collides with this row. The call can only
    // return if the number of draws is limited.
    sql("INSERT INTO user (id, auth_type, username, profile_id, pellornid) VALUES (4242, 0, 'other', '', " +
        std::to_string(db_pellornid) + ")");
    u_flow_user_id_source_set(taken_id);
    auto a = shutdown(user("merchant", "p"));
    EXPECT_EQ(a["u_errorcode"], "DBFAILURE");
    EXPECT_EQ(a["verbiage"], "Failed to store userid");
    // Only the row inserted above remains; the failed login left nothing behind.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM user")[0], "1");
}

} // namespace
