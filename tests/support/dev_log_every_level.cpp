// Programs linked with -Wl,--wrap=QX_dev_logging_enable_file (the sales
// through the exported calls): every device log the library opens takes
// every level, I/O, trace and debug included, so that the secret searches
// read everything a device can log.
#include <zorvane/qx_dev.h>

extern "C" bool __real_QX_dev_logging_enable_file(QX_dev_t *dev, const char *path, uint64_t tags);

extern "C" bool __wrap_QX_dev_logging_enable_file(QX_dev_t *dev, const char *path, uint64_t tags)
{
    (void)tags;
    return __real_QX_dev_logging_enable_file(dev, path, 0xFF);
}
