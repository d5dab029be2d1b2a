// Settings over random INI texts and change requests: legacy names are gone
// after a load and no other key is lost; a change either leaves a file that
// reads back with every key the file on disk held, or leaves the file byte
// for byte as it was.
#include <zorvane/u_settings.h>

#include <quarnix/base.h>
#include <quarnix/formats.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Aborting, unlike assert, still works in a build with NDEBUG, and the fuzzer records the input as
// a crash.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The directory is made on the first call and kept for the life of the process, so all runs share
// it. mkdtemp picks a unique name, which keeps parallel fuzzer processes off each other's file.
const std::string &work_dir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/zv_fuzz_settings_XXXXXX";
        check(mkdtemp(tmpl) != nullptr);
        return std::string(tmpl);
    }();
    return dir;
}

// The stream is flushed and closed on return, so a following read sees the whole text. Binary mode
// keeps the bytes exact for the later comparison.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as the empty string.
std::string slurp(const std::string &path)
{
    std::ifstream     in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

M_ini_settings_t *dialect()
{
    M_ini_settings_t *info = M_ini_settings_create();
    M_ini_settings_set_quote_char(info, '"');
    M_ini_settings_set_escape_char(info, '"');
    M_ini_settings_reader_set_dupkvs_handling(info, M_INI_DUPKVS_COMMENT_PREV);
    return info;
}

// Names are copied out, so the result stays usable after the list is destroyed.
std::vector<std::string> keys_of(const M_ini_t *tree)
{
    std::vector<std::string> out;
    M_list_str_t            *keys = M_ini_kv_keys(tree);
    for (size_t i = 0; i < M_list_str_len(keys); i++)
        out.emplace_back(M_list_str_at(keys, i));
    M_list_str_destroy(keys);
    return out;
}

// Lower-casing makes the test independent of case. A prefix counts only at position 0:
// "Blacklist/x" is legacy, "other/blacklist/x" is not.
bool is_legacy(const std::string &key)
{
    char *norm = M_ini_internal_key(M_strdup(key.c_str()), true);
    std::string n = norm;
    M_free(norm);
    for (auto &c : n)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return n.rfind("pellorn/", 0) == 0 || n.rfind("blacklist/", 0) == 0 || n == "zorvane/unauthenticatedwhitelist" ||
           n == "zorvane/mastercommandwhitelist" || n == "denylist/whitelist" ||
           n == "denylist/unauthenticatedwhitelist" || n == "denylist/mastercommandwhitelist" ||
           n == "denylist/whitelistlog";
}

// Loading converts legacy names and keeps every other key with its value.
void check_conversion(const std::string &text, M_ini_settings_t *info)
{
    M_ini_t *tree = M_ini_read(text.c_str(), info, true, nullptr);
    if (tree == nullptr)
        return;
    // Conversion changes the tree in place, so it runs on a copy and the original stays available
    // for comparison.
    M_ini_t *conv = M_ini_duplicate(tree);
    convert_legacy_entries(conv, false);
    for (const auto &k : keys_of(conv))
        check(!is_legacy(k));
    for (const auto &k : keys_of(tree)) {
        if (is_legacy(k) || M_ini_kv_len(tree, k.c_str()) == 0)
            continue;
        check(M_ini_kv_has_key(conv, k.c_str()));
        // Only the first value is compared. A key containing "allowlist" must still exist but may
        // hold another value, since a converted legacy entry can land there.
        check(M_str_eq(M_ini_kv_get_direct(tree, k.c_str(), 0), M_ini_kv_get_direct(conv, k.c_str(), 0)) ||
              k.find("allowlist") != std::string::npos);
    }
    M_ini_destroy(conv);
    M_ini_destroy(tree);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // INI text, NUL, change lines "key=value", NUL, the file as edited on
    // disk after the load (absent: unchanged).
    std::string parts[3];
    size_t      p = 0;
    for (size_t i = 0; i < size; i++) {
        // Only the first two NULs separate parts; later ones stay in the third. "a", NUL, "b", NUL
        // with nothing after still counts as an edit, to an empty file.
        if (data[i] == 0 && p < 2) {
            p++;
            continue;
        }
        parts[p] += static_cast<char>(data[i]);
    }
    const bool        edited = p >= 2;
    M_ini_settings_t *info   = dialect();
    check_conversion(parts[0], info);
    if (edited)
        check_conversion(parts[2], info);

    const std::string path = work_dir() + "/zorvane.ini";
    spit(path, parts[0]);
    if (!u_settings_init(path.c_str())) {
        M_ini_settings_destroy(info);
        return 0;
    }
    // Written after the load, so the save meets a file that differs from what was read into
    // memory.
    if (edited)
        spit(path, parts[2]);

    M_hash_dict_t     *dict = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    std::istringstream lines(parts[1]);
    std::string        line;
    while (std::getline(lines, line)) {
        // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c". Lines without one
        // are ignored.
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            M_hash_dict_insert(dict, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
    }

    // Taken after the edit, so the save is judged against the file on disk, not the loaded text.
    // The -1 is outside the accepted results and shows whether the call set write_failed.
    const std::string before       = slurp(path);
    int               write_failed = -1;
    char              err[256];
    const bool        ok = u_settings_save_dict(dict, &write_failed, err, sizeof(err));
    const std::string after = slurp(path);
    if (!ok) {
        // Never a partial file: the file is as it was.
        check(after == before);
        check(write_failed == 0 || write_failed == 1);
    } else {
        check(write_failed == 0);
        M_ini_t *disk = M_ini_read(before.c_str(), info, true, nullptr);
        M_ini_t *now  = M_ini_read(after.c_str(), info, true, nullptr);
        check(now != nullptr);
        if (disk != nullptr) {
            // The old content is converted too, so its keys are looked up in the saved file under
            // their new names. If it did not parse, only the new file's readability is checked.
            convert_legacy_entries(disk, true);
            for (const auto &k : keys_of(disk)) {
                if (M_ini_kv_len(disk, k.c_str()) > 0)
                    check(M_ini_kv_has_key(now, k.c_str()));
            }
        }
        M_ini_destroy(disk);
        M_ini_destroy(now);
    }
    M_hash_dict_destroy(dict);
    // Settings outlive a single call, so they are released here before the next input loads its
    // own.
    u_settings_destroy();
    M_ini_settings_destroy(info);
    unlink(path.c_str());
    return 0;
}
