// Mail and webhooks as they leave the real binary: a real SMTP server (smtp-server from npm, with
// STARTTLS and AUTH) and webhook receivers on this machine that answer, fail, hang and refuse.
// Each test has a schema of its own and starts the servers it needs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "db_harness.hpp"
#include "webhook_receiver.hpp"

namespace {

using namespace e2e;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Fixed ids for the console realm and its owner; SetUp seeds this account in every test's schema,
// and the tests get their console bearer from this realm, address and password.
constexpr char kConsoleRealm[] = "0e000000-0000-4000-8000-000000000001";
constexpr char kOwner[] = "0e000000-0000-4000-8000-000000000002";
constexpr char kEmail[] = "builder@example.com";
constexpr char kPassword[] = "staple battery horse";
// The same address and password go to the SMTP server as its only login (--user/--password) and to
// the app server as SMTP_FROM/SMTP_PASSWORD, so AUTH succeeds only when both sides match; the
// first test checks the logged-in user against this value.
constexpr char kSMTPUser[] = "no-reply@velmo.test";
constexpr char kSMTPPassword[] = "smtp-pass-4711";
// Ends in CRLF so it can be joined to other header lines, as in `auth + kJSON`.
const std::string kJSON = "Content-Type: application/json\r\n";

// Runs `command` through the shell; true when it exits 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A free TCP port on 127.0.0.1 (nothing listens on it once this returns).
int freePort() {
  // Binding port 0 makes the kernel choose a free port; the acceptor closes when the function
  // returns, which frees the port for the caller.
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The SMTP server of tests/smtp, started on `port` (0: any) with the options given.
class smtpServer {
 public:
  // Options map one to one onto server.js flags; `delay_ms` makes the server take that long per
  // message, which the timing test relies on.
  struct Options {
    int port = 0;
    bool tls = false;  // offer STARTTLS with the certificate in `dir`
    bool auth = false;
    int delay_ms = 0;
  };
  // Removes any old port file first, so a port left by an earlier server in the same scratch
  // folder is never read as this one's.
  smtpServer(const fs::path& dir, Options o) : messages_(dir / "messages.jsonl") {
    const fs::path port_file = dir / "smtp.port";
    fs::remove(port_file);
    // The whole argument list is built before fork, so the child only has to take pointers into
    // its own copy.
    std::vector<std::string> args = {
        "node",       "tests/smtp/server.js",    "--port",      std::to_string(o.port),
        "--messages", messages_.string(),        "--port-file", port_file.string(),
        "--delay-ms", std::to_string(o.delay_ms)};
    if (o.tls) {
      for (const std::string& a : std::vector<std::string>{"--cert", (dir / "cert.pem").string(),
                                                           "--key", (dir / "key.pem").string()})
        args.push_back(a);
    }
    if (o.auth) {
      for (const std::string& a :
           std::vector<std::string>{"--user", kSMTPUser, "--password", kSMTPPassword})
        args.push_back(a);
    }
    // In the child, execvp finds node on PATH; if exec fails, _exit(127) ends the child without
    // running the parent's exit handlers or test teardown.
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      // execvp needs non-const char*, hence data() on the child's own strings.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      _exit(127);
    }
    // Waits until server.js has written its port. The result of eventually is ignored: if the file
    // never fills, port_ stays 0, and every test asserts that the port is non-zero.
    eventually([&] { return fs::exists(port_file) && fs::file_size(port_file) > 0; }, seconds(30));
    std::ifstream in(port_file);
    in >> port_;
  }
  // SIGTERM stops the node process, and waitpid reaps it so no zombie is left for the rest of the
  // run.
  ~smtpServer() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  // The messages accepted so far.
  std::vector<nlohmann::json> Messages() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(messages_);
    for (std::string line; std::getline(in, line);) {
      // With exceptions off, a line that does not parse, such as one still being written, comes
      // back discarded and is skipped.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  fs::path messages_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Each test gets a fresh schema with one seeded console account, plus a scratch folder for
// certificates, port files and mail logs.
class OutboundE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests skip rather than fail when no database is configured.
    if (velmo::db::testing::TestDatabaseURL().empty()) GTEST_SKIP() << "no test database";
    // The path is relative, so the tests must run from the repository root.
    ASSERT_TRUE(fs::exists("tests/smtp/node_modules/smtp-server"))
        << "run scripts/setup: it installs the test SMTP server";
    auto schema = velmo::db::testing::PgSchema::Create("e2e_outbound");
    ASSERT_TRUE(schema.ok()) << schema.status().message();
    schema_ = std::move(*schema);
    ASSERT_TRUE(SeedConsoleAccountIn(*schema_, kConsoleRealm, kOwner, kEmail, kPassword));
    // mkdtemp replaces the XXXXXX in `tmpl` in place with a unique suffix.
    char tmpl[] = "/tmp/velmo-outbound-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing in TearDown.
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }

  // A server on this test's schema with `env` added to its configuration.
  std::unique_ptr<Running> Start(const std::string& env) {
    auto s = std::make_unique<Running>();
    // The mail tests send more than the default per-address hourly limit allows.
    s->Start("DATABASE_URL=" + schema_->ConnString() +
             "\nCONSOLE_AUDIENCE=console\nMAIL_PER_ADDRESS_PER_HOUR=1000\n" + env);
    return s;
  }

  // A self-signed certificate for 127.0.0.1 and localhost in the scratch folder.
  bool MakeCertificate() {
    return run(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        (scratch_ / "key.pem").string() + " -out " + (scratch_ / "cert.pem").string() +
        " >/dev/null 2>&1");
  }

  // `key` is returned only in the creation response, so it has to be kept from there.
  struct App {
    std::string id, realm, key;
  };
  // Uses EXPECT instead of ASSERT because ASSERT needs a void function. Missing members become "",
  // so later requests fail visibly. A non-empty `webhook_url` is set by a PATCH that also clears
  // the redirect URIs.
  App CreateApp(int port, const std::string& auth, const std::string& name,
                const std::string& webhook_url) {
    Response created =
        Send(port, "POST", "/api/v1/apps", auth + kJSON, nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(created.result_int(), 201) << created.body();
    App app{Body(created).value("id", ""), Body(created).value("realm_id", ""),
            Body(created).value("api_key", "")};
    if (!webhook_url.empty()) {
      Response patched = Send(
          port, "PATCH", "/api/v1/apps/" + app.id, auth + kJSON,
          nlohmann::json{{"redirect_uris", nlohmann::json::array()}, {"webhook_url", webhook_url}}
              .dump());
      EXPECT_EQ(patched.result_int(), 200) << patched.body();
    }
    return app;
  }
  // Returns only the status; the tests expect 202 because registration answers before any mail or
  // webhook goes out.
  static int Register(int port, const std::string& realm, const std::string& email) {
    return Send(port, "POST", "/api/v1/register", kJSON,
                nlohmann::json{{"realm_id", realm}, {"email", email}, {"password", "pa55word!"}}
                    .dump())
        .result_int();
  }
  // `query` is appended as given, so it must start with "?" when present.
  static nlohmann::json Deliveries(int port, const std::string& auth, const std::string& app,
                                   const std::string& query = "") {
    Response res = Send(port, "GET", "/api/v1/apps/" + app + "/webhook-deliveries" + query, auth);
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return Body(res);
  }

  std::unique_ptr<velmo::db::testing::PgSchema> schema_;
  fs::path scratch_;
};

TEST_F(OutboundE2E, MailGoesOutOverStartTLSWithAuthAndAnEscapedHTMLPart) {
  ASSERT_TRUE(MakeCertificate());
  // Each message takes the SMTP server 300 ms, longer than a forgot-password request may take if
  // it only queues mail.
  smtpServer smtp(scratch_, {.port = 0, .tls = true, .auth = true, .delay_ms = 300});
  ASSERT_NE(smtp.port(), 0);
  auto server = Start("SMTP_HOST=127.0.0.1\nSMTP_PORT=" + std::to_string(smtp.port()) +
                      "\nSMTP_TLS=starttls\nSMTP_CA_FILE=" + (scratch_ / "cert.pem").string() +
                      "\nSMTP_FROM=" + kSMTPUser + "\nSMTP_PASSWORD=" + kSMTPPassword + "\n");
  ASSERT_NE(server->port, 0);
  const std::string auth = ConsoleBearerOn(server->port, kConsoleRealm, kEmail, kPassword);
  // An app name made of HTML markup; it reaches the registration mail through the app's name.
  const std::string evil = R"(<a href="https://evil.example">Verify here</a>)";
  App app = CreateApp(server->port, auth, evil, "");
  ASSERT_EQ(Register(server->port, app.realm, "ann@example.com"), 202);

  // The first message is the registration mail for ann.
  ASSERT_TRUE(eventually([&] { return !smtp.Messages().empty(); })) << server->proc->Log();
  const nlohmann::json m = smtp.Messages().front();
  EXPECT_TRUE(m.value("secure", false)) << m.dump();
  EXPECT_EQ(m.value("user", ""), kSMTPUser);
  EXPECT_EQ(m["to"], nlohmann::json::array({"ann@example.com"}));
  const std::string data = m.value("data", "");
  // Everything from the text/html header on is taken as the HTML part, and everything before it as
  // the plain part.
  const size_t html = data.find("Content-Type: text/html");
  ASSERT_NE(html, std::string::npos) << data;
  const std::string html_part = data.substr(html);
  EXPECT_EQ(html_part.find("<a href=\"https://evil.example\">"), std::string::npos) << data;
  // Quotes come out as &#34;, angle brackets as &lt; and &gt;.
  EXPECT_NE(html_part.find("&lt;a href=&#34;https://evil.example&#34;&gt;Verify here&lt;/a&gt;"),
            std::string::npos)
      << data;
  // The plain part keeps the name as it was given.
  EXPECT_NE(data.substr(0, html).find(evil), std::string::npos) << data;

  // Forgot-password answers alike for a known and an unknown address while the mail server
  // takes 300 ms per message: the request only queues the mail.
  const auto timed = [&](const std::string& email) {
    // Times one forgot-password request from send to answer, in milliseconds.
    const auto start = steady_clock::now();
    Response res = Send(server->port, "POST", "/api/v1/forgot-password", kJSON,
                        nlohmann::json{{"app", app.id}, {"email", email}}.dump());
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return std::chrono::duration<double, std::milli>(took).count();
  };
  std::vector<double> known, unknown;
  // Alternating known and unknown addresses spreads any drift over both sides; each unknown
  // address is new, so no repeat can be answered differently.
  for (int i = 0; i < 20; ++i) {
    known.push_back(timed("ann@example.com"));
    unknown.push_back(timed("nobody-" + std::to_string(i) + "@example.com"));
  }
  // Takes the vector by value so sorting leaves the originals unchanged for the next call. With 20
  // samples the median is the mean of sorted elements 9 and 10.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[9] + v[10]) / 2;
  };
  // A gap above 20 ms between the medians would let a caller tell whether an address exists.
  EXPECT_LT(std::abs(median(known) - median(unknown)), 20.0)
      << "known " << median(known) << " ms, unknown " << median(unknown) << " ms";
  // 250 ms is below the 300 ms the mail server spends per message, so a request that waited for
  // the send would fail this.
  EXPECT_LT(median(known), 250.0);
  // Every reset mail arrives in the end.
  EXPECT_TRUE(eventually([&] { return smtp.Messages().size() == 21; })) << smtp.Messages().size();
}

TEST_F(OutboundE2E, MailQueuedWhileTheMailServerIsDownSurvivesARestart) {
  // Nothing listens on this port until the SMTP server is started on it later, so the first
  // server's sends fail.
  const int smtp_port = freePort();
  const std::string env = "SMTP_HOST=127.0.0.1\nSMTP_PORT=" + std::to_string(smtp_port) +
                          "\nSMTP_TLS=none\nSMTP_FROM=" + std::string(kSMTPUser) + "\n";
  {
    // Scoped so that this server is gone before the mail server comes up; the queued mail can only
    // be sent by the restarted one.
    auto server = Start(env);
    ASSERT_NE(server->port, 0);
    const std::string auth = ConsoleBearerOn(server->port, kConsoleRealm, kEmail, kPassword);
    App app = CreateApp(server->port, auth, "Shop", "");
    ASSERT_EQ(Register(server->port, app.realm, "bea@example.com"), 202);
    // WaitFor gives a null value when the line never shows up.
    ASSERT_FALSE(server->proc->WaitFor("mail: send failed; will retry").is_null())
        << server->proc->Log();
    // SIGINT asks for a graceful stop, which must exit 0 with the mail still queued in the
    // database.
    server->proc->Signal(SIGINT);
    ASSERT_EQ(server->proc->Wait(), 0) << server->proc->Log();
  }
  // Now a mail server listens on the port the queued mail was aimed at.
  smtpServer smtp(scratch_, {.port = smtp_port, .tls = false, .auth = false, .delay_ms = 0});
  ASSERT_EQ(smtp.port(), smtp_port);
  auto again = Start(env);
  ASSERT_NE(again->port, 0);
  // 90 s leaves room for the retry delay the queued mail has built up.
  ASSERT_TRUE(eventually([&] { return !smtp.Messages().empty(); }, seconds(90)))
      << again->proc->Log();
  EXPECT_EQ(smtp.Messages().front()["to"], nlohmann::json::array({"bea@example.com"}));
  // The mail must not have been given up before it was delivered.
  EXPECT_EQ(again->proc->CountLines("mail: message failed for good"), 0);
}

TEST_F(OutboundE2E, AHangingReceiverDelaysNoOtherTenantAndTheLogShowsEveryOutcome) {
  // Four target hosts: the in-flight limit is per host name.
  receiver hanging(204, /*hang=*/true, "127.0.0.2");
  receiver healthy(204, /*hang=*/false, "127.0.0.3");
  receiver failing(500, /*hang=*/false, "127.0.0.4");
  // Nothing listens there: the connection is refused.
  const std::string refusing = "http://127.0.0.5:" + std::to_string(freePort()) + "/hook";
  // Without this, loopback targets are refused, as AddressesOutsideThePublicInternetAreRefused
  // shows.
  auto server = Start("WEBHOOK_ALLOW_PRIVATE_NETWORKS=true\n");
  ASSERT_NE(server->port, 0);
  const std::string auth = ConsoleBearerOn(server->port, kConsoleRealm, kEmail, kPassword);
  App slow = CreateApp(server->port, auth, "Slow", hanging.URL());
  App fine = CreateApp(server->port, auth, "Fine", healthy.URL());
  App broken = CreateApp(server->port, auth, "Broken", failing.URL());
  App gone = CreateApp(server->port, auth, "Gone", refusing);

  // Six deliveries to the hanging host, of which only two are ever sent, filling its in-flight
  // slots.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(Register(server->port, slow.realm, "u" + std::to_string(i) + "@slow.example"), 202);
  }
  ASSERT_TRUE(eventually([&] { return hanging.Requests() == 2; }, seconds(30)));
  // The clock starts once the hanging host's slots are full, so any hold-up it causes would show
  // in the healthy host's delay.
  const auto sent = steady_clock::now();
  ASSERT_EQ(Register(server->port, fine.realm, "ann@fine.example"), 202);
  ASSERT_EQ(Register(server->port, broken.realm, "ann@broken.example"), 202);
  ASSERT_EQ(Register(server->port, gone.realm, "ann@gone.example"), 202);
  ASSERT_TRUE(eventually([&] { return healthy.Requests() == 1; }, seconds(30)));
  // One poll interval (5 s) and a second, with room for a loaded machine.
  EXPECT_LT(healthy.Times()[0] - sent, seconds(6) + seconds(4));
  // The hanging host never gets more than its two slots.
  EXPECT_EQ(hanging.Requests(), 2);

  // The delivery log: delivered, failed with the receiver's status, failed without an answer.
  // The receiver counts the request before the worker records the answer.
  nlohmann::json fine_log;
  // Polls until the row reads delivered, since the receiver's count can rise before the worker
  // records the answer.
  EXPECT_TRUE(eventually([&] {
    fine_log = Deliveries(server->port, auth, fine.id);
    return fine_log["deliveries"].size() == 1 &&
           fine_log["deliveries"][0].value("status", "") == "delivered";
  }));
  ASSERT_EQ(fine_log["deliveries"].size(), 1u) << fine_log.dump();
  EXPECT_EQ(fine_log["deliveries"][0].value("status", ""), "delivered");
  EXPECT_EQ(fine_log["deliveries"][0].value("last_status", -1), 204);
  EXPECT_EQ(fine_log["deliveries"][0].value("event_type", ""), "identity.registered");
  // An empty next_cursor means there is no further page; the default "x" makes a missing member
  // fail.
  EXPECT_EQ(fine_log.value("next_cursor", "x"), "");
  // Waits for the first attempt to be recorded before reading the row.
  ASSERT_TRUE(eventually([&] {
    nlohmann::json l = Deliveries(server->port, auth, broken.id);
    return !l["deliveries"].empty() && l["deliveries"][0].value("attempts", 0) == 1;
  }));
  // A 500 answer leaves the delivery pending for another try, so the status filter still finds it.
  nlohmann::json broken_log = Deliveries(server->port, auth, broken.id, "?status=pending");
  ASSERT_EQ(broken_log["deliveries"].size(), 1u) << broken_log.dump();
  EXPECT_EQ(broken_log["deliveries"][0].value("last_status", -1), 500);
  EXPECT_EQ(broken_log["deliveries"][0].value("last_error", ""), "status 500");
  ASSERT_TRUE(eventually([&] {
    nlohmann::json l = Deliveries(server->port, auth, gone.id);
    return !l["deliveries"].empty() && l["deliveries"][0].value("attempts", 0) == 1;
  }));
  nlohmann::json gone_log = Deliveries(server->port, auth, gone.id);
  // A refused connection records last_status 0 and an error text in place of an HTTP status.
  EXPECT_EQ(gone_log["deliveries"][0].value("last_status", -1), 0);
  EXPECT_FALSE(gone_log["deliveries"][0].value("last_error", "").empty());

  // Paging through the slow app's six rows, newest first, two at a time.
  std::set<std::string> seen;
  std::string cursor;
  int pages = 0;
  // Six rows at two per page give three pages; the set catches overlap or gaps between pages, and
  // the ten-page cap stops a cursor that never ends.
  do {
    nlohmann::json page = Deliveries(server->port, auth, slow.id,
                                     "?limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    for (const auto& d : page["deliveries"]) seen.insert(d.value("id", ""));
    cursor = page.value("next_cursor", "");
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(pages, 3);

  // Detail with the signed payload, and a retry of the delivered row sends it again.
  const std::string delivery = fine_log["deliveries"][0].value("id", "");
  Response detail = Send(server->port, "GET",
                         "/api/v1/apps/" + fine.id + "/webhook-deliveries/" + delivery, auth);
  ASSERT_EQ(detail.result_int(), 200) << detail.body();
  EXPECT_EQ(Body(detail)["payload"].value("type", ""), "identity.registered");
  EXPECT_EQ(Body(detail)["payload"]["data"].value("email", ""), "ann@fine.example");
  Response retried =
      Send(server->port, "POST",
           "/api/v1/apps/" + fine.id + "/webhook-deliveries/" + delivery + "/retry", auth);
  // A retry answers 202 and causes a second request at the healthy receiver.
  EXPECT_EQ(retried.result_int(), 202) << retried.body();
  EXPECT_TRUE(eventually([&] { return healthy.Requests() == 2; }, seconds(30)));

  // Bad queries, and another owner's app looks missing.
  for (const std::string& q :
       std::vector<std::string>{"?status=lost", "?limit=0", "?limit=201", "?cursor=zzz"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(Send(server->port, "GET", "/api/v1/apps/" + fine.id + "/webhook-deliveries" + q, auth)
                  .result_int(),
              400);
  }
  // A second console account with its own realm and owner ids, in the same schema.
  ASSERT_TRUE(SeedConsoleAccountIn(*schema_, "0e000000-0000-4000-8000-000000000003",
                                   "0e000000-0000-4000-8000-000000000004", "other@example.com",
                                   kPassword));
  const std::string other = ConsoleBearerOn(server->port, "0e000000-0000-4000-8000-000000000003",
                                            "other@example.com", kPassword);
  // The other owner gets 404, not 403, so another owner's app cannot be told apart from one that
  // does not exist.
  EXPECT_EQ(Send(server->port, "GET", "/api/v1/apps/" + fine.id + "/webhook-deliveries", other)
                .result_int(),
            404);
  EXPECT_EQ(Send(server->port, "GET", "/api/v1/apps/" + fine.id + "/webhook-deliveries/" + delivery,
                 other)
                .result_int(),
            404);
  EXPECT_EQ(Send(server->port, "POST",
                 "/api/v1/apps/" + fine.id + "/webhook-deliveries/" + delivery + "/retry", other)
                .result_int(),
            404);

  // The queue shows in the metrics.
  const std::string metrics = Send(server->port, "GET", "/metrics").body();
  EXPECT_NE(metrics.find("velmo_webhook_deliveries_total{result=\"delivered\"}"),
            std::string::npos);
  EXPECT_NE(metrics.find("velmo_webhook_deliveries_total{result=\"failed\"}"), std::string::npos);
  EXPECT_NE(metrics.find("# TYPE velmo_webhook_pending gauge"), std::string::npos);
  EXPECT_NE(metrics.find("# TYPE velmo_mail_pending gauge"), std::string::npos);
}

TEST_F(OutboundE2E, AddressesOutsideThePublicInternetAreRefused) {
  // No WEBHOOK_ALLOW_PRIVATE_NETWORKS in this test, so every loopback or unspecified target must
  // be refused before a connection is made.
  receiver local(204);
  auto server = Start("");
  ASSERT_NE(server->port, 0);
  const std::string auth = ConsoleBearerOn(server->port, kConsoleRealm, kEmail, kPassword);
  const std::string port = std::to_string(local.port());
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {local.URL(), "refused address 127.0.0.1 (loopback)"},
      {"http://localhost:" + port + "/hook", "(loopback)"},
      {"http://[::1]:" + port + "/hook", "refused address ::1 (loopback)"},
      {"http://0.0.0.0:" + port + "/hook", "refused address 0.0.0.0 (unspecified)"},
  };
  std::vector<App> apps;
  // One app per URL with one registration each, so each app has exactly one delivery.
  for (const Case& c : cases) {
    apps.push_back(CreateApp(server->port, auth, "App " + std::to_string(apps.size()), c.url));
    ASSERT_EQ(Register(server->port, apps.back().realm, "ann@example.com"), 202);
  }
  for (size_t i = 0; i < apps.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    nlohmann::json log;
    ASSERT_TRUE(eventually([&] {
      log = Deliveries(server->port, auth, apps[i].id);
      return !log["deliveries"].empty() && log["deliveries"][0].value("attempts", 0) == 1;
    })) << log.dump();
    EXPECT_NE(log["deliveries"][0].value("last_error", "").find(cases[i].error), std::string::npos)
        << log.dump();
    // A refused delivery stays pending after its first attempt.
    EXPECT_EQ(log["deliveries"][0].value("status", ""), "pending");
  }
  // None of the four URLs may reach the receiver, including those that point at its port.
  EXPECT_EQ(local.Requests(), 0);
  const std::string metrics = Send(server->port, "GET", "/metrics").body();
  // The count 4 is one refusal for each of the four cases.
  EXPECT_NE(metrics.find("velmo_webhook_deliveries_total{result=\"refused\"} 4"),
            std::string::npos);
  EXPECT_NE(metrics.find("velmo_mail_sent_total{result=\"sent\"}"), std::string::npos);

  // URLs that are not http(s) with a host, or carry user information, are not saved.
  for (const std::string& url : std::vector<std::string>{
           "file:///etc/passwd", "gopher://example.com/", "https://user:pw@example.com/hook",
           "https://example.com/" + std::string(2048, 'x'), "not a url"}) {
    // The trace is cut to 40 characters so the long URL does not fill the test output.
    SCOPED_TRACE(url.substr(0, 40));
    Response res = Send(
        server->port, "PATCH", "/api/v1/apps/" + apps[0].id, auth + kJSON,
        nlohmann::json{{"redirect_uris", nlohmann::json::array()}, {"webhook_url", url}}.dump());
    EXPECT_EQ(res.result_int(), 400) << res.body();
    EXPECT_EQ(Body(res).value("error", ""), "invalid request body");
  }

  // The queue families with values in them (refused deliveries, logged mail) make a page
  // Prometheus accepts.
  const std::optional<promtoolResult> checked = PromtoolCheck(scratch_ / "metrics.txt", metrics);
  if (!checked) GTEST_SKIP() << "promtool not installed (scripts/setup installs it)";
  EXPECT_EQ(checked->status, 0) << checked->output;
}

TEST_F(OutboundE2E, TwoServersOnOneDatabaseNeverSendOneAttemptTwice) {
  receiver healthy(204);
  // Both servers use the same schema, so their delivery workers compete for the same rows.
  auto a = Start("WEBHOOK_ALLOW_PRIVATE_NETWORKS=true\n");
  auto b = Start("WEBHOOK_ALLOW_PRIVATE_NETWORKS=true\n");
  ASSERT_NE(a->port, 0);
  ASSERT_NE(b->port, 0);
  const std::string auth = ConsoleBearerOn(a->port, kConsoleRealm, kEmail, kPassword);
  App app = CreateApp(a->port, auth, "Shop", healthy.URL());
  constexpr int kUsers = 40;
  for (int i = 0; i < kUsers; ++i) {
    // Registrations alternate between the two servers: odd i goes to a, even i to b.
    ASSERT_EQ(
        Register(i % 2 ? a->port : b->port, app.realm, "u" + std::to_string(i) + "@example.com"),
        202);
  }
  // ">=" lets the wait finish even if duplicates arrive, so the per-event count below is what
  // catches them.
  ASSERT_TRUE(eventually([&] { return healthy.Requests() >= kUsers; }));
  // Time for a second, wrong send to show.
  std::this_thread::sleep_for(seconds(6));
  // Forty distinct event ids, each received exactly once, means no attempt was sent by both
  // servers.
  const std::map<std::string, int> by_event = healthy.ByEventID();
  EXPECT_EQ(by_event.size(), static_cast<size_t>(kUsers));
  for (const auto& [id, n] : by_event) EXPECT_EQ(n, 1) << id;
}

TEST_F(OutboundE2E, StopsCleanlyWhileDeliveriesAreInFlight) {
  receiver hanging(204, /*hang=*/true);
  auto server = Start("WEBHOOK_ALLOW_PRIVATE_NETWORKS=true\n");
  ASSERT_NE(server->port, 0);
  const std::string auth = ConsoleBearerOn(server->port, kConsoleRealm, kEmail, kPassword);
  App app = CreateApp(server->port, auth, "Shop", hanging.URL());
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Register(server->port, app.realm, "u" + std::to_string(i) + "@example.com"), 202);
  }
  // Two requests held open at the hanging receiver mean deliveries are in flight when SIGINT
  // arrives.
  ASSERT_TRUE(eventually([&] { return hanging.Requests() == 2; }, seconds(30)));
  const auto stop = steady_clock::now();
  server->proc->Signal(SIGINT);
  // Under the sanitizers a report at exit fails the exit status.
  EXPECT_EQ(server->proc->Wait(), 0) << server->proc->Log();
  // The stop must not wait on the hanging requests beyond 20 s.
  EXPECT_LT(steady_clock::now() - stop, seconds(20));
  // The log line shows that background work finished stopping.
  EXPECT_FALSE(server->proc->WaitFor("Background work stopped").is_null());
  EXPECT_EQ(server->proc->Log().find("Sanitizer"), std::string::npos) << server->proc->Log();
}

}  // namespace
