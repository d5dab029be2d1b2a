// The retry question built from the server's "printdata" or "verbiage" (any
// length, any bytes, UTF-8 or not) and the device's word for "RETRY" (first
// byte: its length, taken from the rest):
//  - at most 23 bytes;
//  - " -<word>?" at the end, after the start of the text, cut only between
//    characters (never before a UTF-8 continuation byte) and as long as fits;
//  - a word too long for any text: the word and "?" alone, also cut only
//    between characters.
#include "src/flow/txn/flow_txn_int.hpp"

#include <quarnix/base/m_mem.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool cont(const std::string &s, size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    rest                 = rest.substr(0, rest.find('\0'));
    const size_t wlen    = std::min<size_t>(data[0] % 40, rest.size());
    const std::string word = rest.substr(0, wlen);
    const std::string text = rest.substr(wlen);
    const std::string suffix = " -" + word + "?";

    char *p = flow::retry_prompt(text.c_str(), suffix.c_str(), word.c_str());
    if (p == nullptr)
        abort();
    const std::string prompt(p);
    M_free(p);
    if (prompt.size() > 23)
        abort();
    if (suffix.size() <= 23) {
        if (prompt.size() < suffix.size() || prompt.compare(prompt.size() - suffix.size(), suffix.size(), suffix) != 0)
            abort();
        const size_t kept = prompt.size() - suffix.size();
        if (text.compare(0, kept, prompt, 0, kept) != 0 || (kept != 0 && cont(text, kept)))
            abort();
        // As long as fits: one more character would not.
        if (kept < text.size()) {
            size_t more = kept + 1;
            while (cont(text, more))
                more++;
            if (more + suffix.size() <= 23)
                abort();
        }
    } else {
        const std::string alone = word + "?";
        if (alone.compare(0, prompt.size(), prompt) != 0 || (!prompt.empty() && cont(alone, prompt.size())))
            abort();
    }
    return 0;
}
