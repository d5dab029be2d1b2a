// Payment-server answers through "Card send" and the retry table. The first
// byte chooses the answer class (1 to 5), the retries taken, the entry and
// the card class; the rest is the answer as key=value lines, or raw text
// when it has no '='. No crash, no leak; a class 5 answer or one without
// key/value data is never a decline (u_code 3), the retry kind stays 1 to 6.
#include "src/flow/txn/flow_txn_int.hpp"

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool setup()
{
    u_txn_init();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    (void)ready;
    if (size < 1)
        return -1;
    const uint8_t  sel = data[0];
    std::string    text(reinterpret_cast<const char *>(data + 1), size - 1);
    M_hash_dict_t *req = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(req, "action", "sale");
    M_hash_dict_insert(req, "amount", "20.00");
    if (sel & 0x80)
        M_hash_dict_insert(req, "u_foodamount", "15.00");
    u_txn_st *txn = u_txn_create(nullptr, req, nullptr);
    M_hash_dict_destroy(req);
    txn->func_caller  = 1;
    txn->server_class = 1 + (sel % 5);
    txn->retry_count  = (sel >> 3) % 3;
    txn->entry_flags  = (sel & 0x20) ? 0x1 : 0;
    txn->cardclass    = (sel & 0x40) ? 0x10 : 0x2;
    if (text.find('=') != std::string::npos) {
        txn->server_response = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t      end  = text.find('\n', pos);
            std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            size_t      eq   = line.find('=');
            if (eq != std::string::npos && eq != 0)
                M_hash_dict_insert(txn->server_response, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
    } else if (!text.empty()) {
        txn->server_raw = M_strdup(text.c_str());
    }
    const bool kv = txn->server_response != nullptr && M_hash_dict_num_keys(txn->server_response) != 0;
    const int  klass = txn->server_class;
    const M_state_machine_status_t st = flow::cardsend_take_answer(txn);
    if ((klass == 5 || !kv) && txn->u_code != 3)
        abort();
    if (st != M_STATE_MACHINE_STATUS_DONE && st != M_STATE_MACHINE_STATUS_ERROR_STATE)
        abort();
    if (kv && klass != 5 && klass != 1 && (txn->retry_kind < 1 || txn->retry_kind > 6))
        abort();
    u_txn_destroy(txn);
    return 0;
}
