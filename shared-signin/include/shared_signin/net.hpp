// The platform's sign-in HTTP calls over a blocking HTTPS client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace signin {

// Why one sign-in call failed.
enum class SsoErrorKind : std::uint8_t {
  Refused = 0,      // the reply status was 401 or 403
  Unavailable = 1,  // not sent, no reply (connect, TLS, time-out) or any other non-2xx status
  BadReply = 2,     // a 2xx reply that could not be read, is not JSON or lacks what is needed
};

// The largest reply body read: far above any sign-in reply. A longer body is not read whole
// and counts as not read (a bad reply for a 2xx status).
inline constexpr std::size_t max_reply_body = std::size_t{1} << 20;

// What came back from the platform. `body_complete` is false when the status line arrived but
// the body could not be read in time, or was longer than max_reply_body.
struct HttpReply {
  long status = 0;
  std::string body;
  bool body_complete = true;
};

// A blocking HTTPS client for the platform origin: 4 s to connect, 8 s for the whole exchange,
// https only, certificates verified, redirects never followed. Safe to share between threads;
// calls are made one at a time.
class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // POSTs `json_body` to the platform origin + path. `bearer`, when given, is sent as
  // "Authorization: Bearer ..."; the caller has checked that it can stand in a header.
  // Fails with Unavailable when no reply came.
  std::expected<HttpReply, SsoErrorKind> post_json(std::string_view path,
                                                   const nlohmann::json& json_body,
                                                   std::optional<std::string_view> bearer = {}) const;

 private:
  struct Impl;
  friend HttpClient sso_http_client();
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// The client of every sign-in operation. If the full settings cannot be applied, a client with
// only a 30 s time-out is built; if no client can be built at all the process stops.
HttpClient sso_http_client();

// A client session handed out by the platform for a ticket.
struct ClientSession {
  std::string user_id;
  std::string token;  // the access token of the new session
  std::string refresh_token;
};

// The result of a refresh: a new access token and the rotated refresh token.
struct RefreshedSession {
  std::string token;
  std::string refresh_token;
};

// 401 and 403 are Refused, any other non-2xx status Unavailable; a 2xx body that was not read
// whole or is not JSON is BadReply. Otherwise the parsed body.
std::expected<nlohmann::json, SsoErrorKind> check_sso_response(HttpReply reply);

// True when the value can stand in an HTTP header field: no control byte (NUL, CR, LF, tab, DEL).
bool header_value_safe(std::string_view value) noexcept;

// POST /api/sso/ticket with the page's access token: a one-time ticket of at least 16 bytes.
std::expected<std::string, SsoErrorKind> mint_ticket(const HttpClient& client, std::string_view access);

// POST /api/sso/client-session: the session that a ticket stands for.
std::expected<ClientSession, SsoErrorKind> exchange_ticket(const HttpClient& client,
                                                           std::string_view ticket);

// POST /api/auth/refresh with a stored refresh token. A reply without string members `token`
// and `refreshToken` is BadReply.
std::expected<RefreshedSession, SsoErrorKind> refresh_session(const HttpClient& client,
                                                              std::string_view refresh_token);

// POST /api/auth/logout for every device. Whatever happens, the reply is not read.
void logout_everywhere(const HttpClient& client, std::string_view refresh_token);

}  // namespace signin
