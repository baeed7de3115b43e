#include "spawn.hpp"

#include <base/glib.hpp>
#include <platform/main_thread.hpp>
#include <glib.h>
#include <signal.h>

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

constexpr const char* not_started_text = "the process could not be started";

// A program being watched: ended by its child watch, or killed by its timer first.
struct Watched {
  GPid pid;
  guint timer = 0;
  bool timed_out = false;
  std::function<void(ChildEnd)> done;
};

gboolean bound_passed_cb(gpointer data) {
  auto* watched = static_cast<Watched*>(data);
  watched->timer = 0;
  watched->timed_out = true;
  // Not reaped before its child watch runs, so the pid is still this program's.
  ::kill(watched->pid, SIGKILL);
  return G_SOURCE_REMOVE;
}

void child_ended_cb(GPid pid, gint status, gpointer data) {
  auto* watched = static_cast<Watched*>(data);
  if (watched->timer != 0) g_source_remove(watched->timer);
  g_spawn_close_pid(pid);
  auto done = std::move(watched->done);
  const ChildEnd end{watched->timed_out, status};
  delete watched;
  if (done) done(end);
}

platform::Result<> check_arguments(const std::vector<std::string>& argv) {
  if (argv.empty()) return platform::fail("no program to start");
  // exec() takes C strings: an argument with a NUL inside would reach the program cut short,
  // so it is refused instead of passing on a different argument than the one asked for.
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return platform::fail("an argument of the program holds a NUL character");
    }
  }
  return {};
}

}  // namespace

platform::Result<> spawn_watched(const std::vector<std::string>& argv, SpawnOptions options,
                                 std::chrono::milliseconds bound, std::function<void(ChildEnd)> done) {
  // The child watch and the timer belong to the main loop's context, and so does `done`.
  platform::assert_main_thread();
  if (auto checked = check_arguments(argv); !checked) return checked;
  auto args = c_argv(argv);
  base::GErrorSlot error;
  GPid pid = 0;
  const auto flags = static_cast<GSpawnFlags>(flags_for(options) | G_SPAWN_DO_NOT_REAP_CHILD);
  if (!g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, &pid, error.out())) {
    return platform::fail(error.message(not_started_text));
  }
  auto* watched = new Watched{pid, 0, false, std::move(done)};
  const auto ms = bound.count() < 0 ? 0 : bound.count();
  watched->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), bound_passed_cb,
                                      watched, nullptr);
  g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, child_ended_cb, watched, nullptr);
  return {};
}

platform::Result<> spawn_detached(const std::vector<std::string>& argv, SpawnOptions options) {
  if (auto checked = check_arguments(argv); !checked) return checked;
  auto args = c_argv(argv);
  base::GErrorSlot error;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate child
  // that exits at once, so the program belongs to init and nobody has to wait for it.
  if (!g_spawn_async(nullptr, args.data(), nullptr, flags_for(options), nullptr, nullptr, nullptr,
                     error.out())) {
    return platform::fail(error.message(not_started_text));
  }
  return {};
}

}  // namespace shell
