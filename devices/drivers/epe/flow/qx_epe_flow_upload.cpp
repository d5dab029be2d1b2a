// EPE uploads: clearing leftover package files, a single file, a software
// package from a tar archive (uploaded entry by entry, then installed) and
// a white list from a tar archive.
#include "devices/drivers/epe/flow/qx_epe_flow_entry.hpp"
#include "devices/drivers/epe/m_tar.h"

namespace zorvane::epe::flow {
namespace {

// Uploads take their input from dev->driver_store: a path with its bytes, or an opened tar archive
// together with an index of the current record. A package is checked as a whole, then its matching
// records are sent one after another, the index moving on after each accepted one, and the install
// request comes last. A white list instead copies one record at a time into the single-file keys
// and runs the file upload for it, until no record is left and a reboot follows. Archive checks
// come before the first request, so a refused archive sends nothing.
constexpr size_t k_max_path = 63;
// These 13 characters count towards the 63 allowed, which leaves 50 for the entry name.
constexpr const char k_wl_dir[] = "pinpad/files/";

// The archive remains owned by driver_store. Null stands for an archive that was not stored, which
// the callers report as a read error.
M_tar_t *tar_of(QX_dev_t *dev)
{
    void *p = nullptr;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_vp(dev->driver_store, QX_EPE_KEY_TAR, &p))
        return nullptr;
    return static_cast<M_tar_t *>(p);
}

// '0' and '7' are the tar types for regular and contiguous files. Directories, links and other
// records are passed over by the checks and the uploads.
bool is_file(const M_tar_t *tar, size_t i)
{
    char t = M_tar_get_record_type(tar, i);
    return t == '0' || t == '7';
}

// Decides which records are sent. package_complete tests the same three endings to find the first
// one, so the two must be changed together. Case is ignored and a leading directory does not
// matter.
bool package_entry(const char *name)
{
    return M_str_caseeq_end(name, "manifest.xml") || M_str_caseeq_end(name, "manifest.xml.sig") ||
           M_str_caseeq_end(name, ".rpm");
}

// ---- upload clear ----

status_t clear_send(void *data, uint64_t *)
{
    return st(get1(dev_of(data), "package/clear", nullptr, nullptr, "clear old files"));
}

// Only success or failure of the exchange is used; the reply's content is dropped.
status_t clear_recv(void *data, uint64_t *)
{
    return st(QX_epe_receive_discard(dev_of(data), true, "clear old files response"));
}

// ---- upload file ----

status_t file_send(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *path = get_str(dev, QX_EPE_KEY_FILE_PATH);
    // Path, data and length are separate keys, and each must be present. The white-list flow fills
    // in the same three before it runs this step.
    if (M_str_isempty(path)) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "invalid params (file name missing)");
        return ERROR;
    }
    const uint8_t *bytes = nullptr;
    size_t         blen  = 0;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_bin(dev->driver_store, QX_EPE_KEY_FILE_DATA, &bytes, &blen)) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "invalid params (file data missing)");
        return ERROR;
    }
    uint64_t len = 0;
    if (!M_hash_multi_u64_get_uint(dev->driver_store, QX_EPE_KEY_FILE_LEN, &len)) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "invalid params (file data length missing)");
        return ERROR;
    }
    // The smaller of the two lengths is sent, so a stated length of 100 with 80 stored bytes sends
    // 80 and does not read past the buffer.
    return st(QX_epe_send_file_put_raw(dev, path, bytes, M_MIN(static_cast<size_t>(len), blen), k_ms, "upload file"));
}

status_t file_recv(void *data, uint64_t *)
{
    QX_dev_t         *dev  = dev_of(data);
    const char       *path = get_str(dev, QX_EPE_KEY_FILE_PATH);
    QX_epe_response_t r    = QX_epe_receive(dev, true, "upload file response");
    status_t          s    = st(r.result);
    if (s == NEXT) {
        // A completed exchange is not enough: the terminal must also answer with code "0", or the
        // upload counts as failed.
        if (M_str_eq(resp_code(r), "0")) {
            QX_dev_log(dev, QX_LOG_INFO, "Uploaded file: %s", path);
        } else {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "failed to upload file %s", path);
            s = ERROR;
        }
    }
    QX_epe_response_clean(&r);
    return s;
}

// Decides whether the reboot machine in state 4 runs. Returning false skips it and ends the upload
// with the status set here.
bool pre_file_reboot(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Only a path ending in files/Welcome.png needs the restart. White-list paths do not match, so
    // that flow can send several files and reboot once at the end.
    if (!M_str_caseeq_end(get_str(dev, QX_EPE_KEY_FILE_PATH), "files/Welcome.png")) {
        *status = DONE;
        return false;
    }
    QX_mark_auto_reboot(dev, nullptr, nullptr);
    return true;
}

// The package entry sent after the one at idx; SIZE_MAX when none is left.
size_t next_package_entry(const M_tar_t *tar, size_t idx)
{
    // Searches strictly after idx: with a manifest at 0, a text file at 1 and an .rpm at 2, index
    // 0 leads to 2.
    for (size_t i = idx + 1; i < M_tar_num_records(tar); i++) {
        if (is_file(tar, i) && package_entry(M_tar_get_record_name(tar, i)))
            return i;
    }
    return SIZE_MAX;
}

// ---- archive checks ----

// Entry names that could leave the directory they are meant for are
// refused before anything is sent; white-list entries are plain names
// whose path must fit the terminal's 63 characters.
bool archive_names_ok(QX_dev_t *dev, const M_tar_t *tar, bool whitelist)
{
    for (size_t i = 0; i < M_tar_num_records(tar); i++) {
        if (!is_file(tar, i))
            continue;
        const char *name = M_tar_get_record_name(tar, i);
        // Other records of a white-list archive are never sent, so their names are not checked.
        // For a package, every file record is checked, including those that will not be sent.
        if (whitelist && !M_str_caseeq_start(name, "WhiteList.xml"))
            continue;
        bool bad = QX_epe_upload_name_unsafe(name);
        // A name of 50 characters gives a path of exactly 63 and passes, while 51 is refused.
        // pre_whitelist relies on this, as its path buffer would otherwise cut the name.
        if (whitelist && !bad)
            bad = M_str_chr(name, '/') != nullptr || M_str_len(k_wl_dir) + M_str_len(name) > k_max_path;
        if (bad) {
            QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "archive entry not allowed: %s", name);
            return false;
        }
    }
    return true;
}

// The package kinds present; false with the failure set when the archive
// cannot be installed.
bool package_complete(QX_dev_t *dev, const M_tar_t *tar, const char *name, size_t *first)
{
    // Records may come in any order, so the whole archive is scanned before deciding. Several .rpm
    // files are fine, as one is enough.
    bool have_manifest = false, have_sig = false, have_rpm = false;
    *first             = SIZE_MAX;
    for (size_t i = 0; i < M_tar_num_records(tar); i++) {
        if (!is_file(tar, i))
            continue;
        const char *n = M_tar_get_record_name(tar, i);
        if (M_str_caseeq_end(n, "manifest.xml"))
            have_manifest = true;
        else if (M_str_caseeq_end(n, "manifest.xml.sig"))
            have_sig = true;
        else if (M_str_caseeq_end(n, ".rpm"))
            have_rpm = true;
        else
            continue;
        // Keeps the lowest matching index, whichever of the three kinds it is. The upload starts
        // there and only moves forward, so no matching record is missed.
        if (*first == SIZE_MAX)
            *first = i;
    }
    (void)name;
    bool dev_mode = priv(dev)->mode == QX_EPE_MODE_DEVELOPMENT;
    // An unsigned package is installed only by a development terminal.
    bool sig_ok = have_sig || dev_mode;
    if (have_manifest && have_rpm && sig_ok) {
        if (!have_sig)
            QX_dev_log(dev, QX_LOG_WARN, "loading tar package without manifest signature (development terminal)");
        return true;
    }
    // Names just what is missing. The signature is not listed on a development terminal, where its
    // absence is accepted.
    QX_epe_log_error(dev, QX_RESULT_PARAMNOTSUPPORTED, "can't load package, tar was missing files:%s%s%s",
                     have_manifest ? "" : " *manifest.xml", sig_ok ? "" : " *manifest.xml.sig",
                     have_rpm ? "" : " *.rpm");
    return false;
}

// Runs before package/clear is sent, so an archive that fails the checks does not cost the
// terminal its existing package files. The index found here is dropped, because package_start
// works it out again.
bool pre_package_clear(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *name = get_str(dev, QX_EPE_KEY_FILE_PATH);
    M_tar_t    *tar  = tar_of(dev);
    size_t      first = 0;
    if (M_str_isempty(name) || tar == nullptr)
        return true; // the loop start reports it
    if (!archive_names_ok(dev, tar, false) || !package_complete(dev, tar, name, &first)) {
        *status = ERROR;
        return false;
    }
    return true;
}

// ---- upload package ----

status_t package_start(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *name = get_str(dev, QX_EPE_KEY_FILE_PATH);
    M_tar_t    *tar  = tar_of(dev);
    // These two checks report what pre_package_clear let through.
    if (M_str_isempty(name)) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "can't load package, filename missing");
        return ERROR;
    }
    if (tar == nullptr) {
        QX_epe_log_error(dev, QX_RESULT_PARAMNOTSUPPORTED, "can't load package, error reading tar file: %s", name);
        return ERROR;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "files in tar package:");
    for (size_t i = 0; i < M_tar_num_records(tar); i++) {
        const char *n = M_tar_get_record_name(tar, i);
        QX_dev_log(dev, QX_LOG_DEBUG, "file %zu: %s", i, n);
        if (!is_file(tar, i))
            continue;
        if (M_str_caseeq_end(n, "manifest.xml"))
            QX_dev_log(dev, QX_LOG_DEBUG, "loading tar package: have manifest");
        else if (M_str_caseeq_end(n, "manifest.xml.sig"))
            QX_dev_log(dev, QX_LOG_DEBUG, "loading tar package: have manifest signature");
        else if (M_str_caseeq_end(n, ".rpm"))
            QX_dev_log(dev, QX_LOG_DEBUG, "loading tar package: have rpm package");
    }
    size_t first = 0;
    // Success implies that a manifest was found, so first is a real index and not SIZE_MAX.
    if (!package_complete(dev, tar, name, &first))
        return ERROR;
    // package_send and package_recv share this index. It names the record being sent until its
    // upload is confirmed.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_EPE_KEY_TAR_INDEX, first);
    return NEXT;
}

// Sends the record at the stored index. The name travels in the query string and the file's bytes
// form the request body.
status_t package_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // While the delay is running the state returns WAIT and sends nothing, so it is entered again
    // for the same record.
    if (QX_op_delay(dev, 50))
        return WAIT;
    M_tar_t             *tar  = tar_of(dev);
    uint64_t             idx  = get_uint(dev, QX_EPE_KEY_TAR_INDEX);
    const char          *n    = M_tar_get_record_name(tar, static_cast<size_t>(idx));
    size_t               len  = 0;
    const unsigned char *body = M_tar_get_record_data(tar, static_cast<size_t>(idx), &len);
    QX_dev_log(dev, QX_LOG_INFO, "Uploading file %s (%zu bytes)", n, len);
    M_hash_dict_t *q = M_hash_dict_create(4, 75, M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_insert(q, "fileName", n);
    // Building the query through the library encodes characters in the entry name that would
    // otherwise break the URL.
    char *path = M_http_generate_query_string("package/load", q);
    M_hash_dict_destroy(q);
    int r = QX_epe_send_raw(dev, M_HTTP_METHOD_POST, path, QX_EPE_CONTENT_BINARY, body, len,
                            QX_EPE_PACKAGE_TIMEOUT_MS, "load package file");
    M_free(path);
    return st(r);
}

// Closes one round of the upload loop. It goes back to state 5 while matching records remain, and
// otherwise lets NEXT lead on to the install request.
status_t package_recv(void *data, uint64_t *next)
{
    QX_dev_t         *dev  = dev_of(data);
    M_tar_t          *tar  = tar_of(dev);
    size_t            idx  = static_cast<size_t>(get_uint(dev, QX_EPE_KEY_TAR_INDEX));
    const char       *n    = M_tar_get_record_name(tar, idx);
    const char       *name = get_str(dev, QX_EPE_KEY_FILE_PATH);
    int               all  = static_cast<int>(M_tar_num_records(tar));
    QX_epe_response_t r    = QX_epe_receive(dev, true, "load package file response");
    status_t          s    = st(r.result);
    if (s == NEXT) {
        if (M_str_eq(resp_code(r), "0")) {
            // The count covers all records in the archive and not just those sent: an .rpm that is
            // the fourth of four records shows as 4 of 4, even if it is the second upload.
            QX_dev_log(dev, QX_LOG_INFO, "Uploaded file %s (%d of %d from package %s)", n, static_cast<int>(idx) + 1,
                       all, name);
            size_t i = next_package_entry(tar, idx);
            if (i != SIZE_MAX) {
                // The index moves on only after code "0", so it never points past a record that
                // was not accepted.
                M_hash_multi_u64_insert_uint(dev->driver_store, QX_EPE_KEY_TAR_INDEX, i);
                // Without the reset, the pause before the next upload would not start afresh.
                QX_op_delay_reset(dev);
                *next = 5;
            }
        } else {
            const char *why = value(r, "responseText");
            QX_dev_log(dev, QX_LOG_INFO, "Upload failed: file %s (%d of %d from %s): %s", n,
                       static_cast<int>(idx) + 1, all, name, why != nullptr ? why : "");
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Upload failed: %s (file %s)", why != nullptr ? why : "", n);
            // One refused record ends the machine, so a partly loaded package is not installed.
            s = ERROR;
        }
    }
    QX_epe_response_clean(&r);
    return s;
}

// The request names no file, so it depends on the earlier package/load requests having delivered
// the package. It gets the same long timeout as those.
status_t install_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_emvstatus_update(dev, 6);
    return st(QX_epe_send_get(dev, "package/install", nullptr, QX_EPE_PACKAGE_TIMEOUT_MS, "install package"));
}

status_t install_recv(void *data, uint64_t *)
{
    QX_dev_t         *dev  = dev_of(data);
    const char       *name = get_str(dev, QX_EPE_KEY_FILE_PATH);
    QX_epe_response_t r    = QX_epe_receive(dev, true, "install package response");
    status_t          s    = st(r.result);
    if (s == NEXT) {
        if (M_str_eq(resp_code(r), "0")) {
            QX_dev_log(dev, QX_LOG_INFO, "Successfully installed package from %s", name);
            // Marked only after a confirmed install. This machine has no reboot state of its own,
            // unlike the file and white-list ones.
            QX_mark_auto_reboot(dev, nullptr, nullptr);
        } else {
            const char *why = value(r, "responseText");
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "error installing package from %s: %s", name,
                             M_str_isempty(why) ? "unknown error" : why);
            s = ERROR;
        }
    }
    QX_epe_response_clean(&r);
    return s;
}

// ---- upload white list ----

bool pre_whitelist(void *data, M_state_machine_status_t *status, uint64_t *next)
{
    // Each call prepares the next white-list record for the file machine. The status starts as
    // ERROR, so the early exits below fail without setting it; it has no meaning when true is
    // returned.
    QX_dev_t *dev = dev_of(data);
    *status       = ERROR;
    if (M_str_isempty(get_str(dev, QX_EPE_KEY_FILE_PATH))) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "can't load white list, filename missing");
        return false;
    }
    M_tar_t *tar = tar_of(dev);
    if (tar == nullptr) {
        QX_epe_log_error(dev, QX_RESULT_PARAMNOTSUPPORTED, "can't load white list, error reading tar file: %s",
                         get_str(dev, QX_EPE_KEY_FILE_PATH));
        return false;
    }
    uint64_t from = get_uint(dev, QX_EPE_KEY_TAR_INDEX);
    // Index 0 marks the first pass, when all names are checked at once. Later passes rely on that
    // result.
    if (from == 0 && !archive_names_ok(dev, tar, true))
        return false;
    // With WhiteList.xml at 0, a text file at 1 and WhiteList.xml.sig at 2, the passes send record
    // 0, then record 2, and the third pass finds nothing and goes on to the reboot.
    for (size_t i = static_cast<size_t>(from); i < M_tar_num_records(tar); i++) {
        const char *n = M_tar_get_record_name(tar, i);
        if (!is_file(tar, i) || !M_str_caseeq_start(n, "WhiteList.xml"))
            continue;
        char path[k_max_path + 1];
        M_snprintf(path, sizeof(path), "%s%s", k_wl_dir, n);
        size_t               len   = 0;
        const unsigned char *bytes = M_tar_get_record_data(tar, i, &len);
        // This replaces the archive's own name, so from the second pass on the key holds the path
        // of the last uploaded file.
        M_hash_multi_u64_insert_str(dev->driver_store, QX_EPE_KEY_FILE_PATH, path);
        M_hash_multi_u64_insert_bin(dev->driver_store, QX_EPE_KEY_FILE_DATA,
                                    bytes != nullptr ? bytes : reinterpret_cast<const unsigned char *>(""), len);
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_EPE_KEY_FILE_LEN, len);
        // Stored as i + 1 so that the next pass starts behind this record. Storing i would send
        // the same file forever.
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_EPE_KEY_TAR_INDEX, i + 1);
        return true;
    }
    // No record is left. The file machine is skipped and control goes to the reboot state.
    QX_mark_auto_reboot(dev, nullptr, nullptr);
    *status = NEXT;
    *next   = 2;
    return false;
}

// Sends the machine back to state 1 after a finished file, so that pre_whitelist can look for the
// next one. Any other outcome of the file machine is passed on and ends the loop.
status_t post_whitelist(void *, M_state_machine_status_t sub, uint64_t *next)
{
    if (sub != DONE)
        return sub;
    *next = 1;
    return NEXT;
}

// Builds a new machine on each call. A caller that inserts it into another one must destroy its
// own copy afterwards.
M_state_machine_t *upload_clear_machine()
{
    M_state_machine_t *m = M_state_machine_create(0, "upload clear", k_flags);
    M_state_machine_insert_state(m, 1, 0, "send package/clear", clear_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "receive package/clear response", clear_recv, nullptr, nullptr);
    return m;
}

} // namespace

// Runs the package checks and the loop start without a machine or any request. first stays
// SIZE_MAX on failure; on success it is the index also kept in driver_store.
bool entry::package_dispatch(QX_dev_t *dev, size_t *first)
{
    M_state_machine_status_t status = NEXT;
    *first                          = SIZE_MAX;
    if (!pre_package_clear(dev, &status, nullptr) || package_start(dev, nullptr) != NEXT)
        return false;
    *first = static_cast<size_t>(get_uint(dev, QX_EPE_KEY_TAR_INDEX));
    return true;
}

// Only looks up the following record. The stored index is left as it is.
size_t entry::package_next(QX_dev_t *dev, size_t idx) { return next_package_entry(tar_of(dev), idx); }

// True means that a record is ready in the file keys. On false, status tells the two cases apart:
// NEXT when no record is left, ERROR when a check failed. Calling it again moves on to the next
// record.
bool entry::whitelist_next(QX_dev_t *dev, status_t *status)
{
    uint64_t next = 0;
    return pre_whitelist(dev, status, &next);
}

} // namespace zorvane::epe::flow

using namespace zorvane::epe::flow;

extern "C" {

M_state_machine_t *QX_epe_flow_upload_clear(void) { return upload_clear_machine(); }

// Leftover package files are cleared before the upload. The reboot in state 4 runs only if
// pre_file_reboot allows it.
M_state_machine_t *QX_epe_flow_upload_file(void)
{
    M_state_machine_t *m      = M_state_machine_create(0, "upload file", k_flags);
    M_state_machine_t *clear  = upload_clear_machine();
    M_state_machine_t *reboot = QX_epe_flow_reboot();
    M_state_machine_insert_sub_state_machine(m, 1, 0, "clear out any leftover package files", clear, nullptr, nullptr,
                                             nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "upload file", file_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "upload file response", file_recv, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 4, 0, "reboot device", reboot, pre_file_reboot, nullptr, nullptr,
                                             nullptr);
    M_state_machine_destroy(clear);
    M_state_machine_destroy(reboot);
    return m;
}

// The ids start at 3, and package_recv jumps back to 5 by number, so the send state must keep that
// id. The archive checks hang on state 3 so that they come before the clear request.
M_state_machine_t *QX_epe_flow_upload_package(void)
{
    M_state_machine_t *m     = M_state_machine_create(0, "upload package", k_flags);
    M_state_machine_t *clear = upload_clear_machine();
    M_state_machine_insert_sub_state_machine(m, 3, 0, "clear old package files before new uploads", clear,
                                             pre_package_clear, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "start upload loop", package_start, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "send package/load for next file", package_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 6, 0, "receive package/load response", package_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 7, 0, "send package/install", install_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 8, 0, "receive package/install response", install_recv, nullptr, nullptr);
    M_state_machine_destroy(clear);
    return m;
}

M_state_machine_t *QX_epe_flow_upload_whitelist(void)
{
    // State 1 names itself as its successor after each file, which the machine permits only with
    // the self-call flag.
    M_state_machine_t *m      = M_state_machine_create(0, "upload whitelist", k_flags | M_STATE_MACHINE_SELF_CALL);
    // The whole file machine runs once per white-list record, so the clear request is repeated
    // before each of them.
    M_state_machine_t *file   = QX_epe_flow_upload_file();
    M_state_machine_t *reboot = QX_epe_flow_reboot();
    M_state_machine_insert_sub_state_machine(m, 1, 0, "load whitelist", file, pre_whitelist, post_whitelist, nullptr,
                                             nullptr);
    M_state_machine_insert_sub_state_machine(m, 2, 0, "reboot device", reboot, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_destroy(file);
    M_state_machine_destroy(reboot);
    return m;
}

} // extern "C"
