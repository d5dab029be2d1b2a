// Stand-ins for the flows and core services that are not built yet, linked
// only into the command-line host. Each definition is weak: the real one in
// the library takes its place as it lands. A request that needs a missing
// flow ends with ACTION_NOT_SUPPORTED naming it; missing services do nothing
// and missing reports answer none.
#include "src/u_flows.hpp"

#include <zorvane/u_logging.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#define NOTBUILT_WEAK __attribute__((weak))

namespace {

#define NOTBUILT_NAME(name) #name,
constexpr const char *k_names[] = {U_FLOW_CONSTRUCTORS(NOTBUILT_NAME) U_FLOW_NESTED(NOTBUILT_NAME)};
#undef NOTBUILT_NAME

constexpr size_t index_of(const char *n)
{
    for (size_t i = 0; i < sizeof(k_names) / sizeof(k_names[0]); i++) {
        const char *a = k_names[i];
        const char *b = n;
        while (*a != '\0' && *a == *b) {
            a++;
            b++;
        }
        if (*a == *b)
            return i;
    }
    return 0;
}

template <size_t I>
M_state_machine_status_t step(void *data, uint64_t *)
{
    auto       *txn  = static_cast<u_txn_st *>(data);
    const char *name = k_names[I];
    // The cancel and device clean-up flows have nothing to undo here.
    if (M_str_eq(name, "canceled") || M_str_eq(name, "device_done"))
        return M_STATE_MACHINE_STATUS_NEXT;
    u_logging_log(U_LOG_WARN, txn->logid, U_LOGID_TRAN, "Flow '%s' is not built yet", name);
    u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Not supported by this build: %s is not built yet", name);
    return M_STATE_MACHINE_STATUS_ERROR_STATE;
}

template <size_t I>
M_state_machine_status_t cleanup_step(void *, M_state_machine_cleanup_reason_t, uint64_t *)
{
    return M_STATE_MACHINE_STATUS_DONE;
}

constexpr bool is_cleanup(const char *n)
{
    const char *p = "cleanup_";
    while (*p != '\0' && *n == *p) {
        n++;
        p++;
    }
    return *p == '\0';
}

template <size_t I>
M_state_machine_t *make_machine()
{
    if constexpr (is_cleanup(k_names[I])) {
        // A cleanup machine that is not built has nothing to undo.
        M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, k_names[I], M_STATE_MACHINE_NONE);
        M_state_machine_cleanup_insert_state(c, 1, 0, k_names[I], cleanup_step<I>, nullptr, nullptr);
        return c;
    } else {
        M_state_machine_t *m = M_state_machine_create(0, k_names[I], M_STATE_MACHINE_LINEAR_END);
        M_state_machine_insert_state(m, 1, 0, k_names[I], step<I>, nullptr, nullptr);
        return m;
    }
}

} // namespace

#define NOTBUILT_DEFINE(name)                                                                                   \
    NOTBUILT_WEAK M_state_machine_t *u_create_state_machine_##name() { return make_machine<index_of(#name)>(); }
U_FLOW_CONSTRUCTORS(NOTBUILT_DEFINE)
U_FLOW_NESTED(NOTBUILT_DEFINE)
#undef NOTBUILT_DEFINE

NOTBUILT_WEAK u_merchinfo_t *u_merchinfo_create()
{
    auto *mi        = static_cast<u_merchinfo_t *>(M_malloc_zero(sizeof(u_merchinfo_t)));
    mi->trantypes   = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    mi->merch_ids   = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->merch_procs = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->rcpt_data   = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->term_flags  = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    return mi;
}

NOTBUILT_WEAK void u_merchinfo_destroy(u_merchinfo_t *mi)
{
    if (mi == nullptr)
        return;
    M_hash_dict_destroy(mi->trantypes);
    M_hash_dict_destroy(mi->merch_ids);
    M_hash_dict_destroy(mi->merch_procs);
    M_hash_dict_destroy(mi->rcpt_data);
    M_hash_dict_destroy(mi->term_flags);
    M_free(mi);
}

NOTBUILT_WEAK void u_txn_update_rcpt_data(u_txn_st *) {}
NOTBUILT_WEAK void u_txn_add_receipt_data(u_txn_st *) {}
NOTBUILT_WEAK void u_txn_update_rcpt_output(u_txn_st *) {}
