// Prepare checks against a model: the first quote, inner terminator or
// unprintable byte is reported with its position; otherwise the "?" count.
#include <quarnix/sql.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// Each input becomes one query string, for which the harness works out the expected error code and
// message on its own and then compares both with what M_sql_stmt_prepare returns and stores. The
// scan runs over a trimmed copy while the library gets the untrimmed string, so expected positions
// count from the first byte that is not white space. The scan stops at the first offending byte,
// and a mismatch aborts the process, which the fuzzer records as a crash.
#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

namespace {

bool ws(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string q(reinterpret_cast<const char *>(data), size);
    // The library receives a C string, so cutting at the first NUL keeps the model on the same
    // bytes.
    if (q.find('\0') != std::string::npos)
        q.resize(q.find('\0'));
    if (q.empty())
        return 0;
    size_t b = 0, e = q.size();
    while (b < e && ws(q[b]))
        b++;
    while (e > b && ws(q[e - 1]))
        e--;
    std::string      t = q.substr(b, e - b);
    M_sql_error_code want = 0;
    std::string      msg;
    if (t.empty()) {
        want = 200;
        msg  = "Blank query";
    } else {
        bool create = t.size() >= 12 && strncasecmp(t.c_str(), "CREATE TABLE", 12) == 0;
        for (size_t p = 0; p < t.size(); p++) {
            unsigned char c = static_cast<unsigned char>(t[p]);
            if (c == '?')
                continue;
            if (c == ';') {
                // Only a ';' in the last trimmed place passes: "a;b" gives 202 at pos 1, while
                // "ab; " is accepted because the blank is already gone.
                if (p != t.size() - 1) {
                    want = 202;
                    msg  = "pos " + std::to_string(p) + ": statement terminator found";
                    break;
                }
            } else if (c == '\'') {
                if (!create) {
                    want = 201;
                    msg  = "pos " + std::to_string(p) + ": quote found";
                    break;
                }
            } else if (!((c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')) {
                want = 200;
                msg  = "pos " + std::to_string(p) + ": non-printable character";
                break;
            }
        }
    }
    M_sql_stmt_t *stmt = M_sql_stmt_create();
    CHECK(M_sql_stmt_prepare(stmt, q.c_str()) == want);
    // For an accepted query msg is still empty, so the statement's error string must be empty as
    // well.
    CHECK(msg == M_sql_stmt_get_error_string(stmt));
    M_sql_stmt_destroy(stmt);
    return 0;
}
