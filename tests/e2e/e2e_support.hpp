// What the end-to-end sales share: a search of a scenario's working
// directory for secrets, and the report a scenario's child process writes
// for the test.
#pragma once

#include "src/app/app_sandbox.hpp"
#include "support/secret_search.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// Every file below dir, with its bytes.
inline std::vector<std::pair<std::string, std::string>> files_below(const fs::path &dir)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code                                  ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec))
            out.emplace_back(it->path().string(), read_file(it->path()));
    }
    return out;
}

// "file: secret [forms]" for each of the secrets found in a file below dir,
// in any form a log or dump could give it (tests/support/secret_search.hpp).
inline std::vector<std::string> leaks(const fs::path &dir, const std::vector<std::string> &secrets)
{
    return secret_search::leaks_below(dir, secrets);
}

// What a scenario's child reports to the test: the last answer's fields,
// the sale requests the server received, and the secrets found.
struct report {
    kv                       answer;
    kv                       retry; // the answer to the retried request
    size_t                   sales = 0;
    std::vector<std::string> leaks;
    size_t                   files = 0;
};

inline void write_report(const std::string &path, const report &r)
{
    std::ofstream f(path, std::ios::trunc);
    f << "sales\t" << r.sales << "\nfiles\t" << r.files << "\n";
    for (const auto &p : r.answer) {
        std::string v = p.second;
        std::replace(v.begin(), v.end(), '\n', ' ');
        f << "a\t" << p.first << "\t" << v << "\n";
    }
    for (const auto &p : r.retry) {
        std::string v = p.second;
        std::replace(v.begin(), v.end(), '\n', ' ');
        f << "r\t" << p.first << "\t" << v << "\n";
    }
    for (const auto &l : r.leaks)
        f << "leak\t" << l << "\n";
}

inline report read_report(const std::string &path)
{
    report        r;
    std::ifstream f(path);
    std::string   line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string        kind, k, v;
        std::getline(in, kind, '\t');
        std::getline(in, k, '\t');
        std::getline(in, v);
        if (kind == "sales")
            r.sales = std::stoul(k);
        else if (kind == "files")
            r.files = std::stoul(k);
        else if (kind == "a")
            r.answer[k] = v;
        else if (kind == "r")
            r.retry[k] = v;
        else if (kind == "leak")
            r.leaks.push_back(k);
    }
    return r;
}


// ZV_E2E_KEEP=DIR keeps a scenario's working directory (logs, database,
// device logs) under DIR/<name>, blanks made '_', for a look after the run.
inline void keep_workdir(const fs::path &root, std::string name)
{
    const char *keep = std::getenv("ZV_E2E_KEEP");
    if (keep == nullptr || *keep == '\0')
        return;
    std::replace(name.begin(), name.end(), ' ', '_');
    std::error_code ec;
    fs::copy(root, fs::path(keep) / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
}

// A fixture with a scratch directory of its own (the children's reports),
// removed after the test.
template <class Base = ::testing::Test>
class scratch_test : public Base {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zv_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

} // namespace e2e
