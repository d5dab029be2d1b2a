// Payment-server answers through the application's classification, the
// receipt fields, the database hand-over of a command's answer, standin
// eligibility and the customer's result text. The first byte chooses the
// server result class, u_code, card entry and result; the rest is the
// answer as key=value lines (one line of CSV text when it holds a comma
// before any '='). No crash, no leak; u_code stays 1 to 3.
#include "src/comm_pellorn_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/u_settings.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

bool setup()
{
    char path[] = "/tmp/fuzz_txn_answer_XXXXXX";
    int  fd     = mkstemp(path);
    if (fd < 0)
        abort();
    const char ini[] = "[standin]\nenabled=yes\n";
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
    if (size == 0)
        return -1;
    const uint8_t  sel  = data[0];
    std::string    text(reinterpret_cast<const char *>(data + 1), size - 1);
    M_hash_dict_t *req  = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    static const char *const actions[] = {"sale", "balanceinq", "return", "admin"};
    M_hash_dict_insert(req, "u_action", (sel & 0x80) ? "tab" : "txnrequest");
    M_hash_dict_insert(req, "u_tab", "open");
    M_hash_dict_insert(req, "action", actions[(sel >> 5) & 3]);
    u_txn_st *txn = u_txn_create(nullptr, req, nullptr);
    M_hash_dict_destroy(req);

    txn->server_class = sel % 6;
    txn->card_entry   = (sel >> 3) & 1;
    txn->result       = (sel & 0x10) ? 21 : 1;
    txn->db_user_id   = 1;
    u_enc_dict_insert(txn->card_data, "icc", "9F02060000000012349F360200015F2A020840");
    if (text.find(',') < text.find('=')) {
        txn->server_raw = M_strdup(text.c_str());
    } else {
        txn->server_response = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            size_t      eq   = line.find('=');
            if (eq != std::string::npos)
                M_hash_dict_insert(txn->server_response, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
            pos = end + 1;
        }
        M_hash_dict_merge(&txn->response, M_hash_dict_duplicate(txn->server_response));
    }

    const int32_t code = u_pellorn_get_u_code(txn);
    if (code < 1 || code > 3)
        abort();
    txn->u_code = code;
    (void)u_pellorn_get_pellorn_error_type(txn);
    (void)u_pellorn_allow_connfail(txn);
    (void)u_txn_store_eligible_txn(txn);
    u_txn_add_receipt_data(txn);
    char *msg = u_txn_gen_done_message(txn);
    if (msg == nullptr)
        abort();
    M_free(msg);
    (void)(txn->server_raw != nullptr ? u_pellorn_command_prepare_db_req_csv(txn, "getlist")
                                      : u_pellorn_command_prepare_db_req_kvs(txn, "getlist"));
    u_txn_destroy(txn);
    return 0;
}
