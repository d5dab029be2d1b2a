// "Check device loaded state": what the device must be loaded with
// (load_needed bits 0x1 full, 0x2 EMV configuration, 0x4 MAC keys, 0x8 E2E
// keys) and whether its loading data is merged (load_merge, dev_existed).
#include "flow_dev.hpp"

#include <zorvane/enc_dict.h>

using namespace zorvane::flow;

namespace {

using namespace u_act;

// Collects in dev_load_needs what has to be loaded, without loading anything itself. After the
// load id is refreshed, a forced load or a device that wants a reboot settles the answer at once
// by jumping to 20; otherwise the MAC, E2E and EMV checks each add their bit. The EMV check
// compares load ids, from the database or from the device, and may go once through 18 and 19 back
// to 11 to switch the terminal to the current user. These paths meet in state_finish, which
// adjusts dev_existed.
constexpr uint32_t k_mi_emv = 0x1, k_mi_mac = 0x10;

const u_merchinfo_t &mi(const u_txn_st *txn)
{
    static const u_merchinfo_t empty{};
    return txn->merchinfo != nullptr ? *txn->merchinfo : empty;
}

status_t state_start(void *data, uint64_t *)
{
    // The MAC, E2E and EMV states only add bits, so whatever an earlier pass left must be cleared
    // first.
    T(data)->dev_load_needs = 0;
    return NEXT;
}

status_t state_force(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->action != DEVICELOAD)
        return NEXT;
    const char *force = M_hash_dict_get_direct(txn->request, "u_forceload");
    const bool  full  = M_str_caseeq(force, "full");
    if (full)
        txn->dev_load_needs |= 0x1;
    // The value "full" gives 0x1 + 0x2 + 0x4 + 0x8 = 15, a plain true value gives 14. Both skip
    // the remaining checks; anything else leaves the decision to them.
    if (full || M_str_istrue(force)) {
        txn->dev_load_needs |= 0x2 | 0x4 | 0x8;
        *next = 20;
    }
    return NEXT;
}

status_t state_reboot(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (QX_dev_needs_reboot(txn->dev, u_devices_event_done, txn) != QX_RESULT_SUCCESS) {
        // 14 is 0x2 + 0x4 + 0x8, everything but the full load. It applies when the reboot question
        // cannot be started, and in state_reboot_result when the device answers yes.
        txn->dev_load_needs = 14;
        *next               = 20;
    }
    return NEXT;
}

status_t state_reboot_result(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    int            r   = u_devices_get_res(txn, &d);
    // An error or timeout does not count as a wish to reboot; the checks then go on in state 7.
    if (r == QX_RESULT_SUCCESS && M_str_istrue(get(d, "needs_reboot"))) {
        u_flow_log(txn, U_LOG_WARN, "[DEV 0x%llX] DEVICE '%s' Load check ... Device says it needs reboot!",
                          handle_id(txn->dev), txn->dev_id);
        txn->dev_load_needs = 14;
        *next               = 20;
    }
    M_hash_dict_destroy(d);
    return NEXT;
}

status_t state_caps_gate(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->dev_load_needs & 0x1)
        return NEXT;
    const uint32_t c        = caps(txn);
    // The device must be able to take something and the merchant must want something. TAP counts
    // on both sides, so a TAP device passes with no merchant flag set, while a MAC-only device
    // with proc_flags 0 and no e2ekeys goes to 20 with nothing to load.
    const bool     loadable = (c & (cap::EMV | cap::TAP | cap::MAC | cap::E2E)) != 0;
    const bool     wanted   = (mi(txn).proc_flags & (k_mi_emv | k_mi_mac)) || (c & cap::TAP) || mi(txn).e2ekeys;
    if (!loadable || !wanted) {
        txn->dev_existed = 0;
        *next            = 20;
    }
    return NEXT;
}

status_t state_mac(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if ((caps(txn) & cap::MAC) && (mi(txn).proc_flags & k_mi_mac)) {
        // A deviceload request asks for the keys without consulting the keystore.
        if (txn->action == DEVICELOAD || ms_keystore_need_update(txn->dev_serial))
            txn->dev_load_needs |= 0x4;
    }
    return NEXT;
}

bool e2e_check(u_txn_st *txn)
{
    M_hash_dict_t *res = db_result(txn);
    // Starting from "true" leaves the keys due if the query fails. Only a time still ahead changes
    // that: with next_e2e_ts 5000 and the clock at 4000 no load is asked for, from 5000 on it is.
    M_hash_dict_insert(res, "load", "true");
    stmt s("SELECT \"next_e2e_ts\" FROM \"terminal\" WHERE \"sid\" = ?");
    s.text(txn->dev_serial);
    if (!M_sql_error_is_error(s.run(nullptr)) && now_s() < s.col_i64(0))
        M_hash_dict_insert(res, "load", "false");
    return true;
}

bool pre_e2e(void *data, status_t *status, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Two cases are settled without a query, by returning false with *status set to NEXT: keys
    // that are not in use, and a deviceload request, which takes bit 0x8 whatever next_e2e_ts
    // says.
    if (!(caps(txn) & cap::E2E) || !mi(txn).e2ekeys) {
        *status = NEXT;
        return false;
    }
    if (txn->action == DEVICELOAD) {
        txn->dev_load_needs |= 0x8;
        *status = NEXT;
        return false;
    }
    set_db_func(txn, e2e_check);
    return true;
}

status_t post_e2e(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub != DONE)
        return sub;
    if (M_str_istrue(get(txn->user_data, "load")))
        txn->dev_load_needs |= 0x8;
    return NEXT;
}

status_t state_emv_gate(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    const uint32_t c   = caps(txn);
    // TAP is enough by itself, whereas EMV also needs the merchant's flag. State 19 comes back to
    // this check after a user switch.
    if (((c & cap::EMV) && (mi(txn).proc_flags & k_mi_emv)) || (c & cap::TAP))
        return NEXT;
    *next = 20;
    return NEXT;
}

bool pre_pull(void *data, status_t *, uint64_t *)
{
    // Supplies the load ids and last_userid that compare reads from user_data in states 14 and 17,
    // so user_data must stay untouched until then.
    set_db_trans_func(T(data), loadid_info_pull);
    return true;
}

status_t state_emv_where(void *data, uint64_t *next)
{
    // A device that keeps its own load id is asked for it in 15 to 17; for the others the
    // terminal's record decides in 14.
    if (caps(T(data)) & cap::OWN_LOADID)
        *next = 15;
    return NEXT;
}

// Compares what the user's configuration expects with what the device
// holds. A difference after another user's load switches the terminal to
// this user once; a difference after that is this user's own change.
void compare(u_txn_st *txn, const char *expected, const char *actual, uint64_t *next)
{
    *next = 20;
    if (M_str_caseeq(expected != nullptr ? expected : "", actual != nullptr ? actual : ""))
        return;
    // Suppose user 7 loaded the terminal, user 9 is calling and the ids differ. The first
    // comparison goes to 18, which makes 9 the terminal's user; after the new pull a remaining
    // difference sets bit 0x2. The load_user_switched mark keeps this from going round again.
    const int32_t last_user = static_cast<int32_t>(M_str_to_int64(get(txn->user_data, "last_userid")));
    if (last_user != txn->db_user_id && !txn->load_user_switched) {
        txn->load_user_switched = 1;
        *next                   = 18;
        return;
    }
    u_flow_log(txn, U_LOG_INFO, "[DEV 0x%llX] DEVICE '%s' Load ID changed: last loaded on device '%s', user's '%s'",
                      handle_id(txn->dev), txn->dev_id, actual != nullptr ? actual : "",
                      expected != nullptr ? expected : "");
    txn->dev_load_needs |= 0x2;
}

status_t state_emv_db(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    compare(txn, get(txn->user_data, "loadid"), get(txn->user_data, "loaded_loadid"), next);
    return NEXT;
}

status_t state_emv_dev(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (QX_dev_get_loadidentifier(txn->dev, u_devices_event_done, txn) != QX_RESULT_SUCCESS) {
        // A load id that cannot be asked for is treated like a different one, so the EMV
        // configuration is loaded. A failed answer in state_emv_dev_result has the same effect.
        txn->dev_load_needs |= 0x2;
        *next = 20;
    }
    return NEXT;
}

status_t state_emv_dev_result(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    int            r   = u_devices_get_res(txn, &d);
    if (r == QX_RESULT_SUCCESS) {
        compare(txn, get(txn->user_data, "dev_loadid"), get(d, "loadid"), next);
    } else {
        txn->dev_load_needs |= 0x2;
        *next = 20;
    }
    M_hash_dict_destroy(d);
    return NEXT;
}

bool user_switch(u_txn_st *txn)
{
    stmt s("UPDATE \"terminal\" SET \"userid\" = ?, \"next_loadid_ts\" = ? WHERE \"sid\" = ?");
    // The time 1 has long passed, so the check now_s() < next_loadid_ts fails and the pull in
    // state 19 really takes place for the new user.
    s.i32(txn->db_user_id).i64(1).text(txn->dev_serial);
    s.run(nullptr);
    return true;
}

bool pre_switch(void *data, status_t *, uint64_t *)
{
    set_db_func(T(data), user_switch);
    return true;
}

status_t post_repull(void *, status_t sub, uint64_t *next)
{
    // Success returns to 11 and not to 20, so that the comparison is repeated with the newly
    // pulled load id.
    if (sub != DONE)
        return sub;
    *next = 11;
    return NEXT;
}

status_t state_finish(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // 0x3 covers the full and the EMV load. Needs 14 gives 0x2 and clears dev_existed; needs 12,
    // MAC and E2E keys alone, gives 0 and leaves it as it was.
    if (txn->dev_load_needs & 0x3)
        txn->dev_existed = 0;
    return NEXT;
}

} // namespace

M_state_machine_t *u_create_state_machine_device_loadtype_needed()
{
    // There is no state 8, so 7 is followed by 9. State 14 does not run on into the device states,
    // because compare sets *next to 20 or 18 in each case.
    M_state_machine_t *m = machine(ST_NONE, "Check device loaded state");
    add_state(m, 1, ST_NONE, "Checking device load", state_start);
    add_sub(m, 2, ST_NONE, "Getting LOAs and load id", u_create_state_machine_device_loas_loadid(), nullptr, nullptr);
    add_state(m, 3, ST_NONE, "Checking if device should be force loaded", state_force);
    add_state(m, 4, ST_NONE, "Checking if device needs reboot", state_reboot);
    add_state(m, 5, ST_NONE, "Checking if device needs reboot", u_flow_device_wait);
    add_state(m, 6, ST_NONE, "Checking if device needs reboot", state_reboot_result);
    add_state(m, 7, ST_NONE, "Checking device loading capabilities", state_caps_gate);
    add_state(m, 9, ST_NONE, "Checking MAC keys", state_mac);
    add_sub(m, 10, ST_NONE, "Determining E2E settings", u_create_state_machine_db_query(), pre_e2e, post_e2e);
    add_state(m, 11, ST_NONE, "Checking EMV needs load", state_emv_gate);
    add_sub(m, 12, ST_NONE, "Checking EMV configuration - db", u_create_state_machine_db_query(), pre_pull, nullptr);
    add_state(m, 13, ST_NONE, "Checking EMV configuration", state_emv_where);
    add_state(m, 14, ST_NONE, "Checking EMV configuration - DB", state_emv_db);
    add_state(m, 15, ST_NONE, "Checking EMV configuration - device", state_emv_dev);
    add_state(m, 16, ST_NONE, "Checking EMV configuration - device", u_flow_device_wait);
    add_state(m, 17, ST_NONE, "Checking EMV configuration - device", state_emv_dev_result);
    add_sub(m, 18, ST_NONE, "Getting LOAs and load id", u_create_state_machine_db_query(), pre_switch, nullptr);
    add_sub(m, 19, ST_NONE, "Getting LOAs and load id", u_create_state_machine_device_loas_loadid(), nullptr,
            post_repull);
    add_state(m, 20, ST_NONE, "Finishing checking device load", state_finish);
    return m;
}
