// Random input for the URL parser, the URL pattern compiler and the label glob.
//
// Beyond "no crash, no undefined behaviour", every address that parses must be stable: its
// serialisation parses again, to the same serialisation and the same components. A check that
// reads an address twice (once as WebKit's input, once as our own output) must not see two
// different addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"
#include "platform/url_pattern.hpp"

namespace {

using platform::Url;

[[noreturn]] void fail(const char* what, std::string_view input, const Url& url) {
  std::fprintf(stderr, "%s\n  input: %.*s\n  href:  %s\n", what, static_cast<int>(input.size()), input.data(),
               url.href().c_str());
  std::abort();
}

const Url* base_for(std::uint8_t selector) {
  static const std::optional<Url> bases[] = {
      Url::parse("https://user:pw@play.example.org:8443/app/panel?standalone=1#top"),
      Url::parse("file:///C:/dir/file"),
      Url::parse("sc://host/a/b"),
      Url::parse("sc:opaque"),
      Url::parse("http://[::1]/"),
  };
  const std::size_t count = sizeof bases / sizeof bases[0];
  if (selector % (count + 1) == count) return nullptr;
  return bases[selector % (count + 1)] ? &*bases[selector % (count + 1)] : nullptr;
}

void check_stable(std::string_view input, const Url& url) {
  // Every getter runs, so that a bad offset shows up under the sanitizers.
  const std::string origin = url.origin();
  const std::string_view parts[] = {url.protocol(), url.username(), url.password(), url.host(),  url.hostname(),
                                    url.port(),     url.pathname(), url.search(),   url.hash()};
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  if (total > 3 * url.href().size() + 8) fail("components longer than the serialisation", input, url);
  if (url.search() == "?" || url.hash() == "#") fail("an empty query or fragment shown with its sign", input, url);

  const auto again = Url::parse(url.href());
  if (!again) fail("the serialisation does not parse", input, url);
  if (again->href() != url.href()) fail("reparsing changes the serialisation", input, *again);
  if (again->origin() != origin || again->hostname() != url.hostname() || again->port() != url.port() ||
      again->pathname() != url.pathname() || again->search() != url.search() || again->hash() != url.hash() ||
      again->username() != url.username() || again->password() != url.password() ||
      again->has_opaque_path() != url.has_opaque_path() || again->has_host() != url.has_host())
    fail("reparsing changes a component", input, *again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (const auto url = Url::parse(input, base_for(data[0]))) {
    check_stable(input, *url);
    // The pattern matcher over whatever the parser produced.
    static const auto pattern = platform::UrlPattern::compile("https://{*.}?example.org/app/:name?");
    if (pattern) (void)pattern->matches(*url);
  }
  if (const auto url = Url::parse(input)) check_stable(input, *url);

  // The same bytes as a pattern and as a glob; both must compile or refuse, and a compiled one
  // must match without trouble.
  std::string error;
  if (const auto pattern = platform::UrlPattern::compile(input, &error)) {
    static const auto sample = Url::parse("https://a.example.org:8443/x/y?q=1#f");
    (void)pattern->matches(*sample);
    if (const auto self = Url::parse(input)) (void)pattern->matches(*self);
  }
  if (const auto glob = platform::Glob::compile(input, &error)) {
    (void)glob->matches(input);
    (void)glob->matches("ormel-battle-1/x");
  }
  return 0;
}
