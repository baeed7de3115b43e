// A page's call of a command, as the command bridge hands it on after admitting it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/url.hpp"
#include "platform/window.hpp"

namespace platform {

class App;

// The call's arguments: normally a JSON object, or a raw byte body.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// Answers one call. The first reply wins and every later one is ignored; a responder dropped
// without a reply answers with an error, so a page's promise never hangs. Usable from any
// thread: the reply itself is always sent on the main thread.
class Responder {
 public:
  struct Channel {
    virtual ~Channel() = default;
    // Called once, on the main thread.
    virtual void send(bool ok, std::string json_text) = 0;
  };

  Responder() = default;
  explicit Responder(std::unique_ptr<Channel> channel);

  void resolve(const nlohmann::json& value);
  void reject(std::string_view error_text);
  void reply(const Result<nlohmann::json>& result);
  bool replied() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> m_shared;
};

struct Invoke {
  std::string command;
  Window window;
  std::shared_ptr<void> app_state;  // see app()
  Url page_url;                     // the calling document's address, as the bridge checked it
  Payload payload;
  Responder responder;
  // The calling document's security origin as the engine reports it ("null" when opaque).
  // The bridge admits only calls whose origin is their address's own.
  std::string page_origin;

  App app() const;
};

// Whether `origin`, a document's security origin as the engine reports it, is the origin of
// the document's address: never for an opaque origin. The engine gives pages of the app scheme
// the origin scheme + "://" + host, where the URL standard makes them opaque.
bool is_address_origin(const Url& address, std::string_view origin);

// The JSON text of a call's arguments, read as the bridge reads it. Strict JSON, read in bulk
// (arguments carry strings of several MiB); "\uXXXX" escapes of lone surrogates become U+FFFD,
// and nesting deeper than max_payload_depth fails.
inline constexpr int max_payload_depth = 512;
Result<nlohmann::json> parse_payload(std::string_view text);

// The platform's argument decoder. Each failure names the key and the command.
namespace args {
Result<std::string> text(const Invoke& call, std::string_view key);
Result<std::optional<std::string>> optional_text(const Invoke& call, std::string_view key);
Result<std::optional<double>> optional_f64(const Invoke& call, std::string_view key);
Result<std::optional<float>> optional_f32(const Invoke& call, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const Invoke& call, std::string_view key);
// The JSON value under `key` as given (null when missing), for core commands.
Result<nlohmann::json> value(const Invoke& call, std::string_view key);
std::string error(std::string_view command, std::string_view key, std::string_view reason);
}  // namespace args

}  // namespace platform
