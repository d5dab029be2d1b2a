// PAX replies as the flows read them: the response-code mapping and the
// replies of open ("A01"), get load id ("A03"), select amount ("A07"),
// input ("A37") and confirm ("A57"), each fed to its flow on a handle without
// a connection. Every outcome must be a result code with, on failure, an
// "error" text; nothing may crash or leak.
//
// Input: byte 0 picks the reply (0 mapping only, 1 A01, 2 A03, 3 A07,
// 4 A37, 5 A57); the rest is the reply's data after its command and FS.
#include "devices/drivers/pax/qx_pax.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void feed(QX_dev_t *dev, const char *command, const uint8_t *data, size_t len)
{
    M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(command), 3);
    const unsigned char fs = 0x1C;
    M_parser_append(dev->read_parser, &fs, 1);
    M_parser_append(dev->read_parser, data, len);
}

void check_outcome(QX_dev_t *dev, M_state_machine_status_t st)
{
    if (st == M_STATE_MACHINE_STATUS_WAIT)
        std::abort(); // a whole reply was there: the flow must finish
    if (st != M_STATE_MACHINE_STATUS_DONE) {
        const char *err = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
        if (dev->result == QX_RESULT_SUCCESS || err == nullptr || *err == '\0')
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0] % 6;
    data++;
    size--;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(14, QX_CONN_IP, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_pax(dev);
    dev->result = QX_RESULT_SUCCESS;
    if (sel == 0) {
        M_parser_t *p  = M_parser_create_const(data, size, 0);
        bool        ok = QX_dev_pax_process_generic_response(dev, p, "Fuzz");
        M_parser_destroy(p);
        if (!ok)
            check_outcome(dev, M_STATE_MACHINE_STATUS_ERROR_STATE);
    } else {
        static const char *const cmds[] = {"", "A01", "A03", "A07", "A37", "A57"};
        M_list_u64_t            *presets = M_list_u64_create(M_LIST_U64_NONE);
        M_list_u64_insert(presets, 15);
        M_list_u64_insert(presets, 20);
        QX_result_t r = QX_RESULT_SUCCESS;
        switch (sel) {
            case 1: r = dev->funcs.open(dev); break;
            case 2: r = dev->funcs.get_loadidentifier(dev); break;
            case 3: r = dev->funcs.select_amount(dev, 1, 1, 100, presets, false); break;
            case 4: r = dev->funcs.input(dev, 4); break;
            default: r = dev->funcs.confirm(dev, "Sure?", "", 1, 100); break;
        }
        M_list_u64_destroy(presets);
        if (r != QX_RESULT_SUCCESS || dev->sm == nullptr)
            std::abort();
        M_state_machine_status_t st = M_state_machine_run(dev->sm, dev);
        if (sel == 1) {
            // The reset first: its "A17" ends the wait whatever it holds.
            feed(dev, "A17", nullptr, 0);
            st = M_state_machine_run(dev->sm, dev);
        }
        if (st == M_STATE_MACHINE_STATUS_WAIT) {
            feed(dev, cmds[sel], data, size);
            st = M_state_machine_run(dev->sm, dev);
        }
        check_outcome(dev, st);
    }
    M_state_machine_destroy(dev->sm);
    dev->sm = nullptr;
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
