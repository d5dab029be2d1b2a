// In-memory table.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using rows_t = std::vector<std::vector<std::optional<std::string>>>;
// Marks a cell that holds no value, which the tests keep apart from an empty string. rows() turns
// a null cell into it, and make() turns it back into a null pointer.
constexpr auto N = std::nullopt;

// Copies the names in position order. A null name becomes "<unnamed>", so unnamed columns can be
// compared in a plain string vector.
std::vector<std::string> columns(const M_table_t *t)
{
    std::vector<std::string> out;
    for (size_t c = 0; c < M_table_column_count(t); c++) {
        const char *n = M_table_column_name(t, c);
        out.push_back(n ? n : "<unnamed>");
    }
    return out;
}

// Takes a snapshot of the whole table. Each row gets one entry per column, so a row that was
// filled only partly shows N in the remaining places instead of being shorter.
rows_t rows(const M_table_t *t)
{
    rows_t out;
    for (size_t r = 0; r < M_table_row_count(t); r++) {
        out.emplace_back();
        for (size_t c = 0; c < M_table_column_count(t); c++) {
            const char *v = M_table_cell_at(t, r, c);
            out.back().push_back(v ? std::optional<std::string>(v) : N);
        }
    }
    return out;
}

// Takes ownership of a string returned by a writer. The text is copied before the free, and a null
// result becomes "<null>" so that it can be compared too.
std::string take(char *s)
{
    std::string out = s ? s : "<null>";
    M_free(s);
    return out;
}

// Builds a table that the caller must destroy. A null name adds an unnamed column, and a row may
// list fewer cells than there are columns. The row literals passed in are gone once the calling
// statement ends, yet the tests read the cells later, so the table has to hold its own copies.
M_table_t *make(const std::vector<const char *> &cols, const rows_t &data, uint32_t flags = 0)
{
    M_table_t *t = M_table_create(flags);
    for (const char *c : cols)
        EXPECT_TRUE(M_table_column_insert(t, c));
    for (const auto &row : data) {
        const size_t r = M_table_row_insert(t);
        for (size_t c = 0; c < row.size(); c++)
            EXPECT_TRUE(M_table_cell_set_at(t, r, c, row[c] ? row[c]->c_str() : nullptr));
    }
    return t;
}

TEST(table, columns)
{
    M_table_t *t = M_table_create(M_TABLE_COLNAME_CASECMP);
    EXPECT_TRUE(M_table_column_insert(t, "ID"));
    // With the case-insensitive flag "id" collides with "ID". Null and empty names do not collide
    // with each other, so both of the next inserts succeed.
    EXPECT_FALSE(M_table_column_insert(t, "id"));
    EXPECT_TRUE(M_table_column_insert(t, nullptr));
    EXPECT_TRUE(M_table_column_insert(t, ""));
    // Inserting at 0 moves "ID" to index 1. Index 9 lies beyond the four columns and is refused,
    // not clamped to the end.
    EXPECT_TRUE(M_table_column_insert_at(t, 0, "first"));
    EXPECT_FALSE(M_table_column_insert_at(t, 9, "late"));
    EXPECT_EQ(columns(t), (std::vector<std::string>{"first", "ID", "<unnamed>", "<unnamed>"}));
    M_table_destroy(t);

    t = M_table_create(0);
    EXPECT_TRUE(M_table_column_insert(t, "ID"));
    EXPECT_TRUE(M_table_column_insert(t, "id"));
    EXPECT_TRUE(M_table_column_insert(t, "a"));
    // Starts at a value that is no valid index here, so a lookup that reports success without
    // writing idx would be noticed.
    size_t idx = 9;
    EXPECT_TRUE(M_table_column_idx(t, "id", &idx));
    EXPECT_EQ(idx, 1u);

    // Renaming: the old name no longer finds the column.
    EXPECT_TRUE(M_table_column_set_name(t, 2, "b"));
    EXPECT_FALSE(M_table_column_idx(t, "a", &idx));
    EXPECT_TRUE(M_table_column_idx(t, "b", &idx));
    EXPECT_EQ(idx, 2u);
    // "ID" already belongs to column 0, and index 3 is one past the last column. A null name is
    // accepted and makes the column unnamed.
    EXPECT_FALSE(M_table_column_set_name(t, 2, "ID"));
    EXPECT_FALSE(M_table_column_set_name(t, 3, "c"));
    EXPECT_TRUE(M_table_column_set_name(t, 2, nullptr));
    EXPECT_FALSE(M_table_column_idx(t, "b", &idx));
    EXPECT_EQ(M_table_column_name(t, 2), nullptr);

    size_t r = M_table_row_insert(t);
    EXPECT_TRUE(M_table_cell_set(t, r, "id", "1", 0));
    // Removes column 1 together with its filled cell, so the unnamed column moves from index 2 to
    // 1. Removing an unknown name, or index 5 below, changes nothing.
    M_table_column_remove(t, "id");
    M_table_column_remove(t, "nothing");
    EXPECT_EQ(columns(t), (std::vector<std::string>{"ID", "<unnamed>"}));
    EXPECT_FALSE(M_table_column_idx(t, "id", &idx));
    M_table_column_remove_at(t, 1);
    M_table_column_remove_at(t, 5);
    EXPECT_EQ(M_table_column_count(t), 1u);
    M_table_destroy(t);
}

TEST(table, cells_and_insert_flags)
{
    M_table_t *t = make({"a", "b"}, {{"1", N}});
    // The cases run in order on one table, and cols is the count after each step. COLIGNORE
    // reports success without adding "c"; COLADD then adds it. An empty name is refused even with
    // COLADD.
    struct {
        const char *name;
        uint32_t    flags;
        bool        ok;
        size_t      cols;
    } cases[] = {
        {"c", 0, false, 2},
        {"c", M_TABLE_INSERT_COLIGNORE, true, 2},
        {"c", M_TABLE_INSERT_COLADD, true, 3},
        {"", M_TABLE_INSERT_COLADD, false, 3},
        {"A", M_TABLE_INSERT_COLADD, true, 4}, // names are case-sensitive without the table flag
    };
    for (const auto &c : cases) {
        EXPECT_EQ(M_table_cell_set(t, 0, c.name, "v", c.flags), c.ok) << c.name << c.flags;
        EXPECT_EQ(M_table_column_count(t), c.cols) << c.name << c.flags;
    }
    EXPECT_STREQ(M_table_cell(t, 0, "c"), "v");
    // Only row 0 exists, and the columns are now a, b, c, A at 0 to 3, so row 1 and column 4 are
    // both just out of range.
    EXPECT_FALSE(M_table_cell_set(t, 1, "a", "x", 0));
    EXPECT_FALSE(M_table_cell_set_at(t, 0, 4, "x"));
    EXPECT_TRUE(M_table_cell_set(t, 0, "a", nullptr, 0));
    EXPECT_EQ(M_table_cell(t, 0, "a"), nullptr);
    // Clearing an unknown column counts as success, while an unknown row is an error.
    EXPECT_TRUE(M_table_cell_clear(t, 0, "nothing"));
    EXPECT_FALSE(M_table_cell_clear(t, 3, "a"));
    EXPECT_TRUE(M_table_cell_clear_at(t, 0, 2));
    EXPECT_EQ(M_table_cell(t, 0, "c"), nullptr);
    M_table_destroy(t);

    // Dictionaries: neither flag refuses the whole row, but columns added
    // before a refusal stay.
    t                = make({"a"}, {});
    M_hash_dict_t *d = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_insert(d, "a", "1");
    M_hash_dict_insert(d, "z", "2");
    size_t idx = 9;
    // "z" has no column yet, so no row is added even though "a" would fit.
    EXPECT_FALSE(M_table_row_insert_dict(t, d, 0, &idx));
    EXPECT_EQ(M_table_row_count(t), 0u);
    EXPECT_TRUE(M_table_row_insert_dict(t, d, M_TABLE_INSERT_COLIGNORE, &idx));
    EXPECT_EQ(idx, 0u);
    EXPECT_TRUE(M_table_row_insert_dict(t, d, M_TABLE_INSERT_COLADD, &idx));
    EXPECT_EQ(idx, 1u);
    // A null dictionary inserts an empty row, here in front of the other two. The row added under
    // COLIGNORE shows N for "z" because that column came later.
    EXPECT_TRUE(M_table_row_insert_dict_at(t, 0, nullptr, 0));
    EXPECT_FALSE(M_table_row_insert_dict_at(t, 9, d, M_TABLE_INSERT_COLADD));
    EXPECT_EQ(rows(t), (rows_t{{N, N}, {"1", N}, {"1", "2"}}));
    M_hash_dict_insert(d, "y", "3");
    // Only "y" lacks a column, yet "a" and "z" are not written either: row 0 stays empty until
    // COLADD is given.
    EXPECT_FALSE(M_table_cell_set_dict(t, 0, d, 0));
    EXPECT_EQ(rows(t)[0], (std::vector<std::optional<std::string>>{N, N}));
    EXPECT_TRUE(M_table_cell_set_dict(t, 0, d, M_TABLE_INSERT_COLADD));
    EXPECT_EQ(columns(t), (std::vector<std::string>{"a", "z", "y"}));
    EXPECT_EQ(rows(t)[0], (std::vector<std::optional<std::string>>{"1", "2", "3"}));
    M_hash_dict_destroy(d);
    M_table_destroy(t);
}

TEST(table, rows_and_empty_removal)
{
    M_table_t *t = make({"a", "b", "c"}, {{"1", N, N}, {N, N, N}, {"3", N, N}});
    EXPECT_TRUE(M_table_row_insert_at(t, 0));
    EXPECT_FALSE(M_table_row_insert_at(t, 9));
    // The empty row inserted at 0 and the original middle row go. Columns "b" and "c" have no
    // value in any row, so they go as well.
    EXPECT_EQ(M_table_row_remove_empty_rows(t), 2u);
    EXPECT_EQ(M_table_column_remove_empty_columns(t), 2u);
    EXPECT_EQ(rows(t), (rows_t{{"1"}, {"3"}}));
    M_table_row_remove(t, 0);
    M_table_row_remove(t, 7);
    EXPECT_EQ(rows(t), (rows_t{{"3"}}));
    M_table_destroy(t);
    EXPECT_EQ(M_table_row_count(nullptr), 0u);
    EXPECT_FALSE(M_table_cell_set(nullptr, 0, "a", "b", 0));
}

TEST(table, sorting)
{
    M_table_t *t = make({"name", "n"}, {{"b", "2"}, {N, "9"}, {"a", "3"}, {"B", "1"}, {"a", "1"}});
    // Rows without a cell sort first; ties keep their order without a second key.
    M_table_column_sort_data(t, "name", nullptr, nullptr, nullptr, nullptr);
    // The default order is case-sensitive, so "B" comes before "a". The two "a" rows stay as they
    // were, 3 before 1.
    EXPECT_EQ(rows(t), (rows_t{{N, "9"}, {"B", "1"}, {"a", "3"}, {"a", "1"}, {"b", "2"}}));
    // Ignoring case, "b" and "B" tie as the two "a" rows do. The second key, descending on "n",
    // puts 2 before 1 and 3 before 1.
    M_table_column_sort_data(t, "name", M_sort_compar_str_casecmp, "n", M_sort_compar_str_desc, nullptr);
    EXPECT_EQ(rows(t), (rows_t{{N, "9"}, {"a", "3"}, {"a", "1"}, {"b", "2"}, {"B", "1"}}));
    M_table_column_sort_data_at(t, 1, nullptr, 0, nullptr, nullptr);
    // Without a second comparator column 0 is not consulted: "a" stays ahead of "B" among the rows
    // with "1", as the previous sort left them.
    EXPECT_EQ(rows(t), (rows_t{{"a", "1"}, {"B", "1"}, {"b", "2"}, {"a", "3"}, {N, "9"}}));
    M_table_column_sort_data_at(t, 1, nullptr, 2, M_sort_compar_str, nullptr); // no such column: nothing
    M_table_column_sort_data(t, "missing", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(rows(t)[4], (std::vector<std::optional<std::string>>{N, "9"}));
    M_table_destroy(t);

    // The case-insensitive table sorts case-insensitively by default.
    t = make({"k"}, {{"b"}, {"B"}, {"a"}}, M_TABLE_COLNAME_CASECMP);
    M_table_column_sort_data(t, "K", nullptr, nullptr, nullptr, nullptr);
    // "b" and "B" tie and keep their order; a case-sensitive sort would give B, a, b.
    EXPECT_EQ(rows(t), (rows_t{{"a"}, {"b"}, {"B"}}));
    M_table_destroy(t);

    t = make({"c", nullptr, "a", "b"}, {{"3", "0", "1", "2"}});
    M_table_column_order(t, M_sort_compar_str, nullptr);
    // The unnamed column sorts first, and the cells move with their columns, so 3, 0, 1, 2 becomes
    // 0, 1, 2, 3.
    EXPECT_EQ(columns(t), (std::vector<std::string>{"<unnamed>", "a", "b", "c"}));
    EXPECT_EQ(rows(t), (rows_t{{"0", "1", "2", "3"}}));
    M_table_destroy(t);
}

TEST(table, merge_and_duplicate)
{
    M_table_t *dest = make({"a", "b"}, {{"1", "2"}});
    M_table_t *src  = make({"b", "c", "d"}, {{"3", "4", N}, {N, N, N}});
    M_table_t *copy = M_table_duplicate(dest);
    // Columns are matched by name: "b" is shared and "c" is appended. "d" holds no value in any
    // row and is not carried over, though the empty row is. src is neither used nor destroyed
    // after this successful merge.
    EXPECT_TRUE(M_table_merge(&dest, src));
    EXPECT_EQ(columns(dest), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(rows(dest), (rows_t{{"1", "2", N}, {N, "3", "4"}, {N, N, N}}));
    // The copy is independent.
    EXPECT_EQ(rows(copy), (rows_t{{"1", "2"}}));
    EXPECT_TRUE(M_table_cell_set(copy, 0, "a", "changed", 0));
    EXPECT_STREQ(M_table_cell(dest, 0, "a"), "1");

    // An unnamed column on either side: false, both unchanged.
    M_table_t *unnamed = make({"a", nullptr}, {{"x", "y"}});
    EXPECT_FALSE(M_table_merge(&dest, unnamed));
    EXPECT_EQ(rows(dest).size(), 3u);
    EXPECT_EQ(rows(unnamed), (rows_t{{"x", "y"}}));
    EXPECT_FALSE(M_table_merge(&unnamed, copy));
    EXPECT_EQ(rows(copy), (rows_t{{"changed", "2"}}));
    M_table_destroy(unnamed);

    M_table_t *none = nullptr;
    // A null destination simply receives the source pointer. Both names then refer to one table,
    // which must be destroyed only once.
    EXPECT_TRUE(M_table_merge(&none, copy));
    EXPECT_EQ(none, copy);
    M_table_destroy(copy);
    M_table_destroy(dest);
}

TEST(table, csv)
{
    M_table_t *t = make({"a", "b"}, {{"x,y", N}, {"q\"r", " s"}});
    // Only fields containing the delimiter or the quote character are quoted, with inner quotes
    // doubled; a leading space does not need it. Rows are separated by CRLF, with none after the
    // last. With ';' and '\'' below, the same cells need no quoting.
    EXPECT_EQ(take(M_table_write_csv(t, ',', '"', true)), "a,b\r\n\"x,y\",\r\n\"q\"\"r\", s");
    EXPECT_EQ(take(M_table_write_csv(t, ';', '\'', false)), "x,y;\r\nq\"r; s");
    M_table_destroy(t);

    // Without a header: unnamed columns as needed, cells by position.
    t = M_table_create(0);
    // Each load appends to the rows already there. The one-field row leaves two cells without a
    // value, and empty input succeeds without adding a row.
    EXPECT_TRUE(M_table_load_csv(t, "1,2,3\n4,5,6\n", 12, ',', '"', 0, false));
    EXPECT_TRUE(M_table_load_csv(t, "7\n", 2, ',', '"', 0, false));
    EXPECT_TRUE(M_table_load_csv(t, "", 0, ',', '"', 0, false));
    EXPECT_EQ(M_table_column_count(t), 3u);
    EXPECT_EQ(rows(t), (rows_t{{"1", "2", "3"}, {"4", "5", "6"}, {"7", N, N}}));
    M_table_destroy(t);

    // With a header: columns by name, new names appended; an empty header
    // keeps its cells in a column of its own.
    t = make({"B"}, {}, M_TABLE_COLNAME_CASECMP);
    const std::string text = "a,b,\n1,2,3\n\" 4 \",,\n";
    EXPECT_TRUE(M_table_load_csv(t, text.data(), text.size(), ',', '"', M_CSV_FLAG_TRIM_WHITESPACE, true));
    EXPECT_EQ(columns(t), (std::vector<std::string>{"B", "a", "<unnamed>"}));
    // "b" matches the existing "B", so 1,2,3 is stored as 2,1,3. Trimming spares the quoted " 4 ",
    // and the empty fields become cells without a value.
    EXPECT_EQ(rows(t), (rows_t{{"2", "1", "3"}, {N, " 4 ", N}}));
    EXPECT_FALSE(M_table_load_csv(t, "\r", 1, ',', '"', 0, true));
    M_table_destroy(t);

    t = M_table_create(0);
    // With no columns there is nothing to write, with or without a header, and the result is null.
    EXPECT_EQ(M_table_write_csv(t, ',', '"', false), nullptr);
    EXPECT_EQ(take(M_table_write_csv(t, ',', '"', true)), "<null>");
    M_table_destroy(t);
}

TEST(table, json)
{
    M_table_t *t = make({"a", "b"}, {{"1", N}, {N, "\xE2\x82\xAC"}});
    EXPECT_EQ(take(M_table_write_json(t, 0)), "[{\"a\":\"1\"},{\"b\":\"\\u20AC\"}]");
    M_table_t *back = M_table_create(0);
    const std::string doc = "[{\"b\":\"x\",\"c\":\"y\"},{}]";
    EXPECT_TRUE(M_table_load_json(back, doc.data(), doc.size()));
    EXPECT_EQ(columns(back), (std::vector<std::string>{"b", "c"}));
    // Columns are created from the keys, and an empty object still adds a row.
    EXPECT_EQ(rows(back), (rows_t{{"x", "y"}, {N, N}}));

    struct {
        std::string in;
        bool        ok;
    } cases[] = {
        {"{}", false},                      // not an array
        {"[1]", false},                     // element not an object
        {"[{\"a\":1}]", false},             // value not a string
        {"[{\"a\":\"1\",\"a\":\"2\"}]", false}, // repeated key
        {"[{\"a\":\"1\"", false},           // unreadable
        {"[{\"d\":\"z\"}]", true},
    };
    for (const auto &c : cases) {
        const size_t before = M_table_row_count(back);
        EXPECT_EQ(M_table_load_json(back, c.in.data(), c.in.size()), c.ok) << c.in;
        // A refused document adds no row. Its key "a" does not become a column either, as the
        // final column list shows.
        EXPECT_EQ(M_table_row_count(back), before + (c.ok ? 1 : 0)) << c.in;
    }
    EXPECT_EQ(columns(back), (std::vector<std::string>{"b", "c", "d"}));

    // A table with an unnamed column cannot be written as JSON nor load into.
    M_table_column_insert(t, nullptr);
    EXPECT_EQ(M_table_create_json(t), nullptr);
    EXPECT_EQ(M_table_write_json(t, 0), nullptr);
    EXPECT_FALSE(M_table_load_json(t, doc.data(), doc.size()));
    EXPECT_EQ(M_table_row_count(t), 2u);
    M_table_destroy(back);
    M_table_destroy(t);
}

} // namespace
