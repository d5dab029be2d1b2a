// Device locations and preset lists: "host:port" is accepted only with a
// host and a port of 1 to 65535 written in digits; "a,b" splits into one or
// two parts; a preset list gives at most six amounts.
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *loc = text.c_str();
    size_t      len = std::strlen(loc);

    char     host[256];
    uint16_t port = 0;
    if (zorvane::qx::parse_host_port(loc, host, sizeof(host), &port)) {
        const char *colon = std::strchr(loc, ':');
        if (port == 0 || colon == nullptr || host[0] == '\0' || std::strchr(host, ':') != nullptr)
            abort();
        if (std::strtoul(colon + 1, nullptr, 10) != port || std::strlen(host) != static_cast<size_t>(colon - loc))
            abort();
    }

    char        first[256];
    const char *second = nullptr;
    if (zorvane::qx::split_pair(loc, first, sizeof(first), &second)) {
        if (len == 0 || std::strchr(first, ',') != nullptr || (second != nullptr && std::strchr(second, ',') != nullptr))
            abort();
    }

    M_list_u64_t *presets = M_list_u64_create(M_LIST_U64_NONE);
    bool          other   = false;
    zorvane::qx::parse_presets(loc, presets, &other);
    if (M_list_u64_len(presets) > 6)
        abort();
    M_list_u64_destroy(presets);
    return 0;
}
