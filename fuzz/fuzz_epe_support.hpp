// A bare EPE device handle for the fuzz targets that drive single flow
// decisions: no I/O, answers handed in through the read parser.
#ifndef ZORVANE_FUZZ_FUZZ_EPE_SUPPORT_HPP
#define ZORVANE_FUZZ_FUZZ_EPE_SUPPORT_HPP

#include "devices/drivers/epe/flow/qx_epe_flow_entry.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_load.h>
#include <zorvane/qx_names.h>

#include <cstdint>
#include <string>

namespace fuzz_epe {

// Together these helpers carry one fuzz run: reader cuts the input into values, http and
// xml_escape shape them into a terminal's answer, and bare_dev holds the device a flow entry works
// on. The answer is appended before the entry is called, and the result is looked up afterwards,
// while the bare_dev still lives.
struct bare_dev {
    QX_dev_t *dev;
    bare_dev()
    {
        QX_dev_funcs_t f{};
        dev              = zorvane::qx::dev_alloc(QX_EPE_DEV_TYPE, QX_CONN_IP, &f, QX_MESSAGING_CALLBACKS);
        dev->driver_data = QX_epe_data_create();
        dev->result      = QX_RESULT_SUCCESS;
    }
    ~bare_dev()
    {
        // A load set by a target, as the configuration rewrite does, is owned by the handle from
        // then on. Load and driver data go first, since both are reached through dev, and are
        // nulled so that dev_free meets no stale pointer.
        QX_load_destroy(dev->load);
        dev->load = nullptr;
        QX_epe_data_destroy(QX_epe_data(dev));
        dev->driver_data = nullptr;
        zorvane::qx::dev_free(dev);
    }
    // A copy would free the same dev twice.
    bare_dev(const bare_dev &)            = delete;
    bare_dev &operator=(const bare_dev &) = delete;

    QX_epe_data_t *data() { return QX_epe_data(dev); }
    void           answer(const std::string &bytes)
    {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    }
    const char *result(const char *key) const
    {
        // Null means the key was not set, which callers tell apart from an empty value.
        return dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, key) : nullptr;
    }
};

inline std::string http(int status, const std::string &ctype, const std::string &body)
{
    std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!ctype.empty())
        h += "Content-Type: " + ctype + "\r\n";
    // The length counts raw bytes, so a body holding NULs or line breaks stays whole.
    return h + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Works byte by byte, so "&lt;" becomes "&amp;lt;"; control bytes pass unchanged.
inline std::string xml_escape(const std::string &t)
{
    std::string o;
    for (char c : t) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            default: o += c;
        }
    }
    return o;
}

// Reads the input front to back; empty (or 0) once it runs out.
struct reader {
    const uint8_t *d;
    size_t         n;
    // At the end it gives 0 without moving, so only n tells that from a real zero byte.
    uint8_t        byte() { return n > 0 ? (n--, *d++) : 0; }
    std::string    bytes(size_t len)
    {
        // Asking for 10 bytes with 3 left gives those 3.
        if (len > n)
            len = n;
        std::string s(reinterpret_cast<const char *>(d), len);
        d += len;
        n -= len;
        return s;
    }
    std::string rest() { return bytes(n); }
};

} // namespace fuzz_epe

#endif
