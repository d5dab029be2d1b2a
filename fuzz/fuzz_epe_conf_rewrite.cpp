// The EMV_CONF.XML rewrite of the EPE EMV load over random terminal files:
// whatever file the terminal holds, the rewrite either fails with the error
// set or gives a document that reads back, carries the load id once, and
// rewritten again stays the same.
//
// Input: byte 0 picks the load's approved configuration (from a list,
// unsupported ones included) and whether a load id is set, then the file
// (read as the terminal's answer to file/get: "<?xml" first, else
// "<?xml version=\"1.0\"?>" is put in front).
#include "fuzz/fuzz_epe_support.hpp"

#include <cstdlib>

namespace {

using namespace zorvane::epe::flow;

QX_load_t *make_load(uint8_t pick)
{
    static const char *const k_loa[] = {"1C", "2C", "3C", "4C", "", "5C", "0", "1"};
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_COUNTRYCODE, "0840", 0);
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_CURRENCYEXP, "02", 0);
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_LOA_ID, k_loa[pick & 7], 0);
    if (pick & 8)
        QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_LOADID, "LOAD-42", 0);
    QX_load_set_emvfield(ld, "A0000000031010", QX_LOAD_EMV_DESCRIPTION, "VISA", 0);
    QX_load_set_emvfield(ld, "A0000000031010", QX_LOAD_EMV_DESCRIPTION, "VISA", 1);
    QX_load_set_emvfield(ld, "A0000000041010", QX_LOAD_EMV_DESCRIPTION, "MASTERCARD", 0);
    QX_load_set_emvfield(ld, "A0000000041010", QX_LOAD_EMV_NOCVM_LIMIT, "50.00", 1);
    if (pick & 16)
        QX_load_set_emvfield(ld, "A0000006200620", QX_LOAD_EMV_DESCRIPTION, "US DEBIT", 1);
    return ld;
}

std::string write(M_xml_node_t *doc)
{
    char       *s = M_xml_write(doc, M_XML_WRITER_NONE, nullptr);
    std::string out(s != nullptr ? s : "");
    M_free(s);
    return out;
}

// Reads file as the load does, rewrites it; the document written or ""
// when the rewrite failed.
std::string rewrite(uint8_t pick, const std::string &file, bool *read_ok)
{
    fuzz_epe::bare_dev d;
    d.dev->load = make_load(pick);
    M_hash_multi_u64_insert_str(d.dev->driver_store, QX_EPE_KEY_FILE_PATH, "pinpad/files/EMV_CONF.XML");
    M_hash_multi_u64_insert_bin(d.dev->driver_store, QX_EPE_KEY_FILE_DATA,
                                reinterpret_cast<const unsigned char *>(file.data()), file.size());
    M_hash_multi_u64_insert_uint(d.dev->driver_store, QX_EPE_KEY_FILE_LEN, file.size());
    M_hash_multi_u64_insert_int(d.dev->driver_store, QX_EPE_KEY_FILE_CTYPE, QX_EPE_CONTENT_BINARY);
    char          err[256];
    M_xml_node_t *doc = QX_epe_bin_to_xml(d.dev, err, sizeof(err));
    *read_ok          = doc != nullptr;
    if (doc == nullptr)
        return "";
    std::string out;
    if (entry::conf_rewrite(d.dev, doc))
        out = write(doc);
    else if (M_str_isempty(d.result("error")))
        abort();
    M_xml_node_destroy(doc);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    uint8_t     pick = data[0];
    std::string file(reinterpret_cast<const char *>(data + 1), size - 1);
    if (file.compare(0, 5, "<?xml") != 0)
        file = "<?xml version=\"1.0\"?>" + file;

    bool        read_ok = false;
    std::string once    = rewrite(pick, file, &read_ok);
    if (once.empty())
        return 0;
    bool        again_ok = false;
    std::string twice    = rewrite(pick, once.compare(0, 5, "<?xml") == 0 ? once : "<?xml version=\"1.0\"?>" + once,
                                   &again_ok);
    // An empty load id written at once as "<loadid></loadid>" reads back
    // as the empty element: the same document.
    std::string want = once;
    for (size_t at = 0; (at = want.find("<loadid></loadid>", at)) != std::string::npos;)
        want.replace(at, 17, "<loadid/>");
    if (!again_ok || twice != want)
        abort();
    // One load id, the load's.
    M_xml_node_t *doc = M_xml_read(once.data(), once.size(), M_XML_READER_TAG_CASECMP, nullptr, nullptr, nullptr,
                                   nullptr);
    if (doc == nullptr)
        abort();
    size_t         n   = 0;
    M_xml_node_t **ids = M_xml_xpath(doc, "//zorvane/loadid", M_XML_XPATH_CASECMP, &n);
    const char    *lid = n == 1 ? M_xml_xpath_text_first(ids[0], "text()") : nullptr;
    M_free(ids);
    if (n != 1 || (pick & 8 ? !M_str_eq(lid, "LOAD-42") : !M_str_isempty(lid)))
        abort();
    M_xml_node_destroy(doc);
    return 0;
}
