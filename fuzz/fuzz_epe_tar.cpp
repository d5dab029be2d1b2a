// The in-memory tar reader on any bytes: it never reads past them, a record
// it takes lies inside them, and reading record by record gives what
// reading all at once gives.
#include "devices/drivers/epe/m_tar.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    M_tar_t       *all = M_tar_create();
    M_tar_result_t ra  = M_tar_load_all_records(all, data, size);

    M_tar_t       *one = M_tar_create();
    size_t         off = 0;
    M_tar_result_t r1  = M_TAR_RECORD_ADDED;
    while (r1 == M_TAR_RECORD_ADDED) {
        size_t len = size - off;
        r1         = M_tar_load_record(one, data + off, &len);
        if (r1 == M_TAR_RECORD_ADDED && (len == 0 || len > size - off || len % 512 != 0))
            abort();
        off += r1 == M_TAR_RECORD_ADDED ? len : 0;
    }
    if (ra != r1 || M_tar_num_records(all) != M_tar_num_records(one))
        abort();
    for (size_t i = 0; i < M_tar_num_records(all); i++) {
        size_t la = 0;
        size_t lo = 0;
        M_tar_get_record_data(all, i, &la);
        M_tar_get_record_data(one, i, &lo);
        if (la != lo || la > size || !M_str_eq(M_tar_get_record_name(all, i), M_tar_get_record_name(one, i)))
            abort();
    }
    M_tar_destroy(all);
    M_tar_destroy(one);
    return 0;
}
