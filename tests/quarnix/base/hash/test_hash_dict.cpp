// String dictionary and its text form.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Builds a dictionary that the caller must destroy. The default flag keeps keys in insertion
// order, which the tests comparing exact bytes or entry lists depend on. A nullopt value is
// inserted as NULL, distinct from an empty string.
M_hash_dict_t *make(const Entries &e, uint32_t flags = M_HASH_DICT_KEYS_ORDERED)
{
    M_hash_dict_t *d = M_hash_dict_create(16, 75, flags);
    for (const auto &[k, v] : e)
        EXPECT_TRUE(M_hash_dict_insert(d, k.c_str(), v ? v->c_str() : nullptr));
    return d;
}

std::string ser(const M_hash_dict_t *d, char delim, char kv, char q, char e, uint32_t flags)
{
    char *s = M_hash_dict_serialize(d, delim, kv, q, e, flags);
    // Folding a null result into a marker text lets the tables keep refusals and expected output
    // in one column.
    if (s == nullptr)
        return "<refused>";
    std::string out(s);
    M_free(s);
    return out;
}

// Every (key, value) in enumeration order; NULL values as nullopt.
Entries contents(const M_hash_dict_t *d)
{
    Entries             out;
    // For an empty dictionary M_hash_dict_enumerate leaves this null, as MergeAndEnumerate checks,
    // so the loop and the free call below then run with a null enumerator.
    M_hash_dict_enum_t *e = nullptr;
    M_hash_dict_enumerate(d, &e);
    const char *k = nullptr, *v = nullptr;
    // A key with several values is returned once for each of them. The texts are copied into the
    // result, so it can outlive the dictionary.
    while (M_hash_dict_enumerate_next(d, e, &k, &v))
        out.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    M_hash_dict_enumerate_free(e);
    return out;
}

TEST(HashDict, SerialiseExactBytes)
{
    struct Case {
        const char *name;
        Entries     entries;
        // '\0' as quote or escape means there is none. That works until a value needs one: "x;y"
        // cannot be written without a quote byte, nor x"y without an escape byte, and both are
        // refused.
        char        delim, kv, quote, escape;
        uint32_t    flags;
        // The text keeps NULL and empty apart: NULL is written as nothing after the key/value
        // delimiter, the empty string as two quotes. With the quote doubling as its own escape, A
        // "B" becomes "A ""B""" including the outer quotes.
        std::string want;
    } cases[] = {
        {"quote non-alnum", {{"amount", "12.00"}, {"name", "A \"B\""}}, '\n', '=', '"', '"',
         M_HASH_DICT_SER_FLAG_QUOTE_NON_ANS, "amount=\"12.00\"\nname=\"A \"\"B\"\"\"\n"},
        {"plain", {{"amount", "12.00"}, {"name", "A \"B\""}}, '\n', '=', '"', '"', 0,
         "amount=12.00\nname=\"A \"\"B\"\"\"\n"},
        {"whitespace, empty, NULL", {{"a", " x"}, {"b", "y\t"}, {"c", ""}, {"d", std::nullopt}}, ';', '=', '"', '\\', 0,
         "a=\" x\";b=\"y\t\";c=\"\";d=;"},
        {"always quote keeps NULL empty", {{"a", "1"}, {"d", std::nullopt}}, ';', '=', '"', '\\',
         M_HASH_DICT_SER_FLAG_ALWAYS_QUOTE, "a=\"1\";d=;"},
        {"hex non-printable", {{"v", "a\x01\xE9"}}, ';', '=', '"', '\\', M_HASH_DICT_SER_FLAG_HEXENCODE_NONPRINT,
         "v=\"a[01][E9]\";"},
        {"printable controls stay", {{"v", "a\tb"}}, ';', '=', '"', '\\', M_HASH_DICT_SER_FLAG_HEXENCODE_NONPRINT,
         "v=a\tb;"},
        {"crlf", {{"a", "1"}, {"b", "2"}}, '\n', '=', '"', '\\', M_HASH_DICT_SER_FLAG_LF_TO_CRLF,
         "a=1\r\nb=2\r\n"},
        {"crlf key/value delimiter", {{"a", "1"}}, ';', '\n', '"', '\\', M_HASH_DICT_SER_FLAG_LF_TO_CRLF, "a\r\n1;"},
        {"delimiters quoted", {{"a", "x;y"}, {"b", "k=v"}}, ';', '=', '"', '\\', 0, "a=\"x;y\";b=\"k=v\";"},
        {"escape escaped", {{"a", "c:\\dir\\"}, {"b", "say \"hi\""}}, ';', '=', '"', '\\', 0,
         "a=\"c:\\\\dir\\\\\";b=\"say \\\"hi\\\"\";"},
        {"empty dictionary", {}, ';', '=', '"', '\\', 0, ""},
        // keys are written unescaped: one that would split or inject entries is refused
        {"key with entry delimiter", {{"x=1;y", "2"}}, ';', '=', '"', '\\', 0, "<refused>"},
        {"key with quote", {{"a\"b", "2"}}, ';', '=', '"', '\\', 0, "<refused>"},
        {"key with escape", {{"a\\", "2"}}, ';', '=', '"', '\\', 0, "<refused>"},
        {"key with line feed", {{"a\nb", "2"}}, '\n', '=', '"', '\\', 0, "<refused>"},
        {"quote needed without quote byte", {{"a", "x;y"}}, ';', '=', '\0', '\0', 0, "<refused>"},
        {"quote escaping needs an escape byte", {{"a", "x\"y"}}, ';', '=', '"', '\0', 0, "<refused>"},
        {"same delimiters", {{"a", "1"}}, ';', ';', '"', '\\', 0, "<refused>"},
        {"no quoting needed without quote byte", {{"a", "1"}}, ';', '=', '\0', '\0', 0, "a=1;"},
    };
    for (const auto &c : cases) {
        M_hash_dict_t *d = make(c.entries);
        EXPECT_EQ(ser(d, c.delim, c.kv, c.quote, c.escape, c.flags), c.want) << c.name;
        M_hash_dict_destroy(d);
    }
    // No dictionary gives null, whereas an empty dictionary in the table gives an empty string.
    EXPECT_EQ(M_hash_dict_serialize(nullptr, ';', '=', '"', '\\', 0), nullptr);
}

TEST(HashDict, SerialiseBufLeavesBufferOnRefusal)
{
    M_buf_t       *buf = M_buf_create();
    M_buf_add_str(buf, "head|");
    // The good entry comes first on purpose. A writer that appended as it went would already have
    // added "ok=1;" before meeting the bad key, and the next check would see it.
    M_hash_dict_t *d = make({{"ok", "1"}, {"bad;key", "2"}});
    EXPECT_FALSE(M_hash_dict_serialize_buf(d, buf, ';', '=', '"', '\\', 0));
    EXPECT_EQ(std::string(M_buf_peek(buf), M_buf_len(buf)), "head|");
    M_hash_dict_destroy(d);
    d = make({{"ok", "1"}});
    EXPECT_TRUE(M_hash_dict_serialize_buf(d, buf, ';', '=', '"', '\\', 0));
    // A successful call appends, so what the buffer held before stays in front.
    EXPECT_EQ(std::string(M_buf_peek(buf), M_buf_len(buf)), "head|ok=1;");
    EXPECT_FALSE(M_hash_dict_serialize_buf(nullptr, buf, ';', '=', '"', '\\', 0));
    M_hash_dict_destroy(d);
    M_buf_cancel(buf);
}

TEST(HashDict, Deserialise)
{
    // Marks a value that is absent, not a NUL byte: "c=" reads as this, while a pair of quotes
    // reads as an empty string.
    const auto NUL = std::nullopt;
    // Inside quotes an escape takes the next byte with it. In "x\\" the second backslash is used
    // up by the first, so the quote after it closes the value; in "x\";y" the quote belongs to the
    // value, and so does the delimiter behind it.
    struct Case {
        const char            *name;
        std::string            text;
        char                   delim, kv, quote, escape;
        uint32_t               flags;
        std::optional<Entries> want; // nullopt: NULL dictionary
    } cases[] = {
        {"quoted delimiter, empty value", "a=1;b=\"x;y\";c=", ';', '=', '"', '\\', 0,
         Entries{{"a", "1"}, {"b", "x;y"}, {"c", NUL}}},
        {"missing key/value delimiter", "a=1;junk", ';', '=', '"', '\\', 0, std::nullopt},
        {"empty entries skipped", ";;a=1;", ';', '=', '"', '\\', 0, Entries{{"a", "1"}}},
        {"trim", "k = v ", ';', '=', '"', '\\', M_HASH_DICT_DESER_TRIM_WHITESPACE, Entries{{"k", "v"}}},
        {"no trim", "k = v ", ';', '=', '"', '\\', 0, Entries{{"k ", " v "}}},
        {"two quotes give an empty string", "a=\"\"", ';', '=', '"', '\\', 0, Entries{{"a", ""}}},
        {"further delimiters stay in the value", "a=b=c", ';', '=', '"', '\\', 0, Entries{{"a", "b=c"}}},
        {"doubled quote", "n=\"A \"\"B\"\"\"\n", '\n', '=', '"', '"', 0, Entries{{"n", "A \"B\""}}},
        {"escaped escape before the closing quote", "a=\"x\\\\\";b=2", ';', '=', '"', '\\', 0,
         Entries{{"a", "x\\"}, {"b", "2"}}},
        {"escaped quote", "a=\"x\\\";y\";b=2", ';', '=', '"', '\\', 0, Entries{{"a", "x\";y"}, {"b", "2"}}},
        {"trailing escape dropped", "a=x\\", ';', '=', '"', '\\', 0, Entries{{"a", "x"}}},
        {"empty key skipped", "=1;b=2", ';', '=', '"', '\\', 0, Entries{{"b", "2"}}},
        {"quote left open", "a=\"x;b=2", ';', '=', '"', '\\', 0, std::nullopt},
        {"hex forms stay", "v=\"a[01]\"", ';', '=', '"', '\\', 0, Entries{{"v", "a[01]"}}},
        {"key kept as written", "\"k=1\"=2", ';', '=', '"', '\\', 0, Entries{{"\"k=1\"", "2"}}},
        {"empty text", "", ';', '=', '"', '\\', 0, std::nullopt},
    };
    for (const auto &c : cases) {
        // The ordered flag is added to the flags of the case so that the entries can be compared
        // as a list, in the order of the text.
        M_hash_dict_t *d = M_hash_dict_deserialize(c.text.c_str(), c.text.size(), c.delim, c.kv, c.quote, c.escape,
                                                   c.flags | M_HASH_DICT_KEYS_ORDERED);
        if (!c.want) {
            EXPECT_EQ(d, nullptr) << c.name;
        } else {
            // This must stop the test, as contents would otherwise be called with a null
            // dictionary.
            ASSERT_NE(d, nullptr) << c.name;
            EXPECT_EQ(contents(d), *c.want) << c.name;
        }
        // Runs for refused texts too, so destroy has to accept null.
        M_hash_dict_destroy(d);
    }
    // A null text is refused even though the length says there are bytes to read.
    EXPECT_EQ(M_hash_dict_deserialize(nullptr, 5, ';', '=', '"', '\\', 0), nullptr);
    // refused dictionary flags
    EXPECT_EQ(M_hash_dict_deserialize("a=1", 3, ';', '=', '"', '\\', M_HASH_DICT_MULTI_SORTASC), nullptr);
}

// A NUL delimiter either reads back whole or is refused by the writer; it
// never loses the entries after the first.
TEST(HashDict, NulDelimiters)
{
    using namespace std::string_literals;
    struct Case {
        const char *name;
        char        delim, kv;
        // The s suffix builds the string from the literal's full length; without it the text would
        // end at the first NUL and the second entry would be missing from the expectation.
        std::string want; // exact bytes, or "<refused>"
    } cases[] = {
        {"NUL entry delimiter", '\0', '=', "a=1\0b=2\0"s},
        {"NUL key/value delimiter", ';', '\0', "<refused>"},
        {"both NUL", '\0', '\0', "<refused>"},
    };
    for (const auto &c : cases) {
        M_hash_dict_t *d   = make({{"a", "1"}, {"b", "2"}});
        M_buf_t       *buf = M_buf_create();
        // The one byte in front lets a refusal be recognised by a length still at 1, and it is
        // skipped when the written text is taken out below.
        M_buf_add_str(buf, "x");
        const bool ok = M_hash_dict_serialize_buf(d, buf, c.delim, c.kv, '"', '\\', 0);
        std::string got(M_buf_peek(buf) + 1, M_buf_len(buf) - 1);
        EXPECT_EQ(ok ? got : "<refused>"s, c.want) << c.name;
        if (ok) {
            // Passing the length is what carries the second entry across: "a=1\0b=2\0" is 8 bytes,
            // of which a terminated string would show the first 3.
            M_hash_dict_t *back = M_hash_dict_deserialize(got.data(), got.size(), c.delim, c.kv, '"', '\\',
                                                          M_HASH_DICT_KEYS_ORDERED);
            EXPECT_EQ(contents(back), contents(d)) << c.name;
            M_hash_dict_destroy(back);
        } else {
            EXPECT_EQ(M_buf_len(buf), 1u) << c.name;
        }
        // The string form has no length to carry entries past a NUL.
        EXPECT_EQ(M_hash_dict_serialize(d, c.delim, c.kv, '"', '\\', 0), nullptr) << c.name;
        M_buf_cancel(buf);
        M_hash_dict_destroy(d);
    }

    // Reading splits all the given bytes; each entry ends at its first NUL.
    struct Read {
        // In "a=1\0x;b=2" the value of "a" ends at the NUL and the "x" is dropped, but "b" is
        // still read. A lone NUL after the last delimiter counts as an empty entry. The last
        // literal is written in two pieces because "\01" would be read as one octal escape.
        const char            *name;
        std::string            text;
        char                   delim, kv;
        std::optional<Entries> want;
    } reads[] = {
        {"entries after a NUL delimiter", "a=1\0b=2\0"s, '\0', '=', Entries{{"a", "1"}, {"b", "2"}}},
        {"text past a NUL inside an entry", "a=1\0x;b=2"s, ';', '=', Entries{{"a", "1"}, {"b", "2"}}},
        {"length counting the terminator", "a=1;\0"s, ';', '=', Entries{{"a", "1"}}},
        {"NUL key/value delimiter", "a\0" "1;"s, ';', '\0', std::nullopt},
    };
    for (const auto &r : reads) {
        M_hash_dict_t *d = M_hash_dict_deserialize(r.text.data(), r.text.size(), r.delim, r.kv, '"', '\\',
                                                   M_HASH_DICT_KEYS_ORDERED);
        if (!r.want) {
            EXPECT_EQ(d, nullptr) << r.name;
        } else {
            ASSERT_NE(d, nullptr) << r.name;
            EXPECT_EQ(contents(d), *r.want) << r.name;
        }
        M_hash_dict_destroy(d);
    }
}

TEST(HashDict, KeysAndValues)
{
    M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    EXPECT_TRUE(M_hash_dict_insert(d, "Amount", "1.00"));
    EXPECT_STREQ(M_hash_dict_get_direct(d, "AMOUNT"), "1.00");
    // A key must have at least one character; a null value, by contrast, is accepted further down.
    EXPECT_FALSE(M_hash_dict_insert(d, "", "x"));
    EXPECT_FALSE(M_hash_dict_insert(d, nullptr, "x"));
    EXPECT_TRUE(M_hash_dict_insert(d, "nullval", nullptr));
    // Starting from a non-null text proves that the lookup writes NULL for a key that exists
    // without a value.
    const char *v = "sentinel";
    EXPECT_TRUE(M_hash_dict_get(d, "nullval", &v));
    EXPECT_EQ(v, nullptr);
    // The default stands in for a NULL value as well as for a missing key. Code that must tell the
    // two apart needs M_hash_dict_get, whose result says whether the key exists.
    EXPECT_STREQ(M_hash_dict_get_direct_default(d, "nullval", "def"), "def");
    EXPECT_STREQ(M_hash_dict_get_direct_default(d, "missing", "def"), "def");
    EXPECT_STREQ(M_hash_dict_get_direct_default(d, "amount", "def"), "1.00");
    EXPECT_TRUE(M_hash_dict_remove(d, "AMOUNT"));
    // The out pointer may be null when just the presence of the key matters.
    EXPECT_FALSE(M_hash_dict_get(d, "amount", nullptr));
    M_hash_dict_destroy(d);

    struct Case {
        uint32_t    flags;
        const char *stored;
    } cases[] = {
        {M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_UPPER, "AMOUNT"},
        {M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_LOWER, "amount"},
        {M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_UPPER | M_HASH_DICT_KEYS_LOWER, "amount"},
        {M_HASH_DICT_NONE, "Amount"},
    };
    // When both case flags are given, lower case wins.
    for (const auto &c : cases) {
        d = make({{"Amount", "1"}}, c.flags);
        EXPECT_EQ(contents(d), (Entries{{c.stored, "1"}})) << c.flags;
        M_hash_dict_destroy(d);
    }

    // multi-value: sorted values, last-value lookups, removal by index
    d = M_hash_dict_create(16, 75, M_HASH_DICT_MULTI_VALUE | M_HASH_DICT_MULTI_SORTDESC | M_HASH_DICT_MULTI_GETLAST);
    ASSERT_TRUE(M_hash_dict_is_multi(d));
    // The values go in as b, c, a and are kept in descending order as c, b, a. Index 0 is
    // therefore "c", and a plain lookup, which takes the last value with this flag, gives "a".
    for (const char *x : {"b", "c", "a"})
        M_hash_dict_insert(d, "k", x);
    size_t n = 0;
    EXPECT_TRUE(M_hash_dict_multi_len(d, "k", &n));
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(M_hash_dict_multi_get_direct(d, "k", 0), "c");
    EXPECT_STREQ(M_hash_dict_get_direct(d, "k"), "a");
    EXPECT_EQ(ser(d, ';', '=', '"', '\\', 0), "k=c;k=b;k=a;");
    EXPECT_TRUE(M_hash_dict_multi_remove(d, "k", 1));
    // Later values move down after a removal: with "b" gone from index 1, "a" takes its place.
    EXPECT_STREQ(M_hash_dict_multi_get_direct(d, "k", 1), "a");
    M_hash_dict_t *copy = M_hash_dict_duplicate(d);
    // Destroying the source before reading the copy shows that the copy does not lean on its
    // storage.
    M_hash_dict_destroy(d);
    EXPECT_EQ(ser(copy, ';', '=', '"', '\\', 0), "k=c;k=a;");
    M_hash_dict_destroy(copy);

    // A sort order for values is refused unless the dictionary is also flagged as multi-value.
    EXPECT_EQ(M_hash_dict_create(16, 75, M_HASH_DICT_MULTI_SORTASC), nullptr);
}

TEST(HashDict, MergeAndEnumerate)
{
    M_hash_dict_t *a = make({{"x", "1"}, {"y", "2"}});
    M_hash_dict_t *b = make({{"y", "3"}, {"z", "4"}});
    // Merging consumes the source, so b is not destroyed afterwards. The value for "y" is
    // replaced, yet the key keeps its place between "x" and "z".
    M_hash_dict_merge(&a, b);
    EXPECT_EQ(contents(a), (Entries{{"x", "1"}, {"y", "3"}, {"z", "4"}}));
    M_hash_dict_t *none = nullptr;
    // A null destination is allowed and ends up holding the source's entries. From here on a
    // belongs to the merge and must not be used.
    M_hash_dict_merge(&none, a);
    EXPECT_EQ(M_hash_dict_num_keys(none), 3u);
    M_hash_dict_destroy(none);

    M_hash_dict_t      *empty = M_hash_dict_create(16, 75, 0);
    M_hash_dict_enum_t *e     = nullptr;
    EXPECT_EQ(M_hash_dict_enumerate(empty, &e), 0u);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(ser(empty, ';', '=', '"', '\\', 0), "");
    M_hash_dict_destroy(empty);
}

// Any dictionary either reads back unchanged or is refused: keys and values
// with delimiters, quotes, escapes, line feeds and white space never alter
// the data or inject entries.
TEST(HashDict, RoundTripOrRefuse)
{
    // The syntaxes cover both ways of escaping: with a separate escape byte, and with the quote
    // doubled.
    struct Syntax {
        char delim, kv, quote, escape;
    } syntaxes[] = {{';', '=', '"', '\\'}, {'\n', '=', '"', '"'}, {'|', ':', '\'', '\''}, {'&', '=', '"', '\\'}};
    // Contains the delimiters, quotes and escapes of all four syntaxes, along with white space,
    // brackets and two bytes that are not printable ASCII, so that a byte special in one syntax
    // turns up as plain data in another.
    const std::string alphabet = "ab \t\n\r;=|:&\"'\\[]\x01\xE9";
    // The fixed seed gives the same sequence on each run, so a reported iteration number can be
    // reproduced and the totals checked at the end stay stable.
    std::mt19937      rng(1234);
    auto              rnd_str = [&](size_t maxlen) {
        std::string s;
        size_t      n = rng() % (maxlen + 1);
        for (size_t i = 0; i < n; i++)
            s += alphabet[rng() % alphabet.size()];
        return s;
    };
    int refused = 0, round_tripped = 0;
    for (int iter = 0; iter < 3000; iter++) {
        const Syntax &sx    = syntaxes[iter % 4];
        uint32_t      flags = static_cast<uint32_t>(rng() % 4); // quote flags; hex and CRLF are one-way forms
        std::map<std::string, std::optional<std::string>> model;
        M_hash_dict_t                                   *d = M_hash_dict_create(16, 75, M_HASH_DICT_KEYS_ORDERED);
        size_t                                           n = 1 + rng() % 4;
        for (size_t i = 0; i < n; i++) {
            // The leading "k" keeps the key from being empty, which insert would refuse. Two
            // random keys may coincide; then both dictionary and model keep the later value.
            std::string k = "k" + (rng() % 3 == 0 ? rnd_str(3) : std::to_string(i));
            std::optional<std::string> v;
            if (rng() % 6 != 0)
                v = rnd_str(8);
            M_hash_dict_insert(d, k.c_str(), v ? v->c_str() : nullptr);
            model[k] = v;
        }
        char *text = M_hash_dict_serialize(d, sx.delim, sx.kv, sx.quote, sx.escape, flags);
        if (text == nullptr) {
            // refused only for a key that cannot be written
            bool bad_key = false;
            for (const auto &[k, v] : model)
                bad_key |= k.find_first_of(std::string{sx.delim, sx.kv, sx.quote, sx.escape}) != std::string::npos;
            // The check runs one way. A key with a special byte that does get written is judged by
            // the other branch, where it must read back unchanged.
            EXPECT_TRUE(bad_key) << iter;
            refused++;
        } else {
            // strlen is enough here, because neither the alphabet nor the four syntaxes contain a
            // NUL.
            M_hash_dict_t *back = M_hash_dict_deserialize(text, strlen(text), sx.delim, sx.kv, sx.quote, sx.escape,
                                                          M_HASH_DICT_KEYS_ORDERED);
            std::map<std::string, std::optional<std::string>> got;
            // A null dictionary leaves got empty. Since the model holds at least one entry, the
            // comparison below then fails with the text shown.
            if (back != nullptr) {
                for (const auto &[k, v] : contents(back))
                    got[k] = v;
            }
            EXPECT_EQ(got, model) << iter << " text: " << text;
            M_hash_dict_destroy(back);
            round_tripped++;
            M_free(text);
        }
        M_hash_dict_destroy(d);
    }
    // These floors keep the test from passing without testing much, for instance if the writer
    // began to refuse nearly everything.
    EXPECT_GT(refused, 100);
    EXPECT_GT(round_tripped, 1000);
}


// The form each value is written in, over many lengths (the writer tests
// several bytes at a time): the rules spelt out byte by byte.
TEST(HashDict, SerialiseFormsFollowTheRules)
{
    // The third syntax has a quote but no escape and the fourth has neither, so refusals caused by
    // values are reached as well as those caused by keys.
    struct Syntax {
        char delim, kv, quote, escape;
    } syntaxes[] = {{';', '=', '"', '\\'}, {'\n', '=', '"', '"'}, {'|', ':', '\'', '\0'}, {'&', '=', '\0', '\0'}};
    const std::string alphabet = "abcdefgh \t;=|:&\"'\\\n\x01\xE9";
    std::mt19937      rng(77);
    // A second, deliberately simple statement of the writer's rules. It first rejects keys, then
    // decides on quoting and escaping from the whole value, and only then builds the text, because
    // the opening quote depends on bytes further on.
    auto expected = [](const std::string &k, const std::string &v, const Syntax &sx, uint32_t flags) -> std::string {
        // White space is spelt out as the space and the range from tab to carriage return, so the
        // result does not depend on the locale.
        auto is_ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        for (char c : k) {
            if (c == sx.delim || c == sx.kv || (sx.quote != 0 && c == sx.quote) || (sx.escape != 0 && c == sx.escape))
                return "<refused>";
        }
        // The two flags are separate because a delimiter or outer white space needs quotes alone,
        // while a quote or escape byte in the value needs both quotes and escaping.
        bool escape = false, quote = (flags & M_HASH_DICT_SER_FLAG_ALWAYS_QUOTE) != 0;
        for (char c : v) {
            if ((sx.quote != 0 && c == sx.quote) || (sx.escape != 0 && c == sx.escape))
                escape = true;
            if (c == sx.delim || c == sx.kv)
                quote = true;
        }
        // The test for empty has to come first, as front and back are undefined on an empty
        // string.
        if (v.empty() || is_ws(v.front()) || is_ws(v.back()))
            quote = true;
        if ((quote || escape) && sx.quote == 0)
            return "<refused>";
        std::string out = k + sx.kv;
        if (!quote && !escape)
            return out + v + sx.delim;
        out += sx.quote;
        for (char c : v) {
            if (escape && (c == sx.quote || c == sx.escape)) {
                // Reached when a value needs escaping and there is no escape byte. With the third
                // syntax a'b is refused, while a|b is simply written as 'a|b'.
                if (sx.escape == 0)
                    return "<refused>";
                out += sx.escape;
            }
            out += c;
        }
        return out + sx.quote + sx.delim;
    };
    for (int iter = 0; iter < 4000; iter++) {
        const Syntax  &sx    = syntaxes[iter % 4];
        // The syntax changes with each iteration and this flag with each group of four, so every
        // syntax is tried both ways: of its 1000 runs, 200 ask for quotes throughout.
        const uint32_t flags = (iter / 4) % 5 == 0 ? M_HASH_DICT_SER_FLAG_ALWAYS_QUOTE : 0;
        std::string    k     = "key";
        std::string    v;
        // Keys come out 3 to 22 bytes long and values 0 to 39, so a special byte can fall at many
        // different offsets.
        const size_t   klen = rng() % 20, vlen = rng() % 40;
        // mostly plain text, one special byte now and then at any position
        for (size_t i = 0; i < klen; i++)
            k += rng() % 12 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>('a' + rng() % 8);
        for (size_t i = 0; i < vlen; i++)
            v += rng() % 12 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>('a' + rng() % 8);
        M_hash_dict_t *d = make({{k, v}}, M_HASH_DICT_NONE);
        EXPECT_EQ(ser(d, sx.delim, sx.kv, sx.quote, sx.escape, flags), expected(k, v, sx, flags))
            << iter << " key \"" << k << "\" value \"" << v << "\"";
        M_hash_dict_destroy(d);
    }
}

// Copies held by a dictionary never move while other entries come and go,
// and a replaced or removed value is wiped at once.
TEST(HashDict, StoredCopiesStayPutAndReleasedOnesAreWiped)
{
    M_hash_dict_t           *d = M_hash_dict_create(4, 75, M_HASH_DICT_NONE);
    std::vector<std::string> vals;
    // Borrowed pointers into the dictionary's own storage, kept to detect whether a stored value
    // changes its address.
    std::vector<const char *> ptrs;
    // The lengths vary with the index: i = 1 gives one letter plus "|1", 3 bytes, while i = 13
    // gives 253 letters plus "|13", 256 bytes. The index at the end makes the values distinct.
    for (size_t i = 0; i < 300; i++) {
        // lengths around every slot size and beyond the largest
        vals.push_back(std::string(i % 13 == 0 ? 240 + i % 40 : i % 70, static_cast<char>('a' + i % 26)) + "|" +
                       std::to_string(i));
        std::string k = "k" + std::to_string(i);
        ASSERT_TRUE(M_hash_dict_insert(d, k.c_str(), vals.back().c_str()));
        ptrs.push_back(M_hash_dict_get_direct(d, k.c_str()));
    }
    for (size_t i = 0; i < 300; i++) {
        std::string k = "k" + std::to_string(i);
        // Compares addresses, not text; the line after it compares the text.
        EXPECT_EQ(M_hash_dict_get_direct(d, k.c_str()), ptrs[i]) << i;
        EXPECT_STREQ(ptrs[i], vals[i].c_str()) << i;
    }

    ASSERT_TRUE(M_hash_dict_insert(d, "pan", "4111111111111111"));
    const char *old = M_hash_dict_get_direct(d, "pan");
    ASSERT_TRUE(M_hash_dict_insert(d, "pan", "x"));
    // The explicit length makes the search cover all 16 former bytes, even if a zero now stands at
    // the front. The new value "x" has no digits, so a hit could only be a remnant.
    EXPECT_EQ(std::string(old, 16).find("1111"), std::string::npos);
    ASSERT_TRUE(M_hash_dict_insert(d, "cvv", "9876543210987"));
    old = M_hash_dict_get_direct(d, "cvv");
    ASSERT_TRUE(M_hash_dict_remove(d, "cvv"));
    EXPECT_EQ(std::string(old, 13).find("543"), std::string::npos);

    // churn: removed copies are reused, the rest untouched
    for (int round = 0; round < 50; round++) {
        // Every third key is removed and inserted again, 100 keys in each of 50 rounds. Their
        // entries in ptrs go stale here and must not be used again.
        for (size_t i = 0; i < 300; i += 3) {
            std::string k = "k" + std::to_string(i);
            ASSERT_TRUE(M_hash_dict_remove(d, k.c_str()));
            ASSERT_TRUE(M_hash_dict_insert(d, k.c_str(), vals[i].c_str()));
        }
    }
    // Starts at 1 to look at keys the churn left alone; their addresses must still be those
    // recorded at the start.
    for (size_t i = 1; i < 300; i += 3)
        EXPECT_EQ(M_hash_dict_get_direct(d, ("k" + std::to_string(i)).c_str()), ptrs[i]) << i;

    // copies and merges keep their own storage
    M_hash_dict_t *copy = M_hash_dict_duplicate(d);
    M_hash_dict_t *other = make({{"k1", "replaced"}, {"new", "v"}}, M_HASH_DICT_NONE);
    M_hash_dict_merge(&copy, other);
    // The original goes before the copy is read, so a value shared between them would show up
    // here.
    M_hash_dict_destroy(d);
    EXPECT_STREQ(M_hash_dict_get_direct(copy, "k1"), "replaced");
    EXPECT_STREQ(M_hash_dict_get_direct(copy, "new"), "v");
    EXPECT_STREQ(M_hash_dict_get_direct(copy, "k299"), vals[299].c_str());
    // The 300 numbered keys plus "pan" and "new" make 302; "cvv" was removed, and "k1" was already
    // there when the merge replaced it.
    EXPECT_EQ(M_hash_dict_num_keys(copy), 302u);
    M_hash_dict_destroy(copy);
}

} // namespace

// Multi-value dictionaries against a model: random inserts (repeated keys in
// any case, NULL and long values), key and value removals, lookups, then
// enumeration order, counts, duplicate, serialised text and merge.
namespace {

struct ModelKey {
    std::string                             name; // as first inserted
    // Kept in the order the dictionary should report, with nullopt for NULL. The list is not left
    // empty: remove_at drops the key along with its last value, and check_against relies on that
    // when it takes the front or back.
    std::vector<std::optional<std::string>> vals;
};

std::string lower_of(std::string s)
{
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A reference version of a multi-value dictionary, built on linear searches so that its rules are
// easy to see. It reads the same flags as the real one, and the test applies each change to both
// before comparing them.
struct MultiModel {
    uint32_t              flags;
    std::vector<ModelKey> keys; // in insertion order

    bool casecmp() const { return (flags & M_HASH_DICT_CASECMP) != 0; }
    std::string norm(const std::string &k) const { return casecmp() ? lower_of(k) : k; }

    // The pointer refers into keys, so it is valid just until a key is added or removed.
    ModelKey *find(const std::string &k)
    {
        for (auto &mk : keys)
            if (norm(mk.name) == norm(k))
                return &mk;
        return nullptr;
    }

    void insert(const std::string &k, const std::optional<std::string> &v)
    {
        ModelKey *mk = find(k);
        if (mk == nullptr) {
            // The spelling of the first insert is kept. With case ignored, a later "KEY3" adds its
            // value under an existing "Key3" and does not rename it.
            keys.push_back({k, {}});
            mk = &keys.back();
        }
        if (flags & (M_HASH_DICT_MULTI_SORTASC | M_HASH_DICT_MULTI_SORTDESC)) {
            const bool desc = (flags & M_HASH_DICT_MULTI_SORTDESC) != 0;
            // upper_bound places a new value behind equal ones, so equals stay in insertion order.
            // The order is that of text: "v10" comes before "v2". The comparison dereferences both
            // sides, so sorted variants must not be given NULL values.
            auto       pos  = std::upper_bound(mk->vals.begin(), mk->vals.end(), v, [desc](const auto &a, const auto &b) {
                return desc ? *a > *b : *a < *b;
            });
            mk->vals.insert(pos, v);
        } else {
            mk->vals.push_back(v);
        }
    }

    bool remove(const std::string &k)
    {
        for (size_t i = 0; i < keys.size(); i++) {
            if (norm(keys[i].name) == norm(k)) {
                keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
        }
        return false;
    }

    bool remove_at(const std::string &k, size_t idx)
    {
        ModelKey *mk = find(k);
        if (mk == nullptr || idx >= mk->vals.size())
            return false;
        // Removing the last value removes the key as well, which keeps the number of keys in step
        // with the dictionary.
        if (mk->vals.size() == 1)
            return remove(k);
        mk->vals.erase(mk->vals.begin() + static_cast<std::ptrdiff_t>(idx));
        return true;
    }

    // Keys in enumeration order (ordered tables).
    std::vector<const ModelKey *> order() const
    {
        std::vector<const ModelKey *> out;
        for (const auto &mk : keys)
            out.push_back(&mk);
        if (flags & (M_HASH_DICT_KEYS_SORTASC | M_HASH_DICT_KEYS_SORTDESC)) {
            const bool desc = (flags & M_HASH_DICT_KEYS_SORTDESC) != 0;
            // Compares names in the same normalised form as lookups do. No two keys are equal in
            // that form, since insert would have joined them, so the order is fully determined.
            std::stable_sort(out.begin(), out.end(), [&](const ModelKey *a, const ModelKey *b) {
                return desc ? norm(a->name) > norm(b->name) : norm(a->name) < norm(b->name);
            });
        }
        return out;
    }

    // What contents should return for an ordered dictionary: the keys in order, each repeated for
    // its values.
    Entries entries() const
    {
        Entries out;
        for (const ModelKey *mk : order())
            for (const auto &v : mk->vals)
                out.emplace_back(mk->name, v);
        return out;
    }

    size_t num_values() const
    {
        size_t n = 0;
        for (const auto &mk : keys)
            n += mk.vals.size();
        return n;
    }
};

// Enumeration of an unordered table grouped by key: each key's values must
// come one after another.
std::map<std::string, std::vector<std::optional<std::string>>> grouped(const Entries &e, std::string *err)
{
    std::map<std::string, std::vector<std::optional<std::string>>> out;
    std::string                                                    last;
    for (const auto &[k, v] : e) {
        // A key already recorded that returns after a different one means its values were split:
        // k1, k2, k1 sets the error, k1, k1, k2 does not. Starting with an empty last is harmless,
        // as keys are not empty.
        if (k != last && out.count(k) != 0)
            *err = "values of " + k + " not together";
        out[k].push_back(v);
        last = k;
    }
    return out;
}

// Compares the dictionary with the model from all sides: counts, enumeration and lookups by index
// and by key. A failed ASSERT leaves just this function, so callers that must stop wrap the call
// in ASSERT_NO_FATAL_FAILURE.
void check_against(const M_hash_dict_t *d, const MultiModel &m, const std::string &where)
{
    SCOPED_TRACE(where);
    ASSERT_EQ(M_hash_dict_num_keys(d), m.keys.size());
    M_hash_dict_enum_t *en = nullptr;
    // Enumeration reports the number of values, not of keys, so a key with three values counts as
    // three.
    EXPECT_EQ(M_hash_dict_enumerate(d, &en), m.num_values());
    M_hash_dict_enumerate_free(en);
    const Entries got = contents(d);
    if (m.flags & M_HASH_DICT_KEYS_ORDERED) {
        EXPECT_EQ(got, m.entries());
    } else {
        std::string err;
        // Without ordered keys the sequence of keys is left open, but the order of values within a
        // key is still compared.
        EXPECT_EQ(grouped(got, &err), grouped(m.entries(), &err));
        EXPECT_EQ(err, "");
    }
    for (const auto &mk : m.keys) {
        size_t len = 0;
        EXPECT_TRUE(M_hash_dict_multi_len(d, mk.name.c_str(), &len));
        EXPECT_EQ(len, mk.vals.size()) << mk.name;
        // Goes one index past the last value on purpose, to check that this lookup is refused.
        for (size_t i = 0; i <= mk.vals.size(); i++) {
            const char *v  = nullptr;
            const bool  ok = M_hash_dict_multi_get(d, mk.name.c_str(), i, &v);
            EXPECT_EQ(ok, i < mk.vals.size()) << mk.name << " " << i;
            if (ok && i < mk.vals.size()) {
                EXPECT_EQ(v ? std::optional<std::string>(v) : std::nullopt, mk.vals[i]) << mk.name << " " << i;
            }
        }
        const auto &want = (m.flags & M_HASH_DICT_MULTI_GETLAST) ? mk.vals.back() : mk.vals.front();
        const char *v    = nullptr;
        EXPECT_TRUE(M_hash_dict_get(d, mk.name.c_str(), &v));
        EXPECT_EQ(v ? std::optional<std::string>(v) : std::nullopt, want) << mk.name;
    }
}

} // namespace

TEST(HashDict, MultiValueAgainstModel)
{
    const uint32_t base     = M_HASH_DICT_MULTI_VALUE | M_HASH_DICT_STATIC_SEED;
    // The first four variants enumerate in a defined order and are compared exactly; the last two
    // do not and are compared by key.
    const uint32_t variants[] = {
        base | M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED,
        base | M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_MULTI_GETLAST,
        base | M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_MULTI_SORTASC,
        base | M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_KEYS_SORTASC | M_HASH_DICT_MULTI_SORTDESC,
        base | M_HASH_DICT_CASECMP,
        base | M_HASH_DICT_MULTI_GETLAST,
    };
    for (const uint32_t flags : variants) {
        SCOPED_TRACE(flags);
        const bool   sorted_vals = (flags & (M_HASH_DICT_MULTI_SORTASC | M_HASH_DICT_MULTI_SORTDESC)) != 0;
        // Seeding with the flags gives each variant its own sequence, the same on every run.
        std::mt19937 rng(flags);
        auto         pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        auto         key  = [&]() {
            // There are 14 names, and upper-casing can alter just the "e" and the "y", giving 4
            // spellings each. That makes 14 keys when case is ignored and up to 56 when it counts,
            // few enough for frequent repeats.
            std::string k = "Key" + std::to_string(pick(14));
            for (auto &c : k)
                if (pick(2) == 0)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return k;
        };
        auto value = [&]() -> std::optional<std::string> {
            const size_t r = pick(20);
            // NULL is left out for sorted variants because the model's comparison cannot handle
            // it; the draw then falls through to a short value.
            if (r == 0 && !sorted_vals)
                return std::nullopt;
            if (r == 1)
                return std::string(300 + pick(50), static_cast<char>('a' + pick(26)));
            return "v" + std::to_string(pick(30));
        };

        M_hash_dict_t *d = M_hash_dict_create(4, 75, flags);
        MultiModel     m{flags, {}};
        for (int step = 0; step < 3000; step++) {
            // Of 20 draws, 11 insert, 2 remove a key, 4 remove a single value and 3 look up a
            // length, so the dictionary tends to grow while removals still occur often.
            const size_t op = pick(20);
            std::string  k  = key();
            if (op < 11) {
                auto v = value();
                ASSERT_TRUE(M_hash_dict_insert(d, k.c_str(), v ? v->c_str() : nullptr));
                m.insert(k, v);
            } else if (op < 13) {
                EXPECT_EQ(M_hash_dict_remove(d, k.c_str()), m.remove(k)) << step;
            } else if (op < 17) {
                const ModelKey *mk  = m.find(k);
                // The index may equal the number of values, or refer to a key that does not exist;
                // both sides must then report failure and change nothing.
                const size_t    idx = pick(mk ? mk->vals.size() + 1 : 2);
                EXPECT_EQ(M_hash_dict_multi_remove(d, k.c_str(), idx), m.remove_at(k, idx)) << step;
            } else {
                // The odd start value shows that the length is set to 0 for a missing key, not
                // left as it was.
                size_t len = 99;
                EXPECT_EQ(M_hash_dict_multi_len(d, k.c_str(), &len), m.find(k) != nullptr);
                EXPECT_EQ(len, m.find(k) ? m.find(k)->vals.size() : 0u);
            }
            if (step % 100 == 99) {
                ASSERT_NO_FATAL_FAILURE(check_against(d, m, "step " + std::to_string(step)));
            }
        }

        M_hash_dict_t *dup = M_hash_dict_duplicate(d);
        ASSERT_NO_FATAL_FAILURE(check_against(dup, m, "duplicate"));
        if (flags & M_HASH_DICT_KEYS_ORDERED) {
            std::string want;
            for (const auto &[k, v] : m.entries())
                want += k + "=" + v.value_or("") + ";";
            EXPECT_EQ(ser(d, ';', '=', '"', '\\', 0), want);
            EXPECT_EQ(ser(dup, ';', '=', '"', '\\', 0), want);
        }

        // Merging adds the source's values in its enumeration order.
        M_hash_dict_t *src = M_hash_dict_create(4, 75, flags);
        for (int i = 0; i < 40; i++) {
            std::string k = key();
            auto        v = value();
            M_hash_dict_insert(src, k.c_str(), v ? v->c_str() : nullptr);
        }
        // The source has to be read before the merge below, which consumes it.
        for (const auto &[k, v] : contents(src))
            m.insert(k, v);
        M_hash_dict_merge(&d, src);
        ASSERT_NO_FATAL_FAILURE(check_against(d, m, "merge"));

        // Removing every value one at a time empties the table.
        while (!m.keys.empty()) {
            // A copy is needed, since remove_at erases the model key this name lives in once its
            // last value goes.
            const std::string k = m.keys.front().name;
            EXPECT_TRUE(M_hash_dict_multi_remove(d, k.c_str(), m.keys.front().vals.size() - 1));
            m.remove_at(k, m.keys.front().vals.size() - 1);
        }
        // With no keys left, this covers the empty case: zero counts and an enumeration that
        // yields nothing.
        check_against(d, m, "emptied");
        M_hash_dict_destroy(dup);
        M_hash_dict_destroy(d);
    }
}

// A value given by its length: the bytes after it are never read (each one
// sits at the end of its own heap block), a NUL among them ends it, and it
// replaces a former value as an insert does; short and long values, pooled
// and not.
TEST(HashDict, InsertLenReadsOnlyItsBytes)
{
    const std::string big(70000, 'v');
    const struct {
        std::string bytes;
        // May be smaller than the size of bytes: "abcdef" with length 3 must be stored as "abc".
        size_t      len;
        std::string want;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcdef", 3, "abc"},
        {std::string("ab\0cd", 5), 5, "ab"},
        {"", 0, ""},
        {big, big.size(), big},
        {big + "tail", big.size(), big},
    };
    // Covers a plain dictionary, one that ignores case and keeps key order, and one with several
    // values per key, as the last must add where the others replace.
    for (uint32_t flags : {0u, static_cast<uint32_t>(M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED),
                           static_cast<uint32_t>(M_HASH_DICT_MULTI_VALUE)}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " len " << c.len);
            // The block is exactly as long as the value and has no terminator, so a memory checker
            // can report a read of even one byte too many. For length 0 one byte is allocated but
            // left unset, and it must not be read either.
            auto *heap = static_cast<char *>(M_malloc(c.len > 0 ? c.len : 1));
            std::memcpy(heap, c.bytes.data(), c.len);
            M_hash_dict_t *d = M_hash_dict_create(4, 75, flags);
            ASSERT_TRUE(M_hash_dict_insert(d, "k", "former"));
            ASSERT_TRUE(M_hash_dict_insert_len(d, "k", heap, c.len));
            // Freed before the value is read back, so the dictionary must have made its own copy.
            M_free(heap);
            const char *v = nullptr;
            if ((flags & M_HASH_DICT_MULTI_VALUE) != 0) {
                size_t n = 0;
                ASSERT_TRUE(M_hash_dict_multi_len(d, "k", &n));
                EXPECT_EQ(n, 2u); // added beside the former
                v = M_hash_dict_multi_get_direct(d, "k", 1);
            } else {
                EXPECT_EQ(M_hash_dict_num_keys(d), 1u);
                v = M_hash_dict_get_direct(d, "k");
            }
            // Length 0 has to store an empty string rather than NULL; stopping here also keeps a
            // null from reaching the std::string constructor.
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(std::string(v), c.want);
            M_hash_dict_destroy(d);
        }
    }
}
