/*
 * Tests the webhook service: the canonical event payload, Emit writing outbox rows, DeliverDue
 * claiming rows and then sending, marking or rescheduling them, the retry back-off, the concurrent
 * worker, TargetHost parsing and signatures made from a key ring. In-memory fakes stand in for the
 * outbox store, the target directory, the signer and the HTTP deliverer. The fixture wires them
 * into one Service with a fake clock, so every time a test checks is exact. Rows flow from seed or
 * Emit into fakeStore.rows, are claimed under a lease, posted through fakeDeliverer, and then
 * completed against that lease.
 */
#include "webhook/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.hpp"
#include "servicekit/logs/logger.hpp"
#include "token/signer.hpp"
#include "token/test_support.hpp"
#include "webhook/token_signer.hpp"

namespace velmo::webhook {
namespace {

using std::chrono::seconds;

// A fixed whole-second instant, so the payload strings can spell out the expected occurred_at
// exactly.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));
const std::string kRealm = "33333333-3333-4333-8333-333333333333";
// Failure injected into the store or the directory; its text is also checked in the logged JSON.
inline constexpr Error ErrBroken{"store broken"};

// An outbox in memory that claims like the real one: pending, due, host not busy, the longest
// due first, under a lease; completions apply only while the claim holds.
class fakeStore final : public Store {
 public:
  // Walks every row, skipping finished rows, rows not yet due and rows whose host is busy, and
  // keeps the one with the earliest next_attempt_at; the strict less-than keeps the first row on
  // ties. Moving next_attempt_at to lease_until is the claim mark, and the returned copy carries
  // it for the completion checks.
  Result<std::optional<Delivery>> ClaimNext(const Context&, TimePoint now, TimePoint lease_until,
                                            const std::vector<std::string>& busy) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!claim_error.ok()) return claim_error;
    Delivery* best = nullptr;
    for (Delivery& d : rows) {
      if (d.delivered_at || d.failed_at || d.next_attempt_at > now) continue;
      if (std::find(busy.begin(), busy.end(), d.target_host) != busy.end()) continue;
      if (best == nullptr || d.next_attempt_at < best->next_attempt_at) best = &d;
    }
    if (best == nullptr) return std::optional<Delivery>();
    best->next_attempt_at = lease_until;
    return std::optional<Delivery>(*best);
  }
  Status Enqueue(const Context&, const Delivery& d) override {
    std::lock_guard<std::mutex> lock(mu);
    // Fails once the store already holds enqueue_fail_at rows: with 1, the first row is written
    // and the second enqueue fails; the default -1 never matches a size.
    if (enqueue_fail_at == static_cast<int>(rows.size())) return ErrBroken;
    rows.push_back(d);
    return OkStatus();
  }
  Status MarkDelivered(const Context&, const Delivery& claimed, TimePoint at,
                       int64_t status) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!mark_error.ok()) return mark_error;
    Delivery& d = find(claimed.id);
    // A completion whose lease mark differs from the row's belongs to a claim that no longer holds
    // (reclaimed or requeued), so it succeeds without changing anything.
    if (d.next_attempt_at != claimed.next_attempt_at) return OkStatus();
    d.delivered_at = at;
    d.last_status = status;
    return OkStatus();
  }
  Status Reschedule(const Context&, const Delivery& claimed, int64_t attempts, TimePoint next,
                    const std::string& last_error, int64_t last_status,
                    std::optional<TimePoint> failed_at) override {
    std::lock_guard<std::mutex> lock(mu);
    Delivery& d = find(claimed.id);
    // Same claim check as MarkDelivered: a stale sender cannot overwrite a newer claim's result.
    if (d.next_attempt_at != claimed.next_attempt_at) return OkStatus();
    d.attempts = attempts;
    d.next_attempt_at = next;
    d.last_error = last_error;
    d.last_status = last_status;
    d.failed_at = failed_at;
    return OkStatus();
  }
  // The delivery log is not exercised here: List is always empty and Get never finds a row.
  Result<std::vector<Delivery>> List(const Context&, const DeliveryQuery&) override {
    return std::vector<Delivery>();
  }
  Result<Delivery> Get(const Context&, const std::string&, const std::string&) override {
    return ErrDeliveryNotFound;
  }
  Status Requeue(const Context&, const std::string&, const std::string& id,
                 TimePoint now) override {
    std::lock_guard<std::mutex> lock(mu);
    // Ignores the app id and makes the row a due pending row again, keeping its attempt count, so
    // a retry counts as one more attempt.
    Delivery& d = find(id);
    d.next_attempt_at = now;
    d.delivered_at.reset();
    d.failed_at.reset();
    return OkStatus();
  }
  Result<int64_t> CountPending(const Context&) override { return int64_t{0}; }
  Result<int64_t> DeleteFinished(const Context&, TimePoint, int64_t) override { return int64_t{0}; }

  // Looks up a row by id; only called with ids this store has already returned.
  Delivery& find(const std::string& id) {
    return *std::find_if(rows.begin(), rows.end(), [&](const Delivery& d) { return d.id == id; });
  }

  std::mutex mu;
  std::vector<Delivery> rows;  // guarded by mu once a worker runs
  int enqueue_fail_at = -1;
  Status claim_error;
  Status mark_error;
};

// Records each realm it is asked for, then returns the injected error or the configured targets.
class fakeTargets final : public TargetDirectory {
 public:
  Result<std::vector<Target>> TargetsForRealm(const Context&, const std::string& realm) override {
    asked.push_back(realm);
    if (!error.ok()) return error;
    return targets;
  }
  std::vector<Target> targets;
  std::vector<std::string> asked;
  Status error;
};

class fakeSigner final : public Signer {
 public:
  // The signature text wraps the body, so a test can see exactly which bytes were signed, for
  // example body {} gives sig({}).
  Result<Signature> Sign(std::string_view body) const override {
    if (fail) return Status::Message("no key");
    return Signature{"kid-1", "sig(" + std::string(body) + ")"};
  }
  bool fail = false;
};

// Answers every post with `status` (or a transport failure when status is 0), except URLs listed
// in `status_for`.
class fakeDeliverer final : public Deliverer {
 public:
  // One recorded request, copied in full so tests can compare headers and body afterwards.
  struct Post {
    std::string url;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  Result<int> Deliver(const Context&, const std::string& url,
                      const std::map<std::string, std::string>& headers,
                      const std::string& body) override {
    {
      // The worker delivers from several threads at once.
      std::lock_guard<std::mutex> lock(mu);
      posts.push_back({url, headers, body});
    }
    auto it = status_for.find(url);
    const int s = it == status_for.end() ? status : it->second;
    // Status 0 stands for a transport failure; its message is what the failure tests expect in
    // last_error.
    if (s == 0) return Status::Message("connection refused");
    return s;
  }
  std::mutex mu;
  std::vector<Post> posts;  // guarded by mu while a worker runs
  std::map<std::string, int> status_for;
  int status = 200;
};

struct fixture {
  fakeStore store;
  fakeTargets targets;
  fakeSigner signer;
  fakeDeliverer client;
  FakeClock clock{kT0};
  // 12 is the attempt limit and seconds(10) the base back-off, as GivesUpAfterTwelveFailures and
  // the Backoff test bear out.
  Service service{store, targets, signer, client, 12, seconds(10), clock};

  // Enqueues `n` due deliveries to the given URL directly.
  void seed(int n, const std::string& url = "https://a.example/hook") {
    for (int i = 0; i < n; ++i) {
      Delivery d;
      d.id = NewUUID();
      d.event_id = NewUUID();
      d.event_type = "identity.registered";
      d.realm_id = kRealm;
      d.url = url;
      d.target_host = TargetHost(url);
      d.payload = "{}";
      // Row i of n is due n - i seconds before now; with n = 3 the rows are due at -3 s, -2 s and
      // -1 s, so every row is due at once and the first seeded is claimed first.
      d.next_attempt_at = clock.Now() - seconds(n - i);
      d.created_at = d.next_attempt_at;
      store.rows.push_back(d);
    }
  }
};

TEST(CanonicalPayload, Shapes) {
  const TimePoint t = kT0 + std::chrono::milliseconds(120);
  struct Case {
    const char* name;
    nlohmann::json data;
    TimePoint at;
    std::string want;
  };
  // The fields that come before occurred_at are the same in every case.
  const std::string head = R"({"event_id":"e1","type":"identity.registered","realm_id":"r1",)";
  const std::vector<Case> cases = {
      {"no map", nullptr, kT0, head + R"("occurred_at":"2026-05-01T00:00:00Z","data":null})"},
      {"empty map", nlohmann::json::object(), kT0,
       head + R"("occurred_at":"2026-05-01T00:00:00Z","data":{}})"},
      {"keys sorted, fraction trimmed",
       {{"identity_id", "i1"}, {"email", "a@b.c"}},
       t,
       head +
           R"("occurred_at":"2026-05-01T00:00:00.12Z","data":{"email":"a@b.c","identity_id":"i1"}})"},
      {"html characters escaped",
       {{"email", "<a&b>@x"}},
       kT0 + std::chrono::nanoseconds(1),
       head +
           R"("occurred_at":"2026-05-01T00:00:00.000000001Z","data":{"email":"\u003ca\u0026b\u003e@x"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got =
        canonicalPayload(Event{"e1", "identity.registered", "r1", c.data, c.at});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  // Event data that is a JSON array is rejected with ErrEventData.
  EXPECT_TRUE(Is(canonicalPayload(Event{"e1", "t", "r1", nlohmann::json::array(), kT0}).status(),
                 ErrEventData));
}

// Emit writes one row per target: the rows share the event id and payload but get their own row
// ids, and a missing event id is replaced by a fresh UUID.
TEST(Emit, OneRowPerTargetWithSharedPayload) {
  fixture f;
  f.targets.targets = {{"app-1", "https://one.example/hook"}, {"app-2", "https://two.example/h"}};
  ASSERT_TRUE(
      f.service
          .Emit(Context(), f.store, f.targets.targets,
                Event{"", "identity.registered", kRealm, {{"identity_id", "i1"}}, TimePoint{}})
          .ok());
  ASSERT_EQ(f.store.rows.size(), 2u);
  const Delivery& a = f.store.rows[0];
  const Delivery& b = f.store.rows[1];
  EXPECT_TRUE(IsUUID(a.event_id));
  EXPECT_EQ(a.event_id, b.event_id);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.payload, b.payload);
  EXPECT_EQ(a.url, "https://one.example/hook");
  EXPECT_EQ(b.url, "https://two.example/h");
  EXPECT_EQ(a.app_id, "app-1");
  EXPECT_EQ(b.app_id, "app-2");
  EXPECT_EQ(a.target_host, "one.example");
  EXPECT_EQ(a.attempts, 0);
  // A zero event time is taken from the fake clock, and the new row is due at once.
  EXPECT_EQ(a.next_attempt_at, kT0);
  EXPECT_EQ(a.created_at, kT0);
  // The zero time became the moment of emission, and the given id is kept when there is one.
  EXPECT_NE(a.payload.find(R"("occurred_at":"2026-05-01T00:00:00Z")"), std::string::npos);
  EXPECT_NE(a.payload.find(R"("event_id":")" + a.event_id + "\""), std::string::npos);
  ASSERT_TRUE(
      f.service
          .Emit(Context(), f.store, f.targets.targets, Event{"fixed-id", "t", kRealm, nullptr, kT0})
          .ok());
  EXPECT_EQ(f.store.rows[2].event_id, "fixed-id");
}

TEST(Emit, Failures) {
  {
    SCOPED_TRACE("no targets writes nothing");
    fixture f;
    // TargetsFor asks the directory once for the realm; an empty target list makes Emit succeed
    // without writing anything.
    Result<std::vector<Target>> targets = f.service.TargetsFor(Context(), kRealm);
    ASSERT_TRUE(targets.ok());
    EXPECT_EQ(f.targets.asked, std::vector<std::string>{kRealm});
    ASSERT_TRUE(
        f.service.Emit(Context(), f.store, *targets, Event{"", "t", kRealm, nullptr, TimePoint{}})
            .ok());
    EXPECT_TRUE(f.store.rows.empty());
  }
  {
    SCOPED_TRACE("directory error is returned");
    fixture f;
    f.targets.error = ErrBroken;
    EXPECT_TRUE(Is(f.service.TargetsFor(Context(), kRealm), ErrBroken));
  }
  {
    SCOPED_TRACE("the first enqueue error ends it; earlier rows stay");
    fixture f;
    f.targets.targets = {{"a", "https://a"}, {"b", "https://b"}, {"c", "https://c"}};
    // The second enqueue fails, so Emit returns the error before the third target; the first row
    // is not rolled back.
    f.store.enqueue_fail_at = 1;
    EXPECT_TRUE(Is(f.service.Emit(Context(), f.store, f.targets.targets,
                                  Event{"", "t", kRealm, nullptr, TimePoint{}}),
                   ErrBroken));
    ASSERT_EQ(f.store.rows.size(), 1u);
    EXPECT_EQ(f.store.rows[0].url, "https://a");
  }
}

TEST(DeliverDue, SuccessSendsSignedRequestAndMarksDelivered) {
  fixture f;
  f.seed(1);
  // The seeded row was due at -1 s; moving the clock shows that delivered_at is stamped with the
  // time of delivery.
  f.clock.Advance(seconds(3));
  Result<int64_t> n = f.service.DeliverDue(Context(), 100);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  ASSERT_EQ(f.client.posts.size(), 1u);
  const Delivery& d = f.store.rows[0];
  const auto& post = f.client.posts[0];
  EXPECT_EQ(post.url, d.url);
  EXPECT_EQ(post.body, d.payload);
  // The request carries exactly these headers, with the signature taken over the stored payload
  // {}.
  const std::map<std::string, std::string> want = {
      {"Content-Type", "application/json"},    {"X-Velmo-Webhook-Id", d.event_id},
      {"X-Velmo-Webhook-Event", d.event_type}, {"X-Velmo-Webhook-Signature", "sig({})"},
      {"X-Velmo-Webhook-Key-Id", "kid-1"},
  };
  EXPECT_EQ(post.headers, want);
  ASSERT_TRUE(d.delivered_at.has_value());
  EXPECT_EQ(*d.delivered_at, f.clock.Now());
  EXPECT_EQ(d.last_status, 200);
  // Delivered rows are not claimed again.
  EXPECT_EQ(*f.service.DeliverDue(Context(), 100), 0);
  EXPECT_EQ(f.client.posts.size(), 1u);
}

// Any answer other than a success counts as a failed attempt, including redirects and
// informational codes. A signing failure posts nothing and is rescheduled without counting an
// attempt, with its error prefixed by sign:.
TEST(DeliverDue, FailuresAreRescheduled) {
  struct Case {
    const char* name;
    int status;  // 0: transport failure
    bool sign_fails;
    int64_t want_attempts;
    std::string want_error;
    int64_t want_status;
  };
  const std::vector<Case> cases = {
      {"not found", 404, false, 1, "status 404", 404},
      {"server error", 500, false, 1, "status 500", 500},
      {"redirect", 302, false, 1, "status 302", 302},
      {"informational", 199, false, 1, "status 199", 199},
      {"transport", 0, false, 1, "connection refused", 0},
      {"signing keeps the attempt count", 200, true, 0, "sign: no key", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.seed(1);
    f.client.status = c.status;
    f.signer.fail = c.sign_fails;
    Result<int64_t> n = f.service.DeliverDue(Context(), 100);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0);
    const Delivery& d = f.store.rows[0];
    EXPECT_EQ(d.attempts, c.want_attempts);
    EXPECT_EQ(d.last_error, c.want_error);
    EXPECT_EQ(d.last_status, c.want_status);
    // The clock does not move, so the next attempt is kT0 plus the first back-off of 10 s.
    EXPECT_EQ(d.next_attempt_at, kT0 + seconds(10));
    EXPECT_FALSE(d.delivered_at.has_value());
    EXPECT_FALSE(d.failed_at.has_value());
    EXPECT_EQ(f.client.posts.size(), c.sign_fails ? 0u : 1u);
  }
}

TEST(DeliverDue, GivesUpAfterTwelveFailures) {
  fixture f;
  f.seed(1);
  f.client.status = 503;
  // Passes two hours apart outlast the one-hour back-off cap, so each pass finds the row due until
  // the twelfth failure sets failed_at; the remaining passes post nothing.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(f.service.DeliverDue(Context(), 100).ok());
    f.clock.Advance(std::chrono::hours(2));
  }
  EXPECT_EQ(f.client.posts.size(), 12u);
  EXPECT_EQ(f.store.rows[0].attempts, 12);
  ASSERT_TRUE(f.store.rows[0].failed_at.has_value());

  // A retry from the log is one more attempt, also for a row that failed for good.
  ASSERT_TRUE(f.service.RetryDelivery(Context(), "app", f.store.rows[0].id).ok());
  f.client.status = 200;
  EXPECT_EQ(*f.service.DeliverDue(Context(), 100), 1);
  EXPECT_EQ(f.client.posts.size(), 13u);
  EXPECT_TRUE(f.store.rows[0].delivered_at.has_value());
}

// MarkDelivered fails for all three rows: DeliverDue still posts every row, reports none as
// delivered, and leaves each row due again when its lease ends, at kT0 plus two minutes.
TEST(DeliverDue, UnrecordedSuccessLeavesTheRowToItsLease) {
  fixture f;
  f.seed(3);
  f.store.mark_error = ErrBroken;
  Result<int64_t> n = f.service.DeliverDue(Context(), 100);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(f.client.posts.size(), 3u);
  for (const Delivery& d : f.store.rows) {
    EXPECT_FALSE(d.delivered_at.has_value());
    EXPECT_EQ(d.next_attempt_at, kT0 + std::chrono::minutes(2));
  }
}

// The first claim's lease mark is kT0 + 2 min. After three minutes the row is due again, and the
// second claim moves the mark to kT0 + 5 min. The first sender's late Reschedule then carries the
// old mark, so the row stays delivered with attempts 0.
TEST(DeliverDue, ACompletionAfterTheLeaseEndedChangesNothing) {
  fixture f;
  f.seed(1);
  Result<std::optional<Delivery>> first = f.service.Claim(Context(), {});
  ASSERT_TRUE(first.ok() && first->has_value());
  // The first sender stalls past its lease; another claims the row and delivers it.
  f.clock.Advance(std::chrono::minutes(3));
  Result<std::optional<Delivery>> second = f.service.Claim(Context(), {});
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(f.service.Attempt(Context(), **second), Outcome::kDelivered);
  f.client.status = 500;
  f.service.Attempt(Context(), **first);
  EXPECT_TRUE(f.store.rows[0].delivered_at.has_value());
  EXPECT_EQ(f.store.rows[0].attempts, 0);
}

TEST(Backoff, DoublesUpToAnHour) {
  // Each wait is the base doubled per earlier attempt, capped at 3600 s: 10 * 2^9 = 5120 is
  // capped, so attempts 10 to 12 wait 3600 s.
  const std::vector<int64_t> want = {10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600, 3600};
  int64_t total = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i + 1);
    auto d = Service::backoff(seconds(10), static_cast<int64_t>(i + 1));
    EXPECT_EQ(d, seconds(want[i]));
    // The first eleven values are the waits between twelve attempts: 5110 + 3600 + 3600 = 12310.
    if (i < 11) total += want[i];
  }
  EXPECT_EQ(total, 12310);  // back-off between the first and the twelfth attempt
}

TEST(Worker, DeliversEveryDueRowAndStops) {
  fixture f;
  f.seed(40, "https://a.example/hook");
  f.seed(40, "https://b.example/hook");
  std::atomic<int> delivered{0};
  // Four senders with at most two per host run over 80 rows on two hosts; the callback counts
  // delivered outcomes, and the loop waits up to 30 s for all 80 before stopping.
  auto job = f.service.StartWorker(Context(), {.concurrency = 4, .per_host = 2, .poll = seconds(1)},
                                   [&](Outcome o) {
                                     if (o == Outcome::kDelivered) ++delivered;
                                   });
  const auto until = std::chrono::steady_clock::now() + seconds(30);
  while (delivered < 80 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  job->Stop();
  EXPECT_EQ(delivered, 80);
  // The rows are read under the store's mutex, because worker threads wrote them.
  std::lock_guard<std::mutex> lock(f.store.mu);
  for (const Delivery& d : f.store.rows) EXPECT_TRUE(d.delivered_at.has_value());
}

TEST(Worker, ClaimErrorIsLogged) {
  fixture f;
  f.store.claim_error = ErrBroken;
  std::mutex mu;
  std::string log;
  // Worker threads write log lines, so the capture is guarded by its own mutex; the sink is reset
  // before the checks, since it refers to locals of this test.
  logs::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    log.append(line);
  });
  auto job =
      f.service.StartWorker(Context(), {.concurrency = 1, .per_host = 2, .poll = seconds(1)});
  const auto until = std::chrono::steady_clock::now() + seconds(30);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (log.find("webhook: claim failed") != std::string::npos) break;
    }
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  job->Stop();
  logs::ResetSink();
  // The claim failure is logged as one JSON line with the error level, the store's error text and
  // a fixed message.
  EXPECT_NE(log.find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(log.find(R"("error":"store broken")"), std::string::npos);
  EXPECT_NE(log.find(R"("message":"webhook: claim failed")"), std::string::npos);
}

TEST(TargetHost, HostNameOfTheURL) {
  // The host is lower-cased and stripped of user info, port, path, query and fragment; an IPv6
  // host keeps its brackets, and text that is not a URL gives an empty host.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Hooks.Example.com/in?x=1", "hooks.example.com"},
      {"http://user@a.example:8080/p", "a.example"},
      {"http://[::1]:9/p", "[::1]"},
      {"https://b.example#frag", "b.example"},
      {"not a url", ""},
  };
  for (const auto& [url, host] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(TargetHost(url), host);
  }
}

// With a real key ring, the key id header must name a key in the published key set, and that key
// must verify the signature over the exact body but not over a body with one more byte.
TEST(Signature, VerifiesAgainstThePublishedKeyOverTheExactBody) {
  Result<token::Signer> key = token::SignerFromPEM("", "issuer");
  ASSERT_TRUE(key.ok());
  const token::KeyRing ring(*key, std::chrono::hours(1));
  tokenSigner signer(ring);
  fixture f;
  // A separate Service, built on the fixture's fakes but signing through tokenSigner.
  Service service(f.store, f.targets, signer, f.client, 12, seconds(10), f.clock);
  f.targets.targets = {{"app", "https://a.example/hook"}};
  ASSERT_TRUE(service
                  .Emit(Context(), f.store, f.targets.targets,
                        Event{"",
                              "identity.deleted",
                              kRealm,
                              {{"email", "a@b.c"}, {"identity_id", "i"}},
                              TimePoint{}})
                  .ok());
  ASSERT_EQ(*service.DeliverDue(Context(), 100), 1);
  const auto& post = f.client.posts.at(0);
  const token::JWKS published = key->JWKS();
  const std::string kid = post.headers.at("X-Velmo-Webhook-Key-Id");
  auto jwk = std::find_if(published.keys.begin(), published.keys.end(),
                          [&](const token::JWK& k) { return k.kid == kid; });
  ASSERT_NE(jwk, published.keys.end());
  const std::string& sig = post.headers.at("X-Velmo-Webhook-Signature");
  EXPECT_TRUE(token::tokentest::VerifyWithJWK(*jwk, post.body, sig));
  EXPECT_FALSE(token::tokentest::VerifyWithJWK(*jwk, post.body + " ", sig));
}

// The ring changes keys over and over while deliveries are signed, as when another server rotates
// them: every delivery names the key that made its signature.
TEST(Signature, NamesTheKeyThatSignedWhileTheRingChanges) {
  Result<token::Signer> a = token::SignerFromPEM("", "issuer");
  Result<token::Signer> b = token::SignerFromPEM("", "issuer");
  ASSERT_TRUE(a.ok() && b.ok());
  token::KeyRing ring(*a, std::chrono::hours(1));
  tokenSigner signer(ring);
  fixture f;
  Service service(f.store, f.targets, signer, f.client, 12, seconds(10), f.clock);
  f.seed(40);
  std::atomic<bool> stop{false};
  // Flips the ring between the two keys for as long as DeliverDue runs, so the current key may
  // change between any two reads of it.
  std::thread changer([&] {
    for (bool use_b = true; !stop.load(); use_b = !use_b) {
      ring.Replace(use_b ? *b : *a, std::nullopt, {});
    }
  });
  const Result<int64_t> delivered = service.DeliverDue(Context(), 100);
  stop = true;
  changer.join();
  ASSERT_EQ(*delivered, 40);
  std::map<std::string, token::JWK> published;
  // Maps each key id to its published key, so every post is checked against the key its header
  // names.
  for (const token::Signer* k : {&*a, &*b}) published[k->KeyID()] = k->JWKS().keys.at(0);
  int i = 0;
  for (const auto& post : f.client.posts) {
    SCOPED_TRACE(i++);
    const token::JWK& jwk = published.at(post.headers.at("X-Velmo-Webhook-Key-Id"));
    EXPECT_TRUE(token::tokentest::VerifyWithJWK(jwk, post.body,
                                                post.headers.at("X-Velmo-Webhook-Signature")));
  }
}

}  // namespace
}  // namespace velmo::webhook
