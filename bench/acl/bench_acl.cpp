// One admission check of the command bridge, against the edition's resolved access list.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "edition/acl_data.hpp"
#include "edition/edition_settings.hpp"
#include "platform/acl.hpp"
#include "platform/url.hpp"

namespace {

const platform::AccessControl& control() {
  static const platform::AccessControl built = [] {
    auto c = platform::AccessControl::build(shell::generated::permission_catalogue(),
                                            shell::generated::access_list());
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().c_str());
      std::abort();
    }
    return std::move(*c);
  }();
  return built;
}

const platform::Url& panel_page() {
  static const platform::Url page = *platform::Url::parse(shell::settings::panel_address);
  return page;
}

void check(benchmark::State& state, const char* command, const char* window) {
  const auto& acl = control();
  auto page = platform::PageContext::remote(panel_page());
  for (auto _ : state) {
    auto result = acl.admit(command, window, window, page);
    benchmark::DoNotOptimize(result);
  }
}

// The common case: the panel page in the main window calls one of the edition's commands.
void BM_AdmitOwnCommand(benchmark::State& state) { check(state, "ormel_signin_state", "main"); }
// A core command from the platform's page-side interface.
void BM_AdmitCoreCommand(benchmark::State& state) { check(state, "plugin:window|inner_size", "main"); }
// A window whose label no glob admits: every entry is tried and the refusal text is made.
void BM_RefuseWindow(benchmark::State& state) { check(state, "ormel_signin_state", "ormel-game"); }
// A name without a key.
void BM_RefuseUnknownName(benchmark::State& state) { check(state, "ormel_signin_stat", "main"); }

// Start-up cost: compiling the 448 entries.
void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    auto c = platform::AccessControl::build(shell::generated::permission_catalogue(),
                                            shell::generated::access_list());
    benchmark::DoNotOptimize(c);
  }
}

}  // namespace

BENCHMARK(BM_AdmitOwnCommand);
BENCHMARK(BM_AdmitCoreCommand);
BENCHMARK(BM_RefuseWindow);
BENCHMARK(BM_RefuseUnknownName);
BENCHMARK(BM_Build)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
