// Single decisions of the EPE flow machines, reachable without the machine
// around them (for fuzz targets and tests). The event and answer readers
// take the answer waiting in dev->read_parser exactly as their machine
// state does and answer the state's status (NEXT with *next set, DONE,
// ERROR, WAIT).
#ifndef ZORVANE_DEVICES_DRIVERS_EPE_FLOW_QX_EPE_FLOW_ENTRY_HPP
#define ZORVANE_DEVICES_DRIVERS_EPE_FLOW_QX_EPE_FLOW_ENTRY_HPP

#include "devices/drivers/epe/flow/qx_epe_flow_int.hpp"

namespace zorvane::epe::flow::entry {

// "payment/event" answers of payment start, payment complete, online PIN,
// signature and card removal.
enum class payment_stage { start, complete, pin, signature, remove };
status_t payment_event(QX_dev_t *dev, payment_stage stage, uint64_t *next);

// "page/event" answers of the confirmation, numeric input and menu forms.
status_t page_event(QX_dev_t *dev, form f, uint64_t *next);

// The answer to showing the menu form.
status_t menu_shown(QX_dev_t *dev);

// Rewrites the terminal's EMV_CONF.XML document from dev->load; false with
// the failure set.
bool conf_rewrite(QX_dev_t *dev, M_xml_node_t *doc);

// The archive in the parameter store (key 28, name key 22), dispatched as
// the package upload does: true with *first the first entry to send, or
// false with the failure set.
bool package_dispatch(QX_dev_t *dev, size_t *first);
// The package entry sent after the one at idx; SIZE_MAX when none is left.
size_t package_next(QX_dev_t *dev, size_t idx);
// The white-list upload's next entry: true with the file path (key 22),
// data (23) and length (24) set; false with *status NEXT when every entry
// was sent, ERROR with the failure set.
bool whitelist_next(QX_dev_t *dev, status_t *status);

} // namespace zorvane::epe::flow::entry

#endif
