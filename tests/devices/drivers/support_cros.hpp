// A CrOS handle without a connection for the codec and table tests: the
// real driver's private data and table on a framework handle, run on the
// stub framework loop, with the device log in a buffer.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_CROS_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_CROS_HPP

#include "support/dev_stub.hpp"

#include "devices/drivers/cros/qx_cros_int.hpp"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/cros_sim.hpp"

#include <string>

namespace croslane {

struct bare {
    QX_dev_t *dev = nullptr;
    bare()
    {
        stub::loop();
        QX_dev_funcs_t f{};
        stub::on_loop([&] {
            dev = zorvane::qx::dev_alloc(QX_CROS_DEV_TYPE, QX_CONN_BLUETOOTH, &f, QX_MESSAGING_PASSTHROUGH);
            QX_dev_create_cros(dev);
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
            dev->result = QX_RESULT_SUCCESS;
        });
    }
    ~bare()
    {
        stub::on_loop([&] {
            if (dev->funcs.destroy != nullptr)
                dev->funcs.destroy(dev);
            zorvane::qx::dev_free(dev);
        });
    }
    bare(const bare &)            = delete;
    bare &operator=(const bare &) = delete;

    QX_cros_data_t *priv() { return static_cast<QX_cros_data_t *>(dev->driver_data); }
    void feed(const std::string &bytes)
    {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    }
    std::string error() const
    {
        const char *e = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
        return e != nullptr ? e : "";
    }
    std::string log()
    {
        char       *t = QX_dev_logging_get_buffer(dev);
        std::string s = t != nullptr ? t : "";
        M_free(t);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
        return s;
    }
};

} // namespace croslane

#endif
