// Request validators over arbitrary request dictionaries: never crash, every
// refusal carries a sentence, and the sentence always fits the buffer.
//
// Input: byte 0 picks the action (and byte 1 the sub-operation value for the
// tab, standin and sysinfo groups); the rest is key=value entries separated
// by ";" (the dictionary text form).
#include <zorvane/validator.h>

#include <quarnix/base/m_hash_dict.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char *const k_actions[] = {"tab",           "standin",      "sysinfo",     "txnstart",  "txnquick",
                                 "txnrequest",    "txnfinish",    "deviceload",  "deviceprint", "deviceupload",
                                 "devicepolemsg", "reqconfirm",   "reqinput",    "cardrequest", "blelist",
                                 "cancel",        "externalselect", "status",    "ping",        "modifyconfig"};
const char *const k_subs[]    = {"close", "force_close", "list", "open", "totals", "update", "void", "activity",
                                 "send",  "delresp",     "getresp", "stats", "version", "banned"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] { return ac_validate_init(nullptr, 0); }();
    if (!ready || size < 2)
        return 0;
    const char    *action = k_actions[data[0] % (sizeof(k_actions) / sizeof(*k_actions))];
    const char    *sub    = k_subs[data[1] % (sizeof(k_subs) / sizeof(*k_subs))];
    M_hash_dict_t *req    = nullptr;
    if (size > 2)
        req = M_hash_dict_deserialize(reinterpret_cast<const char *>(data + 2), size - 2, ';', '=', '"', '\\', 0);
    if (req == nullptr)
        req = M_hash_dict_create(16, 75, 0);
    M_hash_dict_insert(req, "u_action", action);
    M_hash_dict_insert(req, "u_tab", sub);
    M_hash_dict_insert(req, "u_standin", sub);
    M_hash_dict_insert(req, "u_sysinfo", sub);

    char err[256];
    std::memset(err, 0x7F, sizeof(err));
    if (!ac_validate(req, err, sizeof(err))) {
        const void *nul = std::memchr(err, 0, sizeof(err));
        if (nul == nullptr || err[0] == '\0')
            std::abort();
    }
    M_hash_dict_destroy(req);
    return 0;
}
