#include "signin_flags.hpp"

#include <cstdio>

#include "shared_signin/lock.hpp"
#include "shared_signin/signout.hpp"
#include "shared_signin/store.hpp"

namespace shell {
namespace {

void print_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

int run_signin_flags(bool state_asked) {
  // These modes ignore ORMEL_SHARED_SIGNIN on purpose: a terminal or menu entry can always
  // inspect or end the shared session.
  const signin::SharedSigninStore store = signin::make_signin_store(signin::signin_dir());

  if (state_asked) {
    const auto loaded = signin::load_shared_record(store);
    const bool signed_in = loaded && loaded->has_value();
    print_line(stdout, signed_in ? "shared sign-in: signed in" : "shared sign-in: signed out");
    return 0;
  }

  const auto result = signin::sign_out_everywhere(store);
  if (!result) {
    print_line(stderr, "shared sign-in: sign-out failed (" + result.error().code_text() + ")");
    return 2;
  }
  print_line(stdout, *result ? "shared sign-in: signed out (record removed)"
                             : "shared sign-in: signed out (no record)");
  return 0;
}

}  // namespace shell
