#include "update.hpp"

namespace shell {
namespace {
CommandResult not_yet(const platform::Invoke& call) {
  return platform::fail(call.command + ": not yet available");
}
}  // namespace

CommandResult ormel_update_begin(const platform::Invoke& call) {
  auto filename = platform::args::text(call, "filename");
  if (!filename) return platform::fail(filename.error());
  if (auto total = platform::args::optional_u64(call, "total"); !total) return platform::fail(total.error());
  return not_yet(call);
}

CommandResult ormel_update_chunk(const platform::Invoke& call) {
  auto data = platform::args::text(call, "data");
  if (!data) return platform::fail(data.error());
  return not_yet(call);
}

CommandResult ormel_update_install(const platform::Invoke& call) { return not_yet(call); }

}  // namespace shell
