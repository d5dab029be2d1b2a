// The device-server settings: the key and cert splitter on any text, and the
// start of the servers of every setting from the input's lines (server,
// standalone server, key, cert). No device server is set up here, so a start
// that gets past its checks is refused by the server itself. No crash, no
// leak; a refusal always names the reason; the splitter fills its default
// only when it succeeds or found a second one.
#include "src/u_comm_timers_int.hpp"

#include <zorvane/u_settings.h>

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string &ini_path()
{
    static const std::string p = "/tmp/fuzz_txn_deviceserver_" + std::to_string(getpid()) + ".ini";
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string        text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines(4);
    size_t                   at = 0;
    for (size_t i = 0; i < 4 && at <= text.size(); i++) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines[i] = text.substr(at, end - at).c_str();
        for (char &c : lines[i]) {
            if (c == '\r')
                c = ' ';
        }
        at = end + 1;
    }

    for (const char *word : {"key", "cert"}) {
        M_hash_u64str_t *map      = M_hash_u64str_create(8, 75, 0);
        char            *deflt    = nullptr;
        char             err[256] = "";
        const bool       ok = u_deviceserver_split_key_or_cert(lines[2].c_str(), map, &deflt, word, err, sizeof(err));
        if (ok == (err[0] != '\0'))
            abort();
        if (ok && deflt == nullptr && M_hash_u64str_num_keys(map) == 0)
            abort();
        M_free(deflt);
        M_hash_u64str_destroy(map);
    }

    {
        std::ofstream f(ini_path(), std::ios::trunc);
        f << "[payment_server]\nhost=h\nport=1\n[device_server]\nipserver=" << lines[0]
          << "\nipserver_standalone=" << lines[1] << "\nsslserver=" << lines[0] << "\nsslserver_standalone="
          << lines[1] << "\nssl_key=" << lines[2] << "\nssl_cert=" << lines[3] << "\n";
    }
    if (u_settings_init(ini_path().c_str())) {
        for (int32_t key : {32, 33, 34, 35}) {
            char       err[256] = "";
            const bool ok       = u_deviceserver_start_int(key, err, sizeof(err));
            if (ok == (err[0] != '\0'))
                abort();
        }
        u_deviceserver_clear_standalone_ports();
        u_settings_destroy();
    }
    std::remove(ini_path().c_str());
    return 0;
}
