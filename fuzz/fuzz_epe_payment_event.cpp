// The EPE payment-event handlers (payment start, completion, online PIN,
// signature, card removal) over random sets of event values: whatever the
// values, a handler ends with a machine status, and with an encryption key
// in the terminal no clear card data (account, track, CVV, chip tags 57 and
// 5A) reaches the result unless the terminal said how it was protected.
//
// Input: byte 0 the stage (low 3 bits) and set-up flags, byte 1 the keyed
// prompts, then pairs of (key, value): the key indexes a list of the
// terminal's variable names; a value byte below 0xC0 indexes a list of
// typical values, from 0xC0 up it announces that many (& 0x3F) raw bytes.
#include "fuzz/fuzz_epe_support.hpp"

#include <zorvane/tlv.h>

#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

namespace {

using namespace zorvane::epe::flow;
using fuzz_epe::reader;

const char *const k_keys[] = {
    "response",         "Payment.Step",       "Emv.Step",            "Emv.Status",        "E2EEncryptionStatus",
    "E2EEncType",       "DUKPTP2P.KSN",       "swipestatus",         "Track1Data",        "Track2Data",
    "encTrack1Data",    "encTrack2Data",      "cnum",                "encAccountNumber",  "maskAccountNumber",
    "expd",             "CVV",                "encCVV",              "pinstatus",         "encryptedpin",
    "ksn",              "sig",                "Emv.Tag.57",          "Emv.Tag.5A",        "Emv.Tag.Encrypted.57",
    "Emv.Tag.9F06",     "Emv.Tag.4F",         "Emv.Tag.84",          "Emv.Tag.EQ26",      "Emv.Tag.9F34",
    "Emv.Tag.5F2D",     "Emv.Tag.8A",         "Emv.Tag.9F53",        "Emv.Tag.9F03",      "Emv.Tag.Encrypted.5A",
    "Emv.Tag.95",       "Emv.Tag.9F02",       "Emv.Tag.5F20",        "zip",               "responseText",
};
constexpr size_t k_nkeys = sizeof(k_keys) / sizeof(k_keys[0]);

const char *const k_values[] = {
    "0", "1", "2", "3", "4", "8", "10", "18", "19", "81", "128", "129", "130", "134", "133", "-1", "TA3", "TA12",
    "CLEMV", "MOBILE CLESS", "CLMSD", "MSR", "ManualEntry", "ExpDate", "CVV", "RemoveCard", "ContinueEmv",
    "CompleteEmv", "A0000000041010", "A0000000031010", "A0000001523010", "02", "01", "00", "3F0000", "1F0302",
    "3030", "5931", "656E6672", "4761739001010010", "4761739001010010D22122011143804400000F",
    "%B4761739001010010^TEST/CARD^2212201114380440000000?", ";4761739001010010=22122011143804400000?",
    "FFFF9876543210E00001", "2612", "1226", "999", "", "x", "0x", "00000000000000000000000000000000",
    "0001000A000A00140014", "4D03000100020003",
};
constexpr size_t k_nvalues = sizeof(k_values) / sizeof(k_values[0]);

bool has_chip_tag(const char *icc, const char *tag)
{
    if (icc == nullptr || *icc == '\0')
        return false;
    char           err[64];
    M_hash_dict_t *tags = M_tlv_parse_tlv(icc, err, sizeof(err));
    bool           has  = tags != nullptr && M_tlv_tag_get_data_raw(tags, tag) != nullptr;
    M_hash_dict_destroy(tags);
    return has;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    reader         in{data, size};
    uint8_t        flags   = in.byte();
    uint8_t        prompts = in.byte();
    auto           stage   = static_cast<entry::payment_stage>((flags & 7) % 5);
    bool           key     = (flags & 0x08) != 0;
    bool           as_text = (flags & 0x40) != 0;
    int            status  = (flags & 0x80) != 0 ? 408 : 200;

    std::vector<std::pair<std::string, std::string>> vals;
    std::set<std::string>                            named;
    while (in.n >= 2) {
        std::string k = k_keys[in.byte() % k_nkeys];
        uint8_t     v = in.byte();
        std::string val = v < 0xC0 ? std::string(k_values[v % k_nvalues]) : in.bytes(v & 0x3F);
        named.insert(k);
        vals.emplace_back(std::move(k), std::move(val));
    }
    std::string body;
    if (as_text) {
        for (const auto &kv : vals)
            body += kv.first + "=" + kv.second + "\n";
    } else {
        body = "<?xml version=\"1.0\"?>\n<payment-event>";
        for (const auto &kv : vals)
            body += "<var id=\"" + fuzz_epe::xml_escape(kv.first) + "\">" + fuzz_epe::xml_escape(kv.second) + "</var>";
        body += "</payment-event>\n";
    }

    fuzz_epe::bare_dev d;
    d.data()->key_slot1 = key ? 1 : 0;
    if (flags & 0x10)
        M_hash_multi_u64_insert_uint(d.dev->driver_store, QX_EPE_KEY_KEYED_PROMPTS, prompts & 7);
    if (flags & 0x20)
        M_hash_multi_u64_insert_uint(d.dev->driver_store, QX_EPE_KEY_AMOUNT, prompts);
    M_hash_multi_u64_insert_bool(d.dev->driver_store, QX_EPE_KEY_PAYMENT_ACTIVE, true);
    d.answer(fuzz_epe::http(status, as_text ? "text/plain" : "text/xml", body));

    uint64_t next = 0;
    status_t s    = entry::payment_event(d.dev, stage, &next);
    if (s != NEXT && s != DONE && s != ERROR)
        abort();

    // A terminal holding a key sends card data in the clear only for a
    // white-listed card (the status says so) or enciphered (the type says
    // so): without either, nothing in the clear may be taken.
    if (key && named.count("E2EEncType") == 0 && named.count("E2EEncryptionStatus") == 0) {
        for (const char *k : {"account", "trackdata", "cv"}) {
            if (d.result(k) != nullptr)
                abort();
        }
        if (has_chip_tag(d.result("icc"), "57") || has_chip_tag(d.result("icc"), "5A"))
            abort();
    }
    if (stage == entry::payment_stage::pin && d.result("pin") != nullptr && d.result("ksn") == nullptr)
        abort();
    if (stage == entry::payment_stage::signature && s == DONE && M_str_isempty(d.result("image")))
        abort();
    return 0;
}
