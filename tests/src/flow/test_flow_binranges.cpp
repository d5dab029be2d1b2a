// BIN ranges and the standin key through the request road.
#include "flow_fixture.hpp"

#include "src/flow/u_flow.hpp"

#include <zorvane/card.h>

#include <quarnix/base/m_time.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>

using namespace flowtest;

namespace {

// Two entries parted by a semicolon. With these texts loaded the tests expect loaded_ranges() to
// be 3: two ranges plus the one it adds.
const std::string k_bins   = "4::VISA;51-55:16:MC";
const std::string k_pcbins = "4:16:VISA:2";

// Adds one to the count so that a loaded but empty table (1) differs from no table at all (0).
size_t loaded_ranges()
{
    if (global_binrange_lock == nullptr)
        return 0;
    M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_READ);
    const size_t n = global_binrange != nullptr ? QZ_binranges_num_ranges(global_binrange) + 1 : 0;
    M_thread_rwlock_unlock(global_binrange_lock);
    return n;
}

// Clears the pointer while still holding the write lock, so no reader that takes the lock can meet
// a destroyed table. The stored text in the database stays, which lets a test see where the next
// load comes from.
void drop_tables()
{
    if (global_binrange_lock == nullptr)
        return;
    M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_WRITE);
    QZ_binranges_destroy(global_binrange);
    global_binrange = nullptr;
    M_thread_rwlock_unlock(global_binrange_lock);
}

// Takes over the key and frees it, so a freshly generated one can be passed in directly.
std::string pem_of(EVP_PKEY *k)
{
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char       *p = nullptr;
    // The pointer leads into the BIO's own buffer, without a terminating zero, so the text is
    // copied by length before the BIO is freed.
    const long  n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    EVP_PKEY_free(k);
    return s;
}

// Sets the server up so that a plain sale succeeds and pulls both BIN texts on its way. The tests
// drive everything through sale() and then look at the requests sent, the stored rows and the
// loaded table.
class BinKeys : public FlowRoad {
protected:
    void SetUp() override
    {
        // Has to come first, since it creates the server that the answers below are registered on.
        FlowRoad::SetUp();
        // A sale needs admin, cardtype, reversal and void as well.
        server_->on("admin getperms",
                    answer(csv({{"obscure", "trantypes"}, {"1", "sale|admin|cardtype|reversal|void"}})));
        server_->on("admin merchinfo cardparams", answer(csv({{"cardtype"}, {"visa"}})));
        server_->on("admin merchinfo termparams", answer(body({{"code", "SUCCESS"}})));
        server_->on("termload binranges", answer(k_bins));
        server_->on("termload pcbinranges", answer(k_pcbins));
    }
    void TearDown() override
    {
        // The table is global to the process and would otherwise still be loaded when the next
        // test starts.
        drop_tables();
        FlowRoad::TearDown();
    }
    kv sale()
    {
        return call_on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1.00"},
                               {"username", "merchant"}, {"password", "p"}});
    }
    // Counts matching requests since the server was created, not since the last sale, so expected
    // values add up over a test. "termload=" matches both BIN pulls, while "termload=binranges"
    // does not match the pc one.
    size_t sent(const std::string &needle)
    {
        size_t n = 0;
        for (const auto &r : requests())
            n += r.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
    int64_t next_pull(const std::string &table, const std::string &where)
    {
        auto r = rows("SELECT next_pull_ts FROM " + table + " WHERE " + where);
        // Anything but exactly one row gives -1, which fails the lower bound checks of the
        // callers.
        return r.size() == 1 ? std::stoll(r[0]) : -1;
    }
};

TEST_F(BinKeys, BinRangesPulledStoredAndLoaded)
{
    start();
    // Dropped after start(), so the table checked below can only come from the sale.
    drop_tables();
    ASSERT_EQ(sale()["u_errorcode"], "SUCCESS");
    EXPECT_EQ(sent("termload=binranges"), 1u);
    EXPECT_EQ(sent("termload=pcbinranges"), 1u);
    EXPECT_EQ(loaded_ranges(), 3u);
    const int64_t now = static_cast<int64_t>(M_time());
    const int64_t b   = next_pull("mcommand", "command = 'binranges'");
    const int64_t pc  = next_pull("mcommand", "command = 'pcbinranges'");
    // The BIN text is due again after 24 to 28 hours, the pc text after 7 days to 7 days and 28
    // hours. The time is read after the sale, so the pull was stamped a little earlier; the 5 s
    // allow for that.
    EXPECT_GE(b, now + 86400 - 5);
    EXPECT_LT(b, now + 100800 + 5);
    EXPECT_GE(pc, now + 604800 - 5);
    EXPECT_LT(pc, now + 705600 + 5);
    EXPECT_EQ(rows("SELECT data FROM mcommand WHERE command = 'binranges'")[0], k_bins);

    // A fresh start with fresh data: loaded without asking the server.
    drop_tables();
    ASSERT_EQ(sale()["u_errorcode"], "SUCCESS");
    // Still the two pulls of the first sale; this one added none.
    EXPECT_EQ(sent("termload="), 2u);
    EXPECT_EQ(loaded_ranges(), 3u);

    // Due, and the pull fails: the loaded tables stay, the pc check goes on.
    sql("UPDATE mcommand SET next_pull_ts = 1");
    server_->on("termload binranges", answer(body({{"code", "DENY"}, {"verbiage", "nope"}})));
    server_->on("termload pcbinranges", answer(body({{"code", "DENY"}})));
    ASSERT_EQ(sale()["u_errorcode"], "SUCCESS");
    EXPECT_EQ(sent("termload=binranges"), 2u);
    EXPECT_EQ(sent("termload=pcbinranges"), 2u);
    EXPECT_EQ(loaded_ranges(), 3u);
    // The failed pull leaves text and due time alone, so the rows stay overdue and the next sale
    // asks again.
    EXPECT_EQ(rows("SELECT data, next_pull_ts FROM mcommand ORDER BY command"),
              (std::vector<std::string>{k_bins + "|1", k_pcbins + "|1"}));

    // Nothing loaded and the pull fails: the stored text is loaded.
    drop_tables();
    ASSERT_EQ(sale()["u_errorcode"], "SUCCESS");
    EXPECT_EQ(loaded_ranges(), 3u);
}

TEST_F(BinKeys, NothingStoredNothingLoaded)
{
    start();
    drop_tables();
    server_->on("termload binranges", answer(body({{"code", "DENY"}})));
    server_->on("termload pcbinranges", answer(body({{"code", "DENY"}})));
    sale();
    // Zero, not one: there is not even an empty table.
    EXPECT_EQ(loaded_ranges(), 0u);
    EXPECT_TRUE(rows("SELECT * FROM mcommand").empty());
}

// Card classification reads the tables under the shared lock while requests
// replace them.
TEST_F(BinKeys, TablesReplacedWhileThreadsClassify)
{
    start();
    drop_tables();
    ASSERT_EQ(sale()["u_errorcode"], "SUCCESS");
    std::atomic<bool>        stop{false};
    std::atomic<uint64_t>    lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 16; i++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The null check and the lookup share one hold of the lock, so the table cannot be
                // replaced between them. The account starts with 4 and so falls in the VISA entry,
                // which makes a zero card type an error.
                M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_READ);
                if (global_binrange != nullptr) {
                    EXPECT_NE(QZ_binranges_cardtype_from_account(global_binrange, "4111111111111111", false, nullptr),
                              0u);
                }
                M_thread_rwlock_unlock(global_binrange_lock);
                lookups++;
                // Sleeps without the lock, leaving gaps in which a request can get the write lock.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    for (int i = 0; i < 4; i++) {
        sql("UPDATE mcommand SET next_pull_ts = 1");
        // An EXPECT, because returning from the test here would destroy threads that are not
        // joined, which ends the program.
        EXPECT_EQ(sale()["u_errorcode"], "SUCCESS");
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_GT(lookups.load(), 0u);
    // One pull by the first sale and one in each of the four rounds.
    EXPECT_EQ(sent("termload=binranges"), 5u);
}

/* ---- the standin key ---- */

TEST_F(BinKeys, StandinKeyPulledAndRotated)
{
    const std::string rsa = pem_of(EVP_RSA_gen(2048));
    // A well-formed public key of the wrong kind, used below as a refused replacement.
    const std::string ec  = pem_of(EVP_EC_gen("P-256"));
    server_->on("admin lumifrayteprovision standinkey", answer(body({{"code", "SUCCESS"}, {"key", rsa}, {"id", "k1"}})));

    // Without standin, tabs or the deny-list queue no key is needed.
    start();
    drop_tables();
    ASSERT_EQ(sale()["u_errorcode"], "SUCCESS");
    EXPECT_EQ(sent("lumifrayteprovision"), 0u);
    // The server keeps running across the restart, so the counts of sent() carry on.
    stop();

    start("[standin]\nenabled=yes\n");
    ASSERT_EQ(sale()["u_errorcode"], "SUCCESS");
    ASSERT_EQ(sent("lumifrayteprovision=standinkey"), 1u);
    for (const auto &r : requests()) {
        if (r.find("lumifrayteprovision=standinkey") != std::string::npos) {
            EXPECT_NE(r.find("keytype=\"rsa-aes\""), std::string::npos) << r;
        }
    }
    EXPECT_EQ(rows("SELECT pubkeyid, pubkey_type FROM stored_keys"), (std::vector<std::string>{"k1|rsa-aes"}));
    EXPECT_EQ(rows("SELECT pubkey FROM stored_keys")[0], rsa);
    const int64_t now  = static_cast<int64_t>(M_time());
    const int64_t next = next_pull("stored_keys", "1 = 1");
    // The key is due again after 10 to 12 days.
    EXPECT_GE(next, now + 864000 - 5);
    EXPECT_LT(next, now + 1036800 + 5);

    // Not due: not asked again.
    ASSERT_EQ(sale()["u_errorcode"], "SUCCESS");
    EXPECT_EQ(sent("lumifrayteprovision"), 1u);

    // Due, and the answer is no RSA public key: the old key stays.
    for (const std::string &bad : {ec, std::string("not a key")}) {
        sql("UPDATE stored_keys SET next_pull_ts = 1");
        server_->on("admin lumifrayteprovision standinkey",
                    answer(body({{"code", "SUCCESS"}, {"key", bad}, {"id", "k2"}})));
        ASSERT_EQ(sale()["u_errorcode"], "SUCCESS");
        // Both the id and the overdue time are unchanged, so nothing of the refused answer was
        // stored.
        EXPECT_EQ(rows("SELECT pubkeyid, next_pull_ts FROM stored_keys"), (std::vector<std::string>{"k1|1"}));
    }
}

TEST_F(BinKeys, OfflineWithoutKeyAnswer)
{
    start("[standin]\nenabled=yes\n");
    drop_tables();
    server_->on("admin lumifrayteprovision standinkey", answer(body({{"code", "DENY"}})));
    // While the server answers, a sale succeeds even though no key could be had.
    ASSERT_EQ(sale()["u_errorcode"], "SUCCESS");
    // Together these two statements leave an overdue row whether or not the sale stored one: the
    // update covers an existing row, the insert adds one per user, without a key, when the table
    // is empty.
    sql("UPDATE stored_keys SET next_pull_ts = 1");
    sql("INSERT INTO stored_keys (userid, next_pull_ts) SELECT id, 1 FROM user WHERE NOT EXISTS "
        "(SELECT 1 FROM stored_keys)");
    server_->stop();
    // Drops the open connection as well, so the next sale has to connect anew and finds the server
    // gone.
    comm_pellorn_disconnect();
    auto a = sale();
    EXPECT_EQ(a["u_errorcode"], "TRY_AGAIN");
    EXPECT_EQ(a["verbiage"], "System is offline and offline transaction key is not available");
}

} // namespace
