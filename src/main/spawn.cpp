#include "spawn.hpp"

#include <glib.h>

namespace shell {
namespace {

GSpawnFlags flags_for(SpawnOptions options) {
  int flags = G_SPAWN_CHILD_INHERITS_STDIN;
  if (options.search_path) flags |= G_SPAWN_SEARCH_PATH;
  if (options.discard_output) flags |= G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL;
  return static_cast<GSpawnFlags>(flags);
}

std::vector<gchar*> c_argv(const std::vector<std::string>& argv) {
  std::vector<gchar*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& arg : argv) out.push_back(const_cast<gchar*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// exec() takes C strings: an argument with a NUL inside would reach the program cut short,
// so it is refused instead of passing on a different argument than the one asked for.
bool holds_nul(const std::vector<std::string>& argv) {
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) return true;
  }
  return false;
}

constexpr const char* nul_argument = "an argument of the program holds a NUL character";

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "the process could not be started";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

platform::Result<int> spawn_and_wait(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty()) return platform::fail("no program to start");
  if (holds_nul(argv)) return platform::fail(nul_argument);
  auto args = c_argv(argv);
  GError* error = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, flags_for(options), nullptr, nullptr, nullptr,
                    nullptr, &status, &error)) {
    return platform::fail(take_error(error));
  }
  return status;
}

platform::Result<> spawn_detached(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty()) return platform::fail("no program to start");
  if (holds_nul(argv)) return platform::fail(nul_argument);
  auto args = c_argv(argv);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate child
  // that exits at once, so the program belongs to init and nobody has to wait for it.
  if (!g_spawn_async(nullptr, args.data(), nullptr, flags_for(options), nullptr, nullptr, nullptr,
                     &error)) {
    return platform::fail(take_error(error));
  }
  return {};
}

}  // namespace shell
