// Both CRCs of the system against zlib's crc32 on the same buffers.

#include <zlib.h>

#include <vector>

#include "bench/bench_ratio.h"
#include "core/crc.h"

namespace {

// Fills the buffer from a multiplicative hash of the index, so the same n always gives the same
// bytes and all three benchmarks read identical data; for i = 1, 2654435761 >> 13 is 324027, whose
// low byte is 187.
std::vector<uint8_t> bench_data(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 2654435761u >> 13);
    return v;
}

void zlib_crc32(benchmark::State &state)
{
    auto data = bench_data((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, data.data(), (uInt)data.size()));
    // Multiplying iterations by the buffer size lets Google Benchmark report bytes per second
    // alongside time.
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void crc32_mpeg2_bench(benchmark::State &state)
{
    auto data = bench_data((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_mpeg2(data.data(), data.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void crc32_progress_bench(benchmark::State &state)
{
    auto data = bench_data((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_progress(data.data(), data.size(), [] {}));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

} // namespace

// 188: one TS packet's worth (a PSI section); 2212: a settings slot; 1 MiB: firmware.
BENCHMARK(zlib_crc32)->Arg(188)->Arg(2212)->Arg(1 << 20);
BENCHMARK(crc32_mpeg2_bench)->Arg(188)->Arg(2212)->Arg(1 << 20);
BENCHMARK(crc32_progress_bench)->Arg(188)->Arg(2212)->Arg(1 << 20);

// zlib_crc32 is the reference, so each CRC's ratio is its time divided by zlib's time at the same
// buffer size.
BENCH_MAIN_WITH_REFERENCE("zlib_crc32")
