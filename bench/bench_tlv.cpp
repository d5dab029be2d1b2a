// Parsing a 400-byte ICC blob into a TLV set, against walking the same bytes
// with OpenSSL's BER reader (ASN1_get_object) into a std::map of tag hex to
// value hex.
#include <zorvane/tlv.h>

#include <openssl/asn1.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Typical chip data of a sale, topped up with issuer-proprietary tags.
std::string icc_hex()
{
    // The pieces are hex text, each holding one or more whole tag-length-value items such as 8A 02
    // 3030, so plain concatenation gives a longer list. A piece added here must keep its length
    // byte in step with its value, since both parsers step from item to item by it.
    static const char *parts[] = {
        "4F07A0000000031010", "500B5649534120435245444954", "570C4761739001010119D2512101",
        "5A084761739001010119", "5F20084A4F484E20444F45", "5F24032512315F25031901015F280208405F2A0208405F340101",
        "82025C00", "8407A0000000031010", "8A023030", "95050000008000", "9A032612149B02E8009C0100",
        "9F02060000000010009F03060000000000009F0607A0000000031010", "9F0702FF009F080200969F09020096",
        "9F0D05F0400088009F0E0500100000009F0F05F040009800",
        "9F1020" "06010A03A0000000000000000000000000000000000000000000000000000000",
        "9F120B56495341204352454449549F1A0208409F1E0831323334353637389F2103101010",
        "9F2608C1D2E3F4A5B6C7D89F2701809F33036028C89F34031E03009F3501229F360200429F3704A1B2C3D4",
        "9F3901059F4005F000F0A0019F410200018F0102",
        "9F5301529F6E0420700000",
    };
    std::string s;
    for (const char *p : parts)
        s += p;
    // proprietary tags of 20 bytes until the blob is 400 bytes
    int n = 1;
    // Each pass appends 23 bytes: a two-byte tag, the length 14 hex (20) and 20 value bytes. The
    // test asks for 24 bytes of room, so a pass starts at 376 bytes at most and the blob ends at
    // 399 or less. The first tag is DF41, and the number in it keeps repeats from sharing a tag.
    while (s.size() / 2 + 24 <= 400) {
        char tag[16];
        std::snprintf(tag, sizeof(tag), "DF%02X14", 0x40 + n++);
        s += tag;
        for (int i = 0; i < 20; i++)
            s += "5A";
    }
    return s;
}

std::vector<unsigned char> unhex(const std::string &h)
{
    std::vector<unsigned char> r;
    // Two digits make one byte, and an odd last digit is dropped.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return r;
}

void to_hex(std::string &out, const unsigned char *p, size_t n)
{
    static const char h[] = "0123456789ABCDEF";
    out.resize(n * 2);
    for (size_t i = 0; i < n; i++) {
        out[2 * i]     = h[p[i] >> 4];
        out[2 * i + 1] = h[p[i] & 0xF];
    }
}

void BM_ours_parse_tlv(benchmark::State &state)
{
    const std::string hex = icc_hex();
    for (auto _ : state) {
        M_hash_dict_t *set = M_tlv_parse_tlv(hex.c_str(), nullptr, 0);
        if (set == nullptr) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(set);
        M_hash_dict_destroy(set);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (hex.size() / 2)));
}

// The BER side starts from binary made before the timed loop, while the other benchmark hands over
// hex text.
void BM_openssl_asn1_get_object(benchmark::State &state)
{
    const std::vector<unsigned char> bin = unhex(icc_hex());
    for (auto _ : state) {
        std::map<std::string, std::string> m;
        const unsigned char               *p   = bin.data();
        const unsigned char               *end = bin.data() + bin.size();
        while (p < end) {
            const unsigned char *start = p;
            long                 len   = 0;
            int                  tag   = 0;
            int                  cls   = 0;
            // On success p has moved past tag and length to the value, which is why start keeps
            // the address of the tag.
            const int            r     = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(end - start));
            if (r & 0x80) {
                state.SkipWithError("ASN1_get_object failed");
                break;
            }
            size_t tn = 1;
            // The key needs the raw tag bytes, not the decoded number. Low five bits all set mean
            // more tag bytes follow, up to the first one with a clear high bit: 9F02 gives tn 2,
            // 5A stays at 1.
            if ((start[0] & 0x1F) == 0x1F) {
                while (start[tn] & 0x80)
                    tn++;
                tn++;
            }
            std::string k;
            std::string v;
            to_hex(k, start, tn);
            to_hex(v, p, static_cast<size_t>(len));
            // A tag met twice keeps its last value.
            m[k] = std::move(v);
            p += len;
        }
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bin.size()));
}

} // namespace

BENCHMARK(BM_ours_parse_tlv);
BENCHMARK(BM_openssl_asn1_get_object);
BENCHMARK_MAIN();
