// Cost of EmbeddedAssets::get per page file: one hash, one comparison and a full
// decompression into a new buffer, paid on every call.
#include <benchmark/benchmark.h>

#include <string_view>

#include "context/assets.h"

namespace {

void BM_Get(benchmark::State& state, std::string_view key) {
  const auto& assets = vesk_zarn::embedded_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto content = assets.get(key);
    if (!content) {
      state.SkipWithError("key not found");
      break;
    }
    bytes = content->size();
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_GetMissing(benchmark::State& state) {
  const auto& assets = vesk_zarn::embedded_assets();
  for (auto _ : state) benchmark::DoNotOptimize(assets.get("/INDEX.html"));
}

BENCHMARK_CAPTURE(BM_Get, index_html, "/index.html");
BENCHMARK_CAPTURE(BM_Get, script, "/assets/index-C6IdxcC9.js");
BENCHMARK_CAPTURE(BM_Get, style_sheet, "/assets/index-CE8Qspvm.css");
BENCHMARK(BM_GetMissing);

}  // namespace
