// XPI reply handling: the machines that read S95, E01, E14, Z8, M40, M43,
// M44, S11, S13, S18 and Z56 replies, each fed arbitrary reply bodies (ACKs
// where they wait for one). Every run ends with a result and stays within
// its buffers.
//
// Input: byte 0 = the machine, then reply bodies separated by 0xFF.
#include "devices/drivers/xpi/qx_xpi.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Feeds arbitrary reply bodies to one of ten flow machines on a device built in memory. machine()
// first stores the request values its flow is given in the device's driver_store, then returns the
// machine. The entry point cuts the input into bodies, appends them one by one to read_parser and
// runs the machine after each, for as long as it answers WAIT. The two free functions go into the
// store with the pointers they release.
void free_dict(void *p) { M_hash_dict_destroy(static_cast<M_hash_dict_t *>(p)); }
void free_list(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }

M_state_machine_t *machine(QX_dev_t *dev, int which)
{
    M_hash_multi_t *st = dev->driver_store;
    switch (which) {
        case 0: return QX_dev_xpi_flow_deviceinfo();
        case 1: return QX_dev_xpi_flow_open();
        case 2: M_hash_multi_u64_insert_int(st, QX_XPI_KEY_DATETIME, 1700000000); return QX_dev_xpi_flow_set_datetime();
        case 3: return QX_dev_xpi_flow_get_loadid();
        case 4: return QX_dev_xpi_flow_set_loadid();
        case 5: M_hash_multi_u64_insert_str(st, QX_XPI_KEY_TEXT, "OK?"); return QX_dev_xpi_flow_confirm();
        case 6:
        case 9: {
            // Both selection flows get the same choices; 9 goes on to add amounts and their
            // settings.
            M_hash_dict_t *c = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED);
            M_hash_dict_insert(c, "ONE", "1");
            M_hash_dict_insert(c, "TWO", "2");
            // The store gets the destroy function along with the pointer, so the dictionary is not
            // freed here.
            M_hash_multi_u64_insert_vp(st, QX_XPI_KEY_CHOICES, c, free_dict);
            if (which == 6)
                return QX_dev_xpi_flow_select_from_list();
            M_list_u64_t *p = M_list_u64_create(M_LIST_U64_NONE);
            M_list_u64_insert(p, 5);
            M_list_u64_insert(p, 10);
            M_hash_multi_u64_insert_vp(st, QX_XPI_KEY_PRESETS, p, free_list);
            M_hash_multi_u64_insert_bool(st, QX_XPI_KEY_OTHER_OK, true);
            M_hash_multi_u64_insert_uint(st, QX_XPI_KEY_SELAMT_KIND, 2);
            return QX_dev_xpi_flow_select_amount();
        }
        case 7: M_hash_multi_u64_insert_uint(st, QX_XPI_KEY_INPUT_TYPE, 1); return QX_dev_xpi_flow_request_input();
        // Only 8 gets here, as the caller passes 0 to 9.
        default: return QX_dev_xpi_flow_request_input_amount();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(15, QX_CONN_SERIAL, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_xpi(dev);
    // Created only if the set-up left it null, so an existing dictionary is neither leaked nor
    // replaced.
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    if (dev->info == nullptr)
        dev->info = M_hash_dict_create(8, 75, 0);
    M_state_machine_t       *m = machine(dev, data[0] % 10);
    // Starting with one body means an input of byte 0 alone still runs the machine once, on an
    // empty reply. Bytes 01 41 FF 42 pick machine 1 with the bodies "A" and "B"; two FF in a row
    // give an empty body between them.
    std::vector<std::string> bodies(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0xFF)
            bodies.emplace_back();
        else
            bodies.back().push_back(static_cast<char>(data[i]));
    }
    M_state_machine_status_t st = M_STATE_MACHINE_STATUS_WAIT;
    // At most 64 bodies are fed, and none after the machine has left WAIT.
    for (size_t i = 0; i < bodies.size() && i < 64 && st == M_STATE_MACHINE_STATUS_WAIT; i++) {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bodies[i].data()), bodies[i].size());
        st = M_state_machine_run(m, dev);
        // Nothing reads the output, so it is dropped after each step instead of piling up.
        M_buf_truncate(dev->write_buf, 0);
    }
    if (st == M_STATE_MACHINE_STATUS_ERROR_STATE && dev->result == QX_RESULT_SUCCESS)
        abort(); // a failure always names its result
    M_state_machine_destroy(m);
    M_hash_dict_destroy(dev->result_dict);
    // Cleared so that the two calls below do not find a pointer to freed memory.
    dev->result_dict = nullptr;
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
