/*
 * Tests Service against an in-memory store and a recording mailer that the fixture owns and hands
 * to each new service by reference. A fake clock starts at a fixed time so created_at and
 * expires_at can be compared exactly. Issued links are read back from the recorded mail bodies
 * with tokenOf and matched to stored rows by recomputing the hash, which shows that only the hash
 * is stored. Failures are injected by setting the doubles' optional status fields before calling
 * the service, and the cases cover link format, single use, purpose, expiry at the boundary and
 * error propagation.
 */
#include "email/service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/encoding.hpp"

namespace velmo::email {
namespace {

using namespace std::chrono_literals;

// Fixed error values for injected failures; the tests compare with Is, so only their identity
// matters.
inline constexpr Error ErrDatabaseDown{"connection refused"};
inline constexpr Error ErrMailDown{"smtp: connection refused"};

constexpr std::string_view kRealm = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kIdentity = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kBase = "https://auth.example.com";
// Start time of every test: the fake clock begins here, and ExpiresAfterItsLifetime sets it back
// here for each case.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));

// The email_tokens table in memory, with the same consumption rule as the real statement.
class memoryStore final : public Store {
 public:
  // Create overwrites any row with the same hash instead of failing, so a duplicate hash leaves a
  // single row.
  Status Create(const Context&, const Token& token) override {
    std::lock_guard lock(mu_);
    // A set fail_create makes every insert fail before anything is stored, which
    // StoreFailureSendsNothing relies on.
    if (fail_create) return *fail_create;
    rows_[token.token_hash] = token;
    return OkStatus();
  }
  Result<Token> Consume(const Context&, std::string_view token_hash, Purpose purpose,
                        TimePoint now) override {
    std::lock_guard lock(mu_);
    if (fail_consume) return *fail_consume;
    auto it = rows_.find(std::string(token_hash));
    // A row is refused when missing, of the other purpose, already used or expired; expiry uses
    // <=, so a token presented exactly at expires_at fails, matching the boundary cases of
    // ExpiresAfterItsLifetime.
    if (it == rows_.end() || it->second.purpose != purpose || it->second.used_at ||
        it->second.expires_at <= now) {
      return ErrTokenInvalid;
    }
    // Setting used_at under the lock makes any later consume of the same hash fail, so of two
    // concurrent calls at most one succeeds.
    it->second.used_at = now;
    // The returned row is a copy that already carries the new used_at.
    return it->second;
  }
  // The service never deletes.
  Result<int64_t> DeleteSpent(const Context&, TimePoint, int64_t) override { return 0; }
  Status EndOpen(const Context&, std::string_view identity_id, Purpose purpose,
                 TimePoint now) override {
    std::lock_guard lock(mu_);
    for (auto& [hash, row] : rows_) {
      // Only open rows of this identity and purpose are touched; rows already used keep their
      // original used_at.
      if (row.identity_id == identity_id && row.purpose == purpose && !row.used_at)
        row.used_at = now;
    }
    return OkStatus();
  }
  std::vector<Token> Rows() {
    std::lock_guard lock(mu_);
    std::vector<Token> out;
    // Copies the rows out under the lock, in hash order, so callers get a snapshot that later
    // writes do not change.
    for (const auto& [hash, row] : rows_) out.push_back(row);
    return out;
  }

  // When set, each call returns this status instead of touching the rows, until the test clears
  // it.
  std::optional<Status> fail_create;
  std::optional<Status> fail_consume;

 private:
  std::mutex mu_;
  std::map<std::string, Token> rows_;  // guarded by mu_
};

struct sentMail {
  std::string to;
  std::string subject;
  std::string body;
};

class recordingMailer final : public Mailer {
 public:
  Status Send(const Context&, std::string_view to, std::string_view subject,
              std::string_view body) override {
    std::lock_guard lock(mu_);
    // The mail is recorded before the injected failure is returned, so a failed send still appears
    // in Sent.
    sent_.push_back({std::string(to), std::string(subject), std::string(body)});
    return fail ? *fail : OkStatus();
  }
  std::vector<sentMail> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::optional<Status> fail;

 private:
  std::mutex mu_;
  std::vector<sentMail> sent_;  // guarded by mu_
};

// The token inside the link of a sent mail: what follows "?token=" up to the line's end.
std::string tokenOf(const sentMail& mail) {
  size_t at = mail.body.find("?token=");
  // A body without a link gives an empty token, which matches no stored row.
  if (at == std::string::npos) return "";
  // 7 is the length of "?token=": for a line ending "?token=abc" followed by a newline, at moves
  // onto the a and the substring stops before the newline; with no newline after it, find gives
  // npos and substr takes the rest of the body.
  at += 7;
  return mail.body.substr(at, mail.body.find('\n', at) - at);
}

class EmailServiceTest : public ::testing::Test {
 protected:
  // Each service gets the fixture's store, mailer and clock by reference and the default lifetimes
  // of 24 hours and 1 hour, so tests read outcomes through the fixture members.
  Service NewService(std::string base = std::string(kBase)) {
    return Service(store_, mailer_, std::move(base), kVerificationLifetime, kResetLifetime, clock_);
  }

  Context ctx_;
  memoryStore store_;
  recordingMailer mailer_;
  FakeClock clock_{kT0};
};

TEST_F(EmailServiceTest, IssuedLinkCarriesTokenWhoseHashIsStored) {
  struct Case {
    std::string name;
    Purpose purpose;
    std::string path;
    std::string subject;
    std::chrono::hours lifetime;
  };
  const Case cases[] = {
      {"verification", Purpose::Verification, "/verify-email?token=", "Verify your email for Acme",
       24h},
      {"reset", Purpose::Reset, "/reset-password?token=", "Reset your password for Acme", 1h},
  };
  Service service = NewService();
  // Both cases share one mailer, so the i-th case's mail is Sent().at(i).
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Status s = c.purpose == Purpose::Reset
                   ? service.SendReset(ctx_, kRealm, kIdentity, "ann@example.com", "Acme")
                   : service.SendVerification(ctx_, kRealm, kIdentity, "ann@example.com", "Acme");
    ASSERT_TRUE(s.ok()) << s.text();

    sentMail mail = mailer_.Sent().at(i);
    EXPECT_EQ(mail.to, "ann@example.com");
    EXPECT_EQ(mail.subject, c.subject);
    std::string token = tokenOf(mail);
    // 32 random bytes encode to 43 unpadded base64url characters, and the next check allows only
    // that alphabet.
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    // The newlines on both sides check that the link stands on a line of its own, exactly base,
    // path and token.
    EXPECT_NE(mail.body.find("\n" + std::string(kBase) + c.path + token + "\n"), std::string::npos);

    Token row;
    for (const Token& t : store_.Rows()) {
      // The row is found by hashing the mailed token, so a store keyed by the plaintext would
      // leave row empty.
      if (t.token_hash == Base64URLEncode(SHA256(token))) row = t;
    }
    ASSERT_FALSE(row.token_hash.empty()) << "no row stored under the token's hash";
    EXPECT_EQ(row.token_hash.size(), 43u);
    EXPECT_EQ(row.realm_id, kRealm);
    EXPECT_EQ(row.identity_id, kIdentity);
    EXPECT_EQ(row.purpose, c.purpose);
    EXPECT_FALSE(row.used_at.has_value());
    // With the clock fixed, created_at must be the start and expires_at the start plus the case's
    // lifetime, exactly.
    EXPECT_EQ(row.created_at, kT0);
    EXPECT_EQ(row.expires_at, kT0 + c.lifetime);
  }
}

TEST_F(EmailServiceTest, BaseURLIsUsedExactlyAsConfigured) {
  Service service = NewService("https://auth.example.com/");
  ASSERT_TRUE(service.SendVerification(ctx_, kRealm, kIdentity, "a@example.com", "Acme").ok());
  // The configured trailing slash stays, so the path follows a double slash.
  EXPECT_NE(mailer_.Sent().at(0).body.find("https://auth.example.com//verify-email?token="),
            std::string::npos);
}

TEST_F(EmailServiceTest, TokenWorksOnceAndOnlyForItsPurpose) {
  Service service = NewService();
  ASSERT_TRUE(service.SendVerification(ctx_, kRealm, kIdentity, "a@example.com", "Acme").ok());
  ASSERT_TRUE(service.SendVerification(ctx_, kRealm, kIdentity, "a@example.com", "Acme").ok());
  std::string first = tokenOf(mailer_.Sent().at(0));
  std::string second = tokenOf(mailer_.Sent().at(1));
  // Two sends for one identity must mint two different tokens, each with its own row.
  ASSERT_NE(first, second);

  // Presented for the other purpose it fails, and is not spent by that.
  EXPECT_TRUE(Is(service.ConsumeReset(ctx_, first), ErrTokenInvalid));

  // Both links of a row work, each once.
  for (const std::string& token : {first, second}) {
    Result<TokenOwner> owner = service.Verify(ctx_, token);
    ASSERT_TRUE(owner.ok()) << owner.status().text();
    EXPECT_EQ(owner->realm_id, kRealm);
    EXPECT_EQ(owner->identity_id, kIdentity);
    // The second use of the same token is refused, since the store marked it used.
    EXPECT_TRUE(Is(service.Verify(ctx_, token), ErrTokenInvalid));
  }
  for (std::string_view junk : {"", "not-a-token", "\xff\xfe"}) {
    // Empty and malformed text is hashed and looked up like any token and fails with
    // ErrTokenInvalid, not with some other error.
    EXPECT_TRUE(Is(service.Verify(ctx_, junk), ErrTokenInvalid));
  }
}

TEST_F(EmailServiceTest, ExpiresAfterItsLifetime) {
  struct Case {
    std::string name;
    Purpose purpose;
    std::chrono::nanoseconds wait;
    bool valid;
  };
  const Case cases[] = {
      {"verification just before", Purpose::Verification, 24h - 1s, true},
      {"verification at expiry", Purpose::Verification, 24h, false},
      {"reset just before", Purpose::Reset, 1h - 1s, true},
      {"reset at expiry", Purpose::Reset, 1h, false},
  };
  Service service = NewService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is set back for each case because each case advances it; the token is then read
    // from the newest mail.
    clock_.Set(kT0);
    const bool reset = c.purpose == Purpose::Reset;
    ASSERT_TRUE((reset ? service.SendReset(ctx_, kRealm, kIdentity, "a@example.com", "Acme")
                       : service.SendVerification(ctx_, kRealm, kIdentity, "a@example.com", "Acme"))
                    .ok());
    std::string token = tokenOf(mailer_.Sent().back());
    // Advancing by exactly the lifetime lands on expires_at, which the store treats as expired;
    // one second less still works.
    clock_.Advance(c.wait);
    Result<TokenOwner> got =
        reset ? service.ConsumeReset(ctx_, token) : service.Verify(ctx_, token);
    EXPECT_EQ(got.ok(), c.valid) << got.status().text();
  }
}

TEST_F(EmailServiceTest, StoreFailureSendsNothing) {
  store_.fail_create = Status(ErrDatabaseDown);
  Service service = NewService();
  EXPECT_TRUE(Is(service.SendVerification(ctx_, kRealm, kIdentity, "a@example.com", "Acme"),
                 ErrDatabaseDown));
  EXPECT_TRUE(
      Is(service.SendReset(ctx_, kRealm, kIdentity, "a@example.com", "Acme"), ErrDatabaseDown));
  // The token write comes first and fails, so neither send reaches the mailer.
  EXPECT_TRUE(mailer_.Sent().empty());
}

TEST_F(EmailServiceTest, MailerFailureIsReturnedAndTheTokenStaysStored) {
  mailer_.fail = Status::WithText(ErrMailDown, "smtp: 550 rejected");
  Service service = NewService();
  Status s = service.SendVerification(ctx_, kRealm, kIdentity, "a@example.com", "Acme");
  EXPECT_TRUE(Is(s, ErrMailDown));
  // The mailer's status text reaches the caller unchanged, not only its identity.
  EXPECT_EQ(s.text(), "smtp: 550 rejected");
  // Without a transaction, the token stored before the failed send stays.
  EXPECT_EQ(store_.Rows().size(), 1u);
  EXPECT_TRUE(Is(service.SendAccountExists(ctx_, "a@example.com", "Acme"), ErrMailDown));
}

TEST_F(EmailServiceTest, AccountExistsStoresNothing) {
  Service service = NewService();
  ASSERT_TRUE(service.SendAccountExists(ctx_, "a@example.com", "Acme").ok());
  ASSERT_EQ(mailer_.Sent().size(), 1u);
  EXPECT_EQ(mailer_.Sent()[0].to, "a@example.com");
  EXPECT_EQ(mailer_.Sent()[0].subject, "You already have an account for Acme");
  EXPECT_TRUE(store_.Rows().empty());
}

TEST_F(EmailServiceTest, ConsumeStoreErrorPassesThroughUnchanged) {
  // A store error with its own code must come back as it is and not be turned into
  // ErrTokenInvalid.
  store_.fail_consume = Status::Message("deadlock detected", "40P01");
  Service service = NewService();
  Result<TokenOwner> got = service.Verify(ctx_, "whatever");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), "40P01");
  EXPECT_FALSE(Is(got, ErrTokenInvalid));
}

}  // namespace
}  // namespace velmo::email
