// Array I/O of the byte streams: the path raw data takes in and out of memory.
#include "UStream.h"

#include <benchmark/benchmark.h>

#include <vector>

static void BM_WriteUInt16Array(benchmark::State& state)
{
    const bool bigEndian = state.range(0) != 0;
    std::vector<uint16_t> line(11608 * 64, 1000);
    std::vector<uint8_t> block(line.size() * 2);
    for (auto _ : state) {
        CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
        stream.SetByteOrder(bigEndian);
        stream.WriteUInt16Array(line.data(), uint32_t(line.size()));
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(block.size()));
}
BENCHMARK(BM_WriteUInt16Array)->Arg(0)->Arg(1);

static void BM_ReadUInt16Array(benchmark::State& state)
{
    const bool bigEndian = state.range(0) != 0;
    std::vector<uint16_t> line(11608 * 64);
    std::vector<uint8_t> block(line.size() * 2, 0x21);
    for (auto _ : state) {
        CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
        stream.SetByteOrder(bigEndian);
        stream.ReadUInt16Array(line.data(), uint32_t(line.size()));
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(block.size()));
}
BENCHMARK(BM_ReadUInt16Array)->Arg(0)->Arg(1);
