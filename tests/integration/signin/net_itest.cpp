// The platform's sign-in calls over real TLS to the sandbox's fake platform, which the system
// trusts through the sandbox's test CA.
#include <gtest/gtest.h>

#include "itest_support.hpp"
#include "shared_signin/net.hpp"
#include "test_env.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using signin::SsoErrorKind;

// Checks what the sign-in client sends over HTTPS and how it sorts each outcome into a value,
// BadReply, Refused or Unavailable. Most tests script a route on the fake platform, make the call
// and then read back the recorded requests. Those about certificates or broken bodies instead
// point the platform's host name at a TlsServer, a child process whose log shows what reached it.
// The sandbox's hosts file, the fake's routes and the fixed loopback addresses are shared state,
// so the fake is reset between cases and a child server is killed before the next one takes its
// address.
const std::string ticket16 = "0123456789abcdef";

// A TLS server of the test's own (tls_server.py) with the certificate it is given, which
// answers every POST with a ticket and logs what it was asked. `reply` may give a status and
// how the body is sent (whole, cut or stall).
class TlsServer {
 public:
  // Starts the server with its stdout on a pipe and blocks until it prints "ready" or the pipe
  // closes. A test can therefore connect as soon as the constructor returns, provided ready() is
  // true.
  TlsServer(const std::string& address, const std::string& cert, const std::string& key,
            const std::string& log, const std::vector<std::string>& reply = {})
      : m_log(log) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv{"/usr/bin/python3", SIGNIN_ITEST_SOURCE_DIR "/tls_server.py",
                                  address, "443", cert, key, log};
    argv.insert(argv.end(), reply.begin(), reply.end());
    // posix_spawn wants a null-terminated array of mutable pointers. These point into the strings
    // of `argv`, which must not change from here on.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The program path is absolute because posix_spawn does not search PATH. On failure the pid is
    // set back to -1, which the destructor relies on.
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end has to be closed before this loop, or read would not report end of
    // file when the child dies early, and the constructor would hang. The text is accumulated
    // because "ready\n" may arrive split over two reads.
    char buffer[64];
    ssize_t n;
    while (m_ready.find("ready\n") == std::string::npos && (n = ::read(out[0], buffer, sizeof buffer)) > 0) {
      m_ready.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
  }
  ~TlsServer() {
    // Without this check a failed spawn would call kill with -1, which signals every process the
    // user may signal. Killing and then reaping also frees the address and port for the next
    // server.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  bool ready() const { return m_ready.find("ready\n") != std::string::npos; }
  // Reads the log file anew on each call, so a test can poll it while the server is still running.
  std::string requests() const { return test_support::read_file(m_log); }

 private:
  pid_t m_pid = -1;
  std::string m_log;
  std::string m_ready;
};

// Makes a certificate for `names` (DNS names), signed by the CA whose files are given, or
// self-signed when there are none. Returns false when openssl fails.
bool make_certificate(const std::filesystem::path& dir, const std::string& stem,
                      const std::string& name, const std::string& ca_cert, const std::string& ca_key) {
  // All files are named after `stem` inside `dir`, so certificates made in one directory need
  // different stems. Callers find the results as stem.crt and stem.key.
  const auto key = (dir / (stem + ".key")).string();
  const auto crt = (dir / (stem + ".crt")).string();
  const auto ext = (dir / (stem + ".ext")).string();
  // The stream is a temporary that is flushed and closed at the end of this statement, before
  // openssl reads the file. Only the CA-signed path uses it.
  std::ofstream(ext) << "subjectAltName=DNS:" << name << "\nextendedKeyUsage=serverAuth\n"
                     << "basicConstraints=critical,CA:FALSE\n";
  // -nodes leaves the key unencrypted, so neither openssl nor the server stops to ask for a
  // passphrase.
  const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> argv{"openssl", "req"};
  // An empty `ca_cert` selects the self-signed form: -x509 makes req write a certificate directly,
  // in one step and without a signing request.
  if (ca_cert.empty()) {
    argv.insert(argv.end(), {"-x509"});
    argv.insert(argv.end(), ec.begin(), ec.end());
    argv.insert(argv.end(), {"-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=" + name,
                             "-addext", "subjectAltName=DNS:" + name});
    return signin_itest::run(argv).status == 0;
  }
  const auto csr = (dir / (stem + ".csr")).string();
  argv.insert(argv.end(), {"-new"});
  argv.insert(argv.end(), ec.begin(), ec.end());
  argv.insert(argv.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=" + name});
  if (signin_itest::run(argv).status != 0) return false;
  // Signing a request does not carry its extensions over by default, so the host name comes from
  // -extfile. The serial joins the pid and the stem's length: pid 1234 gives 12347 for "trusted"
  // and 123410 for "other-name", so the two differ under one CA.
  return signin_itest::run({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                            "-set_serial", std::to_string(::getpid()) + std::to_string(stem.size()),
                            "-out", crt, "-days", "2", "-sha256", "-extfile", ext})
             .status == 0;
}

// Each test gets a new fixture and so a new client, which means no connection is carried over from
// an earlier test.
class PlatformCalls : public testing::Test {
 protected:
  void SetUp() override {
    signin_itest::require_sandbox();
    m_fake.reset();
  }
  // Routes a POST only; a request with another method would not match it.
  void answer(const std::string& path, int status, const std::string& body) {
    m_fake.route({{"method", "POST"}, {"path", path}, {"status", status}, {"body", body},
                  {"headers", {{"Content-Type", "application/json"}}}});
  }
  // Uses EXPECT because the ASSERT macros cannot return from a function that has a result. With
  // several requests it reports the failure and hands back the first.
  json only_request() {
    const auto seen = m_fake.requests();
    EXPECT_EQ(seen.size(), 1u) << seen.dump();
    return seen.empty() ? json::object() : seen[0];
  }

  signin_itest::FakePlatform m_fake;
  signin::HttpClient m_client = signin::sso_http_client();
};

// The extra "other" key in the reply shows that unknown members are ignored. The request body is
// compared as text, so key order and spacing count too.
TEST_F(PlatformCalls, MintTicketRequestShape) {
  answer("/api/sso/ticket", 200, R"({"ticket":")" + ticket16 + R"(","other":1})");
  const auto ticket = signin::mint_ticket(m_client, "access.Token-1");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(*ticket, ticket16);

  const auto r = only_request();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["host"], signin_itest::platform_host());
  EXPECT_EQ(r["scheme"], "https");
  EXPECT_EQ(r["path"], "/api/sso/ticket");
  EXPECT_EQ(r["headers"]["authorization"], "Bearer access.Token-1");
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  EXPECT_EQ(r["headers"]["user-agent"], "OrmelDesktop-Signin/0.1.0");
  EXPECT_EQ(r["body"], R"({"panel":"zelk-desktop"})");
}

TEST_F(PlatformCalls, MintTicketReplies) {
  struct Case {
    int status;
    std::string body;
    std::optional<SsoErrorKind> error;
  };
  // An empty `error` means success. The ticket's length is tested at its lower bound: 16 and 17
  // bytes pass, 15 fail. The status is judged before the body, so a valid ticket under 401 is
  // still Refused and under 500 still Unavailable, while 201 counts as success like 200.
  const Case cases[] = {
      {200, R"({"ticket":")" + ticket16 + "\"}", std::nullopt},
      {201, R"({"ticket":")" + ticket16 + "x\"}", std::nullopt},
      {200, R"({"ticket":"0123456789abcde"})", SsoErrorKind::BadReply},  // 15 bytes
      {200, R"({"ticket":1234567890123456})", SsoErrorKind::BadReply},
      {200, R"({"tickets":")" + ticket16 + "\"}", SsoErrorKind::BadReply},
      {200, "null", SsoErrorKind::BadReply},
      {200, "[]", SsoErrorKind::BadReply},
      {200, "", SsoErrorKind::BadReply},
      {200, "<!doctype html><html><body>maintenance</body></html>", SsoErrorKind::BadReply},
      {401, R"({"ticket":")" + ticket16 + "\"}", SsoErrorKind::Refused},
      {403, "", SsoErrorKind::Refused},
      {404, "{}", SsoErrorKind::Unavailable},
      {500, R"({"ticket":")" + ticket16 + "\"}", SsoErrorKind::Unavailable},
  };
  for (const auto& c : cases) {
    m_fake.reset();
    answer("/api/sso/ticket", c.status, c.body);
    const auto ticket = signin::mint_ticket(m_client, "access");
    // Must be an ASSERT: error() may only be read when the result holds no value, and this line
    // establishes that.
    ASSERT_EQ(ticket.has_value(), !c.error) << c.status << " " << c.body;
    if (c.error) {
      EXPECT_EQ(ticket.error(), *c.error) << c.status << " " << c.body;
    }
  }
}

TEST_F(PlatformCalls, RedirectIsNotFollowed) {
  // A 307 keeps the method and body, so a client that followed it would POST to the second route,
  // get a valid ticket there and fail this test.
  m_fake.route({{"method", "POST"}, {"path", "/api/sso/ticket"}, {"status", 307},
                {"headers", {{"Location", "/api/sso/elsewhere"}}}, {"body", ""}});
  answer("/api/sso/elsewhere", 200, R"({"ticket":")" + ticket16 + "\"}");
  const auto ticket = signin::mint_ticket(m_client, "access");
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), SsoErrorKind::Unavailable);
  EXPECT_TRUE(m_fake.requests_to("/api/sso/elsewhere").empty());
}

TEST_F(PlatformCalls, AccessThatCannotBeAHeaderSendsNothing) {
  answer("/api/sso/ticket", 200, R"({"ticket":")" + ticket16 + "\"}");
  // Covers line feed, CR LF, tab, NUL, DEL and escape. The NUL case passes its length of 3, since
  // the string would otherwise end at "a", which is a valid header value.
  for (const std::string& access : {std::string("abc\ndef"), std::string("abc\r\nX-Injected: 1"),
                                   std::string("a\tb"), std::string("a\0b", 3), std::string("a\x7f"),
                                   std::string("\x1b[0m")}) {
    const auto ticket = signin::mint_ticket(m_client, access);
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), SsoErrorKind::Unavailable);
  }
  // Checked once after the loop, so it holds for all six values: each was rejected before anything
  // was sent.
  EXPECT_TRUE(m_fake.requests().empty());
}

TEST_F(PlatformCalls, ExchangeTicket) {
  struct Case {
    int status;
    std::string body;
    std::optional<SsoErrorKind> error;
  };
  // The user id must be a non-empty string, so 17 and "" are bad replies. Both tokens must be
  // present as strings, but may be empty, as the second case shows.
  const Case cases[] = {
      {200, R"({"user":{"id":"u-1","name":"x"},"token":"acc","refreshToken":"ref"})", std::nullopt},
      {200, R"({"user":{"id":"u-1"},"token":"","refreshToken":""})", std::nullopt},
      {200, R"({"user":{"id":17},"token":"acc","refreshToken":"ref"})", SsoErrorKind::BadReply},
      {200, R"({"user":{"id":""},"token":"acc","refreshToken":"ref"})", SsoErrorKind::BadReply},
      {200, R"({"user":"u-1","token":"acc","refreshToken":"ref"})", SsoErrorKind::BadReply},
      {200, R"({"user":{"id":"u-1"},"refreshToken":"ref"})", SsoErrorKind::BadReply},
      {200, R"({"user":{"id":"u-1"},"token":"acc","refreshToken":null})", SsoErrorKind::BadReply},
      {200, "[]", SsoErrorKind::BadReply},
      {403, "{}", SsoErrorKind::Refused},
      {500, "{}", SsoErrorKind::Unavailable},
  };
  for (const auto& c : cases) {
    m_fake.reset();
    answer("/api/sso/client-session", c.status, c.body);
    const auto session = signin::exchange_ticket(m_client, ticket16);
    ASSERT_EQ(session.has_value(), !c.error) << c.body;
    if (c.error) {
      EXPECT_EQ(session.error(), *c.error) << c.body;
      // The checks below apply to accepted sessions only; they need `session` to hold a value.
      continue;
    }
    EXPECT_EQ(session->user_id, "u-1");
    const auto r = only_request();
    EXPECT_EQ(r["body"], R"({"ticket":"0123456789abcdef"})");
    // The ticket in the body is the only credential of this call; no access token goes with it.
    EXPECT_FALSE(r["headers"].contains("authorization"));
  }
}

TEST_F(PlatformCalls, RefreshAndLogout) {
  answer("/api/auth/refresh", 200, R"({"token":"new-access","refreshToken":"new-refresh","user":{}})");
  const auto refreshed = signin::refresh_session(m_client, "old-refresh-token");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->token, "new-access");
  EXPECT_EQ(refreshed->refresh_token, "new-refresh");
  auto r = only_request();
  EXPECT_EQ(r["body"], R"({"refreshToken":"old-refresh-token"})");
  EXPECT_FALSE(r["headers"].contains("authorization"));

  // Both tokens are required here as well: a reply with only one of them, or with a number for
  // one, is BadReply even though the status is 200.
  for (const auto& [status, body, error] : std::vector<std::tuple<int, std::string, SsoErrorKind>>{
           {200, R"({"token":"a"})", SsoErrorKind::BadReply},
           {200, R"({"token":1,"refreshToken":"b"})", SsoErrorKind::BadReply},
           {401, "{}", SsoErrorKind::Refused},
           {502, "{}", SsoErrorKind::Unavailable}}) {
    m_fake.reset();
    answer("/api/auth/refresh", status, body);
    const auto failed = signin::refresh_session(m_client, "old-refresh-token");
    ASSERT_FALSE(failed) << body;
    EXPECT_EQ(failed.error(), error) << body;
  }

  m_fake.reset();
  answer("/api/auth/logout", 500, "oops");
  // Nothing is returned to check, so the test looks only at the request, which must have been made
  // in full although the platform answers 500.
  signin::logout_everywhere(m_client, "old-refresh-token");
  r = only_request();
  EXPECT_EQ(r["path"], "/api/auth/logout");
  EXPECT_EQ(r["body"], R"({"everywhere":true,"refreshToken":"old-refresh-token"})");
}

TEST_F(PlatformCalls, ServerThatNeverAnswersEndsAfterEightSeconds) {
  // The route takes the request and sends nothing back, so the connection succeeds and only the
  // limit on the whole call can end it.
  m_fake.route({{"method", "POST"}, {"path", "/api/sso/ticket"}, {"silent", true}});
  const auto started = std::chrono::steady_clock::now();
  const auto ticket = signin::mint_ticket(m_client, "access");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), SsoErrorKind::Unavailable);
  // The lower bound shows that the call ended by its timeout and not through some earlier error;
  // the upper one leaves 1.5 s for a slow machine.
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 9500ms);
}

TEST_F(PlatformCalls, AddressThatNeverConnectsEndsAfterFourSeconds) {
  signin_itest::HostsFile hosts;
  hosts.point(signin_itest::platform_host(), signin_itest::env_or("SANDBOX_BLACKHOLE_ADDR", "127.0.0.2"));
  const auto client = signin::sso_http_client();  // a fresh client: no connection to reuse
  const auto started = std::chrono::steady_clock::now();
  const auto ticket = signin::mint_ticket(client, "access");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), SsoErrorKind::Unavailable);
  EXPECT_GE(took, 3900ms);
  // The upper bound lies well below eight seconds, so it tells the connect limit apart from the
  // limit on the whole call.
  EXPECT_LT(took, 5500ms);
  EXPECT_TRUE(m_fake.requests().empty());
}

TEST_F(PlatformCalls, OneClientServesSeveralCalls) {
  answer("/api/sso/ticket", 200, R"({"ticket":")" + ticket16 + "\"}");
  answer("/api/sso/client-session", 200, R"({"user":{"id":"u"},"token":"t","refreshToken":"r"})");
  // The exchange sits between two mints on purpose: an Authorization header left over from the
  // first would show up in it, and the second mint must carry its own token, not "Bearer first".
  ASSERT_TRUE(signin::mint_ticket(m_client, "first"));
  ASSERT_TRUE(signin::exchange_ticket(m_client, ticket16));
  ASSERT_TRUE(signin::mint_ticket(m_client, "second"));
  const auto seen = m_fake.requests_to("/api/sso/ticket");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["headers"]["authorization"], "Bearer second");
  EXPECT_FALSE(m_fake.requests_to("/api/sso/client-session")[0]["headers"].contains("authorization"))
      << "a header of one call must not leak into the next";
}

TEST_F(PlatformCalls, CertificatesAreVerified) {
  // The sandbox's CA signs the certificates that the system trusts; its key lies beside it.
  const std::filesystem::path ca_cert = signin_itest::env_or("SANDBOX_CA_FILE", "");
  const auto ca_key = (ca_cert.parent_path() / "ca.key").string();
  ASSERT_TRUE(std::filesystem::exists(ca_key)) << ca_key;
  test_support::TempDir tmp;
  const auto host = signin_itest::platform_host();
  struct Case {
    std::string stem;
    std::string name;
    bool signed_by_ca;
    bool accepted;
  };
  // Each rejected case has a single defect. "self-signed" has the right name but no trusted
  // issuer, while "other-name" has a trusted issuer but the wrong name, so chain and name checks
  // are tested separately.
  const Case cases[] = {
      {"trusted", host, true, true},  // the control: the same server works with a good certificate
      {"self-signed", host, false, false},
      {"other-name", "foreign.example", true, false},
  };
  signin_itest::HostsFile hosts;
  const std::string address = "127.0.0.5";
  hosts.point(host, address);
  for (const auto& c : cases) {
    ASSERT_TRUE(make_certificate(tmp.path(), c.stem, c.name, c.signed_by_ca ? ca_cert.string() : "",
                                 c.signed_by_ca ? ca_key : ""))
        << c.stem;
    // Lives for one iteration, so its process is gone before the next server binds the same
    // address and port.
    TlsServer server(address, (tmp.path() / (c.stem + ".crt")).string(),
                     (tmp.path() / (c.stem + ".key")).string(), (tmp.path() / (c.stem + ".log")).string());
    ASSERT_TRUE(server.ready()) << c.stem;
    // A new client per case forces a new handshake; a reused connection would skip the certificate
    // check under test.
    const auto client = signin::sso_http_client();
    const auto ticket = signin::mint_ticket(client, "access");
    if (c.accepted) {
      ASSERT_TRUE(ticket) << c.stem;
      EXPECT_EQ(*ticket, ticket16);
      EXPECT_EQ(server.requests(), "POST /api/sso/ticket\n");
    } else {
      ASSERT_FALSE(ticket) << c.stem;
      EXPECT_EQ(ticket.error(), SsoErrorKind::Unavailable) << c.stem;
      // An empty log means that the handshake was refused before the request, and with it the
      // bearer token, was written.
      EXPECT_EQ(server.requests(), "") << c.stem << ": the token went to a server it must not trust";
    }
  }
}

// The platform's host pointed at a one-off server on `address` whose certificate the sandbox's
// CA signed, so that the client trusts it as the platform.
class TrustedServerHost {
 public:
  // `address` is moved from, so the body must use m_address. A failed certificate shows only
  // through ready(), which tests assert first.
  explicit TrustedServerHost(std::string address) : m_address(std::move(address)) {
    const std::filesystem::path ca_cert = signin_itest::env_or("SANDBOX_CA_FILE", "");
    const auto ca_key = (ca_cert.parent_path() / "ca.key").string();
    const auto host = signin_itest::platform_host();
    m_ready = make_certificate(m_tmp.path(), "platform", host, ca_cert.string(), ca_key);
    m_hosts.point(host, m_address);
  }
  bool ready() const { return m_ready; }
  // A server there answering with `reply` (tls_server.py's STATUS BODY), logging to `log_name`.
  std::unique_ptr<TlsServer> serve(const std::string& log_name, const std::vector<std::string>& reply) {
    // The server reads its certificate, key and log path from m_tmp, so this object must outlive
    // the servers it hands out. Each server should get its own log name, or the requests of two
    // cases would mix.
    return std::make_unique<TlsServer>(m_address, (m_tmp.path() / "platform.crt").string(),
                                       (m_tmp.path() / "platform.key").string(),
                                       (m_tmp.path() / log_name).string(), reply);
  }

 private:
  std::string m_address;
  test_support::TempDir m_tmp;
  signin_itest::HostsFile m_hosts;
  bool m_ready = false;
};

TEST_F(PlatformCalls, ReplyWhoseBodyIsNotReadWhole) {
  // The status line came, the body did not: a 2xx reply is a bad reply (the platform did
  // answer), while 401/403 and other statuses keep their own meaning.
  TrustedServerHost platform("127.0.0.6");
  ASSERT_TRUE(platform.ready());
  struct Case {
    std::string status;
    std::string body;
    SsoErrorKind error;
  };
  const Case cases[] = {
      {"200", "cut", SsoErrorKind::BadReply},
      {"401", "cut", SsoErrorKind::Refused},
      {"500", "cut", SsoErrorKind::Unavailable},
      {"200", "stall", SsoErrorKind::BadReply},
  };
  for (const auto& c : cases) {
    const auto server = platform.serve(c.status + c.body + ".log", {c.status, c.body});
    ASSERT_TRUE(server->ready()) << c.status << " " << c.body;
    const auto client = signin::sso_http_client();
    const auto started = std::chrono::steady_clock::now();
    const auto ticket = signin::mint_ticket(client, "access");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(ticket) << c.status << " " << c.body;
    EXPECT_EQ(ticket.error(), c.error) << c.status << " " << c.body;
    EXPECT_EQ(server->requests(), "POST /api/sso/ticket\n") << c.status << " " << c.body;
    // A stalled body runs into the same eight seconds as a server that is silent from the start,
    // so the limit covers reading the body as well as waiting for the status line.
    if (c.body == "stall") {
      EXPECT_GE(took, 7900ms);
      EXPECT_LT(took, 9500ms);
    }
  }
}

// A reply body larger than any real sign-in reply is a bad reply, found out without reading the
// rest of it: neither an announced length nor an endless stream is read past the cap.
TEST_F(PlatformCalls, ReplyBodyOverTheCapIsABadReply) {
  TrustedServerHost platform("127.0.0.7");
  ASSERT_TRUE(platform.ready());
  // The count is 1 for each brace, 8 for the quoted key, 1 for the colon and 18 for the quoted
  // ticket, 29 in all. It must change if the ticket's length does.
  constexpr std::size_t ticket_json = 29;  // {"ticket":"0123456789abcdef"}
  struct Case {
    std::string body;
    bool accepted;
  };
  // "padded:N" adds N bytes to the ticket JSON. The first case therefore comes to exactly
  // max_reply_body and is accepted, and the second is one byte over. The third announces 256 MiB,
  // and "endless" has no end to wait for.
  const Case cases[] = {
      {"padded:" + std::to_string(signin::max_reply_body - ticket_json), true},
      {"padded:" + std::to_string(signin::max_reply_body - ticket_json + 1), false},
      {"padded:" + std::to_string(256u << 20), false},
      {"endless", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto server = platform.serve(c.body + ".log", {"200", c.body});
    ASSERT_TRUE(server->ready());
    // The client is a temporary that is destroyed at the end of this statement, so it keeps no
    // connection open while the server's log is examined below.
    const auto ticket = signin::mint_ticket(signin::sso_http_client(), "access");
    if (c.accepted) {
      ASSERT_TRUE(ticket);
      EXPECT_EQ(*ticket, "0123456789abcdef");
      continue;
    }
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), SsoErrorKind::BadReply);
    if (c.body == "endless") {
      // The server learns that the client hung up once its socket buffers are full; what it
      // sent by then is the cap plus those buffers, nowhere near what it would go on sending.
      std::string sent;
      // Polls for at most 200 times 50 ms, about ten seconds, until the server logs its "sent "
      // line.
      for (int i = 0; i < 200 && (sent = server->requests()).find("sent ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      const auto at = sent.find("sent ");
      ASSERT_NE(at, std::string::npos) << "the client still reads the endless reply";
      // Skips the five characters of "sent " and parses the byte count after it, which must be
      // below 64 MiB, or 67108864.
      EXPECT_LT(std::stoull(sent.substr(at + 5)), 64ull << 20);
    }
  }
}

}  // namespace
