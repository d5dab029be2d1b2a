// Device log of chip data: any hex text is either skipped or logged as the
// masked tag listing, into a device's memory buffer output.
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QX_dev_t *dev = [] {
        QX_init_logging();
        QX_dev_funcs_t f{};
        return zorvane::qx::dev_alloc(1, QX_CONN_SERIAL, &f, QX_MESSAGING_NONE);
    }();
    QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
    std::string text(reinterpret_cast<const char *>(data), size);
    QX_dev_log_tlv_str(dev, QX_LOG_DETAIL, text.c_str());
    M_free(QX_dev_logging_get_buffer(dev));
    return 0;
}
