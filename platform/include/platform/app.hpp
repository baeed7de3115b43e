// The running application: its event loop, windows, managed state, events and exit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/context.hpp"
#include "platform/invoke.hpp"
#include "platform/result.hpp"
#include "platform/window.hpp"

namespace platform {

namespace detail {
struct AppState;
}

// The edition's command handler: true when it knows the name (and has answered the call or
// handed it to a task that will), false when it does not.
using InvokeHandler = std::function<bool(Invoke)>;
class App;
// Runs once on the main thread when the event loop is up; an error ends the program.
using SetupStep = std::function<Result<>(App&)>;

class App {
 public:
  explicit App(std::shared_ptr<detail::AppState> state) : m_state(std::move(state)) {}

  // Runs the event loop on the calling (main) thread; the process ends from inside the loop.
  [[noreturn]] void run();

  // Managed state: one value per type. `manage` keeps an earlier value of the same type and
  // then returns false.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // Sends an event to every listener in every window.
  Result<> emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with a payload that is JSON text already, sent as it stands (so the order of its
  // members is the writer's, not the sorted order of nlohmann::json).
  Result<> emit_json_text(std::string_view event, std::string payload_json) const;
  // Sends an event to the listeners of the window with this label.
  Result<> emit_to(std::string_view label, std::string_view event,
                   const nlohmann::json& payload) const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // Asks the event loop to close every window and end the run with `code`. Fails when the
  // loop is gone.
  Result<> request_exit(int code) const;
  // Runs the exit clean-up and ends the process at once.
  [[noreturn]] void exit_now(int code) const;

  const ApplicationContext& context() const;
  const std::shared_ptr<detail::AppState>& state_ptr() const { return m_state; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<detail::AppState> m_state;
};

class Builder {
 public:
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupStep step);
  // Initialises GTK and WebKit and prepares the app scheme and the command bridge.
  Result<App> build(ApplicationContext context);

 private:
  InvokeHandler m_handler;
  SetupStep m_setup;
};

// The address under which the app scheme serves a packed front-end path.
std::string app_asset_address(std::string_view path);
// The scheme of the packed front-end files; pages on it are local to the shell.
inline constexpr std::string_view app_scheme = "loom";

}  // namespace platform
