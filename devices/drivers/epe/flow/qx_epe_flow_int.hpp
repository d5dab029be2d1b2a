// Helpers shared by the EPE flow machines.
#ifndef ZORVANE_DEVICES_DRIVERS_EPE_FLOW_QX_EPE_FLOW_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_EPE_FLOW_QX_EPE_FLOW_INT_HPP

#include "devices/drivers/epe/qx_epe.h"

#include <quarnix/base.h>

namespace zorvane::epe::flow {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t WAIT  = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;

constexpr uint32_t k_flags = M_STATE_MACHINE_LINEAR_END;
constexpr uint64_t k_ms    = QX_EPE_REQUEST_TIMEOUT_MS;

inline QX_dev_t      *dev_of(void *data) { return static_cast<QX_dev_t *>(data); }
inline QX_epe_data_t *priv(QX_dev_t *dev) { return QX_epe_data(dev); }

// Exchange results as machine statuses: written or read -> NEXT.
inline status_t st(int r) { return r == QX_EPE_RES_DONE ? NEXT : r == QX_EPE_RES_WAIT ? WAIT : ERROR; }

// GET of path with one query pair (key NULL: none).
int get1(QX_dev_t *dev, const char *path, const char *key, const char *val, const char *desc);

uint64_t       get_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt = 0);
bool           get_bool(QX_dev_t *dev, uint64_t key);
const char    *get_str(QX_dev_t *dev, uint64_t key);
M_hash_dict_t *result_dict(QX_dev_t *dev);
M_hash_dict_t *info_dict(QX_dev_t *dev);
M_hash_dict_t *vars();

// One machine of a sending and a receiving state.
M_state_machine_t *request_machine(const char *name, M_state_machine_state_cb send_fn,
                                   M_state_machine_state_cb recv_fn, uint64_t first_id = 1);

// The driver's overall timer bounds what the cardholder or the terminal
// does by itself; its firing ends the operation with TIMEOUT.
void overall_start(QX_dev_t *dev, uint64_t ms);
void overall_stop(QX_dev_t *dev);

// "response" of an answer (NULL when absent).
const char *resp_code(const QX_epe_response_t &r);
const char *value(const QX_epe_response_t &r, const char *key);

// Form page of the terminal: confirmation, numeric input, menu, idle.
enum class form { confirm, number, menu, idle };
const char *form_page(QX_dev_t *dev, form f);

} // namespace zorvane::epe::flow

#endif
