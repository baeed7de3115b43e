// Parse plus serialise, ours against Node's URL on the same inputs in the same run.
//
// Node is timed first by node_url_bench.js (best of several rounds, its empty loop taken
// off); each of our benchmarks then reports ns_per_url, node_ns_per_url and their ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url.hpp"

namespace {

using platform::Url;

struct Case {
  std::string input;
  std::string base;
  bool has_base = false;
};

struct Corpus {
  std::vector<Case> cases;
  double node_ns = 0;  // per URL, empty loop taken off
};

// Addresses that the shell sees day to day: the panel, its sign-in hand-off, sibling and
// asset hosts, the embedded placeholder, and relative references inside the panel.
const char* const kPanelAddresses[] = {
    "https://play.ormel.app/app/quillet?standalone=1&sv=1.0.0.18",
    "https://play.ormel.app/app/quillet?standalone=1&sv=1.0.0.18#lobby",
    "https://play.ormel.app/api/sso/session?ticket=3q2-7Xk_9fZ0aBcDeFgHiJkLmN&next=%2Fapp%2Fquillet",
    "https://play.ormel.app/api/auth/refresh",
    "https://games.ormel.app/lobby/room/42?mode=ranked",
    "https://cdn.ormel.app/assets/app.3f2a1c9e.js",
    "https://cdn.ormel.app/fonts/Vazirmatn-Regular.woff2",
    "https://play.ormel.app:443/app/quillet",
    "https://PLAY.ormel.app/app/quillet",
    "https://eu.edge.ormel.app/socket?token=abc&v=2",
    "wss://play.ormel.app/ws/game?room=42",
    "ormel-app://localhost/index.html",
    "about:blank",
    "https://accounts.example.com/o/oauth2/auth?client_id=x&redirect_uri=https%3A%2F%2Fplay.ormel.app%2Fcb",
};
const char* const kPanelRelative[][2] = {
    {"/app/quillet?standalone=1", "https://play.ormel.app/app/quillet?standalone=1&sv=1.0.0.18"},
    {"../assets/logo.svg", "https://play.ormel.app/app/quillet/index.html"},
    {"?tab=settings", "https://play.ormel.app/app/quillet?standalone=1"},
    {"#top", "https://play.ormel.app/app/quillet"},
};

std::string run_node(const std::string& mode, const std::string& file) {
  const std::string command = std::string("node ") + NODE_URL_BENCH_SCRIPT + " " + mode + " " + file;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[65536];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  return pclose(pipe) == 0 ? output : std::string();
}

bool read_node(const std::string& output, Corpus& corpus) {
  const auto json = nlohmann::json::parse(output, nullptr, false);
  if (!json.is_object() || !json.contains("cases")) return false;
  corpus.cases.clear();
  for (const auto& c : json["cases"]) {
    Case one;
    one.input = c[0].get<std::string>();
    if (c[1].is_string()) {
      one.base = c[1].get<std::string>();
      one.has_base = true;
    }
    corpus.cases.push_back(std::move(one));
  }
  corpus.node_ns = json["parse_ns"].get<double>() - json["empty_ns"].get<double>();
  return !corpus.cases.empty();
}

Corpus g_wpt, g_panel;

bool load() {
  if (!read_node(run_node("wpt", URL_BENCH_DATA_DIR "/urltestdata.json"), g_wpt)) return false;
  char path[] = "/tmp/url-bench-panel-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  nlohmann::json list = nlohmann::json::array();
  for (const char* a : kPanelAddresses) list.push_back({a, nullptr});
  for (const auto& r : kPanelRelative) list.push_back({r[0], r[1]});
  std::ofstream(path) << list.dump();
  const bool ok = read_node(run_node("list", path), g_panel);
  std::remove(path);
  return ok;
}

void parse_and_serialise(benchmark::State& state, const Corpus& corpus) {
  std::size_t urls = 0;
  for (auto _ : state) {
    for (const Case& c : corpus.cases) {
      // Node parses the base string on every call too.
      std::optional<Url> base;
      if (c.has_base) base = Url::parse(c.base);
      const auto url = Url::parse(c.input, base ? &*base : nullptr);
      benchmark::DoNotOptimize(url ? url->href().size() : 0);
    }
    urls += corpus.cases.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(urls));
  state.counters["ns_per_url"] =
      benchmark::Counter(static_cast<double>(urls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["node_ns_per_url"] = corpus.node_ns;
  state.counters["urls"] = static_cast<double>(corpus.cases.size());
}

void BM_ParseSerialise_Wpt(benchmark::State& state) { parse_and_serialise(state, g_wpt); }
void BM_ParseSerialise_Panel(benchmark::State& state) { parse_and_serialise(state, g_panel); }

// The ratio of one benchmark's ns_per_url to Node's, printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto ours = run.counters.find("ns_per_url");
      const auto node = run.counters.find("node_ns_per_url");
      if (ours == run.counters.end() || node == run.counters.end() || node->second.value <= 0) continue;
      // An inverted rate counter holds seconds per URL.
      const double ours_ns = ours->second.value * 1e9;
      char line[256];
      std::snprintf(line, sizeof line, "%s: %.1f ns/url, node %.1f ns/url, ratio %.3f", run.benchmark_name().c_str(),
                    ours_ns, node->second.value, ours_ns / node->second.value);
      m_lines.emplace_back(line);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& line : m_lines) std::printf("%s\n", line.c_str());
  }

 private:
  std::vector<std::string> m_lines;
};

}  // namespace

BENCHMARK(BM_ParseSerialise_Wpt);
BENCHMARK(BM_ParseSerialise_Panel);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!load()) {
    std::fprintf(stderr, "bench_url: could not time node's URL (is node on PATH?)\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
