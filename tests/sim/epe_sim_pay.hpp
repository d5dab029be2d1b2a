// Card-side scripts of the simulated Equinox terminal: payment events as the
// terminal answers "payment/event" (documented test cards for chip, tap,
// swipe and keyed entry, clear and DUKPT-encrypted), page events of forms,
// and the terminal's own bit-packed signature encoder. Written from the
// terminal's message tables, apart from the driver.
#ifndef ZORVANE_TESTS_SIM_EPE_SIM_PAY_HPP
#define ZORVANE_TESTS_SIM_EPE_SIM_PAY_HPP

#include "sim/epe_sim.hpp"

#include <string>
#include <utility>
#include <vector>

namespace sim {

using epe_values = std::vector<std::pair<std::string, std::string>>;

// XML answer of one event: every value as <var id="name">value</var>.
std::string epe_event_body(const epe_values &v);
// A scripted answer to the next "payment/event" poll.
epe_fault epe_payment_event(const epe_values &v);
// A scripted answer to the next "page/event" poll: one event per value of
// the page (path as "page/show?path=" + page).
epe_fault epe_page_events(const std::string &page, const std::vector<std::string> &values);
// A page-event answer with only a response code ("1", "2", ...).
epe_fault epe_page_code(const std::string &code);
// Sets one value (adds or replaces).
void epe_set(epe_values &v, const std::string &key, const std::string &val);
void epe_unset(epe_values &v, const std::string &key);

// Documented test cards. Their clear account, track, CVV, PIN block and
// KSN texts are listed by epe_card_secrets() so that logs can be searched.
namespace epe_card {
constexpr const char *pan        = "4761739001010010";
constexpr const char *pan_mc     = "5413330089010434";
constexpr const char *track1     = "B4761739001010010^VISA TEST/CARD^22122011143804400000";
constexpr const char *track2     = "4761739001010010=22122011143804400000";
constexpr const char *cvv        = "737";
constexpr const char *pin_block  = "8F1A2B3C4D5E6F70";
constexpr const char *pin_ksn    = "FFFF9876543210E00002";
constexpr const char *data_ksn   = "FFFF9876543210E00001";
constexpr const char *enc_track  = "9A8B7C6D5E4F30211203";
constexpr const char *enc_57     = "0C1D2E3F405162738495";
// The track 2 equivalent (tag 57) in the clear.
constexpr const char *t2eq       = "4761739001010010D22122011143804400000F";
// As the terminal masks it when the data go encrypted.
constexpr const char *t2eq_mask  = "4761730000000010D2212201";
} // namespace epe_card
std::vector<std::string> epe_card_secrets();

// Contact chip outcome (Emv.Status: 130 go online, 129 approved, 128
// declined, ...), encrypted (E2EEncType 4) or clear.
epe_values epe_chip(const std::string &status, bool encrypted, bool online_pin = false);
// Contactless outcome: step "CLEMV", "MOBILE CLESS" or "CLMSD"; EQ26 the
// terminal's CVM indicator ("" none).
epe_values epe_tap(const std::string &step, const std::string &status, const std::string &eq26, bool encrypted);
// A swipe: good or bad, encrypted or clear.
epe_values epe_swipe(bool good, bool encrypted);
// The completion event of a chip card (129 approved, 128 declined).
epe_values epe_completion(const std::string &status);
// The event of a removed card.
epe_values epe_removed();
// An event without outcome yet (step "StartEMV", status "0").
epe_values epe_waiting(const std::string &step = "StartEMV");

// Equinox signature data of strokes (points in terminal units): header
// length 8, then pen-down points (absolute) and moves (6-bit deltas; long
// moves are split). Answers the hex text the terminal sends as "sig".
std::string epe_sig_encode(unsigned w, unsigned h, unsigned hres, unsigned vres,
                           const std::vector<std::vector<std::pair<int, int>>> &strokes);

} // namespace sim

#endif
