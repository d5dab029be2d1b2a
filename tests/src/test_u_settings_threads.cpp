// Settings read on eight threads while changes replace the values (also run
// under ThreadSanitizer).
#include <zorvane/u_settings.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zv_settings_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_  = tmpl;
        path_ = dir_ + "/zorvane.ini";
        std::ofstream(path_) << "[payment_server]\nhost=pay.example\nport=443\n[zorvane]\nnodeid=0\n";
    }
    void TearDown() override
    {
        u_settings_destroy();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string path_;
};

// Readers of every key on eight threads while a thousand changes replace the
// values: each reader owns what it got, so nothing it holds is freed.
TEST_F(Settings, ReadersDuringChanges)
{
    ASSERT_TRUE(u_settings_init(path_.c_str()));
    std::atomic<bool>   stop{false};
    std::atomic<size_t> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; t++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (const u_settings_key_t *r = key_names; r->id != 0; r++) {
                    char *v = u_settings_get_value(r->id);
                    if (v != nullptr) {
                        // Touch every byte of the copy.
                        volatile size_t n = std::strlen(v);
                        (void)n;
                    }
                    M_free(v);
                    (void)u_settings_has_value(r->id);
                }
                reads++;
                std::this_thread::yield();
            }
        });
    }
    for (int i = 0; i < 1000; i++) {
        M_hash_dict_t *d = M_hash_dict_create(8, 75, M_HASH_DICT_NONE);
        M_hash_dict_insert(d, "zorvane/nodeid", std::to_string(i % 16).c_str());
        M_hash_dict_insert(d, "payment_server/host", ("host" + std::to_string(i) + ".example").c_str());
        char err[128] = "";
        const bool ok = u_settings_save_dict(d, nullptr, err, sizeof(err));
        M_hash_dict_destroy(d);
        ASSERT_TRUE(ok) << err;
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_GT(reads.load(), 0u);
    char *host = u_settings_get_value(1);
    EXPECT_STREQ(host, "host999.example");
    M_free(host);
}

} // namespace
