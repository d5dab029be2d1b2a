// Helpers shared by the tests of the host program.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <vector>

namespace host_test {

// Stored transactions waiting for upload in the working directory's
// database, and the last send time of each (-1 when it cannot be read).
inline std::vector<long long> stored_send_times(const std::filesystem::path &db)
{
    std::vector<long long> out;
    sqlite3               *h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT last_send_ts FROM stored_trans_meta", -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                out.push_back(sqlite3_column_int64(st, 0));
        } else {
            out.push_back(-1);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

} // namespace host_test
