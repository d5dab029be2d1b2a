// Request dictionaries through transaction creation, request checking and
// one run of the verification machine (flows scripted to succeed): keys in
// any case, u_flags, amounts, signed administrative requests. The input is
// key=value lines; a shared secret is configured so that signatures are
// checked. No crash, no leak, and the credentials never stay in the request.
#include "src/u_txn_int.hpp"

#include <zorvane/u_settings.h>
#include <zorvane/validator.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

bool setup()
{
    char err[256];
    if (!ac_validate_init(err, sizeof(err)))
        abort();
    char path[] = "/tmp/fuzz_txn_XXXXXX";
    int  fd     = mkstemp(path);
    if (fd < 0)
        abort();
    const char ini[] = "[zorvane]\nsharedsecret=fuzzsecret\n";
    if (write(fd, ini, sizeof(ini) - 1) != static_cast<ssize_t>(sizeof(ini) - 1))
        abort();
    close(fd);
    u_settings_init(path);
    unlink(path);
    u_txn_init();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    (void)ready;
    std::string    text(reinterpret_cast<const char *>(data), size);
    M_hash_dict_t *req = M_hash_dict_create(16, 75, 0);
    size_t         pos = 0;
    while (pos < text.size()) {
        size_t      end  = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos              = end == std::string::npos ? text.size() : end + 1;
        size_t eq        = line.find('=');
        if (eq == std::string::npos || line.find('\0') != std::string::npos)
            continue;
        M_hash_dict_insert(req, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
    }
    u_txn_st *txn = u_txn_create(nullptr, req, nullptr);
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(txn->request, &e);
    while (M_hash_dict_enumerate_next(txn->request, e, &k, &v)) {
        if (M_str_caseeq(k, "password") || M_str_caseeq(k, "auth_apikey_secret"))
            abort();
    }
    M_hash_dict_enumerate_free(e);
    M_state_machine_t *sm = comm_process_action(txn);
    if (sm != nullptr) {
        M_state_machine_run(sm, txn);
        M_state_machine_destroy(sm);
    }
    u_txn_destroy(txn);
    M_hash_dict_destroy(req);
    return 0;
}
