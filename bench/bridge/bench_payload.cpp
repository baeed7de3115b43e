// Reading a call's arguments: the bridge's reader against nlohmann's parser, on the argument
// text of one 1 MiB string (as an update chunk sends it) and of a small call.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/invoke.hpp"

namespace {

std::string big_arguments() {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data;
  while (data.size() < 1024 * 1024) data += alphabet;
  data.resize(1024 * 1024);
  return R"({"data":")" + data + R"("})";
}

// The same size in text that is not ASCII: two-, three- and four-byte sequences, each checked.
std::string big_text_arguments() {
  std::string data;
  const std::string sample = "café 漢字 😀 ";
  while (data.size() < 1024 * 1024) data += sample;
  return R"({"text":")" + data + R"("})";
}

const std::string small_arguments = R"({"url":"https://example.org/app/x?y=1","width":900.5,"label":"ormel-battle-1"})";

void BM_ParsePayload1MiB(benchmark::State& state) {
  const std::string text = big_arguments();
  for (auto _ : state) benchmark::DoNotOptimize(platform::parse_payload(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Nlohmann1MiB(benchmark::State& state) {
  const std::string text = big_arguments();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text, nullptr, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParsePayload1MiBText(benchmark::State& state) {
  const std::string text = big_text_arguments();
  for (auto _ : state) benchmark::DoNotOptimize(platform::parse_payload(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParsePayloadSmall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::parse_payload(small_arguments));
}

void BM_NlohmannSmall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(small_arguments, nullptr, false));
}

}  // namespace

BENCHMARK(BM_ParsePayload1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nlohmann1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParsePayload1MiBText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParsePayloadSmall);
BENCHMARK(BM_NlohmannSmall);
BENCHMARK_MAIN();
