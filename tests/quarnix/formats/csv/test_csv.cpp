// CSV parsing and output.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/formats.h>

#include "support/heap_in_use.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using grid = std::vector<std::vector<std::optional<std::string>>>;
// Stands for a NULL cell in the expected grids. It is kept apart from "" because the parser
// returns a null pointer for an unquoted empty cell and an empty string for a quoted one.
constexpr auto N = std::nullopt;

// The length is passed separately, so the text needs no terminator. The caller owns the returned
// table and releases it with M_csv_destroy; a text that yields no rows gives a null pointer
// instead.
M_csv_t *parse(const std::string &s, uint32_t flags = 0, char delim = ',', char quote = '"')
{
    return M_csv_parse(s.data(), s.size(), delim, quote, flags);
}

// Copies the table into values that EXPECT_EQ can compare and print. The raw accessors count the
// header line as row 0, so the grid has one row more than M_csv_get_numrows reports.
grid cells(const M_csv_t *csv)
{
    grid g;
    for (size_t r = 0; r < M_csv_raw_num_rows(csv); r++) {
        g.emplace_back();
        for (size_t c = 0; c < M_csv_raw_num_cols(csv); c++) {
            const char *v = M_csv_raw_cell(csv, r, c);
            // The test for null must come before the string is built: it keeps a missing cell
            // apart from an empty one, and std::string cannot be made from a null pointer.
            g.back().push_back(v ? std::optional<std::string>(v) : N);
        }
    }
    return g;
}

// Ends the buffer's life and returns its text, so a caller must make a new buffer before writing
// again. The finished string belongs to the caller and is released with M_free after copying; a
// null result is read as "".
std::string finish(M_buf_t *buf)
{
    char       *s = M_buf_finish_str(buf, nullptr);
    std::string out(s ? s : "");
    M_free(s);
    return out;
}

// Each case gives a text, the parse flags and the full grid expected, header row included. The
// texts with spaces around the cells appear both with and without the trim flag, to show that
// spaces are kept unless trimming is asked for.
TEST(csv, parse_grid)
{
    struct {
        std::string in;
        uint32_t    flags;
        grid        want;
    } cases[] = {
        {"a,b\n1,\"x,y\"\n2,\"q\"\"r\"", 0, {{"a", "b"}, {"1", "x,y"}, {"2", "q\"r"}}},
        {"a,b\r\n1,2\r\n", 0, {{"a", "b"}, {"1", "2"}}},
        // Short lines get NULL cells, long ones are cut; an empty line is a row of NULLs.
        {"a,b,c\n1\n1,2,3,4,5\n\n", 0, {{"a", "b", "c"}, {"1", N, N}, {"1", "2", "3"}, {N, N, N}}},
        // Unquoted empty is NULL, quoted empty is text; quoted spaces stay.
        {"a,b,c\n,\"\",\"  \"", 0, {{"a", "b", "c"}, {N, "", "  "}}},
        {"a,b\n  ,  x \n", M_CSV_FLAG_TRIM_WHITESPACE, {{"a", "b"}, {N, "x"}}},
        {"a,b\n  ,  x \n", 0, {{"a", "b"}, {"  ", "  x "}}},
        // Line breaks and delimiters inside quotes belong to the cell.
        {"h\n\"l1\r\nl2\"\n", 0, {{"h"}, {"l1\r\nl2"}}},
        // A carriage return outside quotes ends the cell's text.
        {"h,i\nab\rcd,e\n", 0, {{"h", "i"}, {"ab", "e"}}},
        // An unclosed quote runs to the end of the text.
        {"h,i\n\"a,b\nc,d", 0, {{"h", "i"}, {"a,b\nc,d", N}}},
        // No line feed: the header row only.
        {"name,amount", 0, {{"name", "amount"}}},
        // Trailing carriage returns after the last line feed add no row.
        {"a\n1\n\r\r", 0, {{"a"}, {"1"}}},
        // Values of quote characters only, as the writer encloses them.
        {"a,b,c\n\"\"\"\",\"\"\"\"\"\",\"\"", 0, {{"a", "b", "c"}, {"\"", "\"\"", ""}}},
        {"a,b\n\"\"\"x\",\"x\"\"\"", 0, {{"a", "b"}, {"\"x", "x\""}}},
        {"a;b\n'x;y';'it''s'", 0, {{"a", "b"}, {"x;y", "it's"}}},
    };
    for (const auto &c : cases) {
        // The second character of the input picks the dialect: "a;b..." is read with semicolons
        // and single quotes, everything else with commas and double quotes. A new semicolon case
        // therefore needs a first header of exactly one character, and each input needs at least
        // two characters.
        const bool semi = c.in[1] == ';';
        M_csv_t   *csv  = parse(c.in, c.flags, semi ? ';' : ',', semi ? '\'' : '"');
        ASSERT_NE(csv, nullptr) << c.in;
        EXPECT_EQ(cells(csv), c.want) << c.in;
        // The header is not a data row. For "name,amount" the grid has one row and this count is
        // 0.
        EXPECT_EQ(M_csv_get_numrows(csv), c.want.size() - 1) << c.in;
        M_csv_destroy(csv);
    }
    // A text that is empty or holds carriage returns alone has no row at all, not even a header,
    // so no table is made.
    for (const std::string none : {"", "\r", "\r\r"})
        EXPECT_EQ(parse(none), nullptr);
    EXPECT_EQ(M_csv_parse(nullptr, 5, ',', '"', 0), nullptr);
}

// Data rows are numbered from 0 below the header, so row 1 is the line for bob. Columns are
// numbered across the whole header line, with the unnamed one included.
TEST(csv, access_by_name)
{
    M_csv_t *csv = parse("Name,,Amount,name\nann,x,1.00,ANN\nbob,y,2.50,BOB\n");
    ASSERT_NE(csv, nullptr);
    EXPECT_EQ(M_csv_get_numrows(csv), 2u);
    EXPECT_EQ(M_csv_get_numcols(csv), 4u);
    // Case-insensitive; a repeated name refers to its last column; empty headers are not indexed.
    EXPECT_EQ(M_csv_get_cell_num(csv, "AMOUNT"), 2);
    // Columns 0 and 3 are headed "Name" and "name", which are equal when case is ignored, so the
    // lookup gives 3.
    EXPECT_EQ(M_csv_get_cell_num(csv, "NAME"), 3);
    EXPECT_EQ(M_csv_get_cell_num(csv, ""), -1);
    EXPECT_EQ(M_csv_get_cell_num(csv, "none"), -1);
    EXPECT_STREQ(M_csv_get_cell(csv, 1, "amount"), "2.50");
    EXPECT_STREQ(M_csv_get_cellbynum(csv, 0, 1), "x");
    EXPECT_STREQ(M_csv_get_header(csv, 0), "Name");
    // An empty header reads as NULL, yet its column still counts and can be read by number, as the
    // "x" above shows.
    EXPECT_EQ(M_csv_get_header(csv, 1), nullptr);
    // With two data rows and four columns, row 2 and column 4 are each the first index past the
    // end. Both give a null pointer.
    EXPECT_EQ(M_csv_get_cellbynum(csv, 2, 0), nullptr);
    EXPECT_EQ(M_csv_get_cellbynum(csv, 0, 4), nullptr);
    EXPECT_EQ(M_csv_get_cell(csv, 0, "none"), nullptr);
    M_csv_destroy(csv);
    // The accessors also accept a null table and answer as they do for a missing name, no rows or
    // a missing cell.
    EXPECT_EQ(M_csv_get_cell_num(nullptr, "a"), -1);
    EXPECT_EQ(M_csv_get_numrows(nullptr), 0u);
    EXPECT_EQ(M_csv_raw_cell(nullptr, 0, 0), nullptr);
}

TEST(csv, parse_inplace_and_added_headers)
{
    const char text[] = "1,2\n3,4";
    // The block comes from M_malloc because it is handed over to the parser; it is not freed here
    // afterwards. Its 8 bytes hold the 7 characters of the text and a terminator.
    char      *block  = static_cast<char *>(M_malloc(sizeof(text)));
    std::memcpy(block, text, sizeof(text));
    // The length leaves the terminator out, so it is not read as part of the last cell.
    M_csv_t *csv = M_csv_parse_inplace(block, sizeof(text) - 1, ',', '"', 0);
    ASSERT_NE(csv, nullptr);
    EXPECT_EQ(cells(csv), (grid{{"1", "2"}, {"3", "4"}}));
    M_csv_destroy(csv);

    M_list_str_t *h = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_insert(h, "bin");
    M_list_str_insert(h, "card, type");
    // The list becomes row 0 and the first text line turns into data. A name from the list is
    // taken whole, so the comma in "card, type" does not make a third column. The list stays with
    // the test, which destroys it later.
    csv = M_csv_parse_add_headers(text, sizeof(text) - 1, ',', '"', 0, h);
    ASSERT_NE(csv, nullptr);
    EXPECT_EQ(cells(csv), (grid{{"bin", "card, type"}, {"1", "2"}, {"3", "4"}}));
    EXPECT_STREQ(M_csv_get_cell(csv, 1, "CARD, TYPE"), "4");
    M_csv_destroy(csv);
    M_list_str_destroy(h);

    // Without a list the first text line is the header again, which leaves one data row of the two
    // lines.
    csv = M_csv_parse_add_headers(text, sizeof(text) - 1, ',', '"', 0, nullptr);
    EXPECT_EQ(M_csv_get_numrows(csv), 1u);
    M_csv_destroy(csv);
}

// Row filter for the writer. It counts its calls through the thunk, which must point to an int,
// and keeps data rows 1 and 3 of the four, those with ids 2 and 4.
bool keep_odd(const M_csv_t *, size_t row, void *thunk)
{
    ++*static_cast<int *>(thunk);
    return row % 2 == 1;
}

// Cell rewriter for the writer. Returning false leaves the cell to be written as it is; returning
// true means that what was added to the buffer takes its place. The header is compared without
// regard to case, so the column is found when asked for as "AMOUNT".
bool money(M_buf_t *buf, const char *cell, const char *header, void *)
{
    if (!M_str_caseeq(header, "amount"))
        return false;
    M_buf_add_str(buf, "$");
    M_buf_add_str(buf, cell);
    return true;
}

TEST(csv, output)
{
    M_csv_t *csv = parse("id,text,amount\n1,plain,1.00\n2,\"x,y\",2.00\n3,\"a\"\"b\",\n4,\" lead\",\"\"\n");
    ASSERT_NE(csv, nullptr);

    M_buf_t *buf = M_buf_create();
    M_csv_output_headers_buf(buf, csv, nullptr);
    M_csv_output_rows_buf(buf, csv, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Lines end in CRLF although they were read with a bare line feed. Cells holding a delimiter,
    // a quote or a leading space are quoted, while the quoted empty amount of row 4 is written as
    // nothing, just like the NULL amount of row 3.
    EXPECT_EQ(finish(buf), "id,text,amount\r\n1,plain,1.00\r\n2,\"x,y\",2.00\r\n3,\"a\"\"b\",\r\n4,\" lead\",\r\n");

    // Selected columns (one the CSV lacks), a row filter and a cell rewriter.
    M_list_str_t *h = M_list_str_create(M_LIST_STR_NONE);
    // The order of the list sets the order of the output columns, and the header line shows the
    // names as spelled here, not as in the CSV.
    M_list_str_insert(h, "AMOUNT");
    M_list_str_insert(h, "missing");
    M_list_str_insert(h, "id");
    int calls = 0;
    buf       = M_buf_create();
    M_csv_output_headers_buf(buf, csv, h);
    // The filter and the rewriter each have their own thunk: the counter goes to keep_odd and the
    // final null to money.
    M_csv_output_rows_buf(buf, csv, h, keep_odd, &calls, money, nullptr);
    // Rows 1 and 3 pass the filter. The amount 2.00 becomes $2.00 and the empty amount becomes a
    // bare $. The missing column keeps its header and its place but has empty cells.
    EXPECT_EQ(finish(buf), "AMOUNT,missing,id\r\n$2.00,,2\r\n$,,4\r\n");
    // The filter runs once per data row, for the rejected rows as well.
    EXPECT_EQ(calls, 4);

    // Other control characters; values needing quotes by their edges or breaks.
    M_csv_output_set_control_chars(csv, '|', '\'');
    // Quoting is decided against the characters now in force: x,y and a"b need no quotes any more,
    // while the leading space still does and gets the new quote character.
    buf = M_buf_create();
    M_csv_output_rows_buf(buf, csv, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(finish(buf), "1|plain|1.00\r\n2|x,y|2.00\r\n3|a\"b|\r\n4|' lead'|\r\n");
    M_list_str_destroy(h);
    M_csv_destroy(csv);

    // A header-only CSV writes no rows.
    csv = parse("a,b");
    buf = M_buf_create();
    // Text already in the buffer shows that the writer adds nothing, not even a line end.
    M_buf_add_str(buf, "x");
    M_csv_output_rows_buf(buf, csv, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(finish(buf), "x");
    M_csv_destroy(csv);
}

// Values written and parsed back come out the same (empty reads as NULL).
TEST(csv, write_parse_round_trip)
{
    // The values put quotes, delimiters, spaces and line breaks at the edges, in the middle or
    // alone, where quoting and unquoting are most likely to disagree.
    const std::vector<std::string> values = {"plain", "x,y", "a\"b", "\"", "\"\"", "\"x\"", " lead", "trail ",
                                             "l1\nl2", "cr\r", "", "\"a,\"\"b\"", ",\"", "q\"\"\"q"};
    std::string text = "v\r\n";
    for (const auto &v : values) {
        // A table with one data row makes the writer produce one line. Its own cell "1" does not
        // reach the output, since the rewriter below replaces it.
        M_csv_t *one = parse("v\n1");
        M_buf_t *buf = M_buf_create();
        M_list_str_t *h = M_list_str_create(M_LIST_STR_NONE);
        M_list_str_insert(h, "v");
        // The rewriter is passed as a plain function pointer, so the lambda cannot capture v; this
        // struct carries it through the thunk.
        struct ctx {
            const std::string *v;
        } c{&v};
        M_csv_output_rows_buf(
            buf, one, h, nullptr, nullptr,
            [](M_buf_t *b, const char *, const char *, void *t) {
                // The value is added without quotes of its own. Enclosing it is left to the
                // writer, or x,y would come back as more than one cell.
                M_buf_add_str(b, static_cast<ctx *>(t)->v->c_str());
                return true;
            },
            &c);
        text += finish(buf);
        M_list_str_destroy(h);
        M_csv_destroy(one);
    }
    M_csv_t *csv = parse(text);
    ASSERT_NE(csv, nullptr);
    // Equal counts show that no line break inside a value was taken for the end of a row. The
    // comparison of cells below relies on this.
    ASSERT_EQ(M_csv_get_numrows(csv), values.size());
    for (size_t i = 0; i < values.size(); i++) {
        const char *got = M_csv_get_cellbynum(csv, i, 0);
        EXPECT_EQ(std::string(got ? got : ""), values[i]) << i;
    }
    M_csv_destroy(csv);
}

} // namespace

namespace {

// A plain byte-by-byte reading of the rules, to hold long texts against.
grid reference_cells(std::string s, uint32_t flags, char delim, char quote)
{
    // The work takes two passes. The first counts rows and columns, the second cuts the cells. The
    // text is taken by value because the second pass overwrites separators with zero bytes.
    const size_t len  = s.size();
    size_t       cols = 1, rows = 0, tail = 0;
    bool         first = true, inq = false;
    for (size_t i = 0; i < len; i++) {
        if (s[i] == quote) {
            // A pair of quotes is stepped over without changing the state, inside or outside
            // quotes; only a single quote opens or closes. The second pass repeats this exactly,
            // so both passes see the same separators.
            if (i + 1 < len && s[i + 1] == quote)
                i++;
            else
                inq = !inq;
        } else if (!inq && s[i] == delim) {
            // The first line alone sets the number of columns: "a,b,c" gives 1 + 2 = 3.
            cols += first ? 1 : 0;
        } else if (!inq && s[i] == '\n') {
            rows++;
            first = false;
            tail  = i + 1;
        }
    }
    // What follows the last unquoted line feed counts as a row only if it holds something besides
    // carriage returns. "a\n1\n\r\r" stays at two rows, "name,amount" gets its single one, and
    // "\r" ends with none.
    for (size_t i = tail; i < len; i++)
        if (s[i] != '\r') {
            rows++;
            break;
        }
    auto finish_cell = [&](std::string cell, bool quoted) -> std::optional<std::string> {
        // Zero bytes mark where a carriage return stood outside quotes, so "ab\rcd" is cut to
        // "ab".
        cell = cell.substr(0, cell.find('\0'));
        if (!quoted) {
            // Trimming applies to unquoted cells only. For "  x " the first and last kept
            // positions are both 2, giving a length of 1; a cell of whitespace alone becomes empty
            // and then NULL.
            if (flags & M_CSV_FLAG_TRIM_WHITESPACE) {
                const char *ws = " \t\n\v\f\r";
                size_t      b  = cell.find_first_not_of(ws);
                cell           = b == std::string::npos ? "" : cell.substr(b, cell.find_last_not_of(ws) - b + 1);
            }
            return cell.empty() ? N : std::optional<std::string>(cell);
        }
        std::string out;
        size_t      nq   = 0;
        bool        only = true;
        // A pair of quotes yields one quote and a single one is dropped, so 'it''s' gives it's.
        // The count nq includes both halves of a pair.
        for (size_t k = 0; k < cell.size(); k++) {
            if (cell[k] == quote) {
                nq++;
                if (k + 1 < cell.size() && cell[k + 1] == quote) {
                    nq++;
                    out += quote;
                    k++;
                }
            } else {
                only = false;
                out += cell[k];
            }
        }
        // Pairing from the left would misread a cell made of quotes alone, since its enclosing
        // quotes would pair up with the inner ones. Two are taken off for the enclosure and the
        // rest halved: 4 quotes give 1, 6 give 2 and 2 give an empty text.
        if (only && nq >= 2 && nq % 2 == 0)
            return std::string((nq - 2) / 2, quote);
        // This is reached with three quotes, as in an unclosed cell: they pair to a lone quote,
        // which reads as empty text.
        if (out.size() == 1 && out[0] == quote)
            return std::string();
        return out;
    };
    // Every cell starts as NULL, so a short or empty line needs no filling in later.
    grid   g(rows, std::vector<std::optional<std::string>>(cols, N));
    size_t row = 0, col = 0, start = 0;
    bool   quoted = false, done = false;
    inq           = false;
    for (size_t i = 0; i < len && !done; i++) {
        const char c = s[i];
        if (c == quote) {
            // Any quote in the cell's span marks it as quoted, even one after a carriage return
            // that is cut off. Such a cell is empty text, not NULL.
            quoted = true;
            if (i + 1 < len && s[i + 1] == quote)
                i++;
            else
                inq = !inq;
        } else if (inq) {
        } else if (c == delim) {
            s[i] = '\0';
            // Once the last column is stored, col equals cols and further cells on the line are
            // ignored: under three headers, "1,2,3,4,5" keeps 1, 2 and 3.
            if (col < cols) {
                g[row][col] = finish_cell(s.substr(start, i - start), quoted);
                if (++col < cols) {
                    start  = i + 1;
                    quoted = false;
                }
            }
        } else if (c == '\r') {
            s[i] = '\0';
        } else if (c == '\n') {
            s[i] = '\0';
            if (col < cols)
                g[row][col] = finish_cell(s.substr(start, i - start), quoted);
            // Stopping at the counted number of rows keeps trailing carriage returns from being
            // stored in a row that does not exist.
            if (++row == rows) {
                done = true;
            } else {
                col    = 0;
                start  = i + 1;
                quoted = false;
            }
        }
    }
    // Stores the last cell when the text ends without an unquoted line feed, which includes an
    // unclosed quote.
    if (!done && row < rows && col < cols)
        g[row][col] = finish_cell(s.substr(start), quoted);
    return g;
}

} // namespace

TEST(csv, long_texts_read_as_byte_by_byte)
{
    // Random texts long enough to span many 16-byte blocks, with quote pairs,
    // quoted line ends and delimiters at every position.
    std::mt19937 rng(7);
    for (int t = 0; t < 3000; t++) {
        const bool        semi  = t % 4 == 3;
        const char        delim = semi ? ';' : ',';
        const char        quote = semi ? '\'' : '"';
        // Quotes and line feeds are listed twice, so each is drawn twice as often as a delimiter
        // and quoted line ends are common.
        const char        alphabet[] = {'a', 'b', ' ', delim, quote, quote, '\r', '\n', '\n', 'x'};
        std::string       text;
        const size_t      n = 1 + rng() % 300;
        for (size_t i = 0; i < n; i++)
            text += alphabet[rng() % sizeof(alphabet)];
        // Odd runs trim. The semicolon runs 3, 7, 11 and so on are all odd, so that dialect is
        // tested with trimming only.
        const uint32_t flags = (t % 2) ? M_CSV_FLAG_TRIM_WHITESPACE : 0;
        const grid     want  = reference_cells(text, flags, delim, quote);
        M_csv_t       *csv   = M_csv_parse(text.data(), text.size(), delim, quote, flags);
        // The reference finds no rows when a text is nothing but carriage returns; the parser must
        // then return a null pointer.
        if (want.empty()) {
            EXPECT_EQ(csv, nullptr) << text;
            continue;
        }
        ASSERT_NE(csv, nullptr) << text;
        EXPECT_EQ(cells(csv), want) << text;
        M_csv_destroy(csv);
        // The same text goes through the in-place entry point too. It needs a block of its own
        // from M_malloc, terminator included, which passes to the parser.
        char *copy = static_cast<char *>(M_malloc(text.size() + 1));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        csv = M_csv_parse_inplace(copy, text.size(), delim, quote, flags);
        ASSERT_NE(csv, nullptr) << text;
        EXPECT_EQ(cells(csv), want) << text;
        M_csv_destroy(csv);
    }
}

namespace {

// A long first line followed by many short ones: a full grid of rows x
// columns would take 64 MB for 8 KB of text. The table holds what the text
// holds, and reads as before.
TEST(csv, short_rows_under_a_long_header_cost_what_the_text_does)
{
    // The 3999 commas make 4000 columns. With the lines added below, the text comes to 8026 bytes.
    std::string text = "id" + std::string(3999, ',') + "last\n";
    for (int i = 0; i < 4000; i++)
        text += i % 1000 == 0 ? "x,\"y\"\n" : "\n";
    // Read right before the parse, after the text is built, so that the difference covers the
    // table and not the text.
    const size_t before = heap_in_use();
    M_csv_t     *csv    = M_csv_parse(text.data(), text.size(), ',', '"', 0);
    ASSERT_NE(csv, nullptr);
    const size_t used = heap_in_use() - before;
    EXPECT_LT(used, 16 * text.size()) << used << " bytes for " << text.size();
    ASSERT_EQ(M_csv_raw_num_rows(csv), 4001u);
    ASSERT_EQ(M_csv_raw_num_cols(csv), 4000u);
    EXPECT_STREQ(M_csv_raw_cell(csv, 0, 0), "id");
    EXPECT_STREQ(M_csv_raw_cell(csv, 0, 3999), "last");
    EXPECT_EQ(M_csv_raw_cell(csv, 0, 1), nullptr);
    EXPECT_STREQ(M_csv_get_cell(csv, 1000, "id"), "x");
    EXPECT_STREQ(M_csv_get_cellbynum(csv, 3000, 1), "y");
    // Column 2 exists in the header but lies past the end of this short row, so it must read as
    // NULL and not run on into the next row's cells.
    EXPECT_EQ(M_csv_get_cellbynum(csv, 3000, 2), nullptr);
    EXPECT_EQ(M_csv_get_cellbynum(csv, 1, 0), nullptr);
    // Row 3999 and column 3999 are the last valid indexes; row 4000 below is the first one out of
    // range.
    EXPECT_EQ(M_csv_get_cellbynum(csv, 3999, 3999), nullptr);
    EXPECT_EQ(M_csv_get_cellbynum(csv, 4000, 0), nullptr);
    M_csv_destroy(csv);
}

} // namespace

