// zorvane-host: a command-line host application. It starts the library in
// the user's working directory, runs each request it is given and prints
// each answer.
#include "host/host_io.hpp"

#include <zorvane/u_logging.h>
#include <zorvane/u_txn.h>
#include <zorvane/zorvane.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The sanitizer build checks for leaks before the process ends: _exit()
// skips the check that would run at exit.
#if defined(__SANITIZE_ADDRESS__)
#define ZORVANE_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVANE_HOST_ASAN 1
#endif
#endif
#ifdef ZORVANE_HOST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

const char k_usage[] =
    "usage: zorvane-host [options] [key=value ...] [FILE ...]\n"
    "\n"
    "Starts the Zorvane library and runs requests through it, printing each\n"
    "answer. A request is given as key=value words on the command line, or\n"
    "read from the files (\"-\" is standard input; with neither words nor\n"
    "files, standard input is read). In a file, requests are key=value lines\n"
    "ended by a blank line (a value in double quotes may hold anything, an\n"
    "inner quote doubled; \"#\" starts a comment line), or JSON objects of\n"
    "text and number values. Each file, standard input too, is read to its\n"
    "end before its first request runs: requests piped in run once the pipe\n"
    "is closed.\n"
    "\n"
    "options:\n"
    "  --home DIR     home directory (the working directory is\n"
    "                 DIR/Library/Application Support/Zorvane)\n"
    "  --bundle DIR   application bundle with the shipped files\n"
    "                 (DIR/Zorvane/zorvane.ini, DIR/Zorvane/caroots/)\n"
    "  --modify       run each request as a configuration change (its answer\n"
    "                 is printed like any other, with the reason of a failure)\n"
    "  --reinit       start over from the shipped files (refused while\n"
    "                 sales wait for upload)\n"
    "  --json         print answers as JSON objects, one a line\n"
    "  --help         this text\n"
    "\n"
    "A request on the device of the previous request is sent again while the\n"
    "library answers that the device is still in use (it finishes with the\n"
    "device after answering), for up to 60 s.\n"
    "\n"
    "After a request that started an upload of stored transactions (a\n"
    "u_action=standin u_standin=send answered SUCCESS, a sale queued by the\n"
    "deny-list lookup: u_queued=yes), the host waits for that upload to end,\n"
    "for up to 120 s, and adds to the answer host_upload=finished (or\n"
    "host_upload=timeout when the upload still ran after 120 s) and\n"
    "host_upload_answered=N, the stored transactions the payment server\n"
    "answered meanwhile.\n"
    "\n"
    "Before it ends, the host waits up to 5 s for the library's log lines to\n"
    "be written; lines still queued then are reported on standard error.\n"
    "\n"
    "Answers are printed as key=value lines in key order, a blank line after\n"
    "each. The exit status is 1 when the library cannot start (also when its\n"
    "start-up stopped at a step: the answers then say which), 2 for bad\n"
    "input or an answer that is nil (a request value that is not a text or\n"
    "number), 3 when a configuration change is refused, else 0.\n"
    "\n"
    "example:\n"
    "  zorvane-host --home /tmp/h --bundle ./bundle u_action=version\n";

struct options {
    const char  *home   = nullptr;
    const char  *bundle = nullptr;
    bool         modify = false;
    bool         reinit = false;
    bool         json   = false;
    const char **words  = nullptr;
    size_t       nwords = 0;
    const char **files  = nullptr;
    size_t       nfiles = 0;
};

int g_status = 0;

// The device of the previous request: the library answers a request before
// it is done with the device (approval shown, then closed), so the next
// request on that device may find it still in use.
char *g_prev_device = nullptr;

// How long a request on the previous request's device is tried again while
// the library answers that the device is in use, and how often.
constexpr unsigned k_device_wait_ms  = 60000;
constexpr unsigned k_device_retry_ms = 200;

// How long the host waits for an upload of stored transactions that a
// request started (the library runs it after answering; the process must
// not end under it).
constexpr uint32_t k_upload_wait_ms = 120000;

bool device_in_use(const zv_dict_t *answer)
{
    return M_str_eq(zv_dict_get_string(answer, "u_errorcode"), "DEVICE_INUSE");
}

// The answer to a request, sent again while its device is still held by the
// previous request (a refusal for a device in use changes nothing).
zv_dict_t *run_on_free_device(const zv_dict_t *req)
{
    zv_dict_t  *answer = zorvane_run_trans(req);
    const char *device = zv_dict_get_string(req, "u_device");
    if (answer == nullptr || M_str_isempty(device) || !M_str_eq(device, g_prev_device))
        return answer;
    unsigned waited = 0;
    while (device_in_use(answer) && waited < k_device_wait_ms) {
        usleep(k_device_retry_ms * 1000);
        waited += k_device_retry_ms;
        zv_dict_destroy(answer);
        answer = zorvane_run_trans(req);
        if (answer == nullptr)
            return nullptr;
    }
    if (device_in_use(answer))
        std::fprintf(stderr, "zorvane-host: device '%s' still in use by the previous request after %u s; gave up\n",
                     device, k_device_wait_ms / 1000);
    return answer;
}

bool answered_success(const zv_dict_t *answer)
{
    return M_str_caseeq(zv_dict_get_string(answer, "u_errorcode"), "SUCCESS");
}

// A configuration change through the function-call road, whose answer
// carries the reason of a failure (zorvane_modify_config only tells
// whether it succeeded).
zv_dict_t *modify_config(const zv_dict_t *req)
{
    const size_t n = zv_dict_len(req);
    if (n == 0)
        return nullptr;
    M_hash_dict_t *in = M_hash_dict_create(8, 75, M_HASH_DICT_NONE);
    for (size_t i = 0; i < n; i++) {
        char *val = zv_dict_text_at(req, i);
        if (val == nullptr) {
            M_hash_dict_destroy(in);
            return nullptr;
        }
        M_hash_dict_insert(in, zv_dict_key_at(req, i), val);
        M_free(val);
    }
    M_hash_dict_t *answer = comm_func_modifyconfig_answer(in);
    M_hash_dict_destroy(in);
    zv_dict_t          *out = zv_dict_create();
    M_hash_dict_enum_t *e   = nullptr;
    const char         *k   = nullptr;
    const char         *v   = nullptr;
    M_hash_dict_enumerate(answer, &e);
    while (M_hash_dict_enumerate_next(answer, e, &k, &v))
        zv_dict_set_string(out, k, v);
    M_hash_dict_enumerate_free(e);
    comm_func_answer_free(answer);
    return out;
}

bool asks_upload(const zv_dict_t *req)
{
    return M_str_caseeq(zv_dict_get_string(req, "u_action"), "standin") &&
           M_str_caseeq(zv_dict_get_string(req, "u_standin"), "send");
}

// The request's answer says that an upload was asked for: a send that was
// accepted, or a sale the deny-list lookup queued (its upload starts at
// once and locks the record while it is sent).
bool started_upload(const zv_dict_t *req, const zv_dict_t *answer)
{
    if (answer == nullptr)
        return false;
    if (asks_upload(req))
        return answered_success(answer);
    return M_str_caseeq(zv_dict_get_string(answer, "u_queued"), "yes");
}

void run_one(const options &o, const zv_dict_t *req)
{
    zv_dict_t *answer = nullptr;
    if (o.modify) {
        answer = modify_config(req);
        if (answer != nullptr && !answered_success(answer) && g_status == 0)
            g_status = 3;
    } else {
        uint64_t answered_before = 0;
        comm_func_upload_wait(0, &answered_before);
        answer = run_on_free_device(req);
        M_free(g_prev_device);
        g_prev_device = M_strdup(zv_dict_get_string(req, "u_device"));
        if (started_upload(req, answer)) {
            // The upload runs after the answer: the process stays until it
            // has ended, so that what it sends is not cut off.
            uint64_t   answered_after = 0;
            const bool ended          = comm_func_upload_wait(k_upload_wait_ms, &answered_after);
            zv_dict_set_string(answer, "host_upload", ended ? "finished" : "timeout");
            char num[32];
            std::snprintf(num, sizeof(num), "%" PRIu64, answered_after - answered_before);
            zv_dict_set_string(answer, "host_upload_answered", num);
            if (!ended)
                std::fprintf(stderr, "zorvane-host: the upload of stored transactions still ran after %u s\n",
                             static_cast<unsigned>(k_upload_wait_ms / 1000));
        }
    }
    if (answer == nullptr) {
        std::fprintf(stderr, "zorvane-host: no answer (a value is neither text nor number, or the request is "
                             "empty)\n");
        g_status = 2;
        return;
    }
    char *out = o.json ? zorvane::host::write_json(answer) : zorvane::host::write_kv(answer);
    std::fputs(out != nullptr ? out : "", stdout);
    std::fputs(o.json ? "\n" : "\n", stdout);
    std::fflush(stdout);
    M_free(out);
    zv_dict_destroy(answer);
}

// Whole contents of a file or of standard input.
char *slurp(const char *path, size_t *len)
{
    FILE *f = M_str_eq(path, "-") ? stdin : std::fopen(path, "rb");
    if (f == nullptr)
        return nullptr;
    M_buf_t *buf = M_buf_create();
    char     chunk[8192];
    size_t   n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
        M_buf_add_bytes(buf, chunk, n);
    if (f != stdin)
        std::fclose(f);
    return M_buf_finish_str(buf, len);
}

void run_file(const options &o, const char *path)
{
    size_t len  = 0;
    char  *text = slurp(path, &len);
    if (text == nullptr) {
        std::fprintf(stderr, "zorvane-host: cannot read '%s'\n", path);
        g_status = 2;
        return;
    }
    size_t pos = 0;
    for (;;) {
        char       err[256];
        zv_dict_t *req = zorvane::host::read_request(text, len, &pos, err, sizeof(err));
        if (req == nullptr) {
            if (err[0] != '\0') {
                std::fprintf(stderr, "zorvane-host: %s: %s\n", M_str_eq(path, "-") ? "stdin" : path, err);
                g_status = 2;
            }
            break;
        }
        run_one(o, req);
        zv_dict_destroy(req);
    }
    M_free(text);
}

// Writes out the lines the library has logged (bounded: the logging set-up
// gives its outputs 5 s); lines logged after this are not written. Lines
// still queued at the end are reported.
void flush_log()
{
    if (!u_logging_deinit())
        std::fprintf(stderr, "zorvane-host: log lines still queued after 5 s were dropped\n");
}

#ifdef ZORVANE_HOST_ASAN
// A block nothing points to once this returns (its frame is gone from the
// stack the check scans).
__attribute__((noinline)) void leak_on_purpose()
{
    void *volatile lost = std::malloc(4242);
    lost                = nullptr;
    (void)lost;
}

// Reports what the process leaked (a report ends the process with the
// sanitizer's exit status). ZORVANE_HOST_LEAK_PROBE=1 leaks a block on
// purpose first, so that a test can see the check report it.
void leak_check()
{
    if (M_str_eq(std::getenv("ZORVANE_HOST_LEAK_PROBE"), "1"))
        leak_on_purpose();
    std::fflush(stderr);
    __lsan_do_leak_check();
}
#endif

} // namespace

int main(int argc, char **argv)
{
    options o;
    o.words = static_cast<const char **>(M_malloc_zero(sizeof(char *) * static_cast<size_t>(argc)));
    o.files = static_cast<const char **>(M_malloc_zero(sizeof(char *) * static_cast<size_t>(argc)));
    int rc  = 0;
    for (int i = 1; i < argc && rc == 0; i++) {
        const char *a = argv[i];
        if (M_str_eq(a, "--help") || M_str_eq(a, "-h")) {
            std::fputs(k_usage, stdout);
            M_free(o.words);
            M_free(o.files);
            return 0;
        } else if ((M_str_eq(a, "--home") || M_str_eq(a, "--bundle")) && i + 1 < argc) {
            (M_str_eq(a, "--home") ? o.home : o.bundle) = argv[++i];
        } else if (M_str_eq(a, "--modify")) {
            o.modify = true;
        } else if (M_str_eq(a, "--reinit")) {
            o.reinit = true;
        } else if (M_str_eq(a, "--json")) {
            o.json = true;
        } else if (a[0] == '-' && a[1] == '-') {
            std::fprintf(stderr, "zorvane-host: unknown option '%s' (see --help)\n", a);
            rc = 2;
        } else if (std::strchr(a, '=') != nullptr) {
            o.words[o.nwords++] = a;
        } else {
            o.files[o.nfiles++] = a;
        }
    }
    if (rc != 0) {
        M_free(o.words);
        M_free(o.files);
        return rc;
    }
    if (o.home != nullptr)
        setenv("HOME", o.home, 1);
    if (o.bundle != nullptr) {
        char *abs = nullptr;
        if (M_fs_path_norm(&abs, o.bundle, M_FS_PATH_NORM_ABSOLUTE | M_FS_PATH_NORM_HOME, M_FS_SYSTEM_AUTO) ==
            M_FS_ERROR_SUCCESS)
            zorvane_set_bundle_dir(abs);
        M_free(abs);
    }
    const bool up = o.reinit ? zorvane_reinitialize() : zorvane_initialize();
    if (!up) {
        std::fprintf(stderr, "zorvane-host: the library could not start (%s)\n",
                     o.reinit ? "reinitialize refused or failed" : "working directory or shipped files");
        M_free(o.words);
        M_free(o.files);
        flush_log();
        return 1;
    }
    // Start-up that stopped at a step still answers each request (with the
    // step and its reason); the run ends with the status of a failed start.
    const bool started = comm_func_started();
    if (!started)
        std::fprintf(stderr, "zorvane-host: the library could not start (its answers say why)\n");
    if (o.nwords > 0) {
        char       err[256];
        zv_dict_t *req = zorvane::host::request_from_words(o.words, o.nwords, err, sizeof(err));
        if (req == nullptr) {
            std::fprintf(stderr, "zorvane-host: %s\n", err);
            g_status = 2;
        } else {
            run_one(o, req);
            zv_dict_destroy(req);
        }
    }
    for (size_t i = 0; i < o.nfiles; i++)
        run_file(o, o.files[i]);
    if (o.nwords == 0 && o.nfiles == 0)
        run_file(o, "-");
    M_free(o.words);
    M_free(o.files);
    if (!started)
        g_status = 1;
    // The library runs until the process ends; what it has logged is
    // written first.
    std::fflush(stdout);
    flush_log();
#ifdef ZORVANE_HOST_ASAN
    leak_check();
#endif
    _exit(g_status);
}
