#include "start.hpp"

#include <cstdlib>
#include <thread>

#include <base/fatal.hpp>
#include <base/glib.hpp>
#include <base/utf8.hpp>
#include <edition/edition_settings.hpp>
#include <glib.h>
#include <platform/url.hpp>
#include <pthread.h>

#include "context.hpp"
#include "dispatch.hpp"
#include "locale.hpp"
#include "setup.hpp"
#include "signin_flags.hpp"

namespace shell {

std::vector<std::string> collect_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    std::string_view raw(argv[i]);
    if (base::utf8::is_valid(raw)) {
      arguments.emplace_back(raw);
    } else {
      arguments.emplace_back(base::GCharPtr(g_utf8_make_valid(argv[i], -1)).get());
    }
  }
  return arguments;
}

bool has_flag(const std::vector<std::string>& arguments, std::string_view flag) {
  for (const auto& argument : arguments) {
    if (argument == flag) return true;
  }
  return false;
}

std::string choose_start_address(const std::vector<std::string>& arguments) {
  const std::string builtin(settings::panel_address);
  if (arguments.size() < 2) return builtin;
  const std::string& candidate = arguments[1];
  auto parsed = platform::Url::parse(candidate);
  auto panel = platform::Url::parse(builtin);
  if (!parsed || !panel) return builtin;
  if (parsed->scheme() != "https" || !parsed->has_host()) return builtin;
  if (parsed->hostname() != panel->hostname()) return builtin;
  return candidate;  // as typed, not the normalised form
}

void apply_webkit_defaults() {
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    if (std::getenv(name) == nullptr) setenv(name, "1", 0);
  }
}

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct ContextJob {
  platform::AssetProvider assets;
  std::optional<platform::ApplicationContext> context;
};

void* context_thread_main(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->context = build_context(job->assets);
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, whatever the main
// thread's limit is, and the main thread waits for it.
platform::ApplicationContext build_context_on_big_stack() {
  ContextJob job{edition_asset_provider(), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_stack_size);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, context_thread_main, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) base::fatal(std::string("unable to create thread with 8MiB stack: ") + g_strerror(error));
  pthread_join(thread, nullptr);
  if (!job.context) base::fatal_exit("the generated application context failed during creation", 101);
  return std::move(*job.context);
}

}  // namespace

int shell_main(int argc, char** argv) {
  const auto arguments = collect_arguments(argc, argv);
  const bool state_asked = has_flag(arguments, signin_state_flag);
  if (state_asked || has_flag(arguments, signout_flag)) return run_signin_flags(state_asked);

  apply_webkit_defaults();
  ShellStart start{edition_title(), choose_start_address(arguments)};
  auto context = build_context_on_big_stack();

  platform::Builder builder;
  builder.invoke_handler(invoke_handler_entry).setup([start](platform::App& app) {
    return setup_shell(start, app);
  });
  auto app = builder.build(std::move(context));
  if (!app) base::fatal("error while running ormel desktop shell: " + app.error());
  app->run();
}

}  // namespace shell
