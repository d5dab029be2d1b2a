// "Device load": the EMV configuration as five INI files, the load
// identifier, then the idle screen. Every file is built (and its values
// checked) before the first one goes out, so that a bad value leaves the
// terminal's files as they were.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

// Runs a device load as one state machine: a wait message, then a build step and an upload step
// for each INI file, then the load identifier and the reset. The steps share the driver store: a
// build step leaves the file's text there, the hook before the upload adds the path, and the same
// upload machine serves all five files. Text and path are overwritten each time, so each build
// must stay directly ahead of its own upload.
bool pre_message(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_TEXT, QX_msg_to_string_dev(dev, 64));
    return true;
}

// Returns the text of file 0 to 4, numbered as in g_capk to g_pref; the caller frees it. A null
// return means failure, with the reason in err for files 0 to 3; the last builder takes no error
// buffer.
char *build(QX_dev_t *dev, int which, char *err, size_t err_len)
{
    switch (which) {
        case 0: return QX_xpi_build_capk_ini(dev, 1, err, err_len);
        case 1: return QX_xpi_build_capk_ini(dev, 2, err, err_len);
        case 2: return QX_xpi_build_emvconfig_ini(dev, 1, err, err_len);
        case 3: return QX_xpi_build_emvconfig_ini(dev, 2, err, err_len);
        default: return QX_xpi_build_preferred_ini();
    }
}

status_t generate(void *data, int which)
{
    QX_dev_t *dev = dev_of(data);
    char      err[256] = {0};
    // The first step also builds files 1 to 3 and throws the texts away, only to test their
    // values. A bad value in file 3 thus ends the load at step 2, before the upload in step 3.
    if (which == 0) {
        for (int w = 1; w < 4; w++) {
            char *t = build(dev, w, err, sizeof(err));
            if (t == nullptr) {
                QX_dev_xpi_set_result(dev, QX_RESULT_INVALIDUSE, "%s", err);
                return ERROR;
            }
            M_free(t);
        }
    }
    char *text = build(dev, which, err, sizeof(err));
    if (text == nullptr) {
        QX_dev_xpi_set_result(dev, QX_RESULT_INVALIDUSE, "%s", err);
        return ERROR;
    }
    // The store gets the text before the local copy is freed; the upload step that follows works
    // from the store.
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_INI_TEXT, text);
    M_free(text);
    return NEXT;
}

status_t g_capk(void *data, uint64_t *) { return generate(data, 0); }
status_t g_ctlscapk(void *data, uint64_t *) { return generate(data, 1); }
status_t g_emv(void *data, uint64_t *) { return generate(data, 2); }
status_t g_ctls(void *data, uint64_t *) { return generate(data, 3); }
status_t g_pref(void *data, uint64_t *) { return generate(data, 4); }

bool path(void *data, const char *p)
{
    M_hash_multi_u64_insert_str(dev_of(data)->driver_store, QX_XPI_KEY_INI_PATH, p);
    return true;
}

bool p_capk(void *d, M_state_machine_status_t *, uint64_t *) { return path(d, "flash/CAPKDATA.INI"); }
bool p_ctlscapk(void *d, M_state_machine_status_t *, uint64_t *) { return path(d, "flash/CTLSCAPKDATA.INI"); }
bool p_emv(void *d, M_state_machine_status_t *, uint64_t *) { return path(d, "flash/EMVTABLES.INI"); }
bool p_ctls(void *d, M_state_machine_status_t *, uint64_t *) { return path(d, "flash/CTLSCONFIG.INI"); }
bool p_pref(void *d, M_state_machine_status_t *, uint64_t *) { return path(d, "flash/PREFERREDAIDS.INI"); }

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_load(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device load", k_flags);
    add_sub(m, 1, "Display wait message", QX_dev_xpi_flow_display_string(), pre_message);
    add(m, 2, "Generate CAPKDATA.INI", g_capk);
    add_sub(m, 3, "Uploading CAPKDATA.INI", QX_dev_xpi_flow_upload_ini(), p_capk);
    add(m, 4, "Generate CTLSCAPKDATA.INI", g_ctlscapk);
    add_sub(m, 5, "Uploading CTLSCAPKDATA.INI", QX_dev_xpi_flow_upload_ini(), p_ctlscapk);
    add(m, 6, "Generate EMVTABLES.INI", g_emv);
    add_sub(m, 7, "Uploading EMVTABLES.INI", QX_dev_xpi_flow_upload_ini(), p_emv);
    add(m, 8, "Generate CTLSCONFIG.INI", g_ctls);
    add_sub(m, 9, "Uploading CTLSCONFIG.INI", QX_dev_xpi_flow_upload_ini(), p_ctls);
    add(m, 10, "Generate PREFERREDAIDS.INI", g_pref);
    add_sub(m, 11, "Uploading PREFFEREDAIDS.INI", QX_dev_xpi_flow_upload_ini(), p_pref);
    // The identifier comes after the uploads, so a load that fails on a file ends before the
    // identifier is stored.
    add_sub(m, 12, "Storing Load id", QX_dev_xpi_flow_set_loadid());
    add_sub(m, 13, "Finishing operation", QX_dev_xpi_flow_reset());
    return m;
}
