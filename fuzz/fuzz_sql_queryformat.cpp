// Query rewriting (white-space compaction, VALUES expansion, numbered
// placeholders) against a plain model written from the rules.
#include <quarnix/sql.h>
#include <quarnix/base/m_mem.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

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

bool tight(char c)
{
    return std::string("!%&()+,-/<=>^|").find(c) != std::string::npos && c != '\0';
}

// Returns false when the model expects a failure.
bool model(const std::string &q, uint32_t flags, size_t params, size_t rows, std::string &out)
{
    size_t b = 0, e = q.size();
    while (b < e && ws(q[b]))
        b++;
    while (e > b && ws(q[e - 1]))
        e--;
    std::string t = q.substr(b, e - b);
    if (t.empty())
        return false;
    std::string c;
    for (size_t i = 0; i < t.size(); i++) {
        if (ws(t[i])) {
            char next = i + 1 < t.size() ? t[i + 1] : '\0';
            char prev = c.empty() ? ' ' : c.back();
            if (ws(next) || tight(next) || ws(prev) || tight(prev))
                continue;
            c += ' ';
        } else {
            c += t[i];
        }
    }
    if ((flags & 8) && rows > 1) {
        std::string up = c;
        for (auto &ch : up)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        size_t pos = up.find("VALUES(");
        if (pos == std::string::npos)
            return false;
        size_t start = pos + 6, depth = 0, end = std::string::npos;
        for (size_t i = start; i < c.size(); i++) {
            if (c[i] == '(')
                depth++;
            else if (c[i] == ')' && --depth == 0) {
                end = i;
                break;
            }
        }
        if (end == std::string::npos)
            return false;
        std::string group = c.substr(start, end - start + 1);
        std::string r     = c.substr(0, start);
        for (size_t i = 0; i < rows; i++)
            r += (i ? "," : "") + group;
        c = r + c.substr(end + 1);
    }
    if ((flags & 6) && params > 0) {
        std::string r;
        size_t      n = 0;
        for (char ch : c)
            r += ch == '?' ? std::string(1, (flags & 2) ? '$' : ':') + std::to_string(++n) : std::string(1, ch);
        c = r;
    }
    out = c;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint32_t    flags = data[0] & 0x0E;
    size_t      rows  = data[1] % 6;
    std::string q(reinterpret_cast<const char *>(data + 2), size - 2);
    if (q.find('\0') != std::string::npos)
        q.resize(q.find('\0'));
    std::string want;
    bool        ok = model(q, flags, 3, rows, want);
    char        err[128];
    char       *got = M_sql_driver_queryformat(q.c_str(), flags, 3, rows, err, sizeof(err));
    CHECK(ok == (got != NULL));
    if (got != NULL)
        CHECK(want == got);
    M_free(got);
    return 0;
}
