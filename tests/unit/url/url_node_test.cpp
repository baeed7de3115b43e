// The URL parser against Node's URL over a generated corpus of tricky addresses: the second
// opinion beside the web-platform-tests data, over inputs that nobody wrote down by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url.hpp"
#include "run_command.hpp"

namespace {

using platform::Url;

struct Case {
  std::string input;
  std::string base;  // empty: no base
  bool operator<(const Case& other) const {
    return input != other.input ? input < other.input : base < other.base;
  }
};

// A fixed pseudo-random sequence, so every run checks the same corpus.
struct Lcg {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::size_t next(std::size_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>((state >> 33) % bound);
  }
};

std::vector<Case> corpus() {
  const std::vector<std::string> schemes = {"https", "HtTpS", "http", "wss", "ws", "ftp", "file", "foo", "sc"};
  const std::vector<std::string> separators = {"://", ":\\\\", ":/\\", ":/", ":", ":///", "://\\"};
  const std::vector<std::string> userinfos = {"",          "user@",   "User:Pass@", "us er:p ss@", "u%40x:p%3A@",
                                              "@",         ":@",      "a:b:c@",     "user:@",      "\xC3\xBC:\xC3\xA9@",
                                              "a@b@",      "u\\p@"};
  const std::vector<std::string> hosts = {
      "example.org",   "EXAMPLE.Org",       "ex%41mple.org", "%65xample.org",     "ex%2Eorg",
      "0x7f.1",        "127.1",             "0177.0.0.1",    "2130706433",        "0x7F000001",
      "1.2.3.4.",      "1.2.3.256",         "4294967296",    "4294967295",        "09.1",
      "0x",            "1.0x",              "0x1.0x2.0x3.0x4", "0..1",            "1.2.3.09",
      "[::1]",         "[0:0::FFFF:127.0.0.1]", "[::ffff:1.2.3.4]", "[1:2:3:4:5:6:7:8]", "[::1.2.3]",
      "[1::2::3]",     "[::]",              "[ffff::0:0]",   "xn--mnchen-3ya.de", "M\xC3\x9C" "NCHEN.de",
      "fa\xC3\x9F.de", "ex\tample.org",     "a..b",          "%2e",               "a b",
      "exa%00mple",    "\xE2\x84\x8C.test", "a\xE3\x80\x82" "b", "",              "x_y.test",
      "*.test",        "h%25t",             "a%",            "%zz",               "xn--ls8h.la",
      "play.example.org.", ".example.org",  "localhost",     "LOCALHOST",         "1.2.3.4.5",
      "192.168.0.257", "0x100000000",       "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1",
  };
  const std::vector<std::string> ports = {"",       ":",    ":0",     ":443",  ":80", ":21",  ":65535",
                                          ":65536", ":0443", ":00000000000000000080", ":8x", ": 1", ":-1",
                                          ":99999999999"};
  const std::vector<std::string> paths = {"",        "/",         "/a/../b",     "/%2e%2E/c",  "\\a\\b",
                                          "/a b",    "/./x/.",    "/\xC3\xA9",   "/a?b#c",     "?q=1&x= y#f g",
                                          "#frag`",  "/..",       "/c:/x",       "/^|{}",      "/a/%2e./b",
                                          "/C|/x",   "?'\"<>",    "#\x7F",       "/a\\..\\b",  "/;a=b,c",
                                          "/%zz",    "?%",        "/a//b//"};

  std::set<Case> cases;
  auto add = [&](const std::string& input, const std::string& base = "") { cases.insert({input, base}); };
  const std::string d_scheme = "https", d_sep = "://", d_host = "example.org";
  // Every value of one dimension with the others at a plain default.
  for (const auto& s : schemes)
    for (const auto& sep : separators)
      for (const auto& p : {std::string(), std::string("/x"), std::string(":8080/x")}) add(s + sep + d_host + p);
  for (const auto& s : schemes)
    for (const auto& h : hosts)
      for (const auto& p : {std::string("/"), std::string()}) add(s + d_sep + h + p);
  for (const auto& s : schemes)
    for (const auto& port : ports) add(s + d_sep + d_host + port + "/x");
  for (const auto& s : schemes)
    for (const auto& path : paths) add(s + d_sep + d_host + path);
  for (const auto& s : {std::string("https"), std::string("foo"), std::string("file")})
    for (const auto& u : userinfos)
      for (const auto& h : {d_host, std::string("[::1]"), std::string("")}) add(s + d_sep + u + h + ":8080/p");
  for (const auto& h : hosts)
    for (const auto& port : ports) add("https://" + h + port + "/");
  // Opaque paths.
  for (const std::string body : {"", "x", " x ", "x ?q", "x #f", "x y?q#f", "//x", "/x", "\\x", "%zz", "a^b",
                                  "\xC3\xA9", "x\x01y"})
    for (const std::string s : {"foo:", "javascript:", "mailto:", "data:", "sc:"}) add(s + body);

  // Relative references against a few bases.
  const std::vector<std::string> bases = {"https://user:pw@example.org:8080/a/b/c?q#f", "file:///C:/x/y",
                                          "foo://h/p/q", "foo:opaque", "http://[::1]/d/"};
  const std::vector<std::string> relatives = {
      "",      "x",       "./x",     "../x",    "../../../../x", "/x",       "//x.test/y", "\\\\x.test\\y",
      "/\\x",  "\\x",     "?y",      "#z",      "https:x",       "HTTPS:/x", "http:x",     "foo:x",
      "..",    ".",       "%2e%2e/", "x/..",    "//",            "///x",     "C|/y",       "/C:/y",
      "file:", "file:z",  "  x  ",   "\tx\n",   "?",             "#",        "//@",        "//:443",
      "//h:0", "//0x7f.1"};
  for (const auto& b : bases)
    for (const auto& r : relatives) add(r, b);

  // Mutations of well-formed addresses: tabs and newlines inside, control characters and
  // spaces around, upper case, backslashes for slashes.
  std::vector<std::string> seeds;
  for (const auto& c : cases)
    if (c.base.empty()) seeds.push_back(c.input);
  Lcg rng;
  const std::string inserts[] = {"\t", "\n", "\r", "\x01", "\x1F", " ", "\\", "/", "%", "@", ":", "\x7F", "\x00"};
  for (int n = 0; n < 6000; ++n) {
    std::string s = seeds[rng.next(seeds.size())];
    const std::size_t edits = 1 + rng.next(3);
    for (std::size_t e = 0; e < edits; ++e) {
      switch (rng.next(5)) {
        case 0: {  // insert
          const std::string& what = inserts[rng.next(std::size(inserts))];
          std::size_t at = rng.next(s.size() + 1);
          while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;  // a character boundary
          s.insert(at, what.empty() ? std::string(1, '\0') : what);  // "\x00" is NUL
          break;
        }
        case 1:  // surround with C0 controls and spaces, which the parser strips
          s = std::string(rng.next(2) ? " \x01" : "\x1F") + s + (rng.next(2) ? std::string("\0 ", 2) : std::string(" "));
          break;
        case 2:
          for (char& c : s)
            if (c >= 'a' && c <= 'z' && rng.next(2)) c = static_cast<char>(c - 32);
          break;
        case 3:
          for (char& c : s)
            if (c == '/' && rng.next(2)) c = '\\';
          break;
        default:  // drop a byte, but never split a multi-byte character
          if (!s.empty()) {
            const std::size_t at = rng.next(s.size());
            if (static_cast<unsigned char>(s[at]) < 0x80) s.erase(at, 1);
          }
      }
    }
    add(s);
  }
  return {cases.begin(), cases.end()};
}

// The getters in the order node_url.js prints them, plus what the lag rules need to know.
struct Parsed {
  std::vector<std::string> getters;  // empty: failure
  bool special = false;
  bool opaque_path = false;
};
enum Getter : std::size_t { href, origin, protocol, username, password, host, hostname, port, pathname, search, hash };

Parsed ours(const Case& c) {
  std::optional<Url> base;
  if (!c.base.empty()) base = Url::parse(c.base);
  const auto url = Url::parse(c.input, base ? &*base : nullptr);
  if (!url) return {};
  return {{url->href(), url->origin(), std::string(url->protocol()), std::string(url->username()),
           std::string(url->password()), std::string(url->host()), std::string(url->hostname()),
           std::string(url->port()), std::string(url->pathname()), std::string(url->search()),
           std::string(url->hash())},
          url->is_special(),
          url->has_opaque_path()};
}

// In a serialisation the path ends at the first "?" or "#", which no earlier part holds bare.
void set_pathname(Parsed& p, const std::string& path) {
  auto& g = p.getters;
  const std::size_t path_end = std::min(g[href].find_first_of("?#"), g[href].size());
  g[href].replace(path_end - g[pathname].size(), g[pathname].size(), path);
  g[pathname] = path;
}

bool contains_ci(std::string_view text, std::string_view what) {
  for (std::size_t i = 0; i + what.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < what.size() && same; ++k)
      same = (text[i + k] | 0x20) == (what[k] | 0x20);
    if (same) return true;
  }
  return false;
}

// Where Node 20 answers differently, and each known reason as a rule that turns our answer
// into Node's. A difference is allowed only when some of these rules together turn one into
// the other exactly; every rule must still be needed somewhere in the corpus.
struct Lag {
  const char* name;
  // Returns false when the rule does not apply to this case.
  bool (*apply)(const Case& c, Parsed& p);
};

const Lag kNodeLags[] = {
    // Newer rule of the standard: "^" is in the path percent-encode set. Node leaves it as is.
    {"'^' in a path",
     [](const Case& c, Parsed& p) {
       if (c.input.find('^') == std::string::npos || contains_ci(c.input, "%5E")) return false;
       const std::string& old_path = p.getters[pathname];
       std::string path;
       for (std::size_t i = 0; i < old_path.size(); ++i) {
         if (old_path.compare(i, 3, "%5E") == 0) {
           path += '^';
           i += 2;
         } else {
           path += old_path[i];
         }
       }
       if (path == old_path) return false;
       set_pathname(p, path);
       return true;
     }},
    // Newer rule: a space that ends an opaque path before "?" or "#" is encoded, so that the
    // path keeps it when the query or fragment is taken away. Node keeps the bare space.
    {"a space before '?' or '#' at the end of an opaque path",
     [](const Case&, Parsed& p) {
       const std::string& path = p.getters[pathname];
       if (!p.opaque_path || path.size() < 3 || path.compare(path.size() - 3, 3, "%20") != 0) return false;
       set_pathname(p, path.substr(0, path.size() - 3) + " ");
       return true;
     }},
    // Newer rule: an ASCII domain is only lower-cased, even with labels that begin "xn--" and
    // are not valid Punycode. Node still decodes them and fails.
    {"an ASCII 'xn--' label",
     [](const Case&, Parsed& p) {
       const std::string& name = p.getters[hostname];
       if (name.rfind("xn--", 0) != 0 && name.find(".xn--") == std::string::npos) return false;
       p.getters.clear();
       return true;
     }},
    // Node's own fault, not a lag: a ".." that empties a non-special path leaves the path
    // [""], which serialises as "/"; Node drops that last empty segment ("foo://h/.." and
    // "foo:/..").
    {"'..' back to the root of a non-special path",
     [](const Case& c, Parsed& p) {
       if (p.special || p.opaque_path || p.getters[pathname] != "/" ||
           (c.input.find("..") == std::string::npos && !contains_ci(c.input, "%2e")))
         return false;
       set_pathname(p, "");
       return true;
     }},
};
constexpr std::size_t kLagCount = std::size(kNodeLags);

// The set of lag rules (a bit mask) that explains the difference, or 0 when none does.
unsigned explaining_lags(const Case& c, const Parsed& mine, const std::vector<std::string>& node) {
  if (mine.getters.empty()) return 0;  // every known lag is Node accepting less or encoding less
  for (unsigned mask = 1; mask < (1u << kLagCount); ++mask) {
    Parsed p = mine;
    bool applies = true;
    for (std::size_t k = 0; k < kLagCount && applies; ++k)
      if ((mask >> k) & 1) applies = !p.getters.empty() && kNodeLags[k].apply(c, p);
    if (applies && p.getters == node) return mask;
  }
  return 0;
}

std::string shown(const Case& c) {
  std::string text = nlohmann::json(c.input).dump();
  if (!c.base.empty()) text += " against " + nlohmann::json(c.base).dump();
  return text;
}

std::string shown(const std::vector<std::string>& getters) {
  return getters.empty() ? std::string("failure") : nlohmann::json(getters).dump();
}

TEST(UrlNode, AgreesWithNodeOnGeneratedCorpus) {
  const std::vector<Case> cases = corpus();
  ASSERT_GT(cases.size(), 8000u);

  char path[] = "/tmp/url-node-corpus-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : cases)
      list.push_back({c.input, c.base.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.base)});
    std::ofstream(path) << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  }
  // Node comes from PATH; it is part of every machine this suite runs on, so its absence is
  // a failure, not a reason to skip.
  const std::string command = std::string("node ") + NODE_URL_SCRIPT + " " + path;
  const test_support::CommandRun run = test_support::run_command(command);
  std::remove(path);
  ASSERT_EQ(run.status, 0) << "node failed: " << command;
  const nlohmann::json theirs = nlohmann::json::parse(run.output, nullptr, false);
  ASSERT_TRUE(theirs.is_array() && theirs.size() == cases.size()) << "node gave no answer per case";

  std::array<int, kLagCount> lag_seen{};
  int parsed = 0, lagging = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::vector<std::string> node =
        theirs[i].is_null() ? std::vector<std::string>{} : theirs[i].get<std::vector<std::string>>();
    const Parsed mine = ours(cases[i]);
    if (!mine.getters.empty()) ++parsed;
    if (node == mine.getters) continue;
    if (const unsigned mask = explaining_lags(cases[i], mine, node)) {
      ++lagging;
      for (std::size_t k = 0; k < kLagCount; ++k) lag_seen[k] += (mask >> k) & 1;
      continue;
    }
    ADD_FAILURE() << shown(cases[i]) << ": ours " << shown(mine.getters) << ", node " << shown(node);
  }
  // A rule that explains nothing any more has gone stale: Node caught up, or the corpus lost
  // the inputs that show it.
  for (std::size_t k = 0; k < kLagCount; ++k)
    EXPECT_GT(lag_seen[k], 0) << "no case needs the node lag rule: " << kNodeLags[k].name;
  std::printf("url corpus: %zu cases, %d parse, %d differ only by known node lags\n", cases.size(), parsed,
              lagging);
}

}  // namespace
