// Query rewriting (white-space compaction, VALUES expansion, numbered
// placeholders) against a plain model written from the rules; quoted text
// and quoted names ('...' and "...", to the next same quote or the end) are
// copied unchanged, and every one of them is found again in the result.
#include <quarnix/sql.h>
#include <quarnix/base/m_mem.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

// The query cut into pieces: quoted spans (with their quotes) and the text
// between them.
struct piece {
    std::string text;
    bool        quoted;
};

std::vector<piece> pieces(const std::string &s)
{
    std::vector<piece> out;
    std::string        cur;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '\'' && s[i] != '"') {
            cur += s[i++];
            continue;
        }
        if (!cur.empty())
            out.push_back({cur, false});
        cur.clear();
        size_t close = s.find(s[i], i + 1);
        size_t end   = close == std::string::npos ? s.size() : close + 1;
        out.push_back({s.substr(i, end - i), true});
        i = end;
    }
    if (!cur.empty())
        out.push_back({cur, false});
    return out;
}

// For each byte of s: whether it lies inside a quoted span.
std::vector<bool> quoted_mask(const std::string &s)
{
    std::vector<bool> m;
    for (const piece &p : pieces(s))
        m.insert(m.end(), p.text.size(), p.quoted);
    return m;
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
    std::string        c;
    std::vector<piece> tp = pieces(t);
    for (size_t k = 0; k < tp.size(); k++) {
        const piece &p = tp[k];
        if (p.quoted) {
            c += p.text;
            continue;
        }
        for (size_t i = 0; i < p.text.size(); i++) {
            if (ws(p.text[i])) {
                // After the last byte of a piece comes a quote, or the end.
                char next = i + 1 < p.text.size() ? p.text[i + 1] : (k + 1 < tp.size() ? '\'' : '\0');
                char prev = c.empty() ? ' ' : c.back();
                if (ws(next) || tight(next) || ws(prev) || tight(prev))
                    continue;
                c += ' ';
            } else {
                c += p.text[i];
            }
        }
    }
    if ((flags & 8) && rows > 1) {
        std::string up = c;
        for (auto &ch : up)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::vector<bool> inq = quoted_mask(c);
        size_t            pos = std::string::npos;
        for (size_t i = 0; i + 7 <= up.size() && pos == std::string::npos; i++) {
            if (!inq[i] && up.compare(i, 7, "VALUES(") == 0)
                pos = i;
        }
        if (pos == std::string::npos)
            return false;
        size_t start = pos + 6, depth = 0, end = std::string::npos;
        for (size_t i = start; i < c.size(); i++) {
            if (inq[i])
                continue;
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
        for (const piece &p : pieces(c)) {
            if (p.quoted) {
                r += p.text;
                continue;
            }
            for (char ch : p.text)
                r += ch == '?' ? std::string(1, (flags & 2) ? '$' : ':') + std::to_string(++n) : std::string(1, ch);
        }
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
    if (got != NULL) {
        CHECK(want == got);
        // Quoted text of the query without its leading and trailing white
        // space (an unterminated quote runs to the end of that).
        std::string out(got);
        size_t      b = q.find_first_not_of(" \t\n\v\f\r");
        size_t      e = q.find_last_not_of(" \t\n\v\f\r");
        for (const piece &p : pieces(q.substr(b, e - b + 1))) {
            if (p.quoted)
                CHECK(out.find(p.text) != std::string::npos);
        }
    }
    M_free(got);
    return 0;
}
