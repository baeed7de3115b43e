// Helpers for the sign-in tests that run inside the e2e sandbox: the fake platform's control
// API, the sandbox's hosts file, an independent secret-store client (secret-tool) and a
// private D-Bus session without a Secret Service.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_files.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_body.hpp"
#include "shared_signin/settings.hpp"

extern char** environ;

namespace signin_itest {

inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

inline void require_sandbox() {
  if (env_or("SANDBOX", "") != "1") {
    std::fputs("run inside the e2e sandbox: tests/sandbox/run -- <this binary>\n", stderr);
    std::exit(1);
  }
}

inline std::string platform_host() {
  std::string host(signin::settings::platform_origin);
  return host.substr(host.find("://") + 3);
}

// The control API of the fake platform, over plain HTTP on loopback.
class FakePlatform {
 public:
  void reset() { call("POST", "reset", "{}"); }
  int route(const nlohmann::json& route_fields) { return call("POST", "route", route_fields.dump()).at("id").get<int>(); }
  nlohmann::json requests() { return call("GET", "requests", ""); }
  nlohmann::json requests_to(const std::string& path) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : requests()) {
      if (r.at("path") == path) out.push_back(r);
    }
    return out;
  }
  // Waits until a request to `path` has been seen.
  bool wait_request(const std::string& path, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!requests_to(path).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  nlohmann::json call(const char* method, const std::string& name, const std::string& body) {
    const std::string url = env_or("SANDBOX_FAKE_CONTROL", "http://127.0.0.1") + "/__fake/" + name;
    CURL* h = curl_easy_init();
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    if (std::string(method) == "POST") curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK || status != 200) {
      ADD_FAILURE() << "fake platform " << name << ": " << curl_easy_strerror(rc) << " " << status;
      return nlohmann::json::object({{"id", -1}});
    }
    return nlohmann::json::parse(reply.empty() ? "null" : reply);
  }
};

// The sandbox's /etc/hosts, edited in place (it is a bind mount) and restored on scope exit.
class HostsFile {
 public:
  HostsFile() : m_path(env_or("SANDBOX_HOSTS_FILE", "/etc/hosts")), m_original(read()) {}
  ~HostsFile() { write(m_original); }
  void point(const std::string& host, const std::string& address) {
    std::istringstream in(m_original);
    std::string line, out;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string addr, name;
      bool names_host = false;
      words >> addr;
      while (words >> name) names_host |= name == host;
      if (!names_host) out += line + "\n";
    }
    out += address + "\t" + host + "\n";
    write(out);
  }

 private:
  std::string read() { return test_support::read_file(m_path); }
  void write(const std::string& text) {
    std::FILE* f = std::fopen(m_path.c_str(), "r+");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    if (::ftruncate(::fileno(f), static_cast<off_t>(text.size())) != 0) ADD_FAILURE() << "truncate hosts";
    std::fclose(f);
  }
  std::string m_path;
  std::string m_original;
};

struct Child {
  int status = -1;
  std::string out;
};

// Runs a command with extra environment (NAME=VALUE entries), its stdin from `input`, and
// returns its exit status and standard output.
inline Child run(const std::vector<std::string>& argv, const std::string& input = {},
                 const std::vector<std::string>& extra_env = {}) {
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra_env) replaced |= x.starts_with(name);
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& e : extra_env) env_strings.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  Child child;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return child;
  }
  if (!input.empty() && ::write(in_pipe[1], input.data(), input.size()) < 0) ADD_FAILURE() << "stdin";
  ::close(in_pipe[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0) child.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return child;
}

// secret-tool as another client of the same item: it finds items by attributes alone.
struct SecretTool {
  std::string service = std::string(signin::settings::secret_service);
  std::string user = "shared";

  bool store(const std::string& secret) {
    return run({"secret-tool", "store", "--label=other client", "service", service, "username", user},
               secret).status == 0;
  }
  // The secret, or nothing when no item matches.
  std::optional<std::string> lookup() {
    const auto c = run({"secret-tool", "lookup", "service", service, "username", user});
    if (c.status != 0) return std::nullopt;
    return c.out;
  }
  // How many items carry the two attributes.
  int count() {
    const auto c = run({"secret-tool", "search", "--all", "--unlock", "service", service, "username", user});
    int items = 0;
    std::istringstream in(c.out);
    std::string line;
    while (std::getline(in, line)) items += line.starts_with("[/");
    return items;
  }
  void clear() { run({"secret-tool", "clear", "service", service, "username", user}); }
};

// A private D-Bus session bus that knows no Secret Service and cannot start one.
class EmptyBus {
 public:
  explicit EmptyBus(const std::string& dir) {
    const std::string config = dir + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir=" << dir << "</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv{"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[512];
    ssize_t n;
    while (m_address.find('\n') == std::string::npos && (n = ::read(out[0], buffer, sizeof buffer)) > 0) {
      m_address.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (auto nl = m_address.find('\n'); nl != std::string::npos) m_address.resize(nl);
  }
  ~EmptyBus() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  const std::string& address() const { return m_address; }

 private:
  pid_t m_pid = -1;
  std::string m_address;
};

// Runs the child body `name` (child_body.hpp) in a new process of this test binary, with extra
// environment: for checks whose process must meet another D-Bus session than the one the
// parent is connected to. Its status is 0 when every check in the body held.
inline Child run_child_body(const std::string& name, const std::vector<std::string>& extra_env) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  std::vector<std::string> env = extra_env;
  env.push_back(test_support::child_body_env(name));
  return run({self}, {}, env);
}

// The sandbox's login keyring locked for the scope, as a user's keyring is before its unlock
// prompt has been answered (the sandbox has no prompter, so one never is).
class LockedKeyring {
 public:
  LockedKeyring() { EXPECT_EQ(run({SIGNIN_KEYRING_CTL, "lock"}).status, 0) << "lock the keyring"; }
  ~LockedKeyring() { EXPECT_EQ(run({SIGNIN_KEYRING_CTL, "unlock"}).status, 0) << "unlock the keyring"; }
  LockedKeyring(const LockedKeyring&) = delete;
  LockedKeyring& operator=(const LockedKeyring&) = delete;
};

// The result of `op` run on a thread of its own, or nothing when it has not returned within
// `limit`; such a thread is left behind, blocked, and ends with the process.
template <class F>
auto returns_within(std::chrono::milliseconds limit, F op) -> std::optional<decltype(op())> {
  using R = decltype(op());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  std::thread([promise, op = std::move(op)]() mutable { promise->set_value(op()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace signin_itest

namespace signin_itest {

// A gnome-keyring Secret Service of its own on a private bus, which a test may kill.
class PrivateKeyring {
 public:
  PrivateKeyring(const std::string& dir, const std::string& bus_address) : m_bus(bus_address) {
    const std::string home = dir + "/keyring-home";
    const std::string runtime = dir + "/keyring-run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    m_env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_address, "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
             "XDG_DATA_HOME=" + home + "/.local/share"};
    int in[2];
    if (::pipe(in) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& x : m_env) replaced |= x.starts_with(name);
      if (!replaced) env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), m_env.begin(), m_env.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (::write(in[1], "private-password", 16) != 16) ADD_FAILURE() << "keyring password";
    ::close(in[1]);
  }
  ~PrivateKeyring() { kill(); }

  // Waits until the Secret Service owns its name on the private bus.
  bool wait_ready() {
    for (int i = 0; i < 200; ++i) {
      const auto c = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:org.freedesktop.secrets"},
                         {}, {"DBUS_SESSION_BUS_ADDRESS=" + m_bus});
      if (c.out.find("boolean true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void kill() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  // Stops and resumes the daemon: a store that takes calls but does not answer them.
  void stop() { ::kill(m_pid, SIGSTOP); }
  void resume() { ::kill(m_pid, SIGCONT); }
  pid_t pid() const { return m_pid; }
  const std::vector<std::string>& env() const { return m_env; }

 private:
  std::string m_bus;
  std::vector<std::string> m_env;
  pid_t m_pid = -1;
};

}  // namespace signin_itest
