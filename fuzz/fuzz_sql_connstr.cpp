// Connection strings and host lists: arbitrary text never crashes the
// parsers, and what they accept obeys the documented limits.
#include <quarnix/sql.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// The do/while wrapper makes the macro a single statement, so it can stand unbraced in an if/else.
#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

namespace {

// Only "path" is required. Its limits of 1 and 64 are repeated in the length check below, so
// change both together. The NULL name ends the table.
const M_sql_connstr_params_t params[] = {
    { "path", M_SQL_CONNSTR_TYPE_ANY, true, 1, 64 },
    { "flag", M_SQL_CONNSTR_TYPE_BOOL, false, 0, 0 },
    { "port", M_SQL_CONNSTR_TYPE_NUM, false, 1, 5 },
    { "mode", M_SQL_CONNSTR_TYPE_ALPHA, false, 1, 8 },
    { "id", M_SQL_CONNSTR_TYPE_ALPHANUM, false, 1, 8 },
    { NULL, 0, false, 0, 0 },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    // The first newline separates connection string from host list; without one, both parsers get
    // the whole input.
    size_t      split = input.find('\n');
    std::string conn  = input.substr(0, split);
    std::string hosts = split == std::string::npos ? input : input.substr(split + 1);

    // The length is passed explicitly, so the text handed over may contain NULs, while the host
    // list further down ends at its first NUL.
    M_hash_dict_t *d = M_hash_dict_deserialize(conn.c_str(), conn.size(), ';', '=', '\'', '\'', M_HASH_DICT_CASECMP);
    if (d != NULL) {
        char err[256] = "";
        bool ok       = M_sql_driver_validate_connstr(d, params, err, sizeof(err));
        // The buffer starts empty, so a message must be present exactly when validation fails.
        CHECK(ok == (err[0] == '\0'));
        if (ok) {
            const char *p = M_hash_dict_get_direct(d, "path");
            CHECK(p != NULL && strlen(p) >= 1 && strlen(p) <= 64);
        }
        M_hash_dict_destroy(d);
    }

    char              err[256] = "";
    size_t            n        = 0;
    M_sql_hostport_t *hp       = M_sql_driver_parse_hostport(hosts.c_str(), 3306, &n, err, sizeof(err));
    if (hp != NULL) {
        CHECK(n >= 1);
        for (size_t i = 0; i < n; i++) {
            CHECK(hp[i].port != 0);
            // The bounded scan returns the full array size for an unterminated host, which the
            // next check rejects before strchr relies on the terminator.
            size_t l = strnlen(hp[i].host, sizeof(hp[i].host));
            CHECK(l >= 1 && l < sizeof(hp[i].host));
            CHECK(strchr(hp[i].host, ',') == NULL);
        }
        M_free(hp);
    } else {
        // A refused list must leave the count at 0 and give a reason.
        CHECK(n == 0 && err[0] != '\0');
    }
    return 0;
}
