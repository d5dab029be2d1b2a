// Answer classification and client time-outs on arbitrary fields: classes
// stay within 1 to 4, text answers are always class 1, and a time-out is
// never above INT32_MAX seconds nor set for a negative "timeout".
#include "src/flow/u_flow.hpp"

#include <quarnix/base/m_conv.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    std::vector<std::string> f(1);
    for (size_t i = 2; i < size; i++) {
        if (data[i] == '\n')
            f.emplace_back();
        else if (data[i] != '\0')
            f.back() += static_cast<char>(data[i]);
    }
    f.resize(4);
    const int type = 1 + data[0] % 3;
    const int32_t cls = u_flow_answer_class(type, f[0].c_str(), f[1].c_str(), f[2].c_str());
    if (cls < 1 || cls > 4 || (type != 1 && cls != 1))
        abort();
    const uint64_t bits = (data[1] & 1) ? u_act::PASSTHROUGH : u_act::TXNREQUEST;
    const uint64_t to   = u_flow_client_timeout(bits, f[0].c_str(), f[3].c_str(), data[1] & 2, data[1] & 4);
    if (to > static_cast<uint64_t>(INT32_MAX) || ((data[1] & 1) && to != 0))
        abort();
    if (M_str_to_int64(f[3].c_str()) <= 0 && to > 10)
        abort();
    return 0;
}
