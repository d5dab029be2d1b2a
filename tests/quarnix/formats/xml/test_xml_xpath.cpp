// XPath subset over XML trees.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs path queries over one small fixed document and compares the matches with expected values.
// The fixture parses the document before each test and destroys the tree afterwards, so a test may
// add nodes without affecting another. Most checks go through query(), which flattens the matches
// into one string, so that their order, number and kind are compared at once. The document mixes
// text with elements and has items that differ in case, prefix, depth and attributes, so each path
// form has something to select and something to leave out.
const char k_doc[] = "<root>"
                     "lead"
                     "<item id=\"1\">one</item>"
                     "mid"
                     "<item id=\"7\" kind=\"x\">two</item>"
                     "<ns:item id=\"3\">three</ns:item>"
                     "<Item id=\"4\">four</Item>"
                     "<group><item id=\"9\">deep</item><empty/></group>"
                     "<item id=\"a=b\"/>"
                     "</root>";

class XPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        M_xml_error_t err = M_XML_ERROR_GENERIC;
        // sizeof counts the terminating NUL of the array, so one is taken off to pass the text
        // alone.
        doc_              = M_xml_read(k_doc, sizeof(k_doc) - 1, 0, nullptr, &err, nullptr, nullptr);
        ASSERT_NE(doc_, nullptr);
        root_ = M_xml_node_child(doc_, 0);
    }
    void TearDown() override { M_xml_node_destroy(doc_); }

    // Matches as "name#id" for elements and "'text'" for text nodes.
    std::string query(M_xml_node_t *from, const char *path, uint32_t flags = 0)
    {
        // Starts at a wrong count, so a call that forgets to set it cannot pass for an empty
        // result.
        size_t         n   = 99;
        M_xml_node_t **res = M_xml_xpath(from, path, flags, &n);
        std::string    out;
        for (size_t i = 0; i < n; i++) {
            if (!out.empty())
                out += " ";
            if (M_xml_node_type(res[i]) == M_XML_NODE_TYPE_TEXT) {
                out += "'" + std::string(M_xml_node_text(res[i])) + "'";
            } else {
                const char *id = M_xml_node_attribute(res[i], "id");
                // A node without a name, such as the document itself, prints as "?". The "#"
                // appears only with an id, so the group element prints as "group" and the second
                // item as "item#7".
                out += std::string(M_xml_node_name(res[i]) ? M_xml_node_name(res[i]) : "?") + (id ? "#" : "") +
                       (id ? id : "");
            }
        }
        if (res == nullptr) {
            EXPECT_EQ(n, 0u) << path;
        }
        // Only the array belongs to the caller; the matched nodes stay part of the tree.
        M_free(res);
        return out;
    }

    M_xml_node_t *doc_  = nullptr;
    M_xml_node_t *root_ = nullptr;
};

TEST_F(XPath, Selections)
{
    struct tcase {
        const char *path;
        uint32_t    flags;
        const char *want;
    };
    // Root has three plain "item" children, so last()-1 is 3-1=2 and picks item#7, while a
    // negative index counts from the end: -1 is the third, -4 falls outside. Positions restart
    // under each parent, which is why //item[1] gives both item#1 and item#9. A "." step searches
    // all depths, as "//" does. Attribute names match in either case without a flag, element names
    // only with M_XML_XPATH_CASECMP. A malformed predicate or a second one yields no match, not an
    // error.
    const tcase cases[] = {
        {"/root/item", 0, "item#1 item#7 item#a=b"},
        {"/root/item[2]", 0, "item#7"},
        {"/root/item[last()]", 0, "item#a=b"},
        {"/root/item[last()-1]", 0, "item#7"},
        {"/root/item[last() - 2]", 0, "item#1"},
        {"/root/item[last()-3]", 0, ""},
        {"/root/item[last()+1]", 0, ""},
        {"/root/item[-1]", 0, "item#a=b"},
        {"/root/item[- 2]", 0, "item#7"},
        {"/root/item[-4]", 0, ""},
        {"/root/item[0]", 0, ""},
        {"/root/item[4]", 0, ""},
        {"/root/item[x]", 0, ""},
        {"/root/item[position()<=2]", 0, "item#1 item#7"},
        {"/root/item[position() < 2]", 0, "item#1"},
        {"/root/item[position()<1]", 0, ""},
        {"/root/item[position()>=2]", 0, "item#7 item#a=b"},
        {"/root/item[position()>1]", 0, "item#7 item#a=b"},
        {"/root/item[position()=3]", 0, "item#a=b"},
        {"/root/item[position()=last()]", 0, "item#a=b"},
        {"/root/item[position()]", 0, ""},
        {"/root/item[position()2]", 0, ""},
        {"//item", 0, "item#1 item#7 item#9 item#a=b"},
        {"/root//item", 0, "item#1 item#7 item#9 item#a=b"},
        {"/root/./item", 0, "item#1 item#7 item#9 item#a=b"},
        {"//item[1]", 0, "item#1 item#9"},
        {"/root/*:item", 0, "item#1 item#7 ns:item#3 item#a=b"},
        {"/root/item", M_XML_XPATH_CASECMP, "item#1 item#7 Item#4 item#a=b"},
        {"/root/*", 0, "item#1 item#7 ns:item#3 Item#4 group item#a=b"},
        {"/root/item[@id='7']", 0, "item#7"},
        {"/root/item[@id=7]", 0, "item#7"},
        {"/root/item[@id=\"7\"]", 0, "item#7"},
        {"/root/item[@ID=7]", 0, "item#7"},
        {"/root/item[@id='a=b']", 0, ""},
        {"/root/item[@id=ab]", 0, ""}, // '=' in the compared value is dropped
        {"/root/item[@kind]", 0, "item#7"},
        {"/root/*[@*]", 0, "item#1 item#7 ns:item#3 Item#4 item#a=b"},
        {"/root/item[@id=7][1]", 0, ""},
        {"/root/item/text()", 0, "'one' 'two'"},
        {"/root/text()", 0, "'lead' 'mid'"},
        {"/root/text()[2]", 0, "'mid'"},
        {"//text()", 0, "'lead' 'one' 'mid' 'two' 'three' 'four' 'deep'"},
        {"/root/group/item/..", 0, "group"},
        {"/root/group/../item[1]", 0, "item#1"},
        {"/..", 0, "?"}, // the document has no parent: the step stays
        {"/root/item[1", 0, ""},
        {"/root/item[1]x]", 0, ""},
        {"/root/item[]", 0, ""},
        {"/root/", 0, ""},
        {"/root/.", 0, ""},
        {"/", 0, ""},
        {"/nothing", 0, ""},
        {"root/group", 0, "group"},
    };
    for (const tcase &c : cases)
        EXPECT_EQ(query(doc_, c.path, c.flags), c.want) << c.path;
}

TEST_F(XPath, RelativeAndAbsoluteStarts)
{
    // Text nodes count as children here: lead, item, mid, item, ns:item and Item take 0 to 5, so
    // group is 6. The name check below stops the test if the document's layout shifts.
    M_xml_node_t *group = M_xml_node_child(root_, 6);
    ASSERT_STREQ(M_xml_node_name(group), "group");
    EXPECT_EQ(query(group, "item"), "item#9");
    // A leading slash starts at the document, whichever node the query is given.
    EXPECT_EQ(query(group, "/root/group/empty"), "empty");
    EXPECT_EQ(query(group, ".."), "root");
    EXPECT_EQ(query(doc_, ".."), "?"); // the document has no parent: stays
}

TEST_F(XPath, PositionSkipsTextBetweenElements)
{
    // root holds text, an item element, text and a second item element.
    EXPECT_EQ(query(doc_, "/root/item[2]"), "item#7");
}

TEST_F(XPath, TextFirst)
{
    struct tcase {
        const char *path;
        const char *want; // nullptr: no match
    };
    // An element that matches but holds no text gives an empty string, which callers can tell from
    // the null of a path without a match. For /root the answer is its own first text, "lead", not
    // that of a descendant.
    const tcase cases[] = {
        {"/root/item", "one"},
        {"/root/item[2]", "two"},
        {"/root/group/empty", ""},
        {"/root/item[3]", ""},
        {"/root/item/text()", "one"},
        {"/root", "lead"},
        {"/root/missing", nullptr},
        {"/root/item[", nullptr},
    };
    for (const tcase &c : cases) {
        const char *got = M_xml_xpath_text_first(doc_, c.path);
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr) << c.path;
        else
            EXPECT_STREQ(got, c.want) << c.path;
    }
}

TEST_F(XPath, BadArguments)
{
    // Non-zero at first, to show that the count is cleared even when the node is null.
    size_t n = 5;
    EXPECT_EQ(M_xml_xpath(nullptr, "/root", 0, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(M_xml_xpath(doc_, nullptr, 0, &n), nullptr);
    // Without a place for the count the call returns null, even for a path that matches.
    EXPECT_EQ(M_xml_xpath(doc_, "/root", 0, nullptr), nullptr);
    EXPECT_EQ(M_xml_xpath_text_first(nullptr, "/root"), nullptr);
}

TEST_F(XPath, ManyMatchesGrowTheResult)
{
    // Attached under root_, so TearDown releases it with the rest of the tree.
    M_xml_node_t *big = M_xml_create_element("big", root_);
    for (int i = 0; i < 1000; i++)
        M_xml_create_element_with_num("n", i, 0, big);
    size_t         n   = 0;
    M_xml_node_t **res = M_xml_xpath(doc_, "//big/n", 0, &n);
    ASSERT_EQ(n, 1000u);
    // The children hold 0 to 999 in order of creation, so finding 999 in the last slot shows that
    // the order survived the growth.
    EXPECT_STREQ(M_xml_node_text(M_xml_node_child(res[999], 0)), "999");
    M_free(res);
    EXPECT_STREQ(M_xml_xpath_text_first(doc_, "//big/n[last()]"), "999");
    // Counting back 1000 from the end of 1000 nodes lands on the first, whose text is 0.
    EXPECT_STREQ(M_xml_xpath_text_first(doc_, "//big/n[-1000]"), "0");
}

} // namespace
