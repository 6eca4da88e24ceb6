#include "signingkey/service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "signingkey/errors.hpp"
#include "signingkey/memory_store_test.hpp"
#include "signingkey/reloader.hpp"
#include "signingkey/seal.hpp"

namespace velmo::signingkey {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const std::string kKEK = Base64Encode(std::string(32, 'k'));

Sealer sealerOf(const std::string& text) { return Sealer::FromBase64(text).value(); }

TEST(Sealer, OpensOnlyWithTheSameKeyAndContext) {
  const Sealer sealer = sealerOf(kKEK);
  auto sealed = sealer.Seal("-----BEGIN PRIVATE KEY-----", "access kid-1");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(sealer.Open(*sealed, "access kid-1").value(), "-----BEGIN PRIVATE KEY-----");
  // Two seals of one text differ (fresh nonce).
  EXPECT_NE(*sealer.Seal("-----BEGIN PRIVATE KEY-----", "access kid-1"), *sealed);

  std::string altered = *sealed;
  altered[20] ^= 1;
  const Sealer other = sealerOf(Base64Encode(std::string(32, 'o')));
  const struct {
    const char* name;
    const Sealer& sealer;
    std::string text;
    std::string context;
  } refused[] = {
      {"another key", other, *sealed, "access kid-1"},
      {"another row", sealer, *sealed, "access kid-2"},
      {"altered text", sealer, altered, "access kid-1"},
      {"too short", sealer, sealed->substr(0, 27), "access kid-1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(c.sealer.Open(c.text, c.context), ErrUnsealFailed));
  }
}

TEST(Sealer, KeyMustBe32BytesOfBase64) {
  for (const std::string& text : {std::string("not base64!"), Base64Encode(std::string(31, 'k')),
                                  Base64Encode(std::string(33, 'k')), std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Is(Sealer::FromBase64(text), ErrBadEncryptionKey));
  }
  EXPECT_TRUE(Sealer::FromBase64(kKEK).ok());
}

class KeyLifeTest : public ::testing::Test {
 protected:
  static constexpr Lifetimes kLifetimes{minutes(60), minutes(6)};
  FakeClock clock_{TimePoint(seconds(1700000000))};
  memoryStore store_;
  Sealer sealer_ = sealerOf(kKEK);
  Service service_{store_, &sealer_, "iss", kLifetimes, clock_};

  LoadedRing load(Ring ring) {
    auto r = service_.Load(Context(), ring);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return std::move(**r);
  }
  static std::vector<std::string> kids(const LoadedRing& r) {
    std::vector<std::string> out{r.current.KeyID()};
    if (r.staged) out.push_back(r.staged->KeyID());
    for (const auto& k : r.retired) out.push_back(k.key.KeyID());
    return out;
  }
};

TEST_F(KeyLifeTest, StagedThenCurrentThenRetiredThenGone) {
  EXPECT_TRUE(Is(service_.Load(Context(), Ring::kAccess), ErrNoCurrentKey));
  ASSERT_TRUE(service_.EnsureCurrent(Context(), Ring::kAccess).value());
  EXPECT_FALSE(service_.EnsureCurrent(Context(), Ring::kAccess).value());
  ASSERT_EQ(store_.Rows().size(), 1u);
  EXPECT_TRUE(store_.Rows()[0].sealed);
  EXPECT_EQ(store_.Rows()[0].private_key.find("PRIVATE KEY"), std::string::npos);
  const std::string first = load(Ring::kAccess).current.KeyID();

  clock_.Advance(minutes(1));
  auto staged = service_.Stage(Context(), Ring::kAccess);
  ASSERT_TRUE(staged.ok());
  EXPECT_EQ(staged->key_state, State::kStaged);
  EXPECT_EQ(*staged->due, clock_.Now() + minutes(60));
  EXPECT_TRUE(Is(service_.Stage(Context(), Ring::kAccess), ErrAlreadyStaged));
  const std::string second = staged->key_id;
  EXPECT_EQ(kids(load(Ring::kAccess)), (std::vector{first, second}));  // published, not used
  EXPECT_TRUE(Is(service_.Load(Context(), Ring::kWebhook), ErrNoCurrentKey));  // rings apart

  clock_.Advance(minutes(60) - seconds(1));
  const std::string fingerprint = load(Ring::kAccess).fingerprint;
  EXPECT_EQ(load(Ring::kAccess).current.KeyID(), first);
  // Nothing changed: nothing is loaded again.
  EXPECT_FALSE(service_.Load(Context(), Ring::kAccess, fingerprint).value().has_value());

  clock_.Advance(seconds(1));
  const TimePoint promoted = clock_.Now();
  LoadedRing after = load(Ring::kAccess);
  EXPECT_NE(after.fingerprint, fingerprint);
  EXPECT_EQ(kids(after), (std::vector{second, first}));
  EXPECT_EQ(after.retired[0].retire_at, promoted + minutes(6));

  auto listed = service_.List(Context());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key_state, State::kRetired);
  EXPECT_EQ((*listed)[0].retired, promoted);
  EXPECT_EQ((*listed)[1].key_state, State::kCurrent);
  EXPECT_EQ((*listed)[1].promoted, promoted);

  clock_.Advance(minutes(6) - seconds(1));
  EXPECT_EQ(kids(load(Ring::kAccess)), (std::vector{second, first}));
  clock_.Advance(seconds(1));
  EXPECT_EQ(kids(load(Ring::kAccess)), (std::vector{second}));
  EXPECT_EQ(store_.Rows().size(), 1u);
}

TEST_F(KeyLifeTest, SealedKeysNeedTheirKey) {
  ASSERT_TRUE(service_.EnsureCurrent(Context(), Ring::kWebhook).ok());
  Service unsealed(store_, nullptr, "iss", kLifetimes, clock_);
  EXPECT_TRUE(Is(unsealed.Load(Context(), Ring::kWebhook), ErrSealedKey));
  const Sealer other = sealerOf(Base64Encode(std::string(32, 'o')));
  Service wrong(store_, &other, "iss", kLifetimes, clock_);
  EXPECT_TRUE(Is(wrong.Load(Context(), Ring::kWebhook), ErrUnsealFailed));

  // A key stored without sealing still loads once a key-encryption key is configured.
  ASSERT_TRUE(unsealed.EnsureCurrent(Context(), Ring::kAccess).ok());
  EXPECT_FALSE(store_.Rows().back().sealed);
  EXPECT_TRUE(service_.Load(Context(), Ring::kAccess).ok());
}

// Two servers on one store: what one signs the other verifies, before, during and after a
// rotation, and the key set each publishes covers every key that may have signed.
TEST_F(KeyLifeTest, ServersSharingTheStoreVerifyEachOther) {
  struct server {
    std::unique_ptr<token::KeyRing> ring;
    std::unique_ptr<token::Verifier> verifier;
    std::unique_ptr<Reloader> reloader;
  };
  const auto start = [&](Service& service) {
    EXPECT_TRUE(service.EnsureCurrent(Context(), Ring::kAccess).ok());
    LoadedRing r = load(Ring::kAccess);
    server s;
    s.ring = std::make_unique<token::KeyRing>(r.current, minutes(1), clock_);
    s.ring->Replace(r.current, r.staged, r.retired);
    s.verifier = std::make_unique<token::Verifier>(
        token::NewVerifier("iss", s.ring->JWKS(), clock_).value());
    s.reloader = std::make_unique<Reloader>(service, s.ring.get(), r.fingerprint, nullptr, "",
                                            *s.verifier, logs::Process());
    return s;
  };
  server a = start(service_);
  Service other_service(store_, &sealer_, "iss", kLifetimes, clock_);
  server b = start(other_service);
  const token::Claims claims{"user", "console", "family", "", ""};
  const auto crossVerify = [&](const char* when) {
    SCOPED_TRACE(when);
    for (server* from : {&a, &b}) {
      for (server* to : {&a, &b}) {
        auto t = from->ring->Issue(claims, minutes(5));
        ASSERT_TRUE(t.ok());
        EXPECT_TRUE(to->verifier->Verify(*t, "console").ok());
      }
    }
  };
  crossVerify("one key");
  auto old_token = a.ring->Issue(claims, minutes(120));
  ASSERT_TRUE(old_token.ok());

  ASSERT_TRUE(service_.Stage(Context(), Ring::kAccess).ok());
  ASSERT_TRUE(a.reloader->Pass(Context()).ok());
  crossVerify("staged, seen by one server");
  ASSERT_TRUE(b.reloader->Pass(Context()).ok());
  EXPECT_EQ(a.ring->JWKS().keys.size(), 2u);

  clock_.Advance(minutes(60));
  ASSERT_TRUE(a.reloader->Pass(Context()).ok());  // promotes
  crossVerify("promoted, seen by one server");
  ASSERT_TRUE(b.reloader->Pass(Context()).ok());
  crossVerify("promoted, seen by both");
  EXPECT_EQ(a.ring->Current().KeyID(), b.ring->Current().KeyID());
  EXPECT_TRUE(b.verifier->Verify(*old_token, "console").ok());

  clock_.Advance(minutes(6));
  ASSERT_TRUE(b.reloader->Pass(Context()).ok());  // removes the retired key
  EXPECT_EQ(b.ring->JWKS().keys.size(), 1u);
}

TEST_F(KeyLifeTest, AFailedReloadKeepsTheRing) {
  ASSERT_TRUE(service_.EnsureCurrent(Context(), Ring::kWebhook).ok());
  LoadedRing r = load(Ring::kWebhook);
  token::KeyRing ring(r.current, minutes(1), clock_);
  auto verifier = token::NewVerifier("iss", ring.JWKS(), clock_).value();
  Reloader reloader(service_, nullptr, "", &ring, "", verifier, logs::Process());
  std::vector<nlohmann::json> lines;
  logs::SetSink([&](std::string_view line) { lines.push_back(nlohmann::json::parse(line)); });
  store_.FailWith(Status::Message("database down"));
  EXPECT_FALSE(reloader.Pass(Context()).ok());
  store_.FailWith(OkStatus());
  ASSERT_TRUE(reloader.Pass(Context()).ok());
  logs::ResetSink();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].value("message", ""), "Failed to reload signing keys");
  EXPECT_EQ(lines[0].value("ring", ""), "webhook");
  EXPECT_EQ(lines[0].value("error", ""), "database down");
  EXPECT_EQ(lines[1].value("message", ""), "Signing keys loaded");
  EXPECT_EQ(lines[1].value("kid", ""), r.current.KeyID());
  EXPECT_EQ(ring.Current().KeyID(), r.current.KeyID());
}

}  // namespace
}  // namespace velmo::signingkey
