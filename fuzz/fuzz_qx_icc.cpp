// Chip-data helpers and the contactless builders on random input: the AID
// reader never overruns its buffer, the chip-data merge never loses a stored
// value on failure, and every builder gives its fixed length whatever the
// load store holds.
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_icc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits the input on NUL into texts.
std::vector<std::string> parts(const uint8_t *data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0)
            out.emplace_back();
        else
            out.back() += static_cast<char>(data[i]);
    }
    return out;
}

const std::string &at(const std::vector<std::string> &v, size_t i)
{
    static const std::string empty;
    return i < v.size() ? v[i] : empty;
}

size_t built(void (*fn)(QX_dev_t *, const char *, M_buf_t *), QX_dev_t *dev, const char *aid)
{
    M_buf_t *b = M_buf_create();
    fn(dev, aid, b);
    size_t n = M_buf_len(b);
    M_buf_cancel(b);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> p = parts(data, size);

    // AID of chip data.
    char   aid[64];
    size_t buflen = 11 + (size != 0 ? data[0] % 40 : 0);
    std::memset(aid, 'Z', sizeof(aid));
    if (QX_icc_get_aid(at(p, 0).c_str(), aid, buflen) == 1 && std::strlen(aid) >= buflen)
        abort();

    // Load values from the input for one AID and the global level.
    QX_load_t  *load = QX_load_create();
    std::string id   = at(p, 1).size() > 10 ? at(p, 1) : "A0000000041010";
    const uint64_t fields[] = {3, 7, 8, 9, 28};
    for (size_t i = 0; i < 5; i++) {
        QX_load_set_emvfield(load, id.c_str(), fields[i], at(p, 2 + i).c_str(), static_cast<int>(i & 1));
        QX_load_set_emvfield(load, "", fields[i], at(p, 7 + i).c_str(), 0);
    }
    QX_load_set_configfield(load, QX_LOAD_CONFIG_PLACEHOLDER_AMOUNT, at(p, 12).c_str());
    QX_dev_t *dev = zorvane::qx::dev_alloc(2, QX_CONN_IP, nullptr, 0);
    dev->load     = load;
    M_hash_dict_insert(dev->info, "expresspay4", at(p, 13).c_str());

    const char *a = id.c_str();
    if (built(QX_icc_gen_cless_9F33_bin, dev, a) != 3 || built(QX_icc_gen_mc_kernel_config_bin, dev, a) != 1 ||
        built(QX_icc_gen_mc_9F1D_bin, dev, a) != 8 || built(QX_icc_gen_amex_9F6D, dev, a) != 1 ||
        built(QX_icc_gen_amex_9F6E, dev, a) != 4 || built(QX_icc_gen_9F66, dev, a) != 4 ||
        built(QX_icc_gen_9F53_JCB, dev, a) != 3)
        abort();
    M_buf_t *b = M_buf_create();
    QX_icc_gen_interac_cless_9F35(dev, a, b, true);
    if (M_buf_len(b) != 2)
        abort();
    M_buf_cancel(b);
    char hex[17];
    QX_icc_gen_mc_9F1D(dev, a, hex, sizeof(hex));
    if (std::strlen(hex) != 16)
        abort();
    char above[7], below[7];
    QX_icc_gen_mc_termcaps_above_below(dev, a, above, sizeof(above), below, sizeof(below));
    char code[3];
    const char *c = QX_icc_gen_9F53(dev, code, sizeof(code));
    if (std::strlen(c) != 1 || std::strlen(code) != 2)
        abort();
    const char *dflt = nullptr;
    QX_icc_get_nodcvm_cless_limit(dev, a, &dflt);
    if (dflt == nullptr)
        abort();
    QX_icc_gen_qc_placeholder_amount(dev);

    // Chip data into the result: a failed merge keeps what was stored.
    QX_icc_set(dev, at(p, 14).c_str(), false);
    std::string before = M_str_safe(M_hash_dict_get_direct(dev->result_dict, "icc"));
    if (!QX_icc_set(dev, at(p, 15).c_str(), true) &&
        before != M_str_safe(M_hash_dict_get_direct(dev->result_dict, "icc")))
        abort();

    zorvane::qx::dev_free(dev);
    return 0;
}
