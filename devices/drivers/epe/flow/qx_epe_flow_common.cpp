// Helpers shared by the EPE flow machines.
#include "devices/drivers/epe/flow/qx_epe_flow_int.hpp"

namespace zorvane::epe::flow {

// Builds the query for one GET and hands it to QX_epe_send_get. A null key leaves q null, so the
// request carries no query at all. The result is an exchange code, which callers turn into a
// machine status with st().
int get1(QX_dev_t *dev, const char *path, const char *key, const char *val, const char *desc)
{
    M_hash_dict_t *q = nullptr;
    if (key != nullptr) {
        q = M_hash_dict_create(4, 75, M_HASH_DICT_KEYS_ORDERED);
        M_hash_dict_insert(q, key, val);
    }
    return QX_epe_send_get(dev, path, q, k_ms, desc);
}

// Falls back to dflt both when the device has no store yet and when the key yields no number, so a
// caller cannot tell those cases apart.
uint64_t get_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt)
{
    uint64_t v = dflt;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_uint(dev->driver_store, key, &v))
        return dflt;
    return v;
}

// An absent key reads the same as a stored false.
bool get_bool(QX_dev_t *dev, uint64_t key)
{
    bool v = false;
    return dev->driver_store != nullptr && M_hash_multi_u64_get_bool(dev->driver_store, key, &v) && v;
}

// The text still belongs to the store: copy it before replacing or removing the key.
const char *get_str(QX_dev_t *dev, uint64_t key)
{
    const char *v = nullptr;
    return dev->driver_store != nullptr && M_hash_multi_u64_get_str(dev->driver_store, key, &v) ? v : nullptr;
}

// Created on first use and kept on the device, so later states of a flow add to the same
// dictionary.
M_hash_dict_t *result_dict(QX_dev_t *dev)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    return dev->result_dict;
}

M_hash_dict_t *info_dict(QX_dev_t *dev)
{
    if (dev->info == nullptr)
        dev->info = M_hash_dict_create(16, 75, 0);
    return dev->info;
}

// Makes a new dictionary on each call; keys keep their order and match regardless of case.
M_hash_dict_t *vars() { return M_hash_dict_create(16, 75, M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_CASECMP); }

M_state_machine_t *request_machine(const char *name, M_state_machine_state_cb send_fn,
                                   M_state_machine_state_cb recv_fn, uint64_t first_id)
{
    // NEXT moves to the following id, and after the last state k_flags ends the machine DONE. With
    // first_id 1 the states are 1 and 2.
    M_state_machine_t *m = M_state_machine_create(0, name, k_flags);
    M_state_machine_insert_state(m, first_id, 0, "Sending request", send_fn, nullptr, nullptr);
    M_state_machine_insert_state(m, first_id + 1, 0, "Waiting for response", recv_fn, nullptr, nullptr);
    return m;
}

void overall_start(QX_dev_t *dev, uint64_t ms)
{
    QX_epe_data_t *d = priv(dev);
    if (d != nullptr && d->overall_timer != nullptr) {
        // One firing per start; the reset then restarts the countdown from ms even when the timer
        // is already running.
        M_event_timer_set_firecount(d->overall_timer, 1);
        M_event_timer_reset(d->overall_timer, ms);
    }
}

void overall_stop(QX_dev_t *dev)
{
    QX_epe_data_t *d = priv(dev);
    if (d != nullptr && d->overall_timer != nullptr)
        M_event_timer_stop(d->overall_timer);
}

const char *value(const QX_epe_response_t &r, const char *key)
{
    return r.values != nullptr ? M_hash_dict_get_direct(r.values, key) : nullptr;
}

const char *resp_code(const QX_epe_response_t &r) { return value(r, "response"); }

const char *form_page(QX_dev_t *dev, form f)
{
    QX_epe_data_t *d   = priv(dev);
    bool           np  = d != nullptr && d->new_platform;
    bool           six = d != nullptr && d->model == QX_EPE_MODEL_LUXE6000;
    // new_platform is tested before the model, so a LUXE6000 with it set gets the pinpad/ page,
    // not Stock62/. Without driver data both flags are false and the Stock/ page is chosen.
    switch (f) {
        case form::confirm:
            return np ? "pinpad/stock_TwoButton.html" : six ? "Stock62/TwoButton.html" : "Stock/TwoButton.html";
        case form::number:
            return np ? "pinpad/stock_VariableNumber.html"
                      : six ? "Stock62/VariableNumber.html" : "Stock/VariableNumber.html";
        case form::menu:
            return np ? "pinpad/stock_Menu.html" : six ? "Stock62/Menu.html" : "Stock/Menu.html";
        case form::idle:
        default:
            return np ? "pinpad/stock_Welcome.html" : six ? "Stock62/Welcome.html" : "Stock/Welcome.html";
    }
}

} // namespace zorvane::epe::flow
