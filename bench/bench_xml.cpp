// XML against pugixml and libxml2: parse and write a 5 MB document of
// transaction records, and 10,000 XPath queries against a device
// configuration document.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_xml.h>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <pugixml.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string &big_doc()
{
    static const std::string doc = [] {
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<batch terminal=\"T-0001\" merchant=\"42\">\n";
        char        line[1024];
        // The size ends the loop, not the record count, and it is tested between records. The
        // document therefore passes 5 MB by less than one record before the closing tag is added.
        for (int i = 0; s.size() < 5 * 1024 * 1024; i++) {
            // The number i drives every varying field. Record 123 is a sale, as 123 % 7 is 4, with
            // amount 123.23, last4 0123, Pier 23, lane 3 and items A123 and B123; records 0, 7, 14
            // and so on are refunds. The buffer of 1024 bytes has to hold a whole record, since a
            // longer one would be cut and leave the XML broken.
            std::snprintf(line, sizeof(line),
                          "  <txn id=\"%d\" type=\"%s\" entry=\"EMV\">\n"
                          "    <amount currency=\"840\">%d.%02d</amount>\n"
                          "    <card brand=\"VISA\" last4=\"%04d\"/>\n"
                          "    <merchant>Fish &amp; Chips &lt;Pier %d&gt;</merchant>\n"
                          "    <!-- lane %d -->\n"
                          "    <items><item sku=\"A%d\" qty=\"2\">Cod</item><item sku=\"B%d\" qty=\"1\">Chips</item>"
                          "</items>\n"
                          "    <status code=\"00\">APPROVED</status>\n"
                          "  </txn>\n",
                          i, (i % 7) ? "sale" : "refund", i % 500, i % 100, i % 10000, i % 50, i % 8, i, i);
            s += line;
        }
        s += "</batch>\n";
        return s;
    }();
    return doc;
}

const std::string &config_doc()
{
    static const std::string doc = [] {
        std::string s = "<?xml version=\"1.0\"?><config version=\"3\">";
        // The queries are built for this shape: ids 0 to 7 and keys k0 to k9 in each device.
        // Parameter values are 100 times the device plus the key, so k4 of device 3 holds 304.
        // Changing either count means changing queries() too.
        for (int d = 0; d < 8; d++) {
            s += "<device id=\"" + std::to_string(d) + "\" kind=\"" + (d % 2 ? "pinpad" : "printer") + "\">";
            s += "<name>dev" + std::to_string(d) + "</name><port>/dev/ttyS" + std::to_string(d) + "</port>";
            s += "<params>";
            for (int p = 0; p < 10; p++)
                s += "<param key=\"k" + std::to_string(p) + "\">" + std::to_string(d * 100 + p) + "</param>";
            s += "</params></device>";
        }
        s += "<host><url>https://pay.example/api</url><timeout>30</timeout></host></config>";
        return s;
    }();
    return doc;
}

const std::vector<std::string> &queries()
{
    static const std::vector<std::string> q = [] {
        std::vector<std::string> v;
        // The five query forms take turns, 2000 of each. As 5 and 8 share no factor, the forms
        // that use d reach all eight devices.
        for (int i = 0; i < 10000; i++) {
            const int d = i % 8;
            switch (i % 5) {
                case 0: v.push_back("/config/host/timeout"); break;
                // XPath positions start at 1 while ids start at 0, hence the added one: query 11
                // has d = 3 and asks for device[4], whose port is /dev/ttyS3.
                case 1: v.push_back("/config/device[" + std::to_string(d + 1) + "]/port"); break;
                case 2: v.push_back("/config/device[@id='" + std::to_string(d) + "']/name"); break;
                // Here i % 10 is 3 or 8, so the position is 4 or 9. Query 3 finds the value 703 in
                // the last device.
                case 3: v.push_back("/config/device[last()]/params/param[" + std::to_string(i % 10 + 1) + "]"); break;
                // This form searches the whole tree and matches once in each device, so it gives
                // eight nodes where the others give one. A full pass over the list thus has 24000
                // hits.
                default: v.push_back("//param[@key='k" + std::to_string(i % 10) + "']"); break;
            }
        }
        return v;
    }();
    return q;
}

// ---- parse -----------------------------------------------------------------

void BM_Parse_Ours(benchmark::State &state)
{
    const std::string &s = big_doc();
    for (auto _ : state) {
        M_xml_node_t *doc = M_xml_read(s.data(), s.size(), 0, nullptr, nullptr, nullptr, nullptr);
        if (doc == nullptr)
            state.SkipWithError("parse failed");
        // Freeing the tree is part of the timed work, here as in the two parse benchmarks below,
        // where pugixml does it in the destructor of doc.
        M_xml_node_destroy(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}

void BM_Parse_Pugixml(benchmark::State &state)
{
    const std::string &s = big_doc();
    for (auto _ : state) {
        pugi::xml_document doc;
        // load_buffer works on a copy, so the shared text stays intact for the next iteration.
        if (!doc.load_buffer(s.data(), s.size()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}

void BM_Parse_Libxml2(benchmark::State &state)
{
    const std::string &s = big_doc();
    for (auto _ : state) {
        // The size parameter is an int, which a document of about 5 MB fits easily.
        xmlDocPtr doc = xmlReadMemory(s.data(), static_cast<int>(s.size()), nullptr, nullptr, 0);
        if (doc == nullptr)
            state.SkipWithError("parse failed");
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}

// ---- write -----------------------------------------------------------------

void BM_Write_Ours(benchmark::State &state)
{
    const std::string &s   = big_doc();
    // The tree is parsed once before the loop, so only the writing is timed.
    M_xml_node_t      *doc = M_xml_read(s.data(), s.size(), 0, nullptr, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        size_t len = 0;
        char  *out = M_xml_write(doc, 0, &len);
        benchmark::DoNotOptimize(out);
        M_free(out);
    }
    M_xml_node_destroy(doc);
    // The rate is based on the size of the source text, not of the output, so all three writers
    // are measured against the same number.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}

// pugixml hands over its output in chunks, so each call has to append to what is already there.
struct string_writer : pugi::xml_writer {
    std::string out;
    void        write(const void *data, size_t size) override { out.append(static_cast<const char *>(data), size); }
};

void BM_Write_Pugixml(benchmark::State &state)
{
    const std::string &s = big_doc();
    pugi::xml_document doc;
    doc.load_buffer(s.data(), s.size());
    for (auto _ : state) {
        // A new writer for each iteration starts with an empty string; a shared one would grow
        // with every pass.
        string_writer w;
        doc.save(w, "", pugi::format_raw);
        benchmark::DoNotOptimize(w.out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}

void BM_Write_Libxml2(benchmark::State &state)
{
    const std::string &s   = big_doc();
    xmlDocPtr          doc = xmlReadMemory(s.data(), static_cast<int>(s.size()), nullptr, nullptr, 0);
    for (auto _ : state) {
        xmlChar *out = nullptr;
        int      len = 0;
        // libxml2 allocates the output, which is why it goes back through xmlFree in each
        // iteration.
        xmlDocDumpMemory(doc, &out, &len);
        benchmark::DoNotOptimize(out);
        xmlFree(out);
    }
    xmlFreeDoc(doc);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}

// ---- XPath -----------------------------------------------------------------

void BM_XPath_Ours(benchmark::State &state)
{
    const std::string &s   = config_doc();
    M_xml_node_t      *doc = M_xml_read(s.data(), s.size(), 0, nullptr, nullptr, nullptr, nullptr);
    size_t             hits = 0;
    for (auto _ : state) {
        for (const std::string &q : queries()) {
            size_t         n   = 0;
            // The query goes in as text each time, so reading the expression is part of the cost.
            // Each result array is freed at once, while the document stays until all passes are
            // done.
            M_xml_node_t **res = M_xml_xpath(doc, q.c_str(), 0, &n);
            hits += n;
            M_free(res);
        }
    }
    // A run in which no query matched would look fast but measure nothing useful, so it is
    // reported as an error.
    if (hits == 0)
        state.SkipWithError("no matches");
    M_xml_node_destroy(doc);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(queries().size()));
}

void BM_XPath_Pugixml(benchmark::State &state)
{
    const std::string &s = config_doc();
    pugi::xml_document doc;
    doc.load_buffer(s.data(), s.size());
    size_t hits = 0;
    for (auto _ : state) {
        // select_nodes also takes the text and compiles it anew on each call, which keeps the
        // comparison even.
        for (const std::string &q : queries())
            hits += doc.select_nodes(q.c_str()).size();
    }
    if (hits == 0)
        state.SkipWithError("no matches");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(queries().size()));
}

void BM_XPath_Libxml2(benchmark::State &state)
{
    const std::string &s   = config_doc();
    xmlDocPtr          doc = xmlReadMemory(s.data(), static_cast<int>(s.size()), nullptr, nullptr, 0);
    // One context serves all queries. It refers to doc, so it is freed before the document at the
    // end.
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    size_t             hits = 0;
    for (auto _ : state) {
        for (const std::string &q : queries()) {
            xmlXPathObjectPtr obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(q.c_str()), ctx);
            // An expression that fails gives no object, and an empty result may come without a
            // node set, so both are tested before counting.
            if (obj != nullptr && obj->nodesetval != nullptr)
                hits += static_cast<size_t>(obj->nodesetval->nodeNr);
            xmlXPathFreeObject(obj);
        }
    }
    if (hits == 0)
        state.SkipWithError("no matches");
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(queries().size()));
}

} // namespace

BENCHMARK(BM_Parse_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XPath_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XPath_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XPath_Libxml2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
