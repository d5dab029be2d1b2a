// Searches what a run left behind (logs, device logs, the database) for
// secrets in every form a log or a dump could give them: as they are, split
// across log lines or dump lines, as hex text (spaced or not, either case),
// as the bytes of a hex dump, packed (a digit or hex secret as its bytes),
// and as Base64 at any alignment.
#ifndef TESTS_SUPPORT_SECRET_SEARCH_HPP
#define TESTS_SUPPORT_SECRET_SEARCH_HPP

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace secret_search {

inline std::string hex_of(const std::string &s)
{
    static const char *d = "0123456789ABCDEF";
    std::string        out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 0xF];
    }
    return out;
}

inline std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

inline std::string no_space(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (std::isspace(c) == 0)
            out += static_cast<char>(c);
    }
    return out;
}

inline std::string base64(const std::string &s)
{
    static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string        out;
    size_t             i = 0;
    for (; i + 2 < s.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                           static_cast<unsigned char>(s[i + 2]);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    return out; // whole groups only: the tail depends on what follows
}

// The parts of the Base64 of s that do not depend on the bytes around it,
// for each of the three alignments it may start at.
inline std::vector<std::string> base64_forms(const std::string &s)
{
    std::vector<std::string> out;
    for (size_t lead = 0; lead < 3; lead++) {
        std::string padded = std::string(lead == 0 ? 0 : 3 - lead, '\0') + s;
        std::string b      = base64(padded);
        if (lead != 0 && b.size() >= 4)
            b = b.substr(4); // the group holding bytes before s
        if (b.size() >= 8)
            out.push_back(b);
    }
    return out;
}

// The bytes a hex secret stands for (digits packed two to a byte, an odd
// count padded with F as BCD account numbers are), or "".
inline std::string packed_of(const std::string &s)
{
    if (s.size() < 12)
        return "";
    for (unsigned char c : s) {
        if (std::isxdigit(c) == 0)
            return "";
    }
    std::string h = s.size() % 2 != 0 ? s + "F" : s;
    std::string out;
    for (size_t i = 0; i < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// The text of each line after its log prefix (up to the first "]: "), the
// lines run together: a message split over lines reads as one.
inline std::string joined_messages(const std::string &text)
{
    std::string        out;
    std::istringstream in(text);
    std::string        line;
    while (std::getline(in, line)) {
        const size_t p = line.find("]: ");
        out += p == std::string::npos ? line : line.substr(p + 3);
    }
    return out;
}

// The bytes of every hex dump line in the text, in order: on each line the
// two-digit hex tokens before an ASCII column ("|...|"); offsets and other
// words are skipped, a redacted byte ("**", "..") stands as a byte that
// matches nothing.
inline std::string dumped_bytes(const std::string &text)
{
    std::string        out;
    std::istringstream in(text);
    std::string        line;
    while (std::getline(in, line)) {
        const size_t p = line.find("]: ");
        if (p != std::string::npos)
            line = line.substr(p + 3);
        const size_t bar = line.find('|');
        if (bar != std::string::npos)
            line = line.substr(0, bar);
        std::istringstream words(line);
        std::string        w;
        while (words >> w) {
            if (w.size() != 2)
                continue;
            if (std::isxdigit(static_cast<unsigned char>(w[0])) != 0 &&
                std::isxdigit(static_cast<unsigned char>(w[1])) != 0)
                out += static_cast<char>(std::stoi(w, nullptr, 16));
            else if (w == "**" || w == "..")
                out += '\0';
        }
    }
    return out;
}

// One text prepared for the search.
struct haystack {
    std::string text;
    std::string joined;    // messages run together, white space removed
    std::string joined_up; // the same in upper case
    std::string bytes;     // bytes of its hex dumps
    std::string bytes_hex; // those bytes as hex text
    explicit haystack(std::string t) : text(std::move(t))
    {
        joined    = no_space(joined_messages(text));
        joined_up = upper(joined);
        bytes     = dumped_bytes(text);
        bytes_hex = hex_of(bytes);
    }
};

// The forms in which secret appears in the text (none: empty).
inline std::vector<std::string> forms_found(const haystack &h, const std::string &secret)
{
    std::vector<std::string> found;
    if (secret.empty())
        return found;
    auto has = [](const std::string &hay, const std::string &needle) {
        return !needle.empty() && hay.find(needle) != std::string::npos;
    };
    if (has(h.text, secret))
        found.push_back("contiguous");
    else if (has(h.joined, no_space(secret)))
        found.push_back("split across lines");
    if (has(h.joined_up, hex_of(secret)))
        found.push_back("hex");
    if (has(h.bytes, secret))
        found.push_back("hex dump");
    if (has(h.bytes_hex, upper(secret)))
        found.push_back("packed in a hex dump");
    if (has(h.text, packed_of(secret)))
        found.push_back("packed bytes");
    for (const auto &b : base64_forms(secret)) {
        if (has(h.joined, b)) {
            found.push_back("base64");
            break;
        }
    }
    return found;
}

inline std::vector<std::string> forms_found(const std::string &text, const std::string &secret)
{
    return forms_found(haystack(text), secret);
}

// "file: secret [form, ...]" for each secret found in a file below dir.
inline std::vector<std::string> leaks_below(const std::filesystem::path &dir, const std::vector<std::string> &secrets)
{
    std::vector<std::string> out;
    std::error_code          ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        std::ifstream      f(it->path(), std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        const haystack h(s.str());
        for (const auto &secret : secrets) {
            const auto forms = forms_found(h, secret);
            if (forms.empty())
                continue;
            std::string line = it->path().string() + ": " + secret + " [";
            for (size_t i = 0; i < forms.size(); i++)
                line += (i == 0 ? "" : ", ") + forms[i];
            out.push_back(line + "]");
        }
    }
    return out;
}

} // namespace secret_search

#endif
