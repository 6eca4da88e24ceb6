// Three servers on one database, spoken to by a round-robin client: what one signs the others
// accept and publish, a restart keeps tokens valid, a key rotation carried out while traffic
// runs refuses nothing, parallel refreshes of one token spread over the servers keep its
// family while a later reuse still ends it, the lockout counts the failures of every server,
// and a webhook is delivered once although the server posting it is killed mid-post.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/encoding.hpp"
#include "db_harness.hpp"
#include "token/verifier.hpp"
#include "webhook_receiver.hpp"

namespace {

using namespace e2e;
using velmo::Context;

constexpr char kRealm[] = "0e000000-0000-4000-8000-0000000000a1";
constexpr char kOwner[] = "0e000000-0000-4000-8000-0000000000a2";
constexpr char kEmail[] = "owner@example.com";
constexpr char kPassword[] = "correct horse battery";
// A second console account, for the lockout to lock.
constexpr char kGuarded[] = "0e000000-0000-4000-8000-0000000000a3";
constexpr char kGuardedEmail[] = "guarded@example.com";
constexpr int kReplicas = 3;
const std::string kJSON = "Content-Type: application/json\r\n";
// As the replicas are configured: a staged key is published for 3 seconds, three reload
// intervals, before it signs; a spent refresh token may be presented again for 3 seconds.
constexpr auto kGraceWindow = 3s;

// The refresh_token cookie of an answer, or empty.
std::string Cookie(const Response& res) {
  static const std::regex kCookie("refresh_token=([A-Za-z0-9_-]{43});.*");
  std::smatch m;
  const std::string v(res[http::field::set_cookie]);
  return std::regex_match(v, m, kCookie) ? std::string(m[1]) : std::string();
}

std::string Bearer(std::string_view token) {
  return "Authorization: Bearer " + std::string(token) + "\r\n";
}

// The key ids of a token's header.
std::string KidOf(const std::string& token) {
  auto header = velmo::Base64URLDecode(token.substr(0, token.find('.')));
  if (!header) return "";
  return nlohmann::json::parse(*header, nullptr, false).value("kid", "");
}

// Runs velmo-admin with `args` on the suite's database; its exit status and standard output.
std::pair<int, std::string> Admin(const std::string& database_url, std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("DATABASE_URL", database_url.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(VELMO_ADMIN_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(VELMO_ADMIN_BINARY, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class ReplicasE2E : public SchemaServerTest<ReplicasE2E> {
 public:
  static constexpr const char* kSchema = "e2e_replicas";
  static bool Seed() {
    return SeedConsoleAccount(kRealm, kOwner, kEmail, kPassword) &&
           SeedIdentity(kRealm, kGuarded, kGuardedEmail, kPassword);
  }

  static void SetUpTestSuite() {
    if (velmo::db::testing::TestDatabaseURL().empty()) return;
    auto schema = velmo::db::testing::PgSchema::Create(kSchema);
    if (!schema.ok()) return;
    schema_ = schema->release();
    if (!Seed()) return;
    for (int i = 0; i < kReplicas; ++i) {
      replicas_.push_back(std::make_unique<Running>());
      StartReplica(*replicas_.back());
    }
  }
  static void TearDownTestSuite() {
    replicas_.clear();
    delete schema_;
    schema_ = nullptr;
  }
  void SetUp() override {
    if (velmo::db::testing::TestDatabaseURL().empty()) GTEST_SKIP() << "no test database";
    ASSERT_NE(schema_, nullptr);
    ASSERT_EQ(replicas_.size(), static_cast<size_t>(kReplicas));
    for (auto& r : replicas_) ASSERT_NE(r->port, 0) << r->proc->Log();
  }

  static void StartReplica(Running& r) {
    // The webhook receiver listens on this machine; a delivery left by a dead server is taken
    // over after 11 seconds.
    r.Start("DATABASE_URL=" + schema_->ConnString() +
            "\nKEY_PUBLISH_AHEAD=3s\nKEY_RELOAD_INTERVAL=1s\nREFRESH_GRACE_WINDOW=3s\n"
            "WEBHOOK_ALLOW_PRIVATE_NETWORKS=true\nWEBHOOK_LEASE=11s\n");
  }

  // The replica a round-robin balancer would pick next.
  static int Next() { return replicas_[next_++ % kReplicas]->port; }
  static int Port(int i) { return replicas_[static_cast<size_t>(i % kReplicas)]->port; }
  static pid_t Pid(int i) { return replicas_[static_cast<size_t>(i % kReplicas)]->proc->Pid(); }

  struct SignIn {
    std::string token;
    std::string cookie;
  };
  static SignIn Answer(const Response& res) {
    SignIn s;
    s.cookie = Cookie(res);
    auto body = Body(res);
    if (body.is_object()) s.token = body.value("token", "");
    return s;
  }
  static Response TryLogin(int port, std::string_view email, std::string_view password) {
    return Send(
        port, "POST", "/api/v1/login", kJSON,
        nlohmann::json{{"realm_id", kRealm}, {"email", email}, {"password", password}}.dump());
  }
  static SignIn Login(int port) {
    const Response res = TryLogin(port, kEmail, kPassword);
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return Answer(res);
  }
  static Response Refresh(int port, const std::string& cookie) {
    return Send(port, "POST", "/api/v1/refresh", "Cookie: refresh_token=" + cookie + "\r\n");
  }

  // The replica's key set as the verifier of a client that trusts it.
  static std::optional<velmo::token::Verifier> ClientVerifier(int port) {
    const nlohmann::json jwks = Body(Send(port, "GET", "/.well-known/jwks.json"));
    velmo::token::JWKS set;
    if (!jwks.is_object()) return std::nullopt;
    for (const auto& k : jwks["keys"]) {
      set.keys.push_back({k.value("kty", ""), k.value("use", ""), k.value("alg", ""),
                          k.value("kid", ""), k.value("n", ""), k.value("e", "")});
    }
    auto v = velmo::token::NewVerifier("http://localhost:8080", set);
    if (!v.ok()) return std::nullopt;
    return std::move(*v);
  }
  static std::vector<std::string> Kids(int port) {
    std::vector<std::string> out;
    const nlohmann::json jwks = Body(Send(port, "GET", "/.well-known/jwks.json"));
    if (jwks.is_object()) {
      for (const auto& k : jwks["keys"]) out.push_back(k.value("kid", ""));
    }
    return out;
  }

  static inline std::vector<std::unique_ptr<Running>> replicas_;
  static inline std::atomic<unsigned> next_{0};
};

TEST_F(ReplicasE2E, ATokenOfOneReplicaVerifiesOnEveryReplicaAndItsKeySet) {
  for (int from = 0; from < kReplicas; ++from) {
    SCOPED_TRACE(from);
    const SignIn s = Login(Port(from));
    ASSERT_FALSE(s.token.empty());
    for (int on = 0; on < kReplicas; ++on) {
      SCOPED_TRACE(on);
      EXPECT_EQ(Send(Port(on), "GET", "/api/v1/me", Bearer(s.token)).result_int(), 200);
      auto verifier = ClientVerifier(Port(on));
      ASSERT_TRUE(verifier.has_value());
      EXPECT_TRUE(verifier->Verify(s.token, "console").ok());
    }
  }
  // One key set for all: the access key and the webhook key.
  const auto kids = Kids(Port(0));
  EXPECT_EQ(kids.size(), 2u);
  for (int on = 1; on < kReplicas; ++on) EXPECT_EQ(Kids(Port(on)), kids);
}

TEST_F(ReplicasE2E, ARestartKeepsTokensValid) {
  const SignIn s = Login(Next());
  const auto kids = Kids(Port(2));
  Running& r = *replicas_[2];
  r.proc->Signal(SIGTERM);
  r.proc->Wait();
  ASSERT_NO_FATAL_FAILURE(StartReplica(r));
  EXPECT_EQ(r.proc->CountLines("Signing key generated"), 0);
  EXPECT_EQ(Kids(r.port), kids);
  EXPECT_EQ(Send(r.port, "GET", "/api/v1/me", Bearer(s.token)).result_int(), 200);
  const Response refreshed = Refresh(r.port, s.cookie);
  EXPECT_EQ(refreshed.result_int(), 200) << refreshed.body();
}

// Clients keep refreshing on one replica and using the token on the next while the access key
// is rotated: no answer is a refusal, and the tokens move to the new key.
TEST_F(ReplicasE2E, ARotationUnderTrafficRefusesNothing) {
  const std::string old_kid = KidOf(Login(Port(0)).token);
  std::atomic<bool> stop{false};
  std::atomic<int> refusals{0}, checks{0};
  std::mutex mu;
  std::set<std::string> signed_with;  // guarded by mu
  std::string failure;                // guarded by mu
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      SignIn s = Login(Port(c));
      for (int i = c; !stop.load(); ++i) {
        const Response refreshed = Refresh(Port(i), s.cookie);
        const SignIn next = Answer(refreshed);
        const Response me = Send(Port(i + 1), "GET", "/api/v1/me", Bearer(next.token));
        ++checks;
        if (refreshed.result_int() != 200 || me.result_int() != 200) {
          ++refusals;
          std::lock_guard lock(mu);
          failure = refreshed.body() + " / " + me.body();
          break;
        }
        s = next;
        std::lock_guard lock(mu);
        signed_with.insert(KidOf(s.token));
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  const auto [status, out] =
      Admin(schema_->ConnString(), {"rotate-signing-key", "--ring", "access"});
  ASSERT_EQ(status, 0) << out;
  const std::string new_kid = out.substr(0, out.find('\n'));
  // Every replica publishes the new key first (as current) once it is promoted.
  bool promoted = false;
  for (int i = 0; i < 300 && !promoted; ++i) {
    std::this_thread::sleep_for(100ms);
    promoted = true;
    for (int on = 0; on < kReplicas; ++on) {
      const auto kids = Kids(Port(on));
      promoted = promoted && !kids.empty() && kids[0] == new_kid;
    }
  }
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(promoted);
  EXPECT_EQ(refusals.load(), 0) << failure;
  EXPECT_GT(checks.load(), 10);
  EXPECT_TRUE(signed_with.count(old_kid) == 1 && signed_with.count(new_kid) == 1);
  // The retired key stays published while tokens it signed may live.
  for (int on = 0; on < kReplicas; ++on) {
    const auto kids = Kids(Port(on));
    EXPECT_NE(std::find(kids.begin(), kids.end(), old_kid), kids.end());
  }
  const auto [list_status, listed] = Admin(schema_->ConnString(), {"list-signing-keys"});
  EXPECT_EQ(list_status, 0);
  EXPECT_NE(listed.find("access\tretired\t" + old_kid), std::string::npos) << listed;
  EXPECT_NE(listed.find("access\tcurrent\t" + new_kid), std::string::npos) << listed;
}

// Twenty presentations of one refresh token at once, spread over the replicas: all are inside the
// grace window, so the family goes on; the same token presented after the window ends it.
TEST_F(ReplicasE2E, ParallelRefreshesOfOneTokenKeepTheFamilyAndLaterReuseEndsIt) {
  const SignIn s = Login(Next());
  constexpr int kParallel = 20;
  std::vector<SignIn> answers(kParallel);
  std::vector<int> statuses(kParallel);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kParallel; ++i) {
    clients.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kParallel) std::this_thread::yield();
      const Response res = Refresh(Port(i), s.cookie);
      statuses[i] = res.result_int();
      answers[i] = Answer(res);
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kParallel; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[i], 200);
  }
  // The family is intact: a successor refreshes and its access token is accepted.
  const Response next = Refresh(Next(), answers[0].cookie);
  ASSERT_EQ(next.result_int(), 200) << next.body();
  EXPECT_EQ(Send(Next(), "GET", "/api/v1/me", Bearer(Answer(next).token)).result_int(), 200);

  // After the grace window the first token is a reuse: the family ends, successors included.
  std::this_thread::sleep_for(kGraceWindow + 500ms);
  EXPECT_EQ(Refresh(Next(), s.cookie).result_int(), 401);
  EXPECT_EQ(Refresh(Next(), answers[1].cookie).result_int(), 401);
  EXPECT_EQ(Refresh(Next(), Cookie(next)).result_int(), 401);
}

// Failures sent to the servers in turn: none of them sees the limit alone, yet together they
// reach it, and then every server refuses even the right password, exactly as a wrong one.
TEST_F(ReplicasE2E, TheLockoutTripsOnFailuresCountedAcrossReplicas) {
  constexpr int kLimit = 5;  // FAILED_LOGINS_LIMIT's default
  std::string refused;
  for (int i = 0; i < kLimit; ++i) {
    SCOPED_TRACE(i);
    const Response res = TryLogin(Port(i), kGuardedEmail, "wrong password");
    EXPECT_EQ(res.result_int(), 401);
    refused = res.body();
  }
  for (int on = 0; on < kReplicas; ++on) {
    SCOPED_TRACE(on);
    const Response res = TryLogin(Port(on), kGuardedEmail, kPassword);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), refused);
  }
  int lock_lines = 0;
  for (auto& r : replicas_) {
    lock_lines += r->proc->WaitForCount("Locked out due to many password failures", 1);
  }
  EXPECT_EQ(lock_lines, kReplicas);
}

// The replica whose process holds the TCP connection from `client_port` on 127.0.0.1, or -1.
int ReplicaOfConnection(int client_port) {
  // The connection may be IPv4 or IPv6, whichever address the receiver's name resolved to first.
  std::string inode;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);  // the column names
    while (inode.empty() && std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> node;
      if (std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) == client_port) inode = node;
    }
    if (!inode.empty()) break;
  }
  if (inode.empty()) return -1;
  const std::string wanted = "socket:[" + inode + "]";
  for (int i = 0; i < kReplicas; ++i) {
    const std::string fd_dir = "/proc/" + std::to_string(ReplicasE2E::Pid(i)) + "/fd";
    DIR* dir = opendir(fd_dir.c_str());
    if (dir == nullptr) continue;
    bool found = false;
    while (dirent* e = readdir(dir)) {
      char target[64] = {};
      const std::string path = fd_dir + "/" + e->d_name;
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      found = found || (n > 0 && wanted == std::string(target, static_cast<size_t>(n)));
    }
    closedir(dir);
    if (found) return i;
  }
  return -1;
}

// The receiver holds the first post of the event without answering; the server that sent it is
// killed outright. Once its lease ends another server posts the event again, and the receiver
// answers: the event is delivered, and acknowledged once.
TEST_F(ReplicasE2E, AWebhookIsDeliveredOnceWhileItsPosterIsKilledMidPost) {
  receiver hook(204, receiver::Hang::kFirstOfEachEvent);
  const std::string auth = ConsoleBearerOn(Port(0), kRealm, kEmail, kPassword);
  const Response created =
      Send(Port(1), "POST", "/api/v1/apps", auth + kJSON, nlohmann::json{{"name", "Shop"}}.dump());
  ASSERT_EQ(created.result_int(), 201) << created.body();
  const std::string app = Body(created).value("id", "");
  const std::string realm = Body(created).value("realm_id", "");
  const Response patched =
      Send(Port(2), "PATCH", "/api/v1/apps/" + app, auth + kJSON,
           nlohmann::json{{"redirect_uris", nlohmann::json::array()}, {"webhook_url", hook.URL()}}
               .dump());
  ASSERT_EQ(patched.result_int(), 200) << patched.body();
  const Response registered =
      Send(Next(), "POST", "/api/v1/register", kJSON,
           nlohmann::json{
               {"realm_id", realm}, {"email", "shopper@example.com"}, {"password", "pa55word!"}}
               .dump());
  ASSERT_EQ(registered.result_int(), 202) << registered.body();

  ASSERT_TRUE(eventually([&] { return hook.Requests() == 1; }));
  int poster = -1;
  ASSERT_TRUE(eventually([&] {
    poster = ReplicaOfConnection(hook.ClientPorts().at(0));
    return poster != -1;
  }));
  Running& killed = *replicas_[static_cast<size_t>(poster)];
  killed.proc->Signal(SIGKILL);
  killed.proc->Wait();

  ASSERT_TRUE(eventually([&] { return hook.AnsweredByEventID().size() == 1; }, seconds(90)));
  // Time for a wrong third post to show.
  std::this_thread::sleep_for(seconds(6));
  const auto answered = hook.AnsweredByEventID();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered.begin()->second, 1);
  EXPECT_EQ(hook.ByEventID().at(answered.begin()->first), 2) << "the held post and the delivery";

  // The other tests keep three replicas.
  ASSERT_NO_FATAL_FAILURE(StartReplica(killed));
}

}  // namespace
