// The chip data "icc" (TLV as hex text) through the test for a cardholder
// verification without PIN, under any entry flags (first byte):
//  - a card not read from the chip never counts as "no PIN";
//  - chip data that cannot be read counts as "no PIN" (cash back is then
//    not offered);
//  - contactless only widens "no PIN" (a PIN result on contact may be no PIN
//    on a tap, never the reverse).
#include "src/flow/txn/flow_txn_int.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/tlv.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_str.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

u_txn_st *make_txn()
{
    M_hash_dict_t *d = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(d, "action", "sale");
    u_txn_st *txn = u_txn_create(nullptr, d, nullptr);
    M_hash_dict_destroy(d);
    return txn;
}

bool nopin(u_txn_st *txn, const std::string &icc, uint32_t entry)
{
    txn->entry_flags = entry;
    u_enc_dict_insert(txn->card_data, "icc", icc.c_str());
    return is_emv_nopin(txn);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string icc(reinterpret_cast<const char *>(data + 1), size - 1);
    icc                  = icc.substr(0, icc.find('\0'));
    const uint32_t entry = data[0] & ~flow::ent::CLESS;
    u_txn_st      *txn   = make_txn();

    if (nopin(txn, icc, entry & ~flow::ent::CHIP))
        abort();
    const bool contact = nopin(txn, icc, entry | flow::ent::CHIP);
    const bool tap     = nopin(txn, icc, entry | flow::ent::CHIP | flow::ent::CLESS);
    if (contact && !tap)
        abort();
    bool hex = true;
    for (char c : icc)
        hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex && !contact)
        abort();
    u_txn_destroy(txn);
    return 0;
}
