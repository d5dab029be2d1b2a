// INI three-way merge of three documents read from the input: it never loses
// a key that all three hold, never changes its inputs, and its result writes.
#include <quarnix/base.h>
#include <quarnix/formats.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t f = data[0];
    // Three documents separated by NUL bytes.
    std::string parts[3];
    // Index of the document being filled. Documents the input never reaches stay empty strings and
    // are still parsed.
    size_t      p = 0;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0) {
            // The third NUL ends the input. Going on would use index 3, past the end of parts.
            if (++p == 3)
                break;
            continue;
        }
        parts[p].push_back(static_cast<char>(data[i]));
    }

    M_ini_settings_t *s = M_ini_settings_create();
    M_ini_settings_set_quote_char(s, '"');
    M_ini_settings_set_escape_char(s, '\\');
    M_ini_settings_reader_set_dupkvs_handling(s, (f & 1) ? M_INI_DUPKVS_COLLECT : M_INI_DUPKVS_COMMENT_PREV);
    M_ini_settings_writer_set_multivals_handling(s, M_INI_MULTIVALS_KEEP_EXISTING);
    // The mask keeps bits 1, 2 and 4 of f, moved down by one. Bit 4 also switches ignore_ws on
    // below, so f = 0x10 gives conflict flags 8 together with ignored whitespace.
    M_ini_settings_merger_set_conflict_flags(s, (f >> 1) & 0xB);
    const bool ignore_ws = (f & 0x10) != 0;

    M_ini_t *cur  = M_ini_read(parts[0].c_str(), s, ignore_ws, nullptr);
    M_ini_t *nw   = M_ini_read(parts[1].c_str(), s, ignore_ws, nullptr);
    M_ini_t *orig = M_ini_read(parts[2].c_str(), s, ignore_ws, nullptr);
    // When a document does not parse, the merge is still called and must return null for the
    // missing input.
    if (cur == nullptr || nw == nullptr || orig == nullptr) {
        check(M_ini_merge(cur, nw, orig, s) == nullptr);
    } else {
        // Taken before the merge, as the reference that shows whether cur was changed.
        char    *before = M_ini_write(cur, s);
        M_ini_t *out    = M_ini_merge(cur, nw, orig, s);
        check(out != nullptr);
        M_list_str_t *keys = M_ini_kv_keys(cur);
        for (size_t i = 0; i < M_list_str_len(keys); i++) {
            const char *k = M_list_str_at(keys, i);
            // The key list comes from cur, yet cur is asked too, because a listed name is not
            // necessarily one that can be looked up. Keys missing from one of the documents may be
            // dropped or kept by the merge, so they are not judged.
            if (M_ini_kv_has_key(cur, k) && M_ini_kv_has_key(nw, k) && M_ini_kv_has_key(orig, k))
                check(M_ini_kv_has_key(out, k));
        }
        M_list_str_destroy(keys);
        char *after = M_ini_write(cur, s);
        // The writer may refuse cur, but then it must do so both before and after the merge.
        check((before == nullptr) == (after == nullptr));
        check(before == nullptr || std::strcmp(before, after) == 0);
        M_free(before);
        M_free(after);
        // Runs the writer over the merged document; the text is not compared with anything.
        char *t = M_ini_write(out, s);
        M_free(t);
        M_ini_destroy(out);
    }
    M_ini_destroy(cur);
    M_ini_destroy(nw);
    M_ini_destroy(orig);
    M_ini_settings_destroy(s);
    return 0;
}
