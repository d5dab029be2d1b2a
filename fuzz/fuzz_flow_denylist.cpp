// Deny-list answers (CSV) as the card-status check reads them: 0 no rows, 1
// rows, -1 unreadable. No crash, no leak.
#include "src/flow/txn/flow_txn_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const int   r = flow::denylist_rows(text.c_str());
    if (r < -1 || r > 1)
        abort();
    return 0;
}
