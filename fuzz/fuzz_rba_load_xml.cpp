// The RBA/UPP EMV configuration generators on load stores of any content,
// and the E2E package parser. Every file is either refused (the value that
// cannot go into it named) or a document our XML reader takes back whole;
// the contactless files never carry markup that came from the store.
//
// Input: byte 0 driver and firmware choice, then records "id|field|iface|value"
// separated by '\n' (id empty for the global level); the whole input is
// also parsed as an E2E package.
#include "devices/drivers/rba/flow/qx_rba_flow_load.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_load.h>

#include <quarnix/formats.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace zorvane::rba::flow::load;

void check_xml(QX_dev_t *dev, char *text, size_t len)
{
    if (text == nullptr) {
        if (dev->result != QX_RESULT_INVALIDUSE && dev->result != QX_RESULT_GENERICFAIL)
            abort();
        dev->result = QX_RESULT_SUCCESS;
        return;
    }
    size_t        used = 0;
    M_xml_error_t err  = M_XML_ERROR_SUCCESS;
    size_t        line = 0;
    size_t        pos  = 0;
    M_xml_node_t *doc  = M_xml_read(text, len, 0, &used, &err, &line, &pos);
    if (doc == nullptr || used != len) {
        fprintf(stderr, "err %d used %zu len %zu line %zu pos %zu\n%s\n", static_cast<int>(err), used, len, line, pos, text);
        abort();
    }
    M_xml_node_destroy(doc);
    M_free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string all(reinterpret_cast<const char *>(data), size);
    M_hash_dict_destroy(QX_dev_rba_parse_e2e_package(all.c_str()));

    bool           upp = (data[0] & 1) != 0;
    QX_dev_funcs_t f{};
    QX_dev_rba_t   priv{};
    priv.model     = upp ? 4 : 2;
    priv.firmware  = (data[0] & 2) != 0 ? (upp ? 80010 : 230300) : (upp ? 50400 : 170000);
    QX_dev_t *dev  = zorvane::qx::dev_alloc(upp ? 2 : 1, QX_CONN_SERIAL, &f, QX_MESSAGING_ACKNAK);
    dev->driver_data = &priv;
    dev->load        = QX_load_create();
    M_hash_dict_insert(dev->info, "device_kernver", "0906");

    size_t at = 1;
    while (at < size) {
        size_t      nl  = all.find('\n', at);
        std::string rec = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at              = nl == std::string::npos ? size : nl + 1;
        size_t a = rec.find('|');
        size_t b = a == std::string::npos ? a : rec.find('|', a + 1);
        size_t c = b == std::string::npos ? b : rec.find('|', b + 1);
        if (c == std::string::npos)
            continue;
        std::string id    = rec.substr(0, a);
        uint64_t    field = strtoull(rec.substr(a + 1, b - a - 1).c_str(), nullptr, 10) % 40;
        int         iface = rec.substr(b + 1, c - b - 1) == "1" ? 1 : 0;
        std::string value = rec.substr(c + 1);
        if (id == "K")
            QX_load_add_capk(dev->load, value.substr(0, 10).c_str(), "01", value.c_str(), "03", "AB");
        else
            QX_load_set_emvfield(dev->load, id.empty() ? nullptr : id.c_str(), field, value.c_str(), iface);
    }
    size_t len = 0;
    char  *x   = gen_contact_xml(dev, &len);
    check_xml(dev, x, len);
    x = gen_cless_xml(dev, false, &len);
    check_xml(dev, x, len);
    x = gen_cless_xml(dev, true, &len);
    check_xml(dev, x, len);
    char *ap = gen_aid_processing(dev, &len);
    M_free(ap);

    dev->driver_data = nullptr;
    zorvane::qx::dev_free(dev);
    return 0;
}
