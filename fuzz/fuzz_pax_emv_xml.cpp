// The PAX EMV load files built from a load store filled from the input:
// each of the three files is either refused (naming a field) or a document
// the XML reader takes back whole.
//
// Input: records of (selector byte, field byte, length byte, value); the
// selector picks the level (global, a RID, or one of a few AIDs, contact or
// contactless) or, with its top bit, a CA key.
#include "devices/drivers/pax/qx_pax.h"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_load.h>

#include <quarnix/formats.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const ids[] = {nullptr,          "A000000003",     "A0000000031010", "A0000000041010",
                                      "A0000000980840", "A00000002501",   "A0000000651010", "A000000333010101"};
    QX_load_t *load = QX_load_create();
    size_t     off  = 0;
    while (off + 3 <= size) {
        uint8_t     sel   = data[off];
        uint8_t     field = data[off + 1] % 33;
        size_t      len   = data[off + 2] % 64;
        off += 3;
        if (len > size - off)
            len = size - off;
        std::string value(reinterpret_cast<const char *>(data + off), len);
        off += len;
        if (sel & 0x80)
            QX_load_add_capk(load, (sel & 1) ? "A000000004" : "A000000003", value.substr(0, 2).c_str(), value.c_str(),
                             "03", value.c_str());
        else
            QX_load_set_emvfield(load, ids[sel % 8], field, value.c_str(), (sel >> 3) & 1);
    }
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(14, QX_CONN_IP, &f, QX_MESSAGING_PASSTHROUGH);
    dev->load          = load;
    for (int which = 0; which < 3; which++) {
        char  bad[64] = "";
        char *text    = QX_pax_emv_xml(dev, which, bad, sizeof(bad));
        if (text == nullptr) {
            if (bad[0] == '\0')
                std::abort();
            continue;
        }
        M_xml_node_t *doc = M_xml_read(text, M_str_len(text), 0, nullptr, nullptr, nullptr, nullptr);
        if (doc == nullptr)
            std::abort();
        M_xml_node_destroy(doc);
        QX_pax_emv_xml_free(text);
    }
    dev->load = nullptr;
    zorvane::qx::dev_free(dev);
    QX_load_destroy(load);
    return 0;
}
