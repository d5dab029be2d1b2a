// Time to text and text to time.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>

#include "quarnix/base/internal/m_cxx.hpp"
#include "quarnix/base/time/m_time_int.hpp"

#include <initializer_list>

using namespace quarnix::time_int;

namespace {

constexpr const char *k_wday_abbr[7]  = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *k_month_abbr[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_space(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive prefix test; on a match *len receives the length.
bool case_prefix(const char *s, const char *word, size_t *len)
{
    size_t i = 0;
    for (; word[i] != '\0'; i++) {
        if (s[i] == '\0' || lower(s[i]) != lower(word[i]))
            return false;
    }
    *len = i;
    return true;
}

bool exact_prefix(const char *s, const char *word, size_t *len)
{
    size_t i = 0;
    for (; word[i] != '\0'; i++) {
        if (s[i] != word[i])
            return false;
    }
    *len = i;
    return true;
}

// Reads up to max_digits decimal digits; -1 when the first byte is no digit.
int64_t getnum(const char **s, size_t max_digits)
{
    const char *p = *s;
    if (!is_digit(*p))
        return -1;
    int64_t v = 0;
    for (size_t i = 0; i < max_digits && is_digit(*p); i++, p++)
        v = v * 10 + (*p - '0');
    *s = p;
    return v;
}

// Reads exactly n digits.
bool getnum_exact(const char **s, size_t n, int64_t *out)
{
    const char *p = *s;
    int64_t     v = 0;
    for (size_t i = 0; i < n; i++, p++) {
        if (!is_digit(*p))
            return false;
        v = v * 10 + (*p - '0');
    }
    *s   = p;
    *out = v;
    return true;
}

// The current UTC year, read at most once per parse run.
struct parse_ctx {
    int64_t cur_year = INT64_MIN;
    int64_t current_year()
    {
        if (cur_year == INT64_MIN) {
            /* The year changes only between UTC days: each thread keeps the
             * year of the day it last converted. */
            thread_local int64_t last_day  = INT64_MIN;
            thread_local int64_t last_year = 0;
            const M_time_t       now       = M_time();
            const int64_t        day       = now / 86400 - (now % 86400 < 0 ? 1 : 0);
            if (day != last_day) {
                M_time_tm_t tm;
                M_time_togm(now, &tm);
                last_year = tm.year;
                last_day  = day;
            }
            cur_year = last_year;
        }
        return cur_year;
    }
    // A two-digit year placed in the century that keeps it at most 20
    // years ahead of the current year.
    int64_t year_from_2digit(int64_t v)
    {
        const int64_t cur = current_year();
        int64_t       y   = v + (cur / 100) * 100;
        if (y > cur + 20)
            y -= 100;
        return y;
    }
};

template <typename F>
bool parse_range(const char **s, size_t digits, int64_t lo, int64_t hi, F *field)
{
    int64_t v = getnum(s, digits);
    if (v < lo || v > hi)
        return false;
    *field = static_cast<F>(v);
    return true;
}

template <typename T>
bool parse_ampm(const char **s, T *tm)
{
    if (tm->hour < 0 || tm->hour > 23) {
        tm->hour = -1;
        return false;
    }
    static constexpr struct {
        const char *word;
        bool        pm;
    } words[] = {{"p.m.", true}, {"a.m.", false}, {"pm", true}, {"am", false}, {"p", true}, {"a", false}};
    for (const auto &w : words) {
        size_t len = 0;
        if (!case_prefix(*s, w.word, &len))
            continue;
        *s += len;
        if (w.pm) {
            if (tm->hour >= 1 && tm->hour <= 11)
                tm->hour += 12;
        } else {
            if (tm->hour > 12) {
                tm->hour = -1;
                return false;
            }
            if (tm->hour == 12)
                tm->hour = 0;
        }
        return true;
    }
    tm->hour = -1;
    return false;
}

template <typename T>
bool parse_zone(const char **s, T *tm)
{
    const char *p = *s;
    tm->gmtoff    = 0;

    if (*p == '+' || *p == '-' || (*p >= '0' && *p <= '2')) {
        bool neg = false;
        if (*p == '+' || *p == '-') {
            neg = *p == '-';
            p++;
        }
        int64_t hours = getnum(&p, 2);
        if (hours < 0)
            return false;
        int64_t off = hours * 3600;
        if (*p == ':')
            p++;
        if (is_digit(*p))
            off += getnum(&p, 2) * 60;
        tm->gmtoff = neg ? -off : off;
        *s         = p;
        return true;
    }

    static constexpr struct {
        const char *name;
        int64_t     hours;
        bool        nocase;
    } names[] = {{"UTC", 0, false}, {"GMT", 0, false}, {"UT", 0, false},  {"EST", -5, false},
                 {"EDT", -4, false}, {"CST", -6, false}, {"cdt", -5, true}, {"MST", -7, false},
                 {"MDT", -6, false}, {"PST", -8, false}, {"PDT", -7, false}};
    for (const auto &n : names) {
        size_t len = 0;
        if (n.nocase ? case_prefix(p, n.name, &len) : exact_prefix(p, n.name, &len)) {
            tm->gmtoff = n.hours * 3600;
            *s         = p + len;
            return true;
        }
    }

    /* Military single letters. */
    const char c     = *p;
    int64_t    hours = 0;
    if (c == 'Z') {
        hours = 0;
    } else if (c >= 'A' && c <= 'I') {
        hours = -(c - 'A' + 1);
    } else if (c >= 'K' && c <= 'M') {
        hours = -(c - 'K' + 10);
    } else if (c >= 'N' && c <= 'Y') {
        hours = c - 'N' + 1;
    } else {
        return false;
    }
    tm->gmtoff = hours * 3600;
    *s         = p + 1;
    return true;
}

// Reads one format element; false on a mismatch.
template <typename T>
bool parse_one(const char *&s, const char *&fmt, T *tm, parse_ctx &ctx)
{
    if (is_space(*fmt)) {
        while (is_space(*s))
            s++;
        fmt++;
        return true;
    }

    if (*fmt != '%') {
        if (*fmt != *s)
            return false;
        fmt++;
        s++;
        return true;
    }

    fmt++;
    const char spec = *fmt;
    if (spec == '\0' || spec == '%') {
        if (*s != '%')
            return false;
        s++;
        if (spec != '\0')
            fmt++;
        return true;
    }
    fmt++;

    switch (spec) {
        case 'H': return parse_range(&s, 2, 0, 23, &tm->hour);
        case 'I': return parse_range(&s, 2, 1, 12, &tm->hour);
        case 'M': return parse_range(&s, 2, 0, 59, &tm->min);
        case 'S': return parse_range(&s, 2, 0, 60, &tm->sec);
        case 'd': return parse_range(&s, 2, 1, 31, &tm->day);
        case 'm': return parse_range(&s, 2, 1, 12, &tm->month);
        case 'Y': {
            int64_t v = 0;
            if (!getnum_exact(&s, 4, &v))
                return false;
            tm->year  = v;
            tm->year2 = v % 100;
            return true;
        }
        case 'y': {
            int64_t v = 0;
            if (!getnum_exact(&s, 2, &v))
                return false;
            const int64_t y = ctx.year_from_2digit(v);
            tm->year  = y;
            tm->year2 = v;
            return true;
        }
        case 'p':
        case 'P': return parse_ampm(&s, tm);
        case 'z': return parse_zone(&s, tm);
        default: return false;
    }
}

const char *parse_fmt(const char *s, const char *fmt, M_time_tm_t *tm, parse_ctx &ctx)
{
    while (*fmt != '\0') {
        if (*s == '\0')
            return s;
        if (!parse_one(s, fmt, tm, ctx))
            return nullptr;
    }
    return s;
}

// The fields a format can set; the from-text search keeps its intermediate
// states in this smaller form.
struct pstate {
    /* Every value a format can produce fits 32 bits (offsets stay within
     * +-100 hours, years within 4 digits); narrow states copy faster. */
    int32_t month, day, year, year2, hour, min, sec, gmtoff;
};

pstate to_pstate(const M_time_tm_t &tm)
{
    return {static_cast<int32_t>(tm.month), static_cast<int32_t>(tm.day),   static_cast<int32_t>(tm.year),
            static_cast<int32_t>(tm.year2), static_cast<int32_t>(tm.hour),  static_cast<int32_t>(tm.min),
            static_cast<int32_t>(tm.sec),   static_cast<int32_t>(tm.gmtoff)};
}

void from_pstate(M_time_tm_t *tm, const pstate &p)
{
    tm->month  = p.month;
    tm->day    = p.day;
    tm->year   = p.year;
    tm->year2  = p.year2;
    tm->hour   = p.hour;
    tm->min    = p.min;
    tm->sec    = p.sec;
    tm->gmtoff = p.gmtoff;
}

/* ---- the format table of M_time_from_str ---------------------------------- */

// A format compiled into elements, so that the 388 forms can be tried
// quickly. Each element behaves exactly as parse_one on its format bytes.
enum : uint8_t { E_SPACE, E_LIT, E_PCT, E_H, E_I, E_M, E_S, E_d, E_m, E_Y, E_y, E_p, E_z, E_BAD };

struct elem {
    uint8_t op;
    char    lit;
    bool operator==(const elem &o) const { return op == o.op && (op != E_LIT || lit == o.lit); }
};

constexpr size_t k_max_elems = 16;

struct cform {
    elem    e[k_max_elems];
    uint8_t n;
    bool    utc;
};

void compile(const char *fmt, cform &out)
{
    out.n = 0;
    while (*fmt != '\0' && out.n < k_max_elems) {
        elem &e = out.e[out.n++];
        e.lit   = 0;
        if (is_space(*fmt)) {
            e.op = E_SPACE;
            fmt++;
            continue;
        }
        if (*fmt != '%') {
            e.op  = E_LIT;
            e.lit = *fmt++;
            continue;
        }
        fmt++;
        const char c = *fmt;
        if (c != '\0')
            fmt++;
        switch (c) {
            case '\0':
            case '%': e.op = E_PCT; break;
            case 'H': e.op = E_H; break;
            case 'I': e.op = E_I; break;
            case 'M': e.op = E_M; break;
            case 'S': e.op = E_S; break;
            case 'd': e.op = E_d; break;
            case 'm': e.op = E_m; break;
            case 'Y': e.op = E_Y; break;
            case 'y': e.op = E_y; break;
            case 'p':
            case 'P': e.op = E_p; break;
            case 'z': e.op = E_z; break;
            default: e.op = E_BAD; break;
        }
    }
    out.utc = out.n > 0 && out.e[out.n - 1].op == E_z;
}

// True when the element certainly fails on the byte c (a cheap look-ahead;
// false means "run it").
bool quick_reject(const elem &e, char c)
{
    switch (e.op) {
        case E_LIT: return c != e.lit;
        case E_PCT: return c != '%';
        case E_H:
        case E_I:
        case E_M:
        case E_S:
        case E_d:
        case E_m:
        case E_Y:
        case E_y: return !is_digit(c);
        case E_p: {
            const char l = lower(c);
            return l != 'a' && l != 'p';
        }
        case E_BAD: return true;
        default: return false;
    }
}

// One element; false on a mismatch (partial effects are then of no use).
bool run_elem(const elem &e, const char *&s, pstate &st, parse_ctx &ctx)
{
    switch (e.op) {
        case E_SPACE:
            while (is_space(*s))
                s++;
            return true;
        case E_LIT:
            if (*s != e.lit)
                return false;
            s++;
            return true;
        case E_PCT:
            if (*s != '%')
                return false;
            s++;
            return true;
        case E_H: return parse_range(&s, 2, 0, 23, &st.hour);
        case E_I: return parse_range(&s, 2, 1, 12, &st.hour);
        case E_M: return parse_range(&s, 2, 0, 59, &st.min);
        case E_S: return parse_range(&s, 2, 0, 60, &st.sec);
        case E_d: return parse_range(&s, 2, 1, 31, &st.day);
        case E_m: return parse_range(&s, 2, 1, 12, &st.month);
        case E_Y: {
            int64_t v = 0;
            if (!getnum_exact(&s, 4, &v))
                return false;
            st.year  = v;
            st.year2 = v % 100;
            return true;
        }
        case E_y: {
            int64_t v = 0;
            if (!getnum_exact(&s, 2, &v))
                return false;
            const int64_t y = ctx.year_from_2digit(v);
            st.year  = y;
            st.year2 = v;
            return true;
        }
        case E_p: {
            const char l = lower(*s);
            if (l != 'a' && l != 'p')
                return false;
            return parse_ampm(&s, &st);
        }
        case E_z: return parse_zone(&s, &st);
        default: return false;
    }
}

// Runs a form from its element `from` on: the end position (input used up
// or form done), or NULL.
const char *run_form(const cform &f, const char *s, pstate &st, parse_ctx &ctx, uint8_t from = 0)
{
    for (uint8_t k = from; k < f.n; k++) {
        if (*s == '\0')
            return s;
        if (!run_elem(f.e[k], s, st, ctx))
            return nullptr;
    }
    return s;
}

constexpr size_t k_num_dates      = 5;
constexpr size_t k_num_time_forms = 76;
constexpr size_t k_num_bare       = 8;

struct format_table {
    cform   dates[k_num_dates];
    cform   times[k_num_time_forms];
    cform   bare[k_num_bare];

    /* The time forms as a tree of element prefixes: forms that start with
     * the same elements share those nodes, so each distinct prefix is read
     * at most once per text. Node 0 is the empty prefix. */
    struct node {
        uint16_t parent;
        elem     e;
    };
    /* The 76 forms have 110 distinct prefixes ("%p" and "%P" are one). */
    static constexpr size_t k_max_nodes = 128;
    node     nodes[k_max_nodes];
    size_t   num_nodes = 1;
    uint16_t leaf[k_num_time_forms];
    /* Each form's nodes from the first element down to its leaf. */
    uint16_t path[k_num_time_forms][k_max_elems];
    uint8_t  path_len[k_num_time_forms];

    format_table()
    {
        static constexpr const char *date_fmts[k_num_dates] = {"%m/%d/%Y", "%m-%d-%Y", "%m/%d/%y", "%Y/%m/%d",
                                                               "%Y-%m-%d"};
        static constexpr const char *bare_fmts[k_num_bare]  = {"%m/%d/%Y", "%m-%d-%Y", "%m-%d-%y", "%m/%d/%y",
                                                               "%m%d%Y",   "%m%d%y",   "%Y/%m/%d", "%Y-%m-%d"};
        for (size_t i = 0; i < k_num_dates; i++)
            compile(date_fmts[i], dates[i]);
        for (size_t i = 0; i < k_num_bare; i++) {
            compile(bare_fmts[i], bare[i]);
            bare[i].utc = false;
        }

        static constexpr const char *first5[] = {"%H", "%H %P", "%H %p", "%I %P", "%I %p"};
        static constexpr const char *seps[]   = {"", ":", "-"};
        static constexpr const char *hm[]     = {"%H%M", "%H%M %P", "%H%M %p", "%I%M %P", "%I%M %p"};
        static constexpr const char *hms[]    = {"%H%M%S", "%H%M%S %P", "%H%M%S %p", "%I%M%S %P", "%I%M%S %p",
                                                 "%H%M%S %z"};
        size_t                       n        = 0;
        for (const char *lead : {" ", " T "}) {
            for (const char *f : first5)
                add(n, lead, f, "", "");
            for (const char *sep : seps) {
                for (const char *f : hm)
                    add(n, lead, f, sep, "");
                for (const char *f : hms)
                    add(n, lead, f, sep, sep);
            }
        }
        nodes[0] = {0, {E_BAD, 0}};
        for (size_t i = 0; i < k_num_time_forms; i++) {
            uint16_t cur = 0;
            for (uint8_t k = 0; k < times[i].n; k++) {
                uint16_t next = 0;
                for (size_t x = 1; x < num_nodes; x++) {
                    if (nodes[x].parent == cur && nodes[x].e == times[i].e[k]) {
                        next = static_cast<uint16_t>(x);
                        break;
                    }
                }
                if (next == 0 && num_nodes < k_max_nodes) {
                    next             = static_cast<uint16_t>(num_nodes++);
                    nodes[next] = {cur, times[i].e[k]};
                }
                cur        = next;
                path[i][k] = cur;
            }
            leaf[i]     = cur;
            path_len[i] = times[i].n;
        }
    }

    // Compiles lead + f with sep1 between hour and minute and sep2 between
    // minute and second.
    void add(size_t &n, const char *lead, const char *f, const char *sep1, const char *sep2)
    {
        char   buf[32];
        size_t pos = 0;
        auto   put = [&](const char *x) {
            while (*x != '\0')
                buf[pos++] = *x++;
        };
        put(lead);
        for (const char *p = f; *p != '\0'; p++) {
            if (*p == '%' && (p[1] == 'M' || p[1] == 'S'))
                put(p[1] == 'M' ? sep1 : sep2);
            buf[pos++] = *p;
        }
        buf[pos] = '\0';
        compile(buf, times[n++]);
    }
};

const format_table &table()
{
    static const format_table t;
    return t;
}

// Tries the time forms in order from the state after a date, reading each
// distinct element prefix once. The outcome of each form is exactly that of
// running it alone: it matches when no element fails before the text is used
// up and the text is used up at its end.
class time_forms_parser {
public:
    time_forms_parser(const format_table &t, const char *s, const pstate &start, parse_ctx &ctx)
        : t_(t), ctx_(ctx)
    {
        M_mem_set(status_, 0, t.num_nodes);
        status_[0] = k_ok;
        marks_[0]  = {s, start};
    }

    // The first form matching up to the end of the text, or -1.
    int first_match(pstate *out)
    {
        for (size_t i = 0; i < k_num_time_forms; i++) {
            const uint16_t leaf = t_.leaf[i];
            if (eval_form(i) == k_ok && *marks_[leaf].s == '\0') {
                *out = marks_[leaf].st;
                return static_cast<int>(i);
            }
        }
        return -1;
    }

private:
    static constexpr uint8_t k_unknown = 0;
    static constexpr uint8_t k_ok      = 1;
    static constexpr uint8_t k_fail    = 2;

    /* The status of form i's leaf. The known part of its path is found from
     * the top (the lookups do not depend on each other), the rest is read
     * down from there. */
    uint8_t eval_form(size_t i)
    {
        const uint16_t *path = t_.path[i];
        const uint8_t   len  = t_.path_len[i];
        uint16_t        n    = 0;
        uint8_t         k    = 0;
        for (; k < len; k++) {
            const uint8_t st = status_[path[k]];
            if (st == k_fail)
                return k_fail;
            if (st == k_unknown)
                break;
            n = path[k];
        }
        for (; k < len; k++) {
            const uint16_t c = path[k];
            if (*marks_[n].s != '\0' && quick_reject(t_.nodes[c].e, *marks_[n].s)) {
                status_[c] = k_fail;
                return k_fail;
            }
            marks_[c] = marks_[n];
            /* Text used up: the rest of the form is not read. */
            if (*marks_[c].s != '\0' && !run_elem(t_.nodes[c].e, marks_[c].s, marks_[c].st, ctx_)) {
                status_[c] = k_fail;
                return k_fail;
            }
            status_[c] = k_ok;
            n          = c;
        }
        return k_ok;
    }

    struct mark {
        const char *s;
        pstate      st;
    };

    const format_table &t_;
    parse_ctx          &ctx_;
    uint8_t             status_[format_table::k_max_nodes];
    mark                marks_[format_table::k_max_nodes];
};

void clear_tm(M_time_tm_t *tm, bool eod)
{
    M_mem_set(tm, 0, sizeof(*tm));
    if (eod) {
        tm->hour = 23;
        tm->min  = 59;
        tm->sec  = 59;
    }
    tm->isdst = -1;
}

M_time_t finish(M_time_tm_t *tm, bool utc, const M_time_tz_t *tz)
{
    if (utc) {
        const int64_t off = tm->gmtoff;
        return clamp64(static_cast<i128>(seconds_from_gm(tm)) - off);
    }
    return M_time_fromlocal(tm, tz);
}

// Reads exactly n digits at s into *v.
bool digits(const char *s, size_t n, int32_t *v)
{
    int32_t r = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_digit(s[i]))
            return false;
        r = r * 10 + (s[i] - '0');
    }
    *v = r;
    return true;
}

// After a date read into st, the time texts " HH:MM:SS", " HH:MM:SS AM"
// (any am/pm word) and " HH:MM:SS ZONE" (one space each, all fields in
// range, the zone not starting with an am/pm letter) are answered without
// the time forms: the first form to match is " %H:%M:%S", " %H:%M:%S %P" or
// " %H:%M:%S %z" (every earlier form stops short of the end, fails on ":",
// or fails on the zone's first byte). False for any other text.
bool common_time(const char *p, pstate st, M_time_tm_t *tm, const M_time_tz_t *tz, M_time_t *out)
{
    if (p[0] != ' ' || !digits(p + 1, 2, &st.hour) || p[3] != ':' || !digits(p + 4, 2, &st.min) ||
        p[6] != ':' || !digits(p + 7, 2, &st.sec) || st.hour > 23 || st.min > 59 || st.sec > 60)
        return false;
    if (p[9] == '\0') {
        from_pstate(tm, st);
        *out = M_time_fromlocal(tm, tz);
        return true;
    }
    const char z = p[10];
    if (p[9] != ' ' || z == '\0' || is_space(z))
        return false;
    if (lower(z) == 'a' || lower(z) == 'p') {
        /* " HH:MM:SS AM": the forms before " %H:%M:%S %P" stop short of the
         * end or fail on ":" or on the first ":" after the hour, so that
         * form decides when it matches; otherwise the table does. */
        const char *ap = p + 10;
        if (!parse_ampm(&ap, &st) || *ap != '\0')
            return false;
        from_pstate(tm, st);
        *out = M_time_fromlocal(tm, tz);
        return true;
    }
    const char *zone = p + 10;
    if (!parse_zone(&zone, &st) || *zone != '\0')
        return false;
    from_pstate(tm, st);
    *out = finish(tm, true, tz);
    return true;
}

// The dates "YYYY-MM-DD" and "MM/DD/YYYY" (all fields in range), alone or
// followed by a common time, are answered without the table: "MM/DD/YYYY"
// is read by the first group ("%m/%d/%Y"), "YYYY-MM-DD" opens the
// "%Y-%m-%d" group (the earlier groups fail on the third or fifth byte), and
// a bare date ends there. Anything else goes through the table.
bool from_str_common(const char *t, const M_time_tz_t *tz, bool eod, M_time_t *out)
{
    M_time_tm_t tm;
    clear_tm(&tm, eod);
    pstate st = to_pstate(tm);
    if (digits(t, 4, &st.year)) {
        if (t[4] != '-' || !digits(t + 5, 2, &st.month) || t[7] != '-' || !digits(t + 8, 2, &st.day))
            return false;
    } else if (!digits(t, 2, &st.month) || t[2] != '/' || !digits(t + 3, 2, &st.day) || t[5] != '/' ||
               !digits(t + 6, 4, &st.year)) {
        return false;
    }
    if (st.month < 1 || st.month > 12 || st.day < 1 || st.day > 31)
        return false;
    st.year2 = st.year % 100;
    if (t[10] == '\0') {
        from_pstate(&tm, st);
        *out = M_time_fromlocal(&tm, tz);
        return true;
    }
    return common_time(t + 10, st, &tm, tz, out);
}

M_time_t from_str_formats(const char *text, const M_time_tz_t *tz, bool eod)
{
    M_time_t common = 0;
    if (from_str_common(text, tz, eod, &common))
        return common;

    const format_table &t = table();
    parse_ctx           ctx;
    M_time_tm_t         tm;
    clear_tm(&tm, eod);
    const pstate cleared = to_pstate(tm);

    /* Every form of a group starts with the group's date form, so that part
     * is read once per group (and groups starting with the same element
     * share its reading); the result is the same as trying each form. */
    const elem *prev_first = nullptr;
    const char *first_end  = nullptr;
    pstate      first_st   = cleared;
    for (const cform &date : t.dates) {
        if (prev_first == nullptr || !(*prev_first == date.e[0])) {
            prev_first = &date.e[0];
            first_st   = cleared;
            first_end  = text;
            if (*first_end != '\0' && !run_elem(date.e[0], first_end, first_st, ctx))
                first_end = nullptr;
        }
        if (first_end == nullptr)
            continue;
        pstate      st = first_st;
        const char *p  = first_end;
        if (*p != '\0')
            p = run_form(date, p, st, ctx, 1);
        if (p == nullptr)
            continue;
        if (*p == '\0') {
            from_pstate(&tm, st);
            return finish(&tm, t.times[0].utc, tz);
        }
        M_time_t quick = 0;
        if (common_time(p, st, &tm, tz, &quick))
            return quick;
        time_forms_parser tp(t, p, st, ctx);
        pstate            out;
        const int         idx = tp.first_match(&out);
        if (idx >= 0) {
            from_pstate(&tm, out);
            return finish(&tm, t.times[idx].utc, tz);
        }
    }
    for (const cform &bare : t.bare) {
        pstate      st = cleared;
        const char *e  = run_form(bare, text, st, ctx);
        if (e != nullptr && *e == '\0') {
            from_pstate(&tm, st);
            return finish(&tm, false, tz);
        }
    }
    return -1;
}

M_time_t relative(const char *s, M_time_t now, const M_time_tz_t *tz)
{
    const char *sp = s;
    while (*sp != '\0' && *sp != ' ')
        sp++;
    if (*sp != ' ')
        return -1;

    int32_t count = 0;
    if (M_str_to_int32_ex(s, static_cast<size_t>(sp - s), 10, &count, nullptr) == M_STR_INT_INVALID)
        count = 0;

    const char *unit = sp;
    while (*unit == ' ' || *unit == '\t')
        unit++;

    M_time_tm_t tm;
    M_time_tolocal(now, &tm, tz);
    tm.isdst = -1;

    static constexpr struct {
        const char *word;
        int         field;
    } units[] = {{"year", 0}, {"month", 1}, {"week", 2}, {"day", 3}, {"hour", 4}, {"min", 5}, {"sec", 6}};
    for (const auto &u : units) {
        size_t len = 0;
        if (!case_prefix(unit, u.word, &len))
            continue;
        switch (u.field) {
            case 0: tm.year += count; break;
            case 1: tm.month += count; break;
            case 2: tm.day += static_cast<int64_t>(count) * 7; break;
            case 3: tm.day += count; break;
            case 4: tm.hour += count; break;
            case 5: tm.min += count; break;
            default: tm.sec += count; break;
        }
        return M_time_fromlocal(&tm, tz);
    }
    return -1;
}

// The keywords, compared without regard to case against the whole text.
bool keyword(const char *s, M_time_t now, const M_time_tz_t *tz, M_time_t *out)
{
    /* Every keyword starts with a letter. */
    if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z')))
        return false;

    if (M_str_caseeq(s, "now") || M_str_caseeq(s, "today")) {
        *out = now;
        return true;
    }
    if (M_str_caseeq(s, "epoch")) {
        *out = 0;
        return true;
    }
    const bool bod = M_str_caseeq(s, "BOD");
    if (bod || M_str_caseeq(s, "EOD")) {
        M_time_tm_t tm;
        M_time_tolocal(now, &tm, tz);
        tm.hour  = bod ? 0 : 23;
        tm.min   = bod ? 0 : 59;
        tm.sec   = bod ? 0 : 59;
        tm.isdst = -1;
        *out     = M_time_fromlocal(&tm, tz);
        return true;
    }
    if (M_str_caseeq(s, "yesterday")) {
        *out = relative("-1 day", now, tz);
        return true;
    }
    if (M_str_caseeq(s, "tomorrow")) {
        *out = relative("+1 day", now, tz);
        return true;
    }
    return false;
}

// Decimal with at least `width` digits (zero-filled); a negative value puts
// "-" first and uses width - 1 for the digits.
void add_int(M_buf_t *out, int64_t v, size_t width)
{
    const bool     neg = v < 0;
    const uint64_t u   = neg ? (0 - static_cast<uint64_t>(v)) : static_cast<uint64_t>(v);
    if (neg) {
        M_buf_add_char(out, '-');
        if (width > 0)
            width--;
    }
    size_t n = 1;
    for (uint64_t x = u; x >= 10; x /= 10)
        n++;
    if (width > n)
        M_buf_add_fill(out, '0', width - n);
    M_buf_add_uint(out, u);
}

} // namespace

extern "C" {

char *M_time_to_str(const char *fmt, const M_time_tm_t *tm)
{
    if (fmt == nullptr || tm == nullptr)
        return nullptr;
    M_time_tm_t t = *tm;
    M_time_normalize_tm(&t);

    M_buf_t *out = M_buf_create();
    quarnix::m_scope_exit cancel([&] { M_buf_cancel(out); });
    for (const char *p = fmt; *p != '\0'; p++) {
        if (*p != '%') {
            M_buf_add_char(out, *p);
            continue;
        }
        p++;
        switch (*p) {
            case '%': M_buf_add_char(out, '%'); break;
            case 'H': add_int(out, t.hour, 2); break;
            case 'I': add_int(out, t.hour > 12 ? t.hour - 12 : t.hour, 2); break;
            case 'M': add_int(out, t.min, 2); break;
            case 'S': add_int(out, t.sec, 2); break;
            case 'T':
                add_int(out, t.hour, 2);
                M_buf_add_char(out, ':');
                add_int(out, t.min, 2);
                M_buf_add_char(out, ':');
                add_int(out, t.sec, 2);
                break;
            case 'Y': add_int(out, t.year, 4); break;
            case 'y': add_int(out, t.year2, 2); break;
            case 'm': add_int(out, t.month, 2); break;
            case 'd': add_int(out, t.day, 2); break;
            case 'P': M_buf_add_str(out, t.hour > 11 ? "PM" : "AM"); break;
            case 'p': M_buf_add_str(out, t.hour > 11 ? "pm" : "am"); break;
            case 'Z': {
                size_t n = 0;
                while (n < sizeof(t.abbr) && t.abbr[n] != '\0')
                    n++;
                M_buf_add_bytes(out, t.abbr, n);
                break;
            }
            case 'a':
                if (t.wday < 0 || t.wday > 6)
                    return nullptr;
                M_buf_add_str(out, k_wday_abbr[t.wday]);
                break;
            case 'b': M_buf_add_str(out, k_month_abbr[t.month - 1]); break;
            case 'z': {
                const i128 off = t.gmtoff < 0 ? -static_cast<i128>(t.gmtoff) : static_cast<i128>(t.gmtoff);
                M_buf_add_char(out, t.gmtoff >= 0 ? '+' : '-');
                add_int(out, clamp64(off / 3600), 2);
                add_int(out, static_cast<int64_t>((off % 3600) / 60), 2);
                break;
            }
            default:
                /* Unknown specifier or a lone "%" at the end. */
                return nullptr;
        }
    }
    cancel.dismiss();
    char *r = M_buf_finish_str(out, nullptr);
    if (r == nullptr)
        r = static_cast<char *>(M_malloc_zero(1)); /* empty result */
    return r;
}

const char *M_time_parsefmt(const char *s, const char *fmt, M_time_tm_t *tm)
{
    if (tm == nullptr || s == nullptr)
        return nullptr;
    if (fmt == nullptr || *fmt == '\0')
        return s;
    parse_ctx ctx;
    return parse_fmt(s, fmt, tm, ctx);
}

M_time_t M_time_from_str(const char *timestr, const M_time_tz_t *tz, bool default_end_of_day)
{
    if (timestr == nullptr || *timestr == '\0')
        return -1;

    const char *s = timestr;
    while (*s == ' ' || *s == '\t')
        s++;

    /* Only keywords (which start with a letter) and relative times (which
     * start with a sign) need the current time. */
    const bool letter = (*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z');
    if (letter || *s == '-' || *s == '+') {
        const M_time_t now = M_time();
        M_time_t       kw  = 0;
        if (keyword(s, now, tz, &kw))
            return kw;
        if (*s == '-' || *s == '+')
            return relative(s, now, tz);
    }

    return from_str_formats(timestr, tz, default_end_of_day);
}

} // extern "C"
