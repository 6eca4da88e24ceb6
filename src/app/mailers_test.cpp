/*
 * Tests the mailers against fakes: a sender that records its input and returns a preset status, a
 * mailer that lists recipients, a log capture and a fake clock. The tests check the properties
 * handed to the sender, the single info line logMailer writes, and the per-address throttle across
 * letter case, separate addresses and refill over time.
 */
#include "app/mailers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "servicekit/logs/capture.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::app {
namespace {

inline constexpr Error ErrRefused{"smtp: 554 refused"};

class recordingSender final : public sender::Sender {
 public:
  Status Send(const Context&, std::string_view message,
              const std::vector<sender::MessageProperty>& properties) override {
    message_ = message;
    properties_ = properties;
    return result;
  }
  std::string message_;
  std::vector<sender::MessageProperty> properties_;
  // Left default, Send succeeds, which the first assertion of the SMTP test relies on.
  Status result;
};

TEST(SMTPMailerTest, HandsTheBodyRecipientAndSubjectToTheSender) {
  recordingSender s;
  smtpMailer mailer(s);
  ASSERT_TRUE(mailer.Send(Context(), "ann@example.com", "Hi", "line 1\nline 2").ok());
  EXPECT_EQ(s.message_, "line 1\nline 2");
  ASSERT_EQ(s.properties_.size(), 2u);
  EXPECT_EQ(s.properties_[0].type, "recipient");
  EXPECT_EQ(s.properties_[0].value, "ann@example.com");
  EXPECT_EQ(s.properties_[1].type, "subject");
  EXPECT_EQ(s.properties_[1].value, "Hi");

  // A refusal other than sender::ErrRejected must come back as that same error, not as
  // mail::ErrPermanent.
  s.result = ErrRefused;
  EXPECT_TRUE(Is(mailer.Send(Context(), "ann@example.com", "Hi", "x"), ErrRefused));
}

TEST(LogMailerTest, WritesTheWholeMessageAsOneInfoLine) {
  logs::LogCapture capture;
  logMailer mailer;
  // The request id attached to the context's logger must show up in the mailer's line.
  Context ctx = logs::WithLogger(Context(), logs::Process().With("requestId", "r-1"));
  const std::string body =
      "Welcome to Acme!\n\nhttps://auth.example.com/verify-email?token="
      "Abc-_0123456789abcdefghijklmnopqrstuvwxyzAB\n\nbye";

  ASSERT_TRUE(mailer.Send(ctx, "ann@example.com", "Verify your email for Acme", body).ok());

  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["message"], "email (SMTP not configured; logging instead of sending)");
  EXPECT_EQ(line["requestId"], "r-1");
  EXPECT_EQ(line["to"], "ann@example.com");
  EXPECT_EQ(line["subject"], "Verify your email for Acme");
  EXPECT_EQ(line["body"], body);
}

class countingMailer final : public email::Mailer {
 public:
  Status Send(const Context&, std::string_view to, std::string_view, std::string_view) override {
    sent.emplace_back(to);
    return OkStatus();
  }
  std::vector<std::string> sent;
};

TEST(ThrottledMailerTest, DropsMailPastTheLimitPerAddressAndStillSucceeds) {
  FakeClock clock(TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)));
  // Two an hour.
  auto buckets = ratelimit::NewMemoryBucketStore(2.0 / 3600, 2, 100);
  countingMailer inner;
  throttledMailer mailer(inner, *buckets, clock);
  logs::LogCapture logs;
  // "ANN@" shares ann's bucket after lower-casing, so the third message finds it empty and is
  // dropped, while bob has a bucket of his own.
  for (std::string_view to :
       {"ann@example.com", "ANN@example.com", "ann@example.com", "bob@example.com"}) {
    SCOPED_TRACE(to);
    EXPECT_TRUE(mailer.Send(Context(), to, "Verify", "link").ok());
  }
  EXPECT_EQ(inner.sent,
            (std::vector<std::string>{"ann@example.com", "ANN@example.com", "bob@example.com"}));
  ASSERT_EQ(logs.Messages(), std::vector<std::string>{"Mail suppressed by the per-address limit"});
  // The suppression line must not carry the address.
  EXPECT_EQ(logs.Lines()[0].find("ann@"), std::string::npos);
  // Thirty minutes refill 1800 × 2/3600 = 1 token, enough for exactly one more message to ann.
  clock.Advance(std::chrono::minutes(30));
  EXPECT_TRUE(mailer.Send(Context(), "ann@example.com", "Verify", "link").ok());
  EXPECT_EQ(inner.sent.size(), 4u) << "one more after half an hour";
}

}  // namespace
}  // namespace velmo::app
