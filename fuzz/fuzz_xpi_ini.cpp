// XPI INI builders on random EMV load stores: a file is either refused with
// the name of a field, or written so that quarnix's INI reader finds in it
// only the sections and keys the builder wrote (no value adds a line, a
// section or a key); every file cut into D50 chunks comes back whole.
//
// Input: a stream of operations on a load store (see apply()).
#include "devices/drivers/xpi/qx_xpi.h"
#include "devices/lib/qx_dev_int.hpp"

#include <quarnix/formats.h>
#include <zorvane/qx_load.h>
#include <zorvane/tlv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const k_ids[] = {nullptr,          "A000000003",     "A0000000031010", "A000000004",
                             "A0000000041010", "A0000000043060", "A000000065",     "A0000000651010",
                             "A0000009991010", "A000000025010801"};

struct reader {
    const uint8_t *p;
    size_t         n;
    uint8_t        byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    std::string text()
    {
        size_t      len = byte() % 24;
        std::string s;
        for (size_t i = 0; i < len && n > 0; i++) {
            char c = static_cast<char>(byte());
            s.push_back(c == '\0' ? '0' : c);
        }
        return s;
    }
};

void apply(QX_load_t *l, reader &r)
{
    static const char *const values[] = {"", "0.00", "10.00", "99", "25", "E0F8C8", "840", "1", "yes", "008C"};
    while (r.n > 0) {
        uint8_t     op = r.byte() % 3;
        const char *id = k_ids[r.byte() % (sizeof(k_ids) / sizeof(*k_ids))];
        if (op == 2) {
            std::string mod = r.byte() & 1 ? std::string(16 + 8 * (r.byte() % 3), 'A') : r.text();
            QX_load_add_capk(l, id != nullptr && std::strlen(id) >= 10 ? std::string(id, 10).c_str() : "A000000003",
                             r.byte() & 1 ? "92" : r.text().c_str(), mod.c_str(), "03", "1111");
            continue;
        }
        uint8_t     field = r.byte() % 33;
        int         iface = r.byte() % 2;
        std::string value = r.byte() & 1 ? values[r.byte() % (sizeof(values) / sizeof(*values))] : r.text();
        QX_load_set_emvfield(l, id, field, value.c_str(), iface);
    }
}

void check(char *text)
{
    if (text == nullptr)
        return;
    // Every line is a section header or one key=value pair with a plain key.
    size_t n     = 0;
    char **lines = M_str_explode_str('\n', text, &n);
    for (size_t i = 0; i < n; i++) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (line.find('\r') != std::string::npos)
            abort();
        if (line.front() == '[') {
            if (line.back() != ']' || line.find('=') != std::string::npos)
                abort();
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos ||
            line.find_first_of("[]") != std::string::npos)
            abort();
    }
    M_str_explode_free(lines, n);
    // D50 chunks carry the file whole.
    size_t      len  = M_str_len(text);
    size_t      sent = 0;
    std::string back;
    M_buf_t    *b;
    while ((b = QX_xpi_d50_chunk("flash/X.INI", reinterpret_cast<const unsigned char *>(text), len, &sent)) != nullptr) {
        M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b), 0);
        M_parser_consume(p, 2);
        char tag[16];
        for (M_parser_t *v; (v = M_tlv_parser_read_tag(p, tag, sizeof(tag))) != nullptr; M_parser_destroy(v)) {
            if (std::strcmp(tag, "DFE006") == 0)
                back.append(reinterpret_cast<const char *>(M_parser_peek(v)), M_parser_len(v));
        }
        M_parser_destroy(p);
        M_buf_cancel(b);
    }
    if (back != std::string(text, len))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QX_load_t *l = QX_load_create();
    reader     r{data, size};
    apply(l, r);
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(15, QX_CONN_SERIAL, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_xpi(dev);
    dev->load = l;
    char err[256];
    for (int iface = 1; iface <= 2; iface++) {
        char *t = QX_xpi_build_capk_ini(dev, iface, err, sizeof(err));
        if (t == nullptr && err[0] == '\0')
            abort();
        check(t);
        M_free(t);
        t = QX_xpi_build_emvconfig_ini(dev, iface, err, sizeof(err));
        if (t == nullptr && err[0] == '\0')
            abort();
        check(t);
        M_free(t);
    }
    dev->load = nullptr;
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    QX_load_destroy(l);
    return 0;
}
