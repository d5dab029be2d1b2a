// CSV: whatever text parses, writing the grid back out and parsing that gives
// the same cells (an empty cell may come back as NULL). The first byte chooses
// the flags and the control characters.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_csv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char k_delims[] = {',', ';', '\t', '|'};
const char k_quotes[] = {'"', '\''};

bool same(const char *a, const char *b)
{
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t flags = data[0] & 1;
    const char     delim = k_delims[(data[0] >> 1) & 3];
    const char     quote = k_quotes[(data[0] >> 3) & 1];
    M_csv_t *csv = M_csv_parse(reinterpret_cast<const char *>(data + 1), size - 1, delim, quote, flags);
    if (csv == nullptr)
        return 0;
    M_buf_t *buf = M_buf_create();
    M_csv_output_headers_buf(buf, csv, nullptr);
    M_csv_output_rows_buf(buf, csv, nullptr, nullptr, nullptr, nullptr, nullptr);
    size_t   len  = 0;
    char    *text = M_buf_finish_str(buf, &len);
    M_csv_t *back = M_csv_parse(text, len, delim, quote, flags);
    if (back == nullptr || M_csv_raw_num_rows(back) != M_csv_raw_num_rows(csv) ||
        M_csv_raw_num_cols(back) != M_csv_raw_num_cols(csv))
        std::abort();
    for (size_t r = 0; r < M_csv_raw_num_rows(csv); r++) {
        for (size_t c = 0; c < M_csv_raw_num_cols(csv); c++) {
            if (!same(M_csv_raw_cell(csv, r, c), M_csv_raw_cell(back, r, c)))
                std::abort();
        }
    }
    M_csv_destroy(back);
    M_free(text);
    M_csv_destroy(csv);
    return 0;
}
