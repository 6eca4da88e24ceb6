/*
 * Drives a ring of three test signers with a fake clock that starts at 1700000000 s. The published
 * order is read through the key IDs that JWKS returns. The tests cover a failed Rotate, restaging,
 * repeated rotation and the ordering of retired keys. They then step the clock to just before, at
 * and past each retire time to check Prune's at-or-before boundary.
 */
#include "token/key_ring.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/encoding.hpp"
#include "token/test_support.hpp"

namespace velmo::token {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class KeyRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"rsa_a", "rsa_b", "rsa_c"}) {
      auto s = SignerFromPEM(tokentest::KeyPEM(name), "iss", clock_);
      ASSERT_TRUE(s.ok());
      signers_.push_back(std::move(*s));
    }
  }
  const std::string& Kid(int i) const { return signers_[i].KeyID(); }
  static std::vector<std::string> Kids(const KeyRing& ring) {
    std::vector<std::string> out;
    for (const JWK& k : ring.JWKS().keys) out.push_back(k.kid);
    return out;
  }
  static std::string HeaderOf(const std::string& token) {
    // A header that fails to decode becomes "?", so the kid search that follows fails instead of
    // crashing.
    return Base64URLDecode(token.substr(0, token.find('.'))).value_or("?");
  }

  FakeClock clock_{TimePoint(seconds(1700000000))};
  std::vector<Signer> signers_;
};

TEST_F(KeyRingTest, StageAndRotate) {
  KeyRing ring(signers_[0], hours(24), clock_);
  EXPECT_EQ(Kids(ring), (std::vector{Kid(0)}));

  // A Rotate with nothing staged must leave the published set and the current key as they were.
  EXPECT_TRUE(Is(ring.Rotate(), ErrNoStagedKey));
  EXPECT_EQ(Kids(ring), (std::vector{Kid(0)}));
  EXPECT_EQ(ring.Current().KeyID(), Kid(0));

  ring.Stage(signers_[1]);
  ring.Stage(signers_[2]);  // replaces the staged key
  EXPECT_EQ(Kids(ring), (std::vector{Kid(0), Kid(2)}));
  EXPECT_EQ(ring.Current().KeyID(), Kid(0));  // staged keys are published, not used

  ASSERT_TRUE(ring.Rotate().ok());
  EXPECT_EQ(Kids(ring), (std::vector{Kid(2), Kid(0)}));
  EXPECT_EQ(ring.Current().KeyID(), Kid(2));
  EXPECT_TRUE(Is(ring.Rotate(), ErrNoStagedKey));

  auto token = ring.Issue({"s", "a", "f", "", ""}, seconds(60));
  ASSERT_TRUE(token.ok());
  EXPECT_NE(HeaderOf(*token).find(Kid(2)), std::string::npos);
  // PKCS#1 v1.5 signatures are deterministic, so the ring's signature must equal key 2's own, byte
  // for byte.
  EXPECT_EQ(ring.Sign("payload").value(), signers_[2].Sign("payload").value());

  clock_.Advance(hours(1));
  ring.Stage(signers_[1]);
  ASSERT_TRUE(ring.Rotate().ok());
  EXPECT_EQ(Kids(ring), (std::vector{Kid(1), Kid(0), Kid(2)}));  // retired in order of retirement
}

TEST_F(KeyRingTest, PruneDropsKeysWhoseTimeHasCome) {
  KeyRing ring(signers_[0], hours(24), clock_);
  ring.Stage(signers_[1]);
  ASSERT_TRUE(ring.Rotate().ok());  // key 0 retires at start + 24h
  clock_.Advance(hours(1));
  ring.Stage(signers_[2]);
  ASSERT_TRUE(ring.Rotate().ok());  // key 1 retires at start + 25h
  ASSERT_EQ(Kids(ring), (std::vector{Kid(2), Kid(0), Kid(1)}));

  // This is one nanosecond before key 0's retire time of start + 24h, so nothing may be dropped
  // yet.
  clock_.Set(TimePoint(seconds(1700000000)) + hours(24) - std::chrono::nanoseconds(1));
  ring.Prune();
  EXPECT_EQ(Kids(ring), (std::vector{Kid(2), Kid(0), Kid(1)}));

  clock_.Advance(std::chrono::nanoseconds(1));  // exactly key 0's time
  EXPECT_EQ(Kids(ring).size(), 3u);             // JWKS alone never prunes
  ring.Prune();
  EXPECT_EQ(Kids(ring), (std::vector{Kid(2), Kid(1)}));

  // At start + 29h, key 1's time of start + 25h has passed, leaving only the current key.
  clock_.Advance(hours(5));
  ring.Prune();
  EXPECT_EQ(Kids(ring), (std::vector{Kid(2)}));
}

}  // namespace
}  // namespace velmo::token
