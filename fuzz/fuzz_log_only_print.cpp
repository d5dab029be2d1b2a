// The printable form of log text: every byte of the result is printable and
// none is a double quote or a square bracket, and the text reads back to the
// input when the input holds no backslash.
#include <zorvane/u_logging.h>

#include <quarnix/base.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in;
    for (size_t i = 0; i < size; i++) {
        if (data[i] != 0)
            in += static_cast<char>(data[i]);
    }
    char *text = u_logging_only_print(in.c_str());
    check(text != nullptr);
    const std::string out = text;
    M_free(text);

    for (char c : out)
        check(c >= 32 && c < 127 && c != '"' && c != '[' && c != ']');

    if (in.find('\\') != std::string::npos)
        return 0;
    std::string back;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '\\') {
            check(i + 5 < out.size() && out.compare(i, 4, "\\u00") == 0);
            const int hi = hexval(out[i + 4]);
            const int lo = hexval(out[i + 5]);
            check(hi >= 0 && lo >= 0);
            const auto c = static_cast<unsigned char>(hi * 16 + lo);
            check(c < 32 || c >= 127 || c == '"' || c == '[' || c == ']');
            back += static_cast<char>(c);
            i += 5;
        } else {
            back += out[i];
        }
    }
    check(back == in);
    return 0;
}
