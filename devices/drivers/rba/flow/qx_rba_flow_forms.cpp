// RBA and UPP "Upload forms": asks the terminal which of the driver's forms,
// pictures, videos and parameter files it lacks and writes those.
#include "devices/drivers/rba/flow/qx_rba_flow_load.hpp"
#include "devices/drivers/rba/res/qx_rba_res.h"

#include <quarnix/base.h>

namespace zorvane::rba::flow::load {

namespace {

// The path is what the terminal is asked about and the file name is what prepare() receives for
// the upload. FORM_INDEX counts positions in this table from 0, while FORM_LIST holds ids from 1,
// so position 0 is id 1. The resource lookups branch on these ids, so renumbering a row means
// changing rba_resource() too.
constexpr form_row k_rba_forms[] = {
    {1, "/HOST/QFCSEL.K3Z", "QFCSEL.K3Z"}, {2, "/HOST/QFASEL.K3Z", "QFASEL.K3Z"},
    {3, "/HOST/QFCCOD.K3Z", "QFCCOD.K3Z"}, {4, "/HOST/QFAMTV.K3Z", "QFAMTV.K3Z"},
    {5, "/HOST/QFAD.K3Z", "QFAD.K3Z"},     {6, "/HOST/QFAD.PNG", "QFAD.PNG"},
    {7, "/HOST/HWCNF.PAR", "HWCNF.PAR"},
};

constexpr form_row k_upp_forms[] = {
    {1, "/HOST/QFCSEL.K3Z", "QFCSEL.K3Z"},         {2, "/HOST/QFASEL.K3Z", "QFASEL.K3Z"},
    {3, "/HOST/QFCCOD.K3Z", "QFCCOD.K3Z"},         {4, "/HOST/QFAMTV.K3Z", "QFAMTV.K3Z"},
    {5, "/HOST/QFAD.K3Z", "QFAD.K3Z"},             {6, "/HOST/QFAD.PNG", "QFAD.PNG"},
    {7, "/HOST/QFAPPRMC.K3Z", "QFAPPRMC.K3Z"},     {8, "/HOST/QFAPPRVI.K3Z", "QFAPPRVI.K3Z"},
    {9, "/HOST/QFAPPRDI.K3Z", "QFAPPRDI.K3Z"},     {10, "/HOST/QFAPPRMC.WEBM", "QFAPPRMC.WEBM"},
    {11, "/HOST/QFAPPRVI.WEBM", "QFAPPRVI.WEBM"}, {12, "/HOST/QFAPPRDI.WEBM", "QFAPPRDI.WEBM"},
};

// A null data marks a form the model does not have. In that case len is null as well, so data must
// be tested before len is dereferenced.
struct res {
    const unsigned char *data;
    const uint32_t      *len;
};

// Pairs an array with its length variable by name: R(x) becomes res{x, &x_len}. The macro is
// undefined after the tables.
#define R(name) res{name, &name##_len}
constexpr res k_none{nullptr, nullptr};

// Forms 1 to 5 of one model's set, in id order.
struct form_set {
    res f[5];
};

#define RBA_SET(m)                                                                                                     \
    form_set { { R(rba_res_##m##_qfcsel), R(rba_res_##m##_qfasel), R(rba_res_##m##_qfccod), R(rba_res_##m##_qfamtv),  \
                 R(rba_res_##m##_qfad) } }
#define UPP_SET(m)                                                                                                     \
    form_set { { R(upp_res_##m##_qfcsel), R(upp_res_##m##_qfasel), R(upp_res_##m##_qfccod), R(upp_res_##m##_qfamtv),  \
                 R(upp_res_##m##_qfad) } }

// One terminal model. The bit is compared for equality with the model number in the device's
// private data, never masked, and hwcnf says whether form 7 is offered to this model.
struct rba_model {
    int32_t  bit;
    form_set forms;
    res      logo;
    bool     hwcnf;
};

// Models may share a form set: 64, 128 and 512 use the same one, and 2048 takes the set of model 2
// but adds form 7. A k_none entry keeps its place so that f[id - 1] still lines up. A model value
// with no row, such as 16, gets no forms at all.
const rba_model k_rba_models[] = {
    {1, RBA_SET(ipp320), R(dev_res_terminal_logo_128x64_bw), false},
    {2, RBA_SET(ipp350), R(dev_res_terminal_logo_320x240), false},
    {4, RBA_SET(isc250), R(dev_res_terminal_logo_800x480), false},
    {8, RBA_SET(isc350), R(dev_res_terminal_logo_640x480), false},
    {32, RBA_SET(isc480), R(dev_res_terminal_logo_800x480), false},
    {64, RBA_SET(icm122), R(dev_res_terminal_logo_128x64_bw), true},
    {128, RBA_SET(icm122), R(dev_res_terminal_logo_128x64_bw), true},
    {256, RBA_SET(imp657), R(dev_res_terminal_logo_320x240), true},
    {512, RBA_SET(icm122), R(dev_res_terminal_logo_128x64_bw), true},
    {1024,
     form_set{{R(rba_res_iup250_qfcsel), k_none, R(rba_res_iup250_qfccod), R(rba_res_iup250_qfamtv),
               R(rba_res_iup250_qfad)}},
     R(dev_res_terminal_logo_128x64_bw_bmp), false},
    {2048, RBA_SET(ipp350), R(dev_res_terminal_logo_320x240), true},
    {4096, form_set{{k_none, k_none, R(rba_res_iuc285_qfccod), R(rba_res_iuc285_qfamtv), R(rba_res_iuc285_qfad)}},
     R(dev_res_terminal_logo_128x64_bw_bmp), false},
};

struct upp_model {
    int32_t  bit;
    form_set forms;
    res      logo;
    res      approval[3]; // forms 7 to 9
    res      videos[3];   // 10 to 12
};

#define UPP_APPROVAL(m) {R(upp_res_##m##_qfapprmc), R(upp_res_##m##_qfapprvi), R(upp_res_##m##_qfapprdi)}
#define VIDEOS(sz) {R(dev_res_mc_approval_##sz), R(dev_res_visa_approval_##sz), R(dev_res_disc_approval_##sz)}
#define NONE3 {k_none, k_none, k_none}

// These numbers overlap with the RBA ones but mean other models: 2 is ipp350 there and l8000 here.
// A lookup therefore has to pick the table by variant first.
const upp_model k_upp_models[] = {
    {2, UPP_SET(l8000), R(dev_res_terminal_logo_800x480), UPP_APPROVAL(l8000), VIDEOS(480x320)},
    {4, UPP_SET(l7000), R(dev_res_terminal_logo_800x480), UPP_APPROVAL(l7000), VIDEOS(480x320)},
    {8, UPP_SET(l5000), R(dev_res_terminal_logo_480x320), UPP_APPROVAL(l5000), VIDEOS(480x320)},
    {16, UPP_SET(l3000), R(dev_res_terminal_logo_320x240), NONE3, NONE3},
    {32, UPP_SET(m5000), R(dev_res_terminal_logo_320x480), UPP_APPROVAL(m5000), VIDEOS(320x240)},
    {64, UPP_SET(lk2500), R(dev_res_terminal_logo_320x240), NONE3, NONE3},
    {128, UPP_SET(s2000), R(dev_res_terminal_logo_240x320), NONE3, NONE3},
    {256, form_set{{k_none, k_none, R(upp_res_s4000_qfccod), k_none, R(upp_res_s4000_qfad)}},
     R(dev_res_terminal_logo_640x240), NONE3, NONE3},
    {512, UPP_SET(s5000), R(dev_res_terminal_logo_240x320), NONE3, NONE3},
    {1024, form_set{{k_none, k_none, R(upp_res_s8000_qfccod), k_none, R(upp_res_s8000_qfad)}},
     R(dev_res_terminal_logo_128x64_bw), NONE3, NONE3},
};

#undef R

// Finds the model's row, then maps the id to a slot. Model 1024 with id 2 reads f[1], which is
// k_none. Model 1 with id 7 has hwcnf false, so no return is taken and the loop runs out to k_none
// as well.
res rba_resource(int32_t model, uint32_t id)
{
    for (const auto &m : k_rba_models) {
        if (m.bit != model)
            continue;
        if (id >= 1 && id <= 5)
            return m.forms.f[id - 1];
        if (id == 6)
            return m.logo;
        if (id == 7 && m.hwcnf)
            return res{rba_res_hwcnf, &rba_res_hwcnf_len};
    }
    return k_none;
}

res upp_resource(int32_t model, uint32_t id)
{
    for (const auto &m : k_upp_models) {
        if (m.bit != model)
            continue;
        if (id >= 1 && id <= 5)
            return m.forms.f[id - 1];
        if (id == 6)
            return m.logo;
        // Ids are rebased to the array: 7 to 9 become approval[0] to approval[2], and below 10 to
        // 12 become videos[0] to videos[2].
        if (id >= 7 && id <= 9)
            return m.approval[id - 7];
        if (id >= 10 && id <= 12)
            return m.videos[id - 10];
    }
    return k_none;
}

} // namespace

const form_row *form_table(bool upp, size_t *count)
{
    *count = upp ? M_ARRAY_LEN(k_upp_forms) : M_ARRAY_LEN(k_rba_forms);
    return upp ? k_upp_forms : k_rba_forms;
}

// Returns null when the model lacks the form, and then leaves *len untouched. Callers that only
// want to know whether a form exists pass a null len. The bytes are static program data, so the
// caller must not free them.
const unsigned char *get_form_data(QX_dev_t *dev, uint32_t id, size_t *len)
{
    int32_t model = priv(dev)->model;
    res     r     = is_upp(dev) ? upp_resource(model, id) : rba_resource(model, id);
    if (r.data == nullptr)
        return nullptr;
    if (len != nullptr)
        *len = *r.len;
    return r.data;
}

namespace {

// The list stays owned by the driver store, and the result is null when the key is absent. f_start
// has to run before the other states use it.
M_list_u64_t *form_list(QX_dev_t *dev)
{
    void *p = nullptr;
    if (!M_hash_multi_u64_get_vp(dev->driver_store, QX_RBA_PARAM_FORM_LIST, &p))
        return nullptr;
    return static_cast<M_list_u64_t *>(p);
}

// Handed to the store together with the list, so that removing the entry can also release the
// list.
void free_list(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }

const form_row *row_of(QX_dev_t *dev, uint32_t id)
{
    size_t          n = 0;
    const form_row *t = form_table(is_upp(dev), &n);
    for (size_t i = 0; i < n; i++) {
        if (t[i].id == id)
            return &t[i];
    }
    return nullptr;
}

// Sets up the two values the later states share: the position of the form being asked about and
// the list of ids to upload. Both are replaced on each run, so nothing carries over from an
// earlier one.
status_t f_start(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_FORM_INDEX, 0);
    M_list_u64_t *list = M_list_u64_create(M_LIST_U64_NONE);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_RBA_PARAM_FORM_LIST, list, free_list);
    // Without the full flag the flow goes on to ask the terminal form by form. With it, the list
    // is filled with the ids this model has data for and the flow jumps to state 5, skipping the
    // questions and the check in f_decide.
    if (!flag(dev, QX_RBA_PARAM_FULL))
        return NEXT;
    size_t          n = 0;
    const form_row *t = form_table(is_upp(dev), &n);
    for (size_t i = 0; i < n; i++) {
        if (get_form_data(dev, t[i].id, nullptr) != nullptr)
            M_list_u64_insert(list, t[i].id);
    }
    *next = 5;
    return NEXT;
}

status_t f_request(void *data, uint64_t *next)
{
    QX_dev_t       *dev = dev_of(data);
    size_t          n   = 0;
    const form_row *t   = form_table(is_upp(dev), &n);
    uint64_t        idx = 0;
    // The index reaches n here when the last rows of the table were skipped. For RBA model 1, form
    // 7 has no data, so the index goes from 6 to 7 and the flow moves on to deciding.
    if (!M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_FORM_INDEX, &idx) || idx >= n) {
        *next = 4;
        return NEXT;
    }
    // There is no point asking for a form that could not be supplied, so the index moves on and
    // this same state runs again.
    if (get_form_data(dev, t[idx].id, nullptr) == nullptr) {
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_FORM_INDEX, idx + 1);
        *next = 2;
        return NEXT;
    }
    sendf(dev, 5000, "63.%s", t[idx].path);
    return NEXT;
}

status_t f_parse(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 63);
    if (p == nullptr)
        return WAIT;
    unsigned long long d  = 0;
    bool               ok = first_digit(p, &d);
    // The digit has been read out by now, and freeing the parser here covers the error returns
    // below.
    M_parser_destroy(p);
    size_t          n   = 0;
    const form_row *t   = form_table(is_upp(dev), &n);
    uint64_t        idx = get_uint(dev, QX_RBA_PARAM_FORM_INDEX);
    // Must come before t[idx] is used, also in the error text that follows.
    if (idx >= n)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Form check out of order");
    if (!ok)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Could not read the form check answer for %s", t[idx].file);
    // A digit of 0 means the terminal needs nothing for this form; any other digit puts its id on
    // the upload list.
    if (d != 0) {
        M_list_u64_insert(form_list(dev), t[idx].id);
        QX_dev_log(dev, QX_LOG_WARN, "Need to upload form %s", t[idx].file);
    }
    idx++;
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_FORM_INDEX, idx);
    // With the 7 RBA rows, an index of 6 after the increment goes back to ask about the last row,
    // while 7 falls through to state 4. The tables are never empty, so n - 1 cannot wrap.
    if (idx <= n - 1)
        *next = 2;
    return NEXT;
}

status_t f_decide(void *data, uint64_t *)
{
    QX_dev_t     *dev  = dev_of(data);
    M_list_u64_t *list = form_list(dev);
    size_t        len  = M_list_u64_len(list);
    // Form 7 alone does not justify an upload on RBA: a list of {7} ends the flow, while {3, 7}
    // uploads both. On UPP, id 7 is an ordinary form, hence the variant test. The length is
    // checked before element 0 is read.
    bool          only_hwcnf = !is_upp(dev) && len == 1 && M_list_u64_at(list, 0) == 7;
    if (len == 0 || only_hwcnf) {
        M_hash_multi_u64_remove(dev->driver_store, QX_RBA_PARAM_FORM_LIST, true);
        return DONE;
    }
    return NEXT;
}

// Handles one form per pass and alternates with the upload state until the list is empty, which is
// the normal end of the flow.
status_t f_prepare(void *data, uint64_t *)
{
    QX_dev_t     *dev  = dev_of(data);
    M_list_u64_t *list = form_list(dev);
    if (M_list_u64_len(list) == 0) {
        M_hash_multi_u64_remove(dev->driver_store, QX_RBA_PARAM_FORM_LIST, true);
        return DONE;
    }
    // Taking the id off the list is what makes the loop end. The last one goes first, so {1, 3, 6}
    // is uploaded as 6, 3, 1.
    auto                 id  = static_cast<uint32_t>(M_list_u64_take_last(list));
    const form_row      *row = row_of(dev, id);
    size_t               len = 0;
    const unsigned char *b   = get_form_data(dev, id, &len);
    // The order matters: prepare() is called only once both the row and the data are known to
    // exist.
    if (row == nullptr || b == nullptr || !prepare(dev, b, len, row->file))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Could not prepare form %u", static_cast<unsigned>(id));
    return NEXT;
}

// Runs when the upload sub-machine ends. Both DONE and NEXT count as success; any other status
// stops the flow, leaving the remaining forms unsent.
M_state_machine_status_t f_uploaded(void *data, M_state_machine_status_t st, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (st != DONE && st != NEXT)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to upload form: %s", error_text(dev));
    // Only RBA asks for a reboot, and one uploaded form is enough to set it. The jump back to
    // state 5 then fetches the next id.
    if (!is_upp(dev))
        dev->needs_reboot = 1;
    *next = 5;
    return NEXT;
}

// States 2 and 3 loop over the table, 4 decides, and 5 and 6 loop over the list. The callbacks
// jump by these numbers, so renumbering a state means changing the *next values too.
M_state_machine_t *build_forms()
{
    M_state_machine_t *m = M_state_machine_create(0, "Upload forms", k_flags_self);
    st(m, 1, "Starting form upload", f_start);
    st(m, 2, "Requesting existing forms", f_request);
    st(m, 3, "Parsing response", f_parse);
    st(m, 4, "Determining what forms need uploading", f_decide);
    st(m, 5, "Preparing form data", f_prepare);
    sub(m, 6, "Uploading", QX_dev_rba_flow_upload(), nullptr, f_uploaded);
    return m;
}

} // namespace

} // namespace zorvane::rba::flow::load

using namespace zorvane::rba::flow::load;

extern "C" {
// Both entry points build the same machine, because its callbacks test the variant of the device
// when they run.
M_state_machine_t *QX_dev_rba_flow_upload_forms(void) { return build_forms(); }
M_state_machine_t *QX_dev_upp_flow_upload_forms(void) { return build_forms(); }
}
