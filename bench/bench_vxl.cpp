// Map load from a VXL file and the full column-serialisation pass of the map stream.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>

#include "support/temp_dir.h"
#include "support/vxl_writer.h"
#include "vrnlib/vxl.h"

namespace {

using kelvarn::vrnlib::Bytes;
using kelvarn::vrnlib::VXL;

// A retail-like 512 x 512 full-height map: rolling terrain with coloured surfaces a few cells
// deep, overhangs and water at the edges.
const Bytes& sample_map() {
    static const Bytes bytes = [] {
        kelvarn::test::VxlWriter w(512, 240);
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) {
                if (x < 16 || y < 16 || x > 495 || y > 495) continue;  // water border
                int top = 180 + int(20 * std::sin(x * 0.05) * std::cos(y * 0.04));
                std::uint32_t c = 0x80000000u | (std::uint32_t((x * 31) ^ (y * 17)) & 0xFFFFFFu);
                w.fill_column(x, y, top + 4, c);
                for (int z = top; z < top + 4; ++z) w.set(x, y, z, c + std::uint32_t(z));
                if ((x / 8 + y / 8) % 5 == 0) {
                    for (int z = top - 12; z < top - 9; ++z) w.set(x, y, z, c ^ 0x00FF00u);
                }
            }
        }
        return w.bytes();
    }();
    return bytes;
}

void BM_VxlLoadFromFile(benchmark::State& state) {
    kelvarn::test::TempDir dir;
    const Bytes& bytes = sample_map();
    auto path = dir.write("bench.vxl", std::string(bytes.begin(), bytes.end()));
    for (auto _ : state) {
        VXL map = VXL::from_file(path);
        benchmark::DoNotOptimize(map.get_solid(256, 256, 200));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
    state.counters["file_MB"] = double(bytes.size()) / 1e6;
}
BENCHMARK(BM_VxlLoadFromFile)->Unit(benchmark::kMillisecond);

void BM_VxlSerializeAllColumns(benchmark::State& state) {
    VXL map = VXL::from_bytes(sample_map());
    Bytes out;
    for (auto _ : state) {
        out.clear();
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) map.serialize_column_spans(x, y, out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out.size()));
}
BENCHMARK(BM_VxlSerializeAllColumns)->Unit(benchmark::kMillisecond);

// The full transfer stream (records, level-6 zlib, 1024-byte chunks) against raw zlib of the
// same record bytes, the budget it is reported against.
void BM_VxlChunkerFullStream(benchmark::State& state) {
    VXL map = VXL::from_bytes(sample_map());
    for (auto _ : state) {
        auto chunks = map.get_chunker().iter();
        benchmark::DoNotOptimize(chunks.size());
    }
}
BENCHMARK(BM_VxlChunkerFullStream)->Unit(benchmark::kMillisecond);

void BM_RawZlibOfTheSameRecords(benchmark::State& state) {
    VXL map = VXL::from_bytes(sample_map());
    std::vector<kelvarn::vrnlib::Column> all;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) all.push_back({x, y});
    }
    Bytes records = map.serialize_columns(all);
    Bytes packed(compressBound(uLong(records.size())));
    for (auto _ : state) {
        uLongf size = packed.size();
        compress2(packed.data(), &size, records.data(), uLong(records.size()), 6);
        benchmark::DoNotOptimize(size);
    }
}
BENCHMARK(BM_RawZlibOfTheSameRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
