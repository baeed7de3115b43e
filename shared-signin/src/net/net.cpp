/*
 * Sends the sign-in requests to the platform as JSON over https and turns the answers into typed
 * results. post_json makes one POST on the client's single curl handle, one caller at a time, and
 * reports a status and body. Ticket minting, ticket exchange and refresh pass that reply to
 * check_sso_response, which sorts it by status before parsing it, and then pick out the string
 * members they need. Logout drops the result. Tokens travel in the Authorization header or in the
 * JSON body, depending on the request.
 */
#include "shared_signin/net.hpp"

#include <curl/curl.h>

#include <mutex>

#include "base/fatal.hpp"
#include "shared_signin/settings.hpp"

namespace signin {
namespace {

using nlohmann::json;

// These are long because curl_easy_setopt is variadic and reads a long for such options; an int
// could be misread. The exchange limit covers the whole transfer, connecting included, so at most
// 4 of its 8 seconds can go to the connection.
constexpr long connect_timeout_ms = 4'000;
constexpr long exchange_timeout_ms = 8'000;
constexpr long fallback_timeout_ms = 30'000;
constexpr const char* user_agent = "OrmelDesktop-Signin/0.1.0";
constexpr const char* desktop_panel = "zelk-desktop";

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// call_once lets several threads create clients at once, since curl_global_init is not thread-safe
// in every libcurl build.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Settings that every client keeps, the fall-back one included: https only, certificates and
// host names checked, redirects never followed, no signals from the resolver.
bool apply_safe_settings(CURL* handle) {
  // The chain stops at the first option libcurl refuses, and a false result makes the handle
  // unusable for either kind of client.
  return curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
}

bool apply_full_settings(CURL* handle) {
  return apply_safe_settings(handle) &&
         curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, exchange_timeout_ms) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent) == CURLE_OK;
}

// Sets neither a connect limit nor a user agent, so only the 30 seconds for the whole transfer
// bound a slow connection.
bool apply_fallback_settings(CURL* handle) {
  return apply_safe_settings(handle) &&
         curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, fallback_timeout_ms) == CURLE_OK;
}

// Keeps the body up to max_reply_body; one byte more ends the transfer (a short count makes
// the client stop), so a huge or endless reply is never read, let alone held, whole.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto& body = *static_cast<std::string*>(target);
  const std::size_t n = size * count;
  // The body never grows past the limit, so the subtraction cannot wrap. With 10 bytes of room
  // left, a chunk of 10 is taken and one of 11 ends the transfer.
  if (n > max_reply_body - body.size()) return 0;
  body.append(data, n);
  return n;
}

// Bytes that are not UTF-8 become the replacement character instead of making dump() throw, so a
// malformed ticket or token cannot raise an exception from post_json.
std::string dump(const json& value) {
  // Members come out in the byte order of their names, as nlohmann keeps objects sorted.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Gives null for a non-object, a missing member and a member of another type alike. The pointer
// looks into the object, so it must not be used after the object is gone.
const json* string_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

// Lives on the heap behind the client's pointer, because a mutex cannot be moved while HttpClient
// can.
struct HttpClient::Impl {
  CurlHandle handle;
  std::mutex mutex;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
HttpClient::~HttpClient() = default;

HttpClient sso_http_client() {
  global_init();
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->handle.reset(curl_easy_init());
  if (impl->handle && !apply_full_settings(impl->handle.get())) {
    // Starts again from a new handle, so no option from the failed attempt carries over into the
    // fall-back client.
    impl->handle.reset(curl_easy_init());
    if (impl->handle && !apply_fallback_settings(impl->handle.get())) impl->handle.reset();
  }
  // post_json uses the handle without testing it for null, so having none is fatal here.
  if (!impl->handle) base::fatal("Client::new()");
  return HttpClient(std::move(impl));
}

std::expected<HttpReply, SsoErrorKind> HttpClient::post_json(std::string_view path,
                                                             const json& json_body,
                                                             std::optional<std::string_view> bearer) const {
  // A curl easy handle must not be used by two threads at once, so requests on one client queue
  // here for the whole transfer. A moved-from client has no Impl and must not be called.
  const std::lock_guard guard(m_impl->mutex);
  CURL* handle = m_impl->handle.get();

  // The path is joined on as it stands, so it has to bring its own leading slash.
  const std::string url = std::string(settings::platform_origin) + std::string(path);
  const std::string body = dump(json_body);

  HeaderList headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    // After the first line curl_slist_append returns the same head again. Without the release
    // before it, this reset would free the list it is about to hold. When the append fails,
    // headers still owns the old list.
    headers.reset(grown);
    return true;
  };
  // "Expect:" stops curl from waiting for a 100 Continue on larger bodies.
  if (!add_header("Content-Type: application/json") || !add_header("Expect:")) {
    return std::unexpected(SsoErrorKind::Unavailable);
  }
  if (bearer) {
    if (!header_value_safe(*bearer) || !add_header("Authorization: Bearer " + std::string(*bearer))) {
      return std::unexpected(SsoErrorKind::Unavailable);
    }
  }

  HttpReply reply;
  // curl copies the URL but keeps only the pointers to the body, the header list and reply.body,
  // so these locals must stay alive until the transfer ends.
  const bool ready =
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_reply_body)) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect_body) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body) == CURLE_OK;
  const CURLcode result = ready ? curl_easy_perform(handle) : CURLE_FAILED_INIT;

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may outlive it in the handle: the header list holds the token.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  // The body and the reply are locals too, and the handle lives on to serve the next request.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);

  if (!ready) return std::unexpected(SsoErrorKind::Unavailable);
  if (result != CURLE_OK) {
    // With a status line in hand the reply came, and only its body was lost.
    if (status == 0) return std::unexpected(SsoErrorKind::Unavailable);
    // The status still counts: a 401 whose body was cut off is Refused, while a 200 in the same
    // state becomes BadReply in check_sso_response.
    reply.body_complete = false;
  }
  reply.status = status;
  return reply;
}

// Refuses control characters, carriage return and line feed among them, since a line break would
// start another header. Tab is refused too; an empty value passes.
bool header_value_safe(std::string_view value) noexcept {
  for (const char ch : value) {
    // Where char is signed, byte 0xE9 would compare as -23 and be refused as a control character;
    // as unsigned it is 233 and passes.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::expected<json, SsoErrorKind> check_sso_response(HttpReply reply) {
  if (reply.status == 401 || reply.status == 403) return std::unexpected(SsoErrorKind::Refused);
  // Redirects are not followed, so a 302 arrives here and counts as Unavailable.
  if (reply.status < 200 || reply.status > 299) return std::unexpected(SsoErrorKind::Unavailable);
  if (!reply.body_complete) return std::unexpected(SsoErrorKind::BadReply);
  // Parse errors give a discarded value instead of an exception. An empty body does not parse
  // either, so even a 204 ends as BadReply.
  json value = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(SsoErrorKind::BadReply);
  return value;
}

std::expected<std::string, SsoErrorKind> mint_ticket(const HttpClient& client, std::string_view access) {
  // A value that cannot stand in a header is refused here, so that nothing is sent at all.
  if (!header_value_safe(access)) return std::unexpected(SsoErrorKind::Unavailable);
  auto reply = client.post_json("/api/sso/ticket", json{{"panel", desktop_panel}}, access);
  if (!reply) return std::unexpected(reply.error());
  auto value = check_sso_response(std::move(*reply));
  if (!value) return std::unexpected(value.error());
  const json* ticket = string_member(*value, "ticket");
  if (ticket == nullptr) return std::unexpected(SsoErrorKind::BadReply);
  auto text = ticket->get<std::string>();
  // A ticket of 15 bytes is refused and one of 16 is accepted.
  if (text.size() < 16) return std::unexpected(SsoErrorKind::BadReply);
  return text;
}

// Sends no bearer token: the ticket in the body is the only credential.
std::expected<ClientSession, SsoErrorKind> exchange_ticket(const HttpClient& client,
                                                           std::string_view ticket) {
  auto reply = client.post_json("/api/sso/client-session", json{{"ticket", std::string(ticket)}});
  if (!reply) return std::unexpected(reply.error());
  auto value = check_sso_response(std::move(*reply));
  if (!value) return std::unexpected(value.error());
  const json* user_id = nullptr;
  // A reply that is valid JSON but no object, such as an array, takes the end() branch and leaves
  // user_id null, to be refused below.
  if (const auto user = value->is_object() ? value->find("user") : value->end(); user != value->end()) {
    user_id = string_member(*user, "id");
  }
  const json* token = string_member(*value, "token");
  const json* refresh = string_member(*value, "refreshToken");
  // The null tests must come before get_ref, which dereferences user_id. Only the user id is
  // tested for being empty; the tokens need only be strings.
  if (user_id == nullptr || token == nullptr || refresh == nullptr || user_id->get_ref<const std::string&>().empty()) {
    return std::unexpected(SsoErrorKind::BadReply);
  }
  return ClientSession{user_id->get<std::string>(), token->get<std::string>(), refresh->get<std::string>()};
}

// Both strings must be in the reply, so a new access token without a new refresh token is
// BadReply.
std::expected<RefreshedSession, SsoErrorKind> refresh_session(const HttpClient& client,
                                                              std::string_view refresh_token) {
  auto reply = client.post_json("/api/auth/refresh", json{{"refreshToken", std::string(refresh_token)}});
  if (!reply) return std::unexpected(reply.error());
  auto value = check_sso_response(std::move(*reply));
  if (!value) return std::unexpected(value.error());
  const json* token = string_member(*value, "token");
  const json* refresh = string_member(*value, "refreshToken");
  if (token == nullptr || refresh == nullptr) return std::unexpected(SsoErrorKind::BadReply);
  return RefreshedSession{token->get<std::string>(), refresh->get<std::string>()};
}

// Neither a transport error nor the reply's status reaches the caller, so local sign-out cannot
// depend on the outcome.
void logout_everywhere(const HttpClient& client, std::string_view refresh_token) {
  (void)client.post_json("/api/auth/logout",
                         json{{"everywhere", true}, {"refreshToken", std::string(refresh_token)}});
}

}  // namespace signin
