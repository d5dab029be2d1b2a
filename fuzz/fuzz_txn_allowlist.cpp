// The allow-list loader on any setting text, then the match of a few
// addresses: no crash, no leak; an IPv4 address never matches an IPv6 entry
// and the other way round, so a list holding only IPv6 networks never lets
// an IPv4 address through.
#include "src/u_bl_int.hpp"

#include <zorvane/u_settings.h>

#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int32_t k_allowlist = 85;

const std::string &ini_path()
{
    static const std::string p = "/tmp/fuzz_txn_allowlist_" + std::to_string(getpid()) + ".ini";
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    // One INI line: the loader sees what a settings file can hold.
    for (char &c : text) {
        if (c == '\n' || c == '\r' || c == '\0')
            c = ',';
    }
    {
        std::ofstream f(ini_path(), std::ios::trunc);
        f << "[payment_server]\nhost=h\nport=1\n[deny_list]\nallowlist=" << text << "\n";
    }
    if (!u_settings_init(ini_path().c_str())) {
        std::remove(ini_path().c_str());
        return 0;
    }
    u_whitelist_t *l = u_whitelist_create();
    u_load_whitelist(l, k_allowlist);
    const bool v6_only = M_str_str(text.c_str(), ".") == nullptr;
    for (const char *a : {"127.0.0.1", "10.1.2.3", "255.255.255.255", "::1", "fe80::1", "", "not an address"}) {
        const bool hit = u_is_ipaddr_whitelisted(l, a);
        if (hit && (*a == '\0' || a[0] == 'n'))
            abort();
        if (hit && v6_only && M_str_chr(a, ':') == nullptr)
            abort();
    }
    u_whitelist_destroy(l);
    u_settings_destroy();
    std::remove(ini_path().c_str());
    return 0;
}
