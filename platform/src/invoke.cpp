#include "platform/invoke.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include "platform/main_thread.hpp"

namespace platform {

struct Responder::Shared {
  std::unique_ptr<Channel> channel;
  std::atomic<bool> replied{false};

  void send(bool ok, std::string text) {
    if (replied.exchange(true)) return;
    if (on_main_thread()) {
      channel->send(ok, std::move(text));
      return;
    }
    // The channel moves to the main thread with the reply. If the loop is gone the page is
    // gone too, and the reply has nobody to reach.
    auto moved = std::shared_ptr<Channel>(std::move(channel));
    (void)post([moved, ok, t = std::move(text)]() mutable { moved->send(ok, std::move(t)); });
  }

  ~Shared() {
    if (!replied.load() && channel) {
      // Dropped without a reply: answer so that the page's promise settles.
      send(false, nlohmann::json("the command ended without a reply").dump());
    }
  }
};

Responder::Responder(std::unique_ptr<Channel> channel) : m_shared(std::make_shared<Shared>()) {
  m_shared->channel = std::move(channel);
}

namespace {
std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void Responder::resolve(const nlohmann::json& value) {
  if (m_shared) m_shared->send(true, to_json_text(value));
}

void Responder::reject(std::string_view error_text) {
  if (m_shared) m_shared->send(false, to_json_text(nlohmann::json(std::string(error_text))));
}

void Responder::reply(const Result<nlohmann::json>& result) {
  if (result) {
    resolve(*result);
  } else {
    reject(result.error());
  }
}

bool Responder::replied() const { return m_shared && m_shared->replied.load(); }

namespace args {

std::string error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

namespace {

// The value under `key`, or null when the key is missing. A raw byte body has no keys and
// fails for every argument.
Result<const nlohmann::json*> lookup(const Invoke& call, std::string_view key) {
  static const nlohmann::json null_value;
  const auto* object = std::get_if<nlohmann::json>(&call.payload);
  if (!object) return fail(error(call.command, key, "the payload is raw bytes, not a JSON object"));
  if (object->is_null()) return &null_value;
  if (!object->is_object()) return fail(error(call.command, key, "the payload is not a JSON object"));
  auto found = object->find(key);
  return found == object->end() ? &null_value : &*found;
}

}  // namespace

Result<std::string> text(const Invoke& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value) return fail(value.error());
  if ((*value)->is_null()) {
    return fail(error(call.command, key, "missing required key " + std::string(key)));
  }
  if (!(*value)->is_string()) return fail(error(call.command, key, "expected a string"));
  return (*value)->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Invoke& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value) return fail(value.error());
  if ((*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) return fail(error(call.command, key, "expected a string"));
  return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::optional<double>> optional_f64(const Invoke& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value) return fail(value.error());
  if ((*value)->is_null()) return std::optional<double>();
  if (!(*value)->is_number()) return fail(error(call.command, key, "expected a number"));
  return std::optional<double>((*value)->get<double>());
}

Result<std::optional<float>> optional_f32(const Invoke& call, std::string_view key) {
  auto wide = optional_f64(call, key);
  if (!wide) return fail(wide.error());
  if (!*wide) return std::optional<float>();
  return std::optional<float>(static_cast<float>(**wide));
}

Result<std::optional<std::uint64_t>> optional_u64(const Invoke& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value) return fail(value.error());
  const nlohmann::json& v = **value;
  if (v.is_null()) return std::optional<std::uint64_t>();
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.get<std::int64_t>()));
  }
  return fail(error(call.command, key, "expected a whole number from 0 to 18446744073709551615"));
}

Result<nlohmann::json> value(const Invoke& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return fail(found.error());
  return **found;
}

}  // namespace args
}  // namespace platform
