// The error of the sign-in operations and the sign-out everywhere.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shared_signin/store.hpp"

namespace signin {

enum class SigninErrorKind {
  Busy,     // "busy": the device lock was not taken
  Refused,  // "refused": the platform answered 401 or 403
  NoVault,  // "no-vault": the secret store failed, or the record to write was not valid
  Code,     // any other code: "bad-token", "bad-ticket", "unavailable", "bad-reply", "no-marker"
};

class SigninError {
 public:
  static SigninError busy() { return SigninError(SigninErrorKind::Busy, "busy"); }
  static SigninError refused() { return SigninError(SigninErrorKind::Refused, "refused"); }
  static SigninError no_vault() { return SigninError(SigninErrorKind::NoVault, "no-vault"); }
  // The record is gone but the signed-out marker could not be moved on.
  static SigninError no_marker() { return code("no-marker"); }
  static SigninError code(std::string text) { return SigninError(SigninErrorKind::Code, std::move(text)); }

  SigninErrorKind kind() const noexcept { return m_kind; }
  // The short text told to the page, printed and logged.
  const std::string& code_text() const noexcept { return m_code; }

  friend bool operator==(const SigninError&, const SigninError&) = default;

 private:
  SigninError(SigninErrorKind kind, std::string code) : m_kind(kind), m_code(std::move(code)) {}
  SigninErrorKind m_kind;
  std::string m_code;
};

// Ends the shared session everywhere, under the device lock: tells the platform to revoke the
// stored refresh token on all devices, deletes the record from the secret store and then bumps
// the signed-out marker. True when a valid record existed. Fails with Busy, NoVault, or the
// code "no-marker" when the record was removed but the marker could not be written or made
// larger, so that no other shell can see the sign-out.
std::expected<bool, SigninError> sign_out_everywhere(const SharedSigninStore& store);

}  // namespace signin
