// XPath: random expressions against a fixed small document never crash,
// and every match is a node of that document.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_xml.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char k_doc[] = "<?xml version=\"1.0\"?><r a=\"1\">t<i id=\"1\">x</i>u<ns:i id='2'/>"
                     "<g><i id=\"3\" k=\"v\">y</i></g></r>";

bool in_tree(const M_xml_node_t *root, const M_xml_node_t *n)
{
    for (; n != nullptr; n = M_xml_node_parent(n)) {
        if (n == root)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static M_xml_node_t *doc = M_xml_read(k_doc, sizeof(k_doc) - 1, 0, nullptr, nullptr, nullptr, nullptr);
    // Long paths of "//" and ".." grow the search exponentially; a short
    // expression still reaches every construct.
    if (doc == nullptr || size < 1 || size > 48)
        return 0;
    char path[49];
    std::memcpy(path, data + 1, size - 1);
    path[size - 1] = '\0';
    const uint32_t flags = data[0] & M_XML_XPATH_CASECMP;

    M_xml_node_t  *start = (data[0] & 1) ? M_xml_node_child(doc, 1) : doc;
    size_t         n     = 0;
    M_xml_node_t **res   = M_xml_xpath(start, path, flags, &n);
    if ((res == nullptr) != (n == 0))
        std::abort();
    for (size_t i = 0; i < n; i++) {
        if (!in_tree(doc, res[i]))
            std::abort();
    }
    M_free(res);
    const char *t = M_xml_xpath_text_first(start, path);
    if (t != nullptr && std::strlen(t) > sizeof(k_doc))
        std::abort();
    return 0;
}
