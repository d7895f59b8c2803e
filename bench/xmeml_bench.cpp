// Micro-benchmark of the Premiere timeline writer at the export limit of 5000 stills, against
// copying a text of the same size (the floor for building one growing buffer).
#include "export/xmeml.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using tolvane::ExportClip;
using tolvane::ExportMeta;
using tolvane::ExportSeq;

/// `stills` clips of 3 frames each, in `sets` sets, named the way the dashboard names them.
std::vector<ExportSeq> makeSets(int stills, int sets) {
    std::vector<ExportSeq> out(static_cast<std::size_t>(sets));
    for (int i = 0; i < stills; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%05d_%dm%02ds%02df.png", i, i / 1800, i / 30 % 60, i % 30);
        out[static_cast<std::size_t>(i % sets)].clips.push_back(ExportClip{name, i * 3LL, i * 3LL + 3});
    }
    for (int s = 0; s < sets; ++s) out[static_cast<std::size_t>(s)].name = "Box " + std::to_string(s + 1);
    return out;
}

ExportMeta makeMeta() {
    ExportMeta m;
    m.timebase = 30;
    m.ntsc = true;
    m.width = 1920;
    m.height = 1080;
    m.duration = 15000;
    return m;
}

constexpr const char* kFolder = "C:\\Users\\Jo Bloggs\\Documents\\Tolvane Studio\\Exports\\Nets final 2024-05-01 18-07-09";

void BM_BuildXMEML(benchmark::State& state) {
    auto sets = makeSets(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    ExportMeta meta = makeMeta();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string doc = tolvane::buildXMEML("Nets final", sets, kFolder, meta);
        bytes = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["doc_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BuildXMEML)->Args({5000, 1})->Args({5000, 2})->Unit(benchmark::kMillisecond);

/// Baseline: copying a document of the same size into a fresh string.
void BM_CopySameSize(benchmark::State& state) {
    std::string doc = tolvane::buildXMEML("Nets final", makeSets(5000, 1), kFolder, makeMeta());
    for (auto _ : state) {
        std::string copy(doc);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CopySameSize)->Unit(benchmark::kMillisecond);

}  // namespace
