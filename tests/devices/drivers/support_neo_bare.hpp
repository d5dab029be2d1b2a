// A NEO handle without a connection: the real driver's table and private
// data on a framework handle, frames fed into its read parser by hand and
// the frames it writes taken from its write buffer.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_NEO_BARE_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_NEO_BARE_HPP

#include "devices/drivers/neo/qx_neo.h"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/neo_sim.hpp"

#include <string>

namespace neobare {

struct bare_dev {
    QX_dev_t *dev;
    explicit bare_dev(int model = NEO_MODEL_VP5300)
    {
        QX_init_logging();
        QX_dev_funcs_t f{};
        dev = zorvane::qx::dev_alloc(QX_NEO_DEV_TYPE, QX_CONN_HID, &f, QX_MESSAGING_PASSTHROUGH);
        QX_dev_create_neo(dev);
        set_model(model);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
    }
    ~bare_dev()
    {
        if (dev->funcs.destroy != nullptr)
            dev->funcs.destroy(dev);
        zorvane::qx::dev_free(dev);
    }
    bare_dev(const bare_dev &)            = delete;
    bare_dev &operator=(const bare_dev &) = delete;

    void set_model(int model)
    {
        neo_data(dev)->model    = model;
        neo_data(dev)->protocol = neo_model_to_protocol(model);
    }
    void feed(const std::string &bytes)
    {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    }
    // What the driver queued for writing (and forgets it).
    std::string sent()
    {
        std::string s(M_buf_peek(dev->write_buf), M_buf_len(dev->write_buf));
        QX_dev_clear_write_data(dev);
        return s;
    }
    std::string get(const char *k) const
    {
        const char *v = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, k) : nullptr;
        return v != nullptr ? v : "<none>";
    }
    std::string info(const char *k) const
    {
        const char *v = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, k) : nullptr;
        return v != nullptr ? v : "<none>";
    }
    std::string log()
    {
        char       *t = QX_dev_logging_get_buffer(dev);
        std::string s = t != nullptr ? t : "";
        M_free(t);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
        return s;
    }
    void reset_result()
    {
        M_hash_dict_destroy(dev->result_dict);
        dev->result_dict = M_hash_dict_create(8, 75, 0);
        dev->result      = QX_RESULT_SUCCESS;
    }
};

} // namespace neobare

#endif
