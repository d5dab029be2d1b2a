// The host's dictionaries: entries in byte order of their keys whatever the
// order they were set in, the latest setting of a key winning, and reads from
// several threads at once.
#include <zorvane/zv_dict.h>

#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// key -> text, read through the indexed calls.
std::vector<std::pair<std::string, std::string>> entries(const zv_dict_t *d)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < zv_dict_len(d); i++) {
        char *t = zv_dict_text_at(d, i);
        out.emplace_back(zv_dict_key_at(d, i), t != nullptr ? t : "<other>");
        M_free(t);
    }
    return out;
}

TEST(ZvDict, KeyOrderAndLatestSettingWhateverTheOrderOfSetting)
{
    // Sets (key, value) in the order given, with gets interleaved at some
    // points; the model is a std::map.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        zv_dict_t                         *d = zv_dict_create();
        std::map<std::string, std::string> model;
        const int                          n = static_cast<int>(rng() % 60);
        for (int i = 0; i < n; i++) {
            // Few distinct keys, so that many settings replace; ascending
            // runs now and then, so that both ways of adding are taken.
            const std::string key = round % 3 == 0 ? "k" + std::to_string(100 + i) : "k" + std::to_string(rng() % 20);
            const std::string val = std::to_string(rng());
            switch (rng() % 3) {
                case 0:
                    zv_dict_set_string(d, key.c_str(), val.c_str());
                    model[key] = val;
                    break;
                case 1:
                    zv_dict_set_int(d, key.c_str(), -static_cast<int64_t>(i));
                    model[key] = std::to_string(-i);
                    break;
                default:
                    zv_dict_set_bool(d, key.c_str(), i % 2 == 0);
                    model[key] = i % 2 == 0 ? "1" : "0";
                    break;
            }
            if (rng() % 7 == 0) {
                EXPECT_EQ(zv_dict_len(d), model.size());
                const std::string probe = "k" + std::to_string(rng() % 20);
                EXPECT_EQ(zv_dict_get_type(d, probe.c_str()) != ZV_VALUE_NONE, model.count(probe) == 1) << probe;
            }
        }
        std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
        EXPECT_EQ(entries(d), want) << "round " << round;
        zv_dict_destroy(d);
    }
}

TEST(ZvDict, TypesAndLookups)
{
    zv_dict_t *d = zv_dict_create();
    zv_dict_set_string(d, "b", "x");
    zv_dict_set_other(d, "a", "array");
    zv_dict_set_real(d, "c", 1.5);
    zv_dict_set_string(d, "b", "y"); // replaces, out of order
    EXPECT_EQ(zv_dict_len(d), 3u);
    EXPECT_STREQ(zv_dict_get_string(d, "b"), "y");
    EXPECT_EQ(zv_dict_get_string(d, "a"), nullptr);
    EXPECT_EQ(zv_dict_get_type(d, "a"), ZV_VALUE_OTHER);
    EXPECT_EQ(zv_dict_type_at(d, 0), ZV_VALUE_OTHER);
    EXPECT_EQ(zv_dict_text_at(d, 0), nullptr);
    EXPECT_EQ(zv_dict_key_at(d, 3), nullptr);
    EXPECT_EQ(zv_dict_get_type(d, "zz"), ZV_VALUE_NONE);
    zv_dict_set_string(d, "b", "z"); // sorted again: replaced in place
    EXPECT_EQ(entries(d), (std::vector<std::pair<std::string, std::string>>{
                              {"a", "<other>"}, {"b", "z"}, {"c", "1.5"}}));
    EXPECT_FALSE(zv_dict_set_string(d, nullptr, "v"));
    EXPECT_FALSE(zv_dict_set_string(nullptr, "k", "v"));
    EXPECT_EQ(zv_dict_len(nullptr), 0u);
    zv_dict_destroy(d);
}

// A dictionary set out of order and then only read, by several threads at
// once (as several callers may read one answer).
TEST(ZvDict, ReadFromSeveralThreads)
{
    zv_dict_t *d = zv_dict_create();
    for (int i = 999; i >= 0; i--)
        zv_dict_set_int(d, ("key" + std::to_string(i)).c_str(), i);
    std::vector<std::thread> readers;
    std::vector<size_t>      seen(4);
    for (size_t t = 0; t < seen.size(); t++) {
        readers.emplace_back([d, &seen, t] {
            size_t ok = 0;
            for (size_t i = 0; i < zv_dict_len(d); i++) {
                if (i == 0 || std::string(zv_dict_key_at(d, i - 1)) < zv_dict_key_at(d, i))
                    ok++;
            }
            seen[t] = ok;
        });
    }
    for (auto &r : readers)
        r.join();
    for (size_t ok : seen)
        EXPECT_EQ(ok, 1000u);
    zv_dict_destroy(d);
}

} // namespace
