// CRC-32 against zlib, base64 against OpenSSL's EVP_EncodeBlock/DecodeBlock.
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

// Every benchmark here draws its input from this function, whose fixed seed gives both sides of a
// pair identical bytes for the same size. Buffers, and for decoding the base64 text, are prepared
// before the timed loop, so only the codec call is measured. Throughput is counted in raw bytes,
// also for base64, where the text is about a third longer.
std::vector<uint8_t> random_bytes(size_t n)
{
    std::mt19937         rng(1);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

void BM_crc32_quarnix(benchmark::State &state)
{
    auto data = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(M_mem_calc_crc32(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_crc32_zlib(benchmark::State &state)
{
    auto data = random_bytes(static_cast<size_t>(state.range(0)));
    // zlib continues from a running CRC, and 0 starts a new one. The largest size, 1 << 20, fits
    // uInt.
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_base64_encode_quarnix(benchmark::State &state)
{
    auto              data = random_bytes(static_cast<size_t>(state.range(0)));
    // The last argument must match the one in the encode call below, since the buffer is sized for
    // that setting.
    std::vector<char> out(M_base64_encode_size(data.size(), 0));
    for (auto _ : state)
        benchmark::DoNotOptimize(M_base64_encode(out.data(), out.size(), data.data(), data.size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_base64_encode_openssl(benchmark::State &state)
{
    auto                       data = random_bytes(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(M_base64_encode_size(data.size(), 0));
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_base64_decode_quarnix(benchmark::State &state)
{
    auto                 data = random_bytes(static_cast<size_t>(state.range(0)));
    std::vector<char>    text(M_base64_encode_size(data.size(), 0));
    size_t               tlen = M_base64_encode(text.data(), text.size(), data.data(), data.size(), 0);
    std::vector<uint8_t> out(M_base64_decode_size(tlen));
    size_t               n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(n = M_base64_decode(out.data(), out.size(), text.data(), tlen));
    // The buffer was sized from the text length before the true length was known, so it is cut to
    // the decoded length before the comparison.
    out.resize(n);
    if (out != data)
        state.SkipWithError("round trip failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_base64_decode_openssl(benchmark::State &state)
{
    auto                       data = random_bytes(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> text(M_base64_encode_size(data.size(), 0));
    // The returned length leaves out the closing NUL: 48 bytes give 64.
    int                        tlen = EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(data.size()));
    // EVP_DecodeBlock writes three bytes for every four characters, padding included. 4096 bytes
    // become 5464 characters and decode to 4098 bytes, two more than the data, hence the spare
    // room.
    std::vector<unsigned char> out(M_base64_decode_size(static_cast<size_t>(tlen)) + 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), text.data(), tlen));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_crc32_quarnix)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc32_zlib)->Arg(64)->Arg(4096)->Arg(1 << 20);
// 48 divides by three and needs no padding; 4096 and 1 << 20 each leave one byte over, so their
// text ends in two '=' signs.
BENCHMARK(BM_base64_encode_quarnix)->Arg(48)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_base64_encode_openssl)->Arg(48)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_base64_decode_quarnix)->Arg(48)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_base64_decode_openssl)->Arg(48)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
