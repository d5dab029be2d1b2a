// XML tree, reader and writer.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/formats.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Owns one tree for the length of a test and destroys it on every way out, including an early
// return from a failed ASSERT. Copying is deleted because two owners would free the same tree. The
// pointer may be null after a failed read, so tests check d before using it.
struct doc_ptr {
    M_xml_node_t *d;
    explicit doc_ptr(M_xml_node_t *n) : d(n) {}
    ~doc_ptr() { M_xml_node_destroy(d); }
    doc_ptr(const doc_ptr &)            = delete;
    doc_ptr &operator=(const doc_ptr &) = delete;
};

// Copies a string returned by the library and releases the original with M_free, so callers can
// compare it inline without leaking. Null becomes "<null>", because building a std::string from a
// null pointer is undefined, and the marker lets a test expect "no output" explicitly.
std::string take(char *s)
{
    std::string out = s == nullptr ? "<null>" : s;
    M_free(s);
    return out;
}

std::string write(const M_xml_node_t *n, uint32_t flags = 0) { return take(M_xml_write(n, flags, nullptr)); }

// Reads input that must parse. The error starts as a failure code, so the check passes only if the
// reader itself stores success. A failed expectation does not stop the test, so the result can
// still be null; the caller owns it and must check it.
M_xml_node_t *read(const std::string &s, uint32_t flags = 0)
{
    M_xml_error_t err = M_XML_ERROR_GENERIC;
    M_xml_node_t *d   = M_xml_read(s.data(), s.size(), flags, nullptr, &err, nullptr, nullptr);
    EXPECT_EQ(err, M_XML_ERROR_SUCCESS) << s;
    return d;
}

// Feeds malformed inputs to the reader and checks that each gives no tree, the right code and the
// zero-based byte offset of the problem.
TEST(Xml, ReadErrorsGiveCodeAndOffset)
{
    struct tcase {
        std::string   in;
        uint32_t      flags;
        M_xml_error_t code;
        size_t        pos;
    };
    // Errors in a tag point at its '<': in <r><a x='1' b/></r> that is offset 3, not the bare b.
    // An element left open points at the end of input, so <a><b></b> gives 10. In <a x='>' the
    // quoted '>' does not end the tag, so the tag itself is unclosed at 0. Content after the root
    // is reported past any whitespace, so the newline in the "after" row moves the offset from 4
    // to 5. Rows holding a NUL need an explicit length, since a plain literal would stop there.
    const tcase cases[] = {
        {"   ", 0, M_XML_ERROR_NO_ELEMENTS, 3},
        {"<!-- only a comment -->", 0, M_XML_ERROR_NO_ELEMENTS, 23},
        {"<a b/>", 0, M_XML_ERROR_ATTR_EXISTS, 0},
        {"<r><a x='1' b/></r>", 0, M_XML_ERROR_ATTR_EXISTS, 3},
        {"<a b='1' B=\"2\"/>", 0, M_XML_ERROR_ATTR_EXISTS, 0},
        {"<a \"b c\"='1'/>", 0, M_XML_ERROR_ATTR_EXISTS, 0},
        {"<a 'b>'='1'/>", 0, M_XML_ERROR_ATTR_EXISTS, 0},
        {"<a>", 0, M_XML_ERROR_MISSING_CLOSE_TAG, 3},
        {"<a><b></b>", 0, M_XML_ERROR_MISSING_CLOSE_TAG, 10},
        {"<a x='>'", 0, M_XML_ERROR_MISSING_CLOSE_TAG, 0},
        {"<a><!-- open", 0, M_XML_ERROR_MISSING_CLOSE_TAG, 3},
        {"<a><![CDATA[open</a>", 0, M_XML_ERROR_MISSING_CLOSE_TAG, 3},
        {"<a></A>", 0, M_XML_ERROR_UNEXPECTED_CLOSE, 3},
        {"<a><b></a></b>", 0, M_XML_ERROR_UNEXPECTED_CLOSE, 6},
        {"</a>", 0, M_XML_ERROR_INELIGIBLE_FOR_CLOSE, 0},
        {"<a/></a>", 0, M_XML_ERROR_EXPECTED_END, 4},
        {"<", 0, M_XML_ERROR_EMPTY_START_TAG, 0},
        {"x <  ", 0, M_XML_ERROR_EMPTY_START_TAG, 2},
        {"<!  ", 0, M_XML_ERROR_MISSING_DECLARATION_NAME, 0},
        {"< <a/>", 0, M_XML_ERROR_INVALID_CHAR_IN_START_TAG, 0},
        {"<>", 0, M_XML_ERROR_INVALID_START_TAG, 0},
        {"<a></ >", 0, M_XML_ERROR_INVALID_START_TAG, 3},
        {"<r><a\"b\" x=1/></r>", 0, M_XML_ERROR_INVALID_START_TAG, 3},
        {"<?p'q'?><r/>", 0, M_XML_ERROR_INVALID_START_TAG, 0},
        {"<?xml version='1.0'><a/>", 0, M_XML_ERROR_MISSING_PROCESSING_INSTRUCTION_END, 0},
        {"<a/>text", 0, M_XML_ERROR_EXPECTED_END, 4},
        {"<a/>\n<!-- after -->", 0, M_XML_ERROR_EXPECTED_END, 5},
        {"<a/><?pi x?>", 0, M_XML_ERROR_EXPECTED_END, 4},
        {"<a/><b/>", 0, M_XML_ERROR_EXPECTED_END, 4},
        // A NUL byte cannot be kept in a name, value or text.
        {std::string("<a>x\0</a>", 9), 0, M_XML_ERROR_GENERIC, 4},
        {std::string("<a x='\0'/>", 10), 0, M_XML_ERROR_GENERIC, 6},
        {std::string("\0<a/>", 5), 0, M_XML_ERROR_GENERIC, 0},
        {std::string("<a/> \0", 6), 0, M_XML_ERROR_EXPECTED_END, 5},
        {std::string("<a/>x\0", 6), 0, M_XML_ERROR_EXPECTED_END, 4},
    };
    for (const tcase &c : cases) {
        M_xml_error_t err  = M_XML_ERROR_SUCCESS;
        size_t        line = 9;
        size_t        pos  = 0;
        // Null is passed for the consumed length, which makes anything but whitespace after the
        // root an error. ConsumedLengthStopsAfterRoot passes a pointer and sees similar inputs
        // accepted.
        M_xml_node_t *d    = M_xml_read(c.in.data(), c.in.size(), c.flags, nullptr, &err, &line, &pos);
        EXPECT_EQ(d, nullptr) << c.in;
        EXPECT_EQ(err, c.code) << c.in;
        EXPECT_EQ(pos, c.pos) << c.in;
        EXPECT_EQ(line, 0u) << c.in;
        // Frees the tree if an input parses against expectation, because the EXPECT checks above
        // do not leave the loop.
        M_xml_node_destroy(d);
    }

    M_xml_error_t err = M_XML_ERROR_SUCCESS;
    // Null data with a length, and data with length zero, are caller mistakes and get their own
    // code. They differ from input of blanks, which is read and found to have no elements.
    EXPECT_EQ(M_xml_read(nullptr, 5, 0, nullptr, &err, nullptr, nullptr), nullptr);
    EXPECT_EQ(err, M_XML_ERROR_MISUSE);
    EXPECT_EQ(M_xml_read("<a/>", 0, 0, nullptr, &err, nullptr, nullptr), nullptr);
    EXPECT_EQ(err, M_XML_ERROR_MISUSE);
}

// With a consumed pointer, the reader stops after the root and its trailing whitespace and reports
// how many bytes it used, so a caller can go on from there.
TEST(Xml, ConsumedLengthStopsAfterRoot)
{
    struct tcase {
        std::string in;
        size_t      consumed;
    };
    // For the first row the root takes 4 bytes and the newline 1, giving 5, and the comment is
    // left unread. A NUL is not whitespace: in the last row the count stops at 5, before it,
    // although a space follows.
    const tcase cases[] = {
        {"<a/>\n<!-- after -->", 5},
        {"<a>x</a><?pi?>", 8},
        {"<a/>more text", 4},
        {"<a/>   ", 7},
        {"<a/>", 4},
        {std::string("<a/> \0 ", 7), 5},
    };
    for (const tcase &c : cases) {
        // 99 is longer than any input here, so a count that was never stored shows up.
        size_t        consumed = 99;
        M_xml_error_t err      = M_XML_ERROR_GENERIC;
        doc_ptr       d(M_xml_read(c.in.data(), c.in.size(), 0, &consumed, &err, nullptr, nullptr));
        ASSERT_NE(d.d, nullptr) << c.in;
        EXPECT_EQ(err, M_XML_ERROR_SUCCESS);
        EXPECT_EQ(consumed, c.consumed) << c.in;
        // The root is the sole child, so a trailing comment or instruction was not added to the
        // tree.
        EXPECT_EQ(M_xml_node_num_children(d.d), 1u) << c.in;
    }
}

TEST(Xml, CloseTagCaseFlag)
{
    // Without this flag a close tag must match its start tag exactly, as the <a></A> row of the
    // error table shows. The tree keeps the start tag's spelling, so both tags are written as Root
    // and a.
    doc_ptr d(read("<Root><a>x</A></ROOT>", M_XML_READER_TAG_CASECMP));
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(write(d.d), "<Root><a>x</a></Root>");
}

TEST(Xml, DeepNestingFailsInOrder)
{
    // A million nested elements: an error, not a stack overflow.
    const size_t levels = 1000000;
    std::string  s;
    // Each level takes 7 bytes, 3 for the start tag and 4 for the close tag.
    s.reserve(levels * 7);
    for (size_t i = 0; i < levels; i++)
        s += "<a>";
    for (size_t i = 0; i < levels; i++)
        s += "</a>";
    M_xml_error_t err = M_XML_ERROR_SUCCESS;
    size_t        pos = 0;
    EXPECT_EQ(M_xml_read(s.data(), s.size(), 0, nullptr, &err, nullptr, &pos), nullptr);
    EXPECT_EQ(err, M_XML_ERROR_GENERIC);
    // Each start tag is 3 bytes, so M_XML_MAX_DEPTH of them fit and the first one too many begins
    // at exactly this offset.
    EXPECT_EQ(pos, static_cast<size_t>(M_XML_MAX_DEPTH) * 3);

    // The limit itself is accepted, and self-closing leaves at it too.
    std::string ok;
    for (size_t i = 0; i < M_XML_MAX_DEPTH; i++)
        ok += "<a>";
    // The leaf sits inside the deepest open element, so it would be one level too deep if
    // self-closing tags counted towards the limit.
    ok += "<leaf/>";
    for (size_t i = 0; i < M_XML_MAX_DEPTH; i++)
        ok += "</a>";
    doc_ptr d(read(ok));
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(write(d.d), ok);

    // A tree built by hand far deeper than that is still freed safely.
    M_xml_node_t *root = M_xml_create_element("a", nullptr);
    // Creating an element with a parent attaches it there, so root comes to own the whole chain
    // and the single destroy below frees all 200001 nodes.
    M_xml_node_t *cur  = root;
    for (size_t i = 0; i < 200000; i++)
        cur = M_xml_create_element("a", cur);
    M_xml_node_destroy(root);
}

// Reads each input with the reader flags, writes it with the writer flags and compares the text
// exactly, including whether a newline ends it.
TEST(Xml, RoundTrips)
{
    struct tcase {
        std::string in;
        uint32_t    rflags;
        uint32_t    wflags;
        std::string out;
    };
    const uint32_t sp   = M_XML_WRITER_PRETTYPRINT_SPACE;
    // Many rows show decoding and encoding together. In &AMP;&foo; the first entity decodes to &
    // and the unknown one stays as &foo;, then the writer escapes both ampersands, giving
    // &amp;&amp;foo;. In attributes &apos; and &gt; are not decoded, so their ampersands are
    // escaped again to &amp;apos; and &amp;gt;. With decoding off, x&lt; is kept as typed and
    // comes out as x&amp;lt;. When both indent flags are set, spaces win over the tab.
    const tcase    cases[] = {
        // The declaration's version, encoding and standalone come first.
        {"<?xml encoding=\"UTF-8\" foo='bar' standalone=\"yes\" version=\"1.0\"?><a/>", 0, 0,
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" foo=\"bar\"?><a/>"},
        {"<?xml version=\"1.0\"?>\n<a/>", 0, sp, "<?xml version=\"1.0\"?>\n<a/>\n"},
        {"<a/>", 0, 0, "<a/>"},
        {"<a />", 0, M_XML_WRITER_SELFCLOSE_SPACE, "<a />"},
        {"<r><a></a></r>", 0, 0, "<r><a/></r>"},
        // Entity names ignore case; unknown entities stay.
        {"<a>&AMP;&foo;&Lt;&#xa;x</a>", 0, 0, "<a>&amp;&amp;foo;&lt;\nx</a>"},
        // Text and attribute values use separate tables.
        {"<a v='&quot;&apos;&lt;&gt;&amp;'>\"'&lt;&gt;</a>", 0, 0,
         "<a v=\"&quot;&amp;apos;&lt;&amp;gt;&amp;\">&quot;&apos;&lt;&gt;</a>"},
        {"<a v='x&lt;'>&lt;</a>", M_XML_READER_DONT_DECODE_TEXT | M_XML_READER_DONT_DECODE_ATTRS, 0,
         "<a v=\"x&amp;lt;\">&amp;lt;</a>"},
        {"<a v='x&lt;'>&lt;</a>", 0, M_XML_WRITER_DONT_ENCODE_TEXT | M_XML_WRITER_DONT_ENCODE_ATTRS,
         "<a v=\"x<\"><</a>"},
        // CDATA is literal: no entity is decoded inside it.
        {"<a><![CDATA[ &lt;b&gt; & <c> ]]></a>", 0, 0, "<a>&amp;lt;b&amp;gt; &amp; &lt;c&gt;</a>"},
        {"<a><![CDATA[  ]]></a>", 0, 0, "<a/>"}, // nothing left after trimming: no text node
        // Processing-instruction data reads back.
        {"<?app k=\"v\" some data?><a/>", 0, 0, "<?app k=\"v\" some data?><a/>"},
        {"<?app?><a/>", 0, 0, "<?app?><a/>"},
        // Attribute layout: whitespace around '=', bare values, either quote.
        {"<a  x = \"1\"\ty='two words'  z=3 />", 0, 0, "<a x=\"1\" y=\"two words\" z=\"3\"/>"},
        {"<a x=\"it's\"/>", 0, 0, "<a x=\"it's\"/>"},
        {"<!DOCTYPE note SYSTEM \"n.dtd\"><note/>", 0, 0, "<!DOCTYPE note SYSTEM \"n.dtd\"><note/>"},
        // No DTD: a declared entity is never expanded.
        {"<!DOCTYPE r [<!ENTITY x \"xxxxxxxx\">]><r>&x;&x;</r>", 0, 0,
         "<!DOCTYPE r [<!ENTITY x \"xxxxxxxx\">]&gt;<r>&amp;x;&amp;x;</r>"},
        {"<a><!--  note  --><b/></a>", 0, 0, "<a><!-- note --><b/></a>"},
        {"<a><!----></a>", 0, 0, "<a><!-- --></a>"},
        {"<a><!-- note --><b/></a>", M_XML_READER_IGNORE_COMMENTS, 0, "<a><b/></a>"},
        {"<a><!-- note --><b/></a>", 0, M_XML_WRITER_IGNORE_COMMENTS, "<a><b/></a>"},
        {"<A X='1'><B>t</B></A>", 0, M_XML_WRITER_LOWER_TAGS, "<a X=\"1\"><b>t</b></a>"},
        {"<A X='1'><B>t</B></A>", 0, M_XML_WRITER_LOWER_ATTRS, "<A x=\"1\"><B>t</B></A>"},
        {"  lead <a>  x  y  </a>  ", 0, 0, "lead<a>x  y</a>"},
        {"<ns:a xmlns:ns='u'><ns:b/></ns:a>", 0, 0, "<ns:a xmlns:ns=\"u\"><ns:b/></ns:a>"},
        // Indenting: a text-only element stays on one line; mixed content
        // breaks around elements.
        {"<r><a>1</a><b><c/></b><m>t<i/>u</m></r>", 0, sp,
         "<r>\n  <a>1</a>\n  <b>\n    <c/>\n  </b>\n  <m>\n    t\n    <i/>\n    u\n  </m>\n</r>"},
        {"<r><a>1</a><b><c/></b></r>", 0, M_XML_WRITER_PRETTYPRINT_TAB,
         "<r>\n\t<a>1</a>\n\t<b>\n\t\t<c/>\n\t</b>\n</r>"},
        {"<r><a>1</a></r>", 0, M_XML_WRITER_PRETTYPRINT_TAB | sp, "<r>\n  <a>1</a>\n</r>"},
        {"<?pi?><!--c--><r>x</r>", 0, sp, "<?pi?>\n<!-- c -->\n<r>x</r>"},
    };
    for (const tcase &c : cases) {
        doc_ptr d(read(c.in, c.rflags));
        ASSERT_NE(d.d, nullptr) << c.in;
        const std::string out = write(d.d, c.wflags);
        EXPECT_EQ(out, c.out) << c.in;
        // What was written reads again to the same text.
        if (!(c.wflags & (M_XML_WRITER_DONT_ENCODE_TEXT | M_XML_WRITER_DONT_ENCODE_ATTRS))) {
            // Reading back uses no reader flags, since their effect is already in the written
            // text. Indentation does not disturb the result because whitespace around text is
            // trimmed on reading. Rows written without encoding are left out: a bare '<' would be
            // taken as markup.
            doc_ptr again(read(out));
            ASSERT_NE(again.d, nullptr) << out;
            EXPECT_EQ(write(again.d, c.wflags), c.out) << c.in;
        }
    }
}

TEST(Xml, ReadTreeShape)
{
    // The document gets three children: declaration, comment and r. The newlines between them
    // leave no text nodes.
    doc_ptr d(read("<?xml version='1.0' encoding=\"ISO-8859-1\"?>\n<!-- top -->\n"
                   "<r a='1'>t1<x/>&lt;t2&gt;<![CDATA[c&amp;]]><?p k=\"v\" rest of it?></r>"));
    ASSERT_NE(d.d, nullptr);
    ASSERT_EQ(M_xml_node_num_children(d.d), 3u);
    const M_xml_node_t *decl = M_xml_node_child(d.d, 0);
    EXPECT_EQ(M_xml_node_type(decl), M_XML_NODE_TYPE_PROCESSING_INSTRUCTION);
    EXPECT_STREQ(M_xml_node_name(decl), "xml");
    EXPECT_STREQ(M_xml_node_attribute(decl, "ENCODING"), "ISO-8859-1");
    EXPECT_STREQ(M_xml_node_tag_data(M_xml_node_child(d.d, 1)), "top");

    M_xml_node_t *r = M_xml_node_child(d.d, 2);
    EXPECT_EQ(M_xml_node_parent(r), d.d);
    // The decoded text and the CDATA section stand side by side but stay separate nodes, which
    // makes five children: t1, x, <t2>, c&amp; and the instruction.
    ASSERT_EQ(M_xml_node_num_children(r), 5u);
    const M_xml_node_type_t types[] = {M_XML_NODE_TYPE_TEXT, M_XML_NODE_TYPE_ELEMENT, M_XML_NODE_TYPE_TEXT,
                                       M_XML_NODE_TYPE_TEXT, M_XML_NODE_TYPE_PROCESSING_INSTRUCTION};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(M_xml_node_type(M_xml_node_child(r, i)), types[i]) << i;
    EXPECT_STREQ(M_xml_node_text(M_xml_node_child(r, 2)), "<t2>");
    EXPECT_STREQ(M_xml_node_text(M_xml_node_child(r, 3)), "c&amp;");
    const M_xml_node_t *pi = M_xml_node_child(r, 4);
    // Leading name="value" pairs of an instruction become attributes, and what follows them is
    // kept as tag data.
    EXPECT_STREQ(M_xml_node_attribute(pi, "k"), "v");
    EXPECT_STREQ(M_xml_node_tag_data(pi), "rest of it");
    EXPECT_EQ(M_xml_node_child(r, 5), nullptr);
    EXPECT_EQ(M_xml_node_sibling(M_xml_node_child(r, 1), true), M_xml_node_child(r, 2));
    EXPECT_EQ(M_xml_node_sibling(M_xml_node_child(r, 1), false), M_xml_node_child(r, 0));
    // A sibling past the last child is null, and so is a sibling of the document, which has no
    // parent.
    EXPECT_EQ(M_xml_node_sibling(pi, true), nullptr);
    EXPECT_EQ(M_xml_node_sibling(d.d, true), nullptr);
}

TEST(Xml, AttributesOfReadNodesChange)
{
    // Few and many attributes in one tag, then changed after reading.
    for (int count : {3, 40}) {
        // Builds the tag together with the text expected after the edits: k0 gets the value "new",
        // k1 is missing since it is removed, and the others keep their encoded ampersand.
        std::string in = "<a";
        std::string want;
        for (int i = 0; i < count; i++) {
            in += " k" + std::to_string(i) + "='v&amp;" + std::to_string(i) + "'";
            if (i != 1)
                want += " k" + std::to_string(i) + "=\"" + (i == 0 ? std::string("new") : "v&amp;" + std::to_string(i)) + "\"";
        }
        in += "/>";
        doc_ptr       d(read(in));
        M_xml_node_t *a = M_xml_node_child(d.d, 0);
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(M_xml_node_attribute(a, "K2"), "v&2");
        EXPECT_EQ(M_hash_dict_num_keys(M_xml_node_attributes(a)), static_cast<size_t>(count));
        // Names match without regard to case, and replacing a value keeps both the attribute's
        // place and its first spelling, so the output still starts with k0.
        EXPECT_TRUE(M_xml_node_insert_attribute(a, "K0", "new", 0, true));
        EXPECT_TRUE(M_xml_node_remove_attribute(a, "k1"));
        EXPECT_TRUE(M_xml_node_insert_attribute(a, "extra", "x", 0, false));
        // One attribute was removed and one added, so the count is back where it started.
        EXPECT_EQ(M_hash_dict_num_keys(M_xml_node_attributes(a)), static_cast<size_t>(count));
        EXPECT_STREQ(M_hash_dict_get_direct(M_xml_node_attributes(a), "k0"), "new");
        EXPECT_EQ(write(d.d), "<a" + want + " extra=\"x\"/>");
    }
    M_xml_error_t err = M_XML_ERROR_SUCCESS;
    std::string   dup = "<a";
    for (int i = 0; i < 20; i++)
        dup += " k" + std::to_string(i) + "='1'";
    // The last name repeats k19 in another case, so the duplicate must be found among twenty
    // attributes and without regard to case.
    dup += " K19='2'/>";
    EXPECT_EQ(M_xml_read(dup.data(), dup.size(), 0, nullptr, &err, nullptr, nullptr), nullptr);
    EXPECT_EQ(err, M_XML_ERROR_ATTR_EXISTS);
}

// Builds one document through the API and keeps changing it. The steps depend on each other: later
// child indexes and expected texts assume that every refused call before them left the tree
// unchanged.
TEST(Xml, BuildAndWrite)
{
    doc_ptr d(M_xml_create_doc());
    // Null for the first argument still gives encoding="UTF-8" in the expected output below.
    ASSERT_NE(M_xml_create_xml_declaration(nullptr, d.d), nullptr);
    M_xml_node_t *r = M_xml_create_element("Receipt", d.d);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(M_xml_node_insert_attribute(r, "id", "7", 0, false));
    EXPECT_TRUE(M_xml_node_insert_attribute(r, "lang", "en", 0, false));
    // ID clashes with id, so the insert is refused unless the last argument allows overwriting.
    // The overwrite then changes the value and leaves the name as id.
    EXPECT_FALSE(M_xml_node_insert_attribute(r, "ID", "8", 0, false));
    EXPECT_TRUE(M_xml_node_insert_attribute(r, "ID", "8", 0, true));
    // The limit counts encoded characters and is inclusive: the quote grows to the 6 characters of
    // &quot;, so the value needs 1 + 6 + 1 = 8. Zero means no limit.
    EXPECT_FALSE(M_xml_node_insert_attribute(r, "q", "a\"b", 5, false)); // encodes to 8
    EXPECT_TRUE(M_xml_node_insert_attribute(r, "q", "a\"b", 8, false));
    EXPECT_FALSE(M_xml_node_insert_attribute(r, "", "x", 0, false));
    EXPECT_FALSE(M_xml_node_insert_attribute(r, "n", nullptr, 0, false));
    EXPECT_TRUE(M_xml_node_remove_attribute(r, "Q"));
    EXPECT_FALSE(M_xml_node_remove_attribute(r, "q"));
    EXPECT_STREQ(M_xml_node_attribute(r, "Id"), "8");
    // The key list belongs to the caller and is destroyed here, unlike the dictionary from
    // M_xml_node_attributes, which stays with the node.
    M_list_str_t *keys = M_xml_node_attribute_keys(r);
    ASSERT_EQ(M_list_str_len(keys), 2u);
    EXPECT_STREQ(M_list_str_at(keys, 0), "id");
    EXPECT_STREQ(M_list_str_at(keys, 1), "lang");
    M_list_str_destroy(keys);
    EXPECT_EQ(M_hash_dict_num_keys(M_xml_node_attributes(r)), 2u);

    EXPECT_NE(M_xml_create_element_with_text("Merchant", "Fish & Chips", 0, r), nullptr);
    EXPECT_EQ(M_xml_create_element_with_text("Short", "a<b", 5, r), nullptr); // "a&lt;b" is 6
    EXPECT_NE(M_xml_create_element_with_num("Amount", -1250, 0, r), nullptr);
    // 123456 has six digits and the limit is five. Neither this refused element nor Short above
    // may stay attached, which the count of three children confirms.
    EXPECT_EQ(M_xml_create_element_with_num("Amount", 123456, 5, r), nullptr);
    EXPECT_NE(M_xml_create_comment("approved", r), nullptr);
    EXPECT_EQ(M_xml_node_num_children(r), 3u);

    // Wrong parents and names leave nothing behind.
    M_xml_node_t *txt = M_xml_node_child(M_xml_node_child(r, 0), 0);
    EXPECT_EQ(M_xml_create_element("x", txt), nullptr);
    EXPECT_EQ(M_xml_create_element("", r), nullptr);
    EXPECT_EQ(M_xml_create_element(nullptr, r), nullptr);
    EXPECT_EQ(M_xml_create_text("t", 0, M_xml_node_child(r, 2)), nullptr);
    EXPECT_EQ(M_xml_node_num_children(r), 3u);

    // Setters apply to their node types only.
    EXPECT_FALSE(M_xml_node_set_text(r, "x", 0));
    // Three '<' encode to 12 characters, over the limit of 6. The next call sets the text it
    // already had, so the document written below is as built.
    EXPECT_FALSE(M_xml_node_set_text(txt, "<<<", 6));
    EXPECT_TRUE(M_xml_node_set_text(txt, "Fish & Chips", 0));
    EXPECT_FALSE(M_xml_node_set_name(txt, "x"));
    EXPECT_FALSE(M_xml_node_set_name(r, ""));
    EXPECT_FALSE(M_xml_node_set_tag_data(r, "x"));
    EXPECT_FALSE(M_xml_node_insert_attribute(txt, "a", "b", 0, false));
    // Getters asked about the wrong kind of node return null, and the type of a null node is
    // UNKNOWN.
    EXPECT_EQ(M_xml_node_attributes(txt), nullptr);
    EXPECT_EQ(M_xml_node_attribute_keys(txt), nullptr);
    EXPECT_EQ(M_xml_node_name(txt), nullptr);
    EXPECT_EQ(M_xml_node_text(r), nullptr);
    EXPECT_EQ(M_xml_node_type(nullptr), M_XML_NODE_TYPE_UNKNOWN);

    EXPECT_EQ(write(d.d, M_XML_WRITER_PRETTYPRINT_SPACE),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Receipt id=\"8\" lang=\"en\">\n"
              "  <Merchant>Fish &amp; Chips</Merchant>\n"
              "  <Amount>-1250</Amount>\n"
              "  <!-- approved -->\n"
              "</Receipt>");

    // Moving nodes: take, insert at, and no cycles.
    M_xml_node_t *amount = M_xml_take_from_parent(M_xml_node_child(r, 1));
    // Once taken out, the node has no parent and belongs to the test until it is inserted again.
    EXPECT_EQ(M_xml_node_parent(amount), nullptr);
    EXPECT_FALSE(M_xml_node_insert_node(amount, r)); // r has a parent
    // The arguments are parent, child and index; index 0 puts Amount before Merchant.
    EXPECT_TRUE(M_xml_node_insert_node_at(r, amount, 0));
    EXPECT_FALSE(M_xml_node_insert_node(r, amount)); // already inserted
    M_xml_node_t *detached = M_xml_take_from_parent(r);
    // Amount is already inside the detached element, so accepting this would make a cycle that
    // neither writing nor freeing could finish.
    EXPECT_FALSE(M_xml_node_insert_node(amount, detached));  // would nest r below itself
    EXPECT_FALSE(M_xml_node_insert_node(detached, d.d));     // documents are never children
    M_xml_node_t *note = M_xml_node_child(detached, 2);
    M_xml_node_set_tag_data(note, "");
    // An index past the end appends, so the element lands after the declaration.
    EXPECT_TRUE(M_xml_node_insert_node_at(d.d, detached, 99));
    EXPECT_EQ(write(d.d), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Receipt id=\"8\" lang=\"en\">"
                          "<Amount>-1250</Amount><Merchant>Fish &amp; Chips</Merchant><!-- --></Receipt>");

    // A comment handed directly to the writer with comments left out.
    EXPECT_EQ(write(note, M_XML_WRITER_IGNORE_COMMENTS), "<null>");
    M_buf_t *buf = M_buf_create();
    M_buf_add_str(buf, "x");
    // The buffer call instead reports success and adds nothing. Output is appended, so the x added
    // first is followed directly by the element's <R.
    EXPECT_TRUE(M_xml_write_buf(buf, note, M_XML_WRITER_IGNORE_COMMENTS));
    EXPECT_TRUE(M_xml_write_buf(buf, M_xml_node_child(d.d, 1), 0));
    EXPECT_FALSE(M_xml_write_buf(buf, nullptr, 0));
    EXPECT_EQ(std::string(M_buf_peek(buf), 3), "x<R");
    M_buf_cancel(buf);
    EXPECT_EQ(M_xml_write(nullptr, 0, nullptr), nullptr);
    // Destroying an attached node also removes it from its parent, so the document's own
    // destruction later does not touch it again.
    M_xml_node_destroy(M_xml_node_child(d.d, 1));
    EXPECT_EQ(M_xml_node_num_children(d.d), 1u);
}

// Runs each input through the four encode and decode functions. Text encoding covers five
// characters, while attribute encoding leaves ' and > as they are.
TEST(Xml, EntityFunctions)
{
    struct tcase {
        const char *in;
        const char *text_enc;
        const char *text_dec;
        const char *attr_enc;
        const char *attr_dec;
    };
    // Decoding ignores case but uses a different table for each side: &QUOT; decodes in both,
    // while &Gt; and &#XA; decode in text alone. An entity without its semicolon, or one outside
    // the table such as &#65;, is left as it stands.
    const tcase cases[] = {
        {"", "", "", "", ""},
        {"plain", "plain", "plain", "plain", "plain"},
        {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;",
         "<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;>'&amp;'&lt;/a>", "<a href=\"x\">'&'</a>"},
        {"&QUOT;&apos;&Gt;&#XA;&#xd;&amp", "&amp;QUOT;&amp;apos;&amp;Gt;&amp;#XA;&amp;#xd;&amp;amp",
         "\"'>\n\r&amp", "&amp;QUOT;&amp;apos;&amp;Gt;&amp;#XA;&amp;#xd;&amp;amp", "\"&apos;&Gt;&#XA;&#xd;&amp"},
        {"&#65;&nbsp;&", "&amp;#65;&amp;nbsp;&amp;", "&#65;&nbsp;&", "&amp;#65;&amp;nbsp;&amp;", "&#65;&nbsp;&"},
    };
    for (const tcase &c : cases) {
        const size_t n = std::strlen(c.in);
        EXPECT_EQ(take(M_xml_entities_encode(c.in, n)), c.text_enc) << c.in;
        EXPECT_EQ(take(M_xml_entities_decode(c.in, n)), c.text_dec) << c.in;
        EXPECT_EQ(take(M_xml_attribute_encode(c.in, n)), c.attr_enc) << c.in;
        EXPECT_EQ(take(M_xml_attribute_decode(c.in, n)), c.attr_dec) << c.in;
    }
    // Null input differs by direction: encoding gives an empty string, decoding gives null.
    EXPECT_EQ(take(M_xml_entities_encode(nullptr, 0)), "");
    EXPECT_EQ(M_xml_entities_decode(nullptr, 0), nullptr);
}

TEST(Xml, Files)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char dir[] = "/tmp/quarnix_xml_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/t.xml";

    doc_ptr d(read("<cfg><tid>1234</tid></cfg>"));
    EXPECT_EQ(M_xml_write_file(d.d, path.c_str(), M_XML_WRITER_PRETTYPRINT_SPACE), M_FS_ERROR_SUCCESS);
    M_xml_error_t err = M_XML_ERROR_GENERIC;
    doc_ptr       back(M_xml_read_file(path.c_str(), 0, 0, &err, nullptr, nullptr));
    ASSERT_NE(back.d, nullptr);
    // The file was written indented, yet the compact text matches the original, because the added
    // whitespace is dropped on reading.
    EXPECT_EQ(write(back.d), "<cfg><tid>1234</tid></cfg>");
    EXPECT_STREQ(M_xml_xpath_text_first(back.d, "/cfg/tid"), "1234");

    // The third argument caps the file size, with 0 meaning no cap as in the read above. The file
    // is longer than 10 bytes, so it is refused.
    EXPECT_EQ(M_xml_read_file(path.c_str(), 0, 10, &err, nullptr, nullptr), nullptr); // over the limit
    EXPECT_EQ(err, M_XML_ERROR_GENERIC);
    EXPECT_EQ(M_xml_read_file((path + ".none").c_str(), 0, 0, &err, nullptr, nullptr), nullptr);
    EXPECT_EQ(err, M_XML_ERROR_GENERIC);

    M_xml_node_t *c = M_xml_create_comment("x", nullptr);
    // The flag leaves out the single node given, so there is nothing to write and the call reports
    // an invalid request.
    EXPECT_EQ(M_xml_write_file(c, path.c_str(), M_XML_WRITER_IGNORE_COMMENTS), M_FS_ERROR_INVALID);
    M_xml_node_destroy(c);
    // The file has to go first, since rmdir removes only empty directories.
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Xml, ErrorNames)
{
    EXPECT_STREQ(M_xml_errcode_to_str(M_XML_ERROR_SUCCESS), "M_XML_ERROR_SUCCESS");
    EXPECT_STREQ(M_xml_errcode_to_str(M_XML_ERROR_ATTR_EXISTS), "M_XML_ERROR_ATTR_EXISTS");
    EXPECT_STREQ(M_xml_errcode_to_str(M_XML_ERROR_EXPECTED_END), "M_XML_ERROR_EXPECTED_END");
    // Values without a name give a printable string, not null.
    EXPECT_STREQ(M_xml_errcode_to_str(static_cast<M_xml_error_t>(14)), "unknown");
    EXPECT_STREQ(M_xml_errcode_to_str(static_cast<M_xml_error_t>(-1)), "unknown");
}

} // namespace

namespace {

// A tree built through the API far deeper than the reader allows is written
// without using the stack per level, compact and indented.
TEST(Xml, DeepTreesWritten)
{
    const size_t  depth = 200000;
    M_xml_node_t *doc   = M_xml_create_doc();
    M_xml_node_t *cur   = M_xml_create_element("a", doc);
    // Names alternate by level, a on even and b on odd ones, so a mismatched close tag would show
    // in the output. The loop starts at 1 because the outermost element is already level 0.
    for (size_t i = 1; i < depth; i++)
        cur = M_xml_create_element(i % 2 ? "b" : "a", cur);
    ASSERT_NE(M_xml_create_text("x&y", 0, cur), nullptr);
    std::string want;
    for (size_t i = 0; i < depth; i++)
        want += i % 2 ? "<b>" : "<a>";
    want += "x&amp;y";
    for (size_t i = depth; i-- > 0;)
        want += i % 2 ? "</b>" : "</a>";
    EXPECT_EQ(write(doc), want);

    // Indented, from the node two levels above the text's.
    M_xml_node_t *mid = cur;
    // The text sits in level 199999, a b, so two steps up is level 199997, also a b.
    for (int i = 0; i < 2; i++)
        mid = M_xml_node_parent(mid);
    // Gives the a element between them a second child, next to the b that holds the text.
    ASSERT_NE(M_xml_create_element("c", M_xml_node_parent(cur)), nullptr);
    // Indentation is counted from the node passed in, not from its depth in the document, so the
    // output starts at column 0.
    EXPECT_EQ(write(mid, M_XML_WRITER_PRETTYPRINT_SPACE),
              "<b>\n  <a>\n    <b>x&amp;y</b>\n    <c/>\n  </a>\n</b>\n");
    M_xml_node_destroy(doc);
}

} // namespace

// Text and attribute values of every byte value, specials among them,
// written byte for byte as the entity tables say, by both write calls.
TEST(Xml, WrittenValuesEncodedByteForByte)
{
    // Works out the expected encoding without calling the library, so a mistake in its tables
    // cannot hide itself. Bytes other than the specials pass unchanged, even those above 127 that
    // do not form valid UTF-8.
    auto encode = [](const std::string &v, bool attr) {
        std::string out;
        for (char c : v) {
            if (c == '"')
                out += "&quot;";
            else if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (!attr && c == '\'')
                out += "&apos;";
            else if (!attr && c == '>')
                out += "&gt;";
            else
                out += c;
        }
        return out;
    };
    // The fixed seed gives the same values on every run, so the round number in a failure message
    // is enough to repeat it. Unsigned arithmetic wraps by definition.
    unsigned seed = 7;
    // Advances the seed, then returns bits 16 to 30 of it, a value from 0 to 32767.
    auto     next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int round = 0; round < 200; round++) {
        std::string text, attr;
        // Lengths run from 0 to 39. At 0 both strings stay empty, and the expected text is just
        // <v/>.
        const size_t n = next() % 40;
        for (size_t i = 0; i < n; i++) {
            static const char specials[] = "\"'&<>";
            const unsigned    r          = next();
            // Adding 1 to a remainder below 255 gives bytes 1 to 255. NUL must not occur, because
            // the values are passed as C strings and would be cut short there.
            text += r % 3 == 0 ? specials[r % 5] : static_cast<char>(1 + r % 255);
            attr += r % 4 == 0 ? specials[(r >> 3) % 5] : static_cast<char>(1 + (r >> 2) % 255);
        }
        doc_ptr       d(M_xml_create_doc());
        M_xml_node_t *e = M_xml_create_element("v", d.d);
        ASSERT_NE(e, nullptr);
        if (!attr.empty()) {
            ASSERT_TRUE(M_xml_node_insert_attribute(e, "a", attr.c_str(), 0, false));
        }
        if (!text.empty()) {
            ASSERT_NE(M_xml_create_text(text.c_str(), 0, e), nullptr);
        }
        const std::string want = "<v" + (attr.empty() ? std::string() : " a=\"" + encode(attr, true) + "\"") +
                                 (text.empty() ? "/>" : ">" + encode(text, false) + "</v>");
        size_t len = 0;
        char  *out = M_xml_write(d.d, 0, &len);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, len), want) << round;
        // The returned length leaves out the terminator, and no NUL occurs earlier in the text.
        EXPECT_EQ(std::strlen(out), len);
        M_free(out);
        // Writes the same tree into a buffer, which must hold exactly the same bytes as the string
        // call returned.
        M_buf_t *b = M_buf_create();
        ASSERT_TRUE(M_xml_write_buf(b, d.d, 0));
        EXPECT_EQ(std::string(M_buf_peek(b), M_buf_len(b)), want) << round;
        M_buf_cancel(b);
    }
    // Nothing to write: no text.
    doc_ptr empty(M_xml_create_doc());
    // Starts at a nonzero value to prove that the length is set to 0 even when no text is
    // returned.
    size_t  len = 1;
    EXPECT_EQ(M_xml_write(empty.d, 0, &len), nullptr);
    EXPECT_EQ(len, 0u);
}
