// Reader firmware version comparison: never both a < b and b < a, never
// a < a. Input: the two texts split at the first NUL.
#include "devices/drivers/cros/qx_cros_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t      cut = in.find('\0');
    std::string a   = in.substr(0, cut);
    std::string b   = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    b               = b.substr(0, b.find('\0'));
    bool ab         = zorvane::cros::version_less(a.c_str(), b.c_str());
    bool ba         = zorvane::cros::version_less(b.c_str(), a.c_str());
    if ((ab && ba) || zorvane::cros::version_less(a.c_str(), a.c_str()))
        std::abort();
    return 0;
}
