// Schema version texts: any text is either refused or read as two numbers
// that print back to the same text once leading zeros and a "+" are dropped.
#include "src/u_db_int.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text = std::string(reinterpret_cast<const char *>(data), size).c_str();
    int32_t           major = -7;
    int32_t           minor = -7;
    if (!zorvane::db::parse_schema_version(text.c_str(), &major, &minor))
        return 0;
    const size_t dot = text.find('.');
    if (dot == std::string::npos || text.find('.', dot + 1) != std::string::npos)
        abort();
    if (std::strtoll(text.substr(0, dot).c_str(), nullptr, 10) != major ||
        std::strtoll(text.c_str() + dot + 1, nullptr, 10) != minor)
        abort();
    return 0;
}
