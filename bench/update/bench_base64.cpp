// The update's lenient base64 decoder against GLib's g_base64_decode on the same text: one
// chunk of an update (1 MiB of text, no line breaks, as btoa writes it) and the same text
// broken into lines of 76 characters.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "update.hpp"

namespace {

std::string make_text(bool lines) {
  std::mt19937 random(11);
  std::vector<std::uint8_t> bytes(3 * 256 * 1024);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
  std::string text(encoded);
  g_free(encoded);
  if (!lines) return text;
  std::string broken;
  for (std::size_t i = 0; i < text.size(); i += 76) broken += text.substr(i, 76) + "\n";
  return broken;
}

void set_rates(benchmark::State& state, const std::string& text, std::size_t decoded) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["decoded"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(decoded),
      benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
}

void lenient(benchmark::State& state) {
  const std::string text = make_text(state.range(0) != 0);
  std::size_t decoded = 0;
  for (auto _ : state) {
    // As a chunk is decoded: one new buffer each time.
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(shell::base64_decoded_capacity(text.size()));
    auto size = shell::decode_base64_lenient(text, out.get());
    decoded = size.value_or(0);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  set_rates(state, text, decoded);
}

void glib(benchmark::State& state) {
  const std::string text = make_text(state.range(0) != 0);
  gsize decoded = 0;
  for (auto _ : state) {
    guchar* out = g_base64_decode(text.c_str(), &decoded);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    g_free(out);
  }
  set_rates(state, text, decoded);
}

BENCHMARK(lenient)->ArgName("lines")->Arg(0)->Arg(1);
BENCHMARK(glib)->ArgName("lines")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
