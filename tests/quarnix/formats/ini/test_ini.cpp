// INI reader and writer: layout kept byte for byte, dialects, duplicate keys,
// multi-valued keys, placement of new keys, renames and safe file writes.
#include "quarnix/formats/ini/ini_helpers.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ini_test;

namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, which then fails any comparison with expected text.
std::string slurp(const std::string &path)
{
    std::ifstream     f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

// Reads each text and writes it with the same settings. The texts already have the spacing their
// padding value produces, name=value#trailing for 0 and name = value # trailing for 15, so any
// difference in the output is layout the document lost.
TEST(IniReadWrite, LayoutRoundTripsByteForByte)
{
    struct Case {
        const char *name;
        uint32_t    padding;
        const char *line_ending;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"compact", 0, nullptr,
         "# top comment\n\ntop=1\n[Section One]#header\nname=value#trailing\nempty=\nbare\nquoted=\" spaced \"\n"
         "\n#   indented comment\n[two]\nx=y\n"},
        {"padded", 15, nullptr,
         "# top comment\n\ntop = 1\n[Section One] # header\nname = value # trailing\nempty = \nbare\n"
         "quoted = \" spaced \"\nhash = \"a#b\"\n\n[two]\nx = y # it's\n"},
        {"crlf", 15, "\r\n", "# c\r\n[s]\r\nk = v\r\n\r\n[t]\r\nz = 1\r\n"},
    };
    for (const auto &c : cases) {
        auto s = dialect('"', '\\', c.padding);
        // The line ending is a writer setting and is not learned from the input, so the CRLF case
        // has to name it. With nullptr the writer keeps its default, which the first two cases
        // expect to be a plain line feed.
        M_ini_settings_writer_set_line_ending(s.get(), c.line_ending);
        auto ini = read(c.text, s.get());
        ASSERT_NE(ini, nullptr) << c.name;
        EXPECT_EQ(write(ini.get(), s.get()), c.text) << c.name;
        // Writing again gives the same text.
        EXPECT_EQ(write(ini.get(), s.get()), c.text) << c.name;
    }
}

TEST(IniWrite, SpaceAfterCommentCharacter)
{
    // Flag 8 puts a space after the comment character unless the text starts
    // with whitespace; an empty text does not, so it gets the space too.
    struct {
        uint32_t    padding;
        const char *text;
        const char *written;
    } cases[] = {
        {8, "#x\n#\n#\tx\n# x\n", "# x\n# \n#\tx\n# x\n"},
        {0, "#x\n#\n#\tx\n", "#x\n#\n#\tx\n"},
        {4, "#\n", "#\n"},
    };
    // The zero case shows that nothing is added without the flag, and the case with 4 that another
    // padding bit does not bring the space in. A comment that already starts with a space or tab
    // gets no second one.
    for (const auto &c : cases) {
        auto s   = dialect('"', '\\', c.padding);
        auto ini = read(c.text, s.get());
        ASSERT_NE(ini, nullptr);
        EXPECT_EQ(write(ini.get(), s.get()), c.written) << c.padding;
    }
}

TEST(IniRead, LinesAndValues)
{
    auto s   = dialect('"', '\\', 15);
    // Only the double quote is a quote character here. The # inside "x # y" is therefore data and
    // the quotes are dropped from the value, while the single quotes of m stay part of it.
    auto ini = read("bare\nempty=\nnocomment # note\n[S]\nk = \"x # y\" # real\nm = 'a' b\n"
                    "esc = \"say \\\"hi\\\"\"\n",
                    s.get());
    ASSERT_NE(ini, nullptr);
    struct Case {
        const char *key;
        const char *val; // nullptr: NULL value
    };
    // The keys are looked up in a different case from the text, s/k under the header [S] and S/M
    // for the line m, so this also checks that names match without regard to case.
    const Case cases[] = {
        {"bare", nullptr}, {"empty", ""}, {"nocomment", nullptr}, {"s/k", "x # y"}, {"S/M", "'a' b"},
        {"s/esc", "say \"hi\""},
    };
    // Presence and count come first because a NULL value alone does not tell a key without a
    // delimiter from a key that is missing.
    for (const auto &c : cases) {
        ASSERT_TRUE(M_ini_kv_has_key(ini.get(), c.key)) << c.key;
        ASSERT_EQ(M_ini_kv_len(ini.get(), c.key), 1u) << c.key;
        const char *v = M_ini_kv_get_direct(ini.get(), c.key, 0);
        if (c.val == nullptr)
            EXPECT_EQ(v, nullptr) << c.key;
        else
            EXPECT_STREQ(v, c.val) << c.key;
    }
    // The comment of a key without a delimiter keeps its leading space.
    const M_ini_elements_t *root = M_ini_section_get_direct(ini.get(), NULL);
    // Index 2 counts the lines before the header: bare is 0, empty is 1, nocomment is 2.
    EXPECT_STREQ(M_ini_element_kv_get_comment(M_ini_elements_at(root, 2)), " note");
    const M_ini_elements_t *sect = M_ini_section_get_direct(ini.get(), "s");
    ASSERT_NE(sect, nullptr);
    // After a value the blank before the comment text is dropped, unlike the comment checked
    // above.
    EXPECT_STREQ(M_ini_element_kv_get_comment(M_ini_elements_at(sect, 0)), "real");
    // Both comments come out with one space after the #. The text " note" brings its own, and
    // "real" gets it from the padding. The input line empty= gains blanks around its delimiter,
    // the one visible change.
    EXPECT_EQ(write(ini.get(), s.get()),
              "bare\nempty = \nnocomment # note\n[S]\nk = \"x # y\" # real\nm = 'a' b\nesc = \"say \\\"hi\\\"\"\n");
}

TEST(IniRead, DoubledQuoteWhenQuoteIsEscape)
{
    auto s   = dialect('"', '"');
    // Each pair of quotes inside the quoted value stands for one quote, so \"\"b\"\" reads as
    // \"b\". The blanks at both ends survive because they lie inside the outer quotes, and the
    // writer has to restore those quotes to keep them.
    auto ini = read("v=\" a \"\"b\"\" \"\n", s.get());
    ASSERT_NE(ini, nullptr);
    EXPECT_STREQ(M_ini_kv_get_direct(ini.get(), "v", 0), " a \"b\" ");
    EXPECT_EQ(write(ini.get(), s.get()), "v=\" a \"\"b\"\" \"\n");
}

TEST(IniRead, MalformedHeadersAndEmptyInput)
{
    auto s = dialect('"', '\\');
    struct Case {
        const char *text;
        size_t      line; // 0: reads fine
    };
    // Line numbers count from 1 and include blank lines, so the empty header after x=1 and two
    // blank lines is reported at 4. A comment character before the closing bracket spoils a
    // header, but text or a further bracket after it does not.
    const Case cases[] = {
        {"a=1\nb=2\n[abc\nc=3\n", 3},
        {"[a#b]\n", 1},
        {"x=1\n\n\n[]\n", 4},
        // A quoted value spanning lines counts its lines; the next entry is line 4.
        {"a=\"one\ntwo\nthree\"\n[bad\n", 4},
        {"[ok] trailing text # comment\n", 0},
        {"[ok]]\n", 0},
    };
    for (const auto &c : cases) {
        // 99 is no line number any case expects, so a good read that wrote to err, even a 0, would
        // show up.
        size_t err = 99;
        auto   ini = read(c.text, s.get(), false, &err);
        if (c.line == 0) {
            EXPECT_NE(ini, nullptr) << c.text;
            EXPECT_EQ(err, 99u) << c.text;
        } else {
            EXPECT_EQ(ini, nullptr) << c.text;
            EXPECT_EQ(err, c.line) << c.text;
        }
    }
    // The header is the first element of the root list. Its comment starts at the #, and the loose
    // text between the bracket and the # is not part of it.
    auto ok = read("[ok] trailing text # comment\n", s.get());
    EXPECT_STREQ(M_ini_element_section_get_comment(M_ini_elements_at(M_ini_section_get_direct(ok.get(), NULL), 0)),
                 "comment");

    // Input refused outright, as opposed to input with a bad line, has no line to report, so err
    // has to keep its starting value through all three calls.
    size_t err = 77;
    EXPECT_EQ(M_ini_read("", s.get(), false, &err), nullptr);
    EXPECT_EQ(M_ini_read("a=1", NULL, false, &err), nullptr);
    EXPECT_EQ(M_ini_read(NULL, s.get(), false, &err), nullptr);
    EXPECT_EQ(err, 77u);
}

TEST(IniRead, CrLfReadsAsLf)
{
    auto s   = dialect();
    // A carriage return left in the data would make the value \"1\\r\" and the bare name \"b\\r\",
    // and both lookups below would fail.
    auto ini = read("[s]\r\na=1\r\nb\r\n", s.get());
    EXPECT_STREQ(M_ini_kv_get_direct(ini.get(), "s/a", 0), "1");
    EXPECT_TRUE(M_ini_kv_has_key(ini.get(), "s/b"));
    // No line ending is set here, so the writer uses line feeds whatever the input had.
    EXPECT_EQ(write(ini.get(), s.get()), "[s]\na=1\nb\n");
}

TEST(IniRead, IgnoreWhitespaceNamesAreOneKey)
{
    auto s   = dialect();
    // The last argument makes names compare with blanks, underscores and hyphens left out as well
    // as without regard to case. Log Level, log__level and LOG-LEVEL all come down to loglevel,
    // and the last line read supplies the value 5.
    auto ini = read("[Main Part]\nLog Level=3\nlog__level=4\nLOG-LEVEL=5\n", s.get(), true);
    ASSERT_NE(ini, nullptr);
    const char *names[] = {"main_part/Log Level", "MAINPART/log__level", "main-part/LOG-LEVEL", "mainpart/loglevel"};
    for (const char *n : names)
        EXPECT_STREQ(M_ini_kv_get_direct(ini.get(), n, 0), "5") << n;
    // Listing keys gives the spelling first read, for the section as well as for the key.
    EXPECT_EQ(strs(M_ini_kv_keys(ini.get())), std::vector<std::string>{"Main Part/Log Level"});
    // The names differ as written, so no earlier line is commented out; the
    // one key is written once, in the form first read.
    EXPECT_EQ(write(ini.get(), s.get()), "[Main Part]\nLog Level=5\n");
    // Without the flag they are three keys.
    auto plain = read("Log Level=3\nlog__level=4\n", s.get(), false);
    // Without the flag case is still ignored, so \"log level\" finds Log Level, but the
    // underscores now keep the second line apart as a key of its own.
    EXPECT_EQ(M_ini_kv_len(plain.get(), "log level"), 1u);
    EXPECT_EQ(M_ini_kv_len(plain.get(), "log__level"), 1u);
}

TEST(IniRead, DuplicateKeyModes)
{
    struct Case {
        M_ini_dupkvs_t           mode;
        M_ini_multivals_t        writer;
        std::vector<std::string> values;
        const char              *written;
    };
    // The reader's mode decides which values are stored, and the writer's mode which of them
    // become lines. The last two rows store the same pair 1 and 2, yet one writes both lines and
    // the other a single line holding the last value.
    const Case cases[] = {
        {M_INI_DUPKVS_COMMENT_PREV, M_INI_MULTIVALS_USE_LAST, {"2"}, "[s]\n#a=1\na=2\n"},
        {M_INI_DUPKVS_REMOVE_PREV, M_INI_MULTIVALS_USE_LAST, {"2"}, "[s]\na=2\n"},
        // The line kept keeps its own value.
        {M_INI_DUPKVS_COMMENT, M_INI_MULTIVALS_USE_LAST, {"1"}, "[s]\na=1\n#a=2\n"},
        {M_INI_DUPKVS_REMOVE, M_INI_MULTIVALS_USE_LAST, {"1"}, "[s]\na=1\n"},
        {M_INI_DUPKVS_COLLECT, M_INI_MULTIVALS_KEEP_EXISTING, {"1", "2"}, "[s]\na=1\na=2\n"},
        {M_INI_DUPKVS_COLLECT, M_INI_MULTIVALS_USE_LAST, {"1", "2"}, "[s]\na=2\n"},
    };
    for (const auto &c : cases) {
        auto s   = dialect(0, 0, 0, c.mode, c.writer);
        auto ini = read("[s]\na=1\na=2\n", s.get());
        ASSERT_NE(ini, nullptr);
        EXPECT_EQ(vals(ini.get(), "s/a"), c.values) << c.mode;
        EXPECT_EQ(write(ini.get(), s.get()), c.written) << c.mode;
    }
    // Modes 0 and 1 find the earlier line only under the exact same key.
    auto s   = dialect(0, 0, 0, M_INI_DUPKVS_REMOVE_PREV);
    auto ini = read("A=1\na=2\n", s.get());
    // A and a differ as written, so the first line is not removed, yet both name one key in the
    // store and the later value 2 wins. The line that remains is the first one, which is why the
    // output shows A with the new value.
    EXPECT_EQ(vals(ini.get(), "a"), std::vector<std::string>{"2"});
    EXPECT_EQ(write(ini.get(), s.get()), "A=2\n");
    // A header repeated later joins the first section.
    auto rep = read("[s]\na=1\n[t]\nb=2\n[S]\nc=3\n", s.get());
    // The line c=3 moves up to the end of [s], ahead of [t], and the second header is not written.
    EXPECT_EQ(write(rep.get(), s.get()), "[s]\na=1\nc=3\n[t]\nb=2\n");
}

TEST(IniWrite, NewKeysAndSectionsArePlaced)
{
    auto s   = dialect();
    // The blank line after x=1 belongs to section a, which matters for where the new key of that
    // section lands below.
    auto ini = read("# head\nr=1\n[a]\nx=1\n\n[b]\ny=2\n", s.get());
    ASSERT_TRUE(M_ini_kv_set(ini.get(), "a/new", "n"));
    ASSERT_TRUE(M_ini_kv_set(ini.get(), "Fresh/k", "v"));
    ASSERT_TRUE(M_ini_kv_set(ini.get(), "top1", "t1"));
    ASSERT_TRUE(M_ini_kv_set(ini.get(), "top2", NULL));
    ASSERT_TRUE(M_ini_kv_add_key(ini.get(), "b/novalue"));
    // A name must end in a key: an empty one and one that stops at the slash are both refused, and
    // neither leaves a trace in the text expected below.
    EXPECT_FALSE(M_ini_kv_set(ini.get(), "", "x"));
    EXPECT_FALSE(M_ini_kv_set(ini.get(), "sect/", "x"));
    // Keys outside a section must go before the first header, or they would read back as members
    // of that section. New keys of a section follow its last line, blank lines included, and a new
    // section comes last. A NULL value is written as a bare name, just like a key added without a
    // value.
    const char *expect = "# head\nr=1\ntop1=t1\ntop2\n[a]\nx=1\n\nnew=n\n[b]\ny=2\nnovalue\n[Fresh]\nk=v\n";
    EXPECT_EQ(write(ini.get(), s.get()), expect);
    // The second write must not place the new keys again.
    EXPECT_EQ(write(ini.get(), s.get()), expect);
    EXPECT_EQ(strs(M_ini_kv_sections(ini.get())), (std::vector<std::string>{"a", "b", "Fresh"}));
}

TEST(IniWrite, MultiValueModes)
{
    struct Case {
        M_ini_multivals_t mode;
        const char       *written;
    };
    // After the edits below the store holds 1, 2 and 3, or 1 and 3 for the keep mode. The two
    // single-value modes put their value where the first k line stood, before z. The order mode
    // drops the old k lines and writes the whole run after z.
    const Case cases[] = {
        {M_INI_MULTIVALS_USE_LAST, "[s]\nk=3\nz=0\n"},
        {M_INI_MULTIVALS_USE_FIRST, "[s]\nk=1\nz=0\n"},
        // Existing lines whose value remains stay; others go; new values at the end.
        {M_INI_MULTIVALS_KEEP_EXISTING, "[s]\nk=1\nz=0\nk=3\n"},
        {M_INI_MULTIVALS_MAINTAIN_ORDER, "[s]\nz=0\nk=1\nk=2\nk=3\n"},
    };
    for (const auto &c : cases) {
        // The reader has to collect duplicates, or only one of the two k lines would reach the
        // store and removing index 1 would fail.
        auto s   = dialect(0, 0, 0, M_INI_DUPKVS_COLLECT, c.mode);
        auto ini = read("[s]\nk=1\nk=9\nz=0\n", s.get());
        // The values go from {1, 9} to {1} here, and the two inserts append, giving {1, 2, 3}.
        ASSERT_TRUE(M_ini_kv_remove_val_at(ini.get(), "s/k", 1));
        ASSERT_TRUE(M_ini_kv_insert(ini.get(), "s/k", "2"));
        ASSERT_TRUE(M_ini_kv_insert(ini.get(), "s/k", "3"));
        if (c.mode == M_INI_MULTIVALS_KEEP_EXISTING) {
            // 2 has no line of its own here: drop it to keep the case small.
            ASSERT_TRUE(M_ini_kv_remove_val_at(ini.get(), "s/k", 1));
        }
        EXPECT_EQ(write(ini.get(), s.get()), c.written) << c.mode;
    }
}

TEST(IniWrite, RemovingKeysAndSections)
{
    auto s   = dialect();
    auto ini = read("[a]\n# about x\nx=1\n\n[b]\n# only comments\n[c]\ny=2\n", s.get());
    // Removing the last key of section a also takes its comment and the blank line out of the
    // written text. Section b never held a key, so it keeps its comment.
    ASSERT_TRUE(M_ini_kv_remove(ini.get(), "a/x"));
    EXPECT_FALSE(M_ini_kv_remove(ini.get(), "a/x"));
    ASSERT_TRUE(M_ini_section_remove(ini.get(), "c"));
    EXPECT_FALSE(M_ini_kv_has_key(ini.get(), "c/y"));
    // The emptied section keeps its header alone; a removed one disappears.
    EXPECT_EQ(write(ini.get(), s.get()), "[a]\n[b]\n# only comments\n");
    // A key set again in the removed section brings its header back once.
    ASSERT_TRUE(M_ini_kv_set(ini.get(), "c/z", "3"));
    // Only the key returns: the comment that once stood above x does not come back with it.
    ASSERT_TRUE(M_ini_kv_set(ini.get(), "a/x", "4"));
    EXPECT_EQ(write(ini.get(), s.get()), "[a]\nx=4\n[b]\n# only comments\n[c]\nz=3\n");
    // Nothing left to print.
    auto empty = ini_ptr(M_ini_create(false));
    // A document without any content makes the writer return NULL rather than an empty string.
    EXPECT_EQ(write(empty.get(), s.get()), "<NULL>");
}

TEST(IniKeys, Rename)
{
    auto s   = dialect();
    auto ini = read("[a]\nx=1 # note\ny=2\n[b]\nz=3\n", s.get());
    struct Refusal {
        const char *from;
        const char *to;
    };
    // In turn: the same name, a key to a section, a section to a key, a key that does not exist, a
    // target already taken, an empty name, and a section onto an existing one. A name ending in a
    // slash stands for a whole section.
    const Refusal refused[] = {
        {"a/x", "a/x"}, {"a/x", "b/"}, {"a/", "b/z"}, {"a/missing", "a/q"}, {"a/x", "a/y"}, {"", "a/q"}, {"a/", "b/"},
    };
    // All refusals run on one document, and the renames after them rely on it being unchanged.
    for (const auto &r : refused)
        EXPECT_FALSE(M_ini_kv_rename(ini.get(), r.from, r.to)) << r.from << " -> " << r.to;

    ASSERT_TRUE(M_ini_kv_rename(ini.get(), "a/x", "a/X"));     // case only: the display changes
    ASSERT_TRUE(M_ini_kv_rename(ini.get(), "a/y", "a/w"));     // old line dropped, new at section end
    ASSERT_TRUE(M_ini_kv_rename(ini.get(), "b/", "Renamed/")); // keys move under a new header
    // Keys keep their place in the listing through a rename, though the written line of a/w is a
    // new one.
    EXPECT_EQ(strs(M_ini_kv_keys(ini.get())), (std::vector<std::string>{"a/X", "a/w", "Renamed/z"}));
    // The comment stays with x because a change of case alone keeps its line.
    EXPECT_EQ(write(ini.get(), s.get()), "[a]\nX=1#note\nw=2\n[Renamed]\nz=3\n");
}

TEST(IniWrite, EveryWrittenValueReadsBackInEveryDialect)
{
    struct Dialect {
        const char   *name;
        unsigned char quote;
        unsigned char escape;
    };
    const Dialect dialects[] = {
        {"quote+backslash", '"', '\\'}, {"doubled quote", '"', '"'}, {"quote only", '\'', 0},
        {"no quoting", 0, 0},           {"backslash only", 0, '\\'},
    };
    // Each value holds something a dialect may have to protect: the comment character, the escape,
    // either quote, blanks at the ends, a line break, the delimiter, or nothing at all.
    const std::vector<std::string> values = {
        "plain", "a#b", "x\\\\y", "x\\y", "\tlead", "trail\t", " sp ", "q\"uote", "it's", "end\\", "two\nlines", "",
        "a = b",
    };
    // Five dialects, two paddings and thirteen values make 130 documents, each built afresh so
    // that no earlier value can affect the next.
    for (const auto &d : dialects) {
        for (uint32_t padding : {0u, 15u}) {
            auto s = dialect(d.quote, d.escape, padding);
            for (const auto &v : values) {
                ini_ptr ini(M_ini_create(false));
                M_ini_kv_set(ini.get(), "s/v", v.c_str());
                M_ini_kv_set(ini.get(), "s/after", "kept");
                std::string text = write(ini.get(), s.get());
                SCOPED_TRACE(std::string(d.name) + " value [" + v + "] text [" + text + "]");
                if (text == "<NULL>") {
                    // Refused only when the dialect cannot carry the value.
                    bool carriable = d.quote != 0 && !(v.find(d.quote) != std::string::npos && d.escape == 0);
                    // Take it's with the single quote as quote and no escape: the quote inside
                    // cannot be marked, so a refusal is right. For plain in the same dialect
                    // carriable is true and a refusal fails the test.
                    EXPECT_FALSE(carriable);
                    continue;
                }
                auto back = read(text, s.get());
                ASSERT_NE(back, nullptr);
                // Comparing the whole list also catches a value that came back as two entries or
                // none.
                EXPECT_EQ(vals(back.get(), "s/v"), std::vector<std::string>{v});
                EXPECT_EQ(vals(back.get(), "s/after"), std::vector<std::string>{"kept"});
            }
        }
    }
}

TEST(IniWrite, UnwritableNamesRefuseTheWrite)
{
    auto s = dialect('"', '\\');
    // Each name holds a character that has a meaning of its own in the text. Written as it stands,
    // a=b would split at the delimiter, a#b would start a comment, and [x would look like a
    // header.
    const char *keys[] = {"s/a=b", "s/a#b", "s/ lead", "s/[x", "s/q\"k", "bad name]/k"};
    for (const char *k : keys) {
        ini_ptr ini(M_ini_create(false));
        // The store takes any of these names, so the refusal comes only at the write. A fresh
        // document per name makes sure each one causes it by itself.
        ASSERT_TRUE(M_ini_kv_set(ini.get(), k, "v"));
        EXPECT_EQ(write(ini.get(), s.get()), "<NULL>") << k;
    }
}

TEST(IniFile, WriteReplacesAndFailureKeepsOldFile)
{
    char tmpl[] = "/tmp/ini_test_XXXXXX";
    // mkdtemp fills in the X characters in place, so the template must be a writable array and not
    // a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir  = tmpl;
    std::string path = dir + "/conf.ini";
    auto        s    = dialect();

    auto ini = read("[s]\na=1\n", s.get());
    ASSERT_EQ(M_ini_write_file(ini.get(), path.c_str(), s.get()), M_FS_ERROR_SUCCESS);
    // The mode is set between the two writes, so the check further down shows that the second
    // write carried it over.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    M_ini_kv_set(ini.get(), "s/a", "2");
    ASSERT_EQ(M_ini_write_file(ini.get(), path.c_str(), s.get()), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(slurp(path), "[s]\na=2\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // permissions of the replaced file kept

    // A last argument of 0 sets no size limit. The file is eight bytes long, four for the header
    // line and four for a=2, so the limit of 4 further down refuses it.
    auto back = ini_ptr(M_ini_read_file(path.c_str(), s.get(), false, NULL, 0));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(M_ini_kv_get_direct(back.get(), "s/a", 0), "2");
    EXPECT_EQ(M_ini_read_file(path.c_str(), s.get(), false, NULL, 4), nullptr); // larger than allowed
    EXPECT_EQ(M_ini_read_file((dir + "/missing").c_str(), s.get(), false, NULL, 0), nullptr);

    // Nothing to write: the file stays.
    ini_ptr empty(M_ini_create(false));
    EXPECT_EQ(M_ini_write_file(empty.get(), path.c_str(), s.get()), M_FS_ERROR_INVALID);
    EXPECT_EQ(slurp(path), "[s]\na=2\n");

    // A save that fails part-way (the file-size limit stands in for a full
    // disk, and binds root as well) leaves the old file untouched: same inode,
    // same bytes. A writer that rewrote the file in place would have cut it.
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // The new value is far longer than the four bytes the limit below allows, so the save cannot
    // complete.
    M_ini_kv_set(ini.get(), "s/a", std::string(4096, '3').c_str());
    // The file-size limit applies to a whole process and a lowered hard limit may not be raised
    // again by an ordinary user, so the failing save runs in a child and the test program keeps
    // its own limits.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process. With it ignored, a write past the limit fails
        // with an error that the library can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4, 4};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(3);
        M_fs_error_t res = M_ini_write_file(ini.get(), path.c_str(), s.get());
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // parent. The codes are 0 when the save failed as it should, 1 when it succeeded, and 3
        // when the limit could not be set.
        _exit(res == M_FS_ERROR_SUCCESS ? 1 : 0);
    }
    int status = 0;
    // The child must be finished before the file and the directory are looked at.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(path), "[s]\na=2\n");
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Nor is a half-written temporary left beside it.
    DIR  *dh      = opendir(dir.c_str());
    size_t entries = 0;
    while (struct dirent *de = readdir(dh))
        entries += de->d_name[0] != '.' ? 1 : 0;
    closedir(dh);
    // The one entry is conf.ini itself.
    EXPECT_EQ(entries, 1u);
    chmod(dir.c_str(), 0755);
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(IniStore, ValueStoreOperations)
{
    M_ini_kvs_t *kvs = M_ini_kvs_create();
    M_ini_kvs_val_insert(kvs, "s/a", "1");
    // A NULL counts as a value, so this key has two, while the key added on the next line has
    // none.
    M_ini_kvs_val_insert(kvs, "s/a", NULL);
    M_ini_kvs_val_add_key(kvs, "s/empty");
    M_ini_kvs_val_set(kvs, "b", "x");
    EXPECT_TRUE(M_ini_kvs_has_key(kvs, "S/A"));
    EXPECT_EQ(M_ini_kvs_val_len(kvs, "s/a"), 2u);
    // The starting text proves that the get below really stored a NULL and did not just leave the
    // pointer alone.
    const char *v = "unset";
    EXPECT_TRUE(M_ini_kvs_val_get(kvs, "s/a", 1, &v));
    EXPECT_EQ(v, nullptr);
    EXPECT_FALSE(M_ini_kvs_val_get(kvs, "s/a", 2, NULL));

    // Enumeration: keys in order, a key without values yields one NULL pair.
    M_ini_kvs_enum_t        *en = NULL;
    std::vector<std::string> seen;
    // The result counts keys, three of them. The loop below yields four pairs, as s/a has two
    // values and the key without values still gives one.
    EXPECT_EQ(M_ini_kvs_enumerate(kvs, &en), 3u);
    const char *k   = NULL;
    size_t      idx = 0;
    while (M_ini_kvs_enumerate_next(kvs, en, &k, &idx, &v))
        seen.push_back(std::string(k) + "[" + std::to_string(idx) + "]=" + (v ? v : "<NULL>"));
    // The enumeration is released before the renames below change the store.
    M_ini_kvs_enumerate_free(en);
    EXPECT_EQ(seen, (std::vector<std::string>{"s/a[0]=1", "s/a[1]=<NULL>", "s/empty[0]=<NULL>", "b[0]=x"}));

    // Rename keeps the position and replaces a key under the new name.
    EXPECT_TRUE(M_ini_kvs_rename(kvs, "s/a", "S/A"));
    // A key cannot be renamed to a bare section name, and the refusal leaves s/a in place for the
    // next rename.
    EXPECT_FALSE(M_ini_kvs_rename(kvs, "s/a", "t/"));
    EXPECT_TRUE(M_ini_kvs_rename(kvs, "s/a", "b"));
    // The renamed key takes the first place, where s/a stood, and the old b is gone together with
    // its value x. The two values now under b are those of s/a.
    EXPECT_EQ(strs(M_ini_kvs_keys(kvs)), (std::vector<std::string>{"b", "s/empty"}));
    EXPECT_EQ(M_ini_kvs_val_len(kvs, "b"), 2u);

    M_ini_kvs_t *other = M_ini_kvs_create();
    M_ini_kvs_val_insert(other, "b", "more");
    M_ini_kvs_val_insert(other, "c", "new");
    M_ini_kvs_merge(&kvs, other);
    // The merge appends to a key both stores have, two values plus one, and adds c as a new key.
    EXPECT_EQ(M_ini_kvs_val_len(kvs, "b"), 3u);
    EXPECT_STREQ(M_ini_kvs_val_get_direct(kvs, "c", 0), "new");
    M_ini_kvs_t *dup = M_ini_kvs_duplicate(kvs);
    EXPECT_TRUE(M_ini_kvs_remove(kvs, "b"));
    EXPECT_FALSE(M_ini_kvs_remove(kvs, "b"));
    // The copy was taken before the removal and still has all three values, so the two stores
    // share no data.
    EXPECT_EQ(M_ini_kvs_val_len(dup, "b"), 3u);
    M_ini_kvs_destroy(dup);
    M_ini_kvs_destroy(kvs);
}

TEST(IniNames, FullAndSplitKeys)
{
    struct Case {
        const char *sect;
        const char *key;
        const char *full;
    };
    // A section without a key gives the trailing-slash form that the rename functions refuse or
    // accept as a section name. With neither part there is no name at all, and EXPECT_STREQ treats
    // two null pointers as equal.
    const Case cases[] = {{"s", "k", "s/k"}, {"s", NULL, "s/"}, {NULL, "k", "k"}, {NULL, NULL, NULL}};
    for (const auto &c : cases) {
        char *f = M_ini_full_key(c.sect, c.key);
        EXPECT_STREQ(f, c.full);
        M_free(f);
    }
    struct Split {
        const char *full;
        const char *sect;
        const char *key;
    };
    // The cut is at the first slash, so the rest of s/k/x stays in the key. An empty section, as
    // in /k, is distinct from no section, as in k, which gives NULL.
    const Split splits[] = {{"s/k/x", "s", "k/x"}, {"s/", "s", NULL}, {"/k", "", "k"}, {"k", NULL, "k"}};
    for (const auto &c : splits) {
        // Both start as a non-null dummy, so a part that is absent must be set to NULL by the
        // call. The comparison and M_free rely on that.
        char *sect = (char *)1;
        char *key  = (char *)1;
        M_ini_split_key(c.full, &sect, &key);
        EXPECT_STREQ(sect, c.sect) << c.full;
        EXPECT_STREQ(key, c.key) << c.full;
        M_free(sect);
        M_free(key);
    }
    // Blanks, tabs, underscores and hyphens are all dropped, but letter case is left as it is.
    char text[] = "Log _Level-\tX";
    EXPECT_STREQ(M_ini_delete_whitespace(text), "LogLevelX");
}

TEST(IniDocument, DuplicateIsDeep)
{
    auto s   = dialect();
    auto ini = read("# c\n[s]\na=1\n", s.get());
    ini_ptr dup(M_ini_duplicate(ini.get()));
    // Each document is changed after the copy, so a shared value or line would show up in the
    // other one's text.
    M_ini_kv_set(ini.get(), "s/a", "2");
    M_ini_kv_set(dup.get(), "s/b", "3");
    EXPECT_EQ(write(ini.get(), s.get()), "# c\n[s]\na=2\n");
    EXPECT_EQ(write(dup.get(), s.get()), "# c\n[s]\na=1\nb=3\n");
}

TEST(IniKeys, NamesHoldingSlashes)
{
    // Outside any section "a/b" addresses key b of section a, as a name
    // passed to the key functions does; a section name may hold "/".
    auto s   = dialect(0, 0, 0, M_INI_DUPKVS_COLLECT, M_INI_MULTIVALS_KEEP_EXISTING);
    // The first line and the b under [a] name the same key. Collecting keeps both values, and the
    // keep-existing writer leaves each on its own line.
    auto ini = read("a/b=1\n[a]\nb=2\n[x/y]\nk=3\n", s.get());
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(vals(ini.get(), "a/b"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(vals(ini.get(), "x/y/k"), std::vector<std::string>{"3"});
    EXPECT_EQ(strs(M_ini_kv_keys(ini.get())), (std::vector<std::string>{"a/b", "x/y/k"}));
    // The new key joins the existing section x/y. Cutting this name at its first slash, as
    // M_ini_split_key does, would have given a section x instead.
    ASSERT_TRUE(M_ini_kv_set(ini.get(), "x/y/new", "4"));
    EXPECT_EQ(write(ini.get(), s.get()), "a/b=1\n[a]\nb=2\n[x/y]\nk=3\nnew=4\n");
}

TEST(IniRead, LongEntriesReadAlikeAtEveryOffset)
{
    // Quotes, escapes, comment characters and quoted line ends placed across
    // every 16-byte boundary: a comment line of growing length in front shifts
    // the rest, which must read and write back the same each time.
    auto              s    = dialect('"', '\\', 15);
    // The body is already in the form that padding 15 writes, so the output can be compared with
    // the input as a whole.
    const std::string body = "[long section name here]\n"
                             "alpha = \"a quoted value, with # inside and \\\"escapes\\\" too\" # its comment\n"
                             "beta = plain value running on for a while # and a comment after it\n"
                             "gamma = \"two\nlines\" # quoted line end\n"
                             "delta = \"\\\\\" # a lone escaped escape\n"
                             "epsilon\n";
    const std::vector<std::pair<const char *, const char *>> want = {
        {"long section name here/alpha", "a quoted value, with # inside and \"escapes\" too"},
        {"long section name here/beta", "plain value running on for a while"},
        {"long section name here/gamma", "two\nlines"},
        {"long section name here/delta", "\\"},
        {"long section name here/epsilon", nullptr},
    };
    // The first line is 4 + k bytes long, so 40 steps shift the body through each of the 16
    // offsets at least twice.
    for (size_t k = 0; k < 40; k++) {
        const std::string text = "# c" + std::string(k, 'x') + "\n" + body;
        auto              ini  = read(text, s.get());
        ASSERT_NE(ini, nullptr) << k;
        for (const auto &w : want) {
            ASSERT_EQ(M_ini_kv_len(ini.get(), w.first), 1u) << k << " " << w.first;
            const char *v = M_ini_kv_get_direct(ini.get(), w.first, 0);
            if (w.second == nullptr)
                EXPECT_EQ(v, nullptr) << k;
            else
                EXPECT_STREQ(v, w.second) << k << " " << w.first;
        }
        EXPECT_EQ(write(ini.get(), s.get()), text) << k;
    }
}

TEST(IniStore, ManyKeysRemovedAndRenamed)
{
    // Enough keys (and one very long one) for the store to take several
    // blocks; keys given up in between leave the others intact.
    M_ini_kvs_t      *kvs = M_ini_kvs_create();
    const std::string huge(100000, 'k');
    // The huge key goes in first and is checked again after all removals and renames, so it has to
    // survive them.
    M_ini_kvs_val_set(kvs, huge.c_str(), "v");
    for (int i = 0; i < 3000; i++)
        M_ini_kvs_val_set(kvs, ("s/key_" + std::to_string(i)).c_str(), std::to_string(i).c_str());
    // This removes 0, 3, 6 and so on up to 2997, a thousand keys.
    for (int i = 0; i < 3000; i += 3)
        EXPECT_TRUE(M_ini_kvs_remove(kvs, ("s/key_" + std::to_string(i)).c_str()));
    // Another thousand, 1, 4 up to 2998, move to the t section, which asks for room for new names
    // after others were given up.
    for (int i = 1; i < 3000; i += 3)
        EXPECT_TRUE(M_ini_kvs_rename(kvs, ("s/key_" + std::to_string(i)).c_str(), ("t/" + std::to_string(i)).c_str()));
    // 3000 keys less the 1000 removed, plus the huge one. Renaming does not change the count.
    EXPECT_EQ(M_ini_kvs_num_keys(kvs), 2001u);
    EXPECT_STREQ(M_ini_kvs_val_get_direct(kvs, huge.c_str(), 0), "v");
    for (int i = 0; i < 3000; i++) {
        // The remainder by 3 tells what happened to a key: 3 is gone, 4 is found as t/4, and 5 is
        // still s/key_5. Values must have followed their keys, so t/4 still holds 4.
        const std::string name = (i % 3 == 1 ? "t/" : "s/key_") + std::to_string(i);
        if (i % 3 == 0)
            EXPECT_FALSE(M_ini_kvs_has_key(kvs, name.c_str())) << name;
        else
            EXPECT_STREQ(M_ini_kvs_val_get_direct(kvs, name.c_str(), 0), std::to_string(i).c_str()) << name;
    }
    M_ini_kvs_destroy(kvs);
}
