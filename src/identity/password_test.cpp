#include "identity/password.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "identity/errors.hpp"

namespace velmo::identity {
namespace {

// The lowest bcrypt cost keeps these fast; cost only changes the number of rounds.
constexpr int kTestCost = 4;

TEST(BcryptHasherTest, VerifiesKnownHashesOfEveryVariant) {
  // Published bcrypt test vectors. The last two show why the variant prefix matters: for a
  // password with 8-bit bytes the historical "$2a$" gives a different digest than "$2b$"/"$2y$".
  struct Case {
    std::string hash;
    std::string password;
  };
  const Case cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
      {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85.", "\xff\xff\xa3"},
  };
  BcryptHasher hasher(kTestCost);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_TRUE(hasher.Compare(c.hash, c.password).ok());
    EXPECT_TRUE(Is(hasher.Compare(c.hash, c.password + "x"), ErrPasswordMismatch));
  }
  // The same digest under the other prefix is a different hash.
  EXPECT_TRUE(Is(hasher.Compare("$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e",
                                "\xff\xff\xa3"),
                 ErrPasswordMismatch));
}

TEST(BcryptHasherTest, HashesInTheStandardFormAtTheConfiguredCost) {
  BcryptHasher hasher;  // production cost
  auto hash = hasher.Hash("correct horse");
  ASSERT_TRUE(hash.ok()) << hash.status().text();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  EXPECT_TRUE(hasher.Compare(*hash, "correct horse").ok());
  EXPECT_TRUE(Is(hasher.Compare(*hash, "correct horsE"), ErrPasswordMismatch));

  BcryptHasher cheap(kTestCost);
  auto again = cheap.Hash("correct horse");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->substr(0, 7), "$2b$04$");
  EXPECT_NE(again->substr(7, 22), hash->substr(7, 22)) << "every hash gets a fresh salt";
  // A hash of another cost verifies with any hasher: the cost is read from the hash.
  EXPECT_TRUE(hasher.Compare(*again, "correct horse").ok());
}

TEST(BcryptHasherTest, ConcurrentCallsOnTheHashingThreadsEachGetTheirOwnAnswer) {
  BcryptHasher hasher(kTestCost, 2);
  constexpr int kCalls = 12;
  std::vector<std::string> hashes(kCalls);
  std::vector<int> right(kCalls), wrong(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      const std::string password = "password " + std::to_string(i);
      hashes[i] = hasher.Hash(password).value();
      right[i] = hasher.Compare(hashes[i], password).ok();
      wrong[i] = Is(hasher.Compare(hashes[i], password + "x"), ErrPasswordMismatch);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(right[i]);
    EXPECT_TRUE(wrong[i]);
    for (int j = 0; j < i; ++j) EXPECT_NE(hashes[i], hashes[j]);
  }
}

TEST(BcryptHasherTest, RefusesPasswordsItWouldTruncate) {
  BcryptHasher hasher(kTestCost);
  const std::string max(72, 'a');
  auto hash = hasher.Hash(max);
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(hasher.Compare(*hash, max).ok());

  // Past 72 bytes bcrypt would ignore the rest, so max + anything would match the same hash.
  const std::string too_long = max + "b";
  EXPECT_TRUE(Is(hasher.Hash(too_long), ErrPasswordTooLong));
  EXPECT_TRUE(Is(hasher.Compare(*hash, too_long), ErrPasswordTooLong));

  // The C interface would stop at the NUL and hash only "abc".
  const std::string with_nul("abc\0def", 7);
  EXPECT_TRUE(Is(hasher.Hash(with_nul), ErrPasswordHasNul));
  auto abc = hasher.Hash("abc");
  ASSERT_TRUE(abc.ok());
  EXPECT_TRUE(Is(hasher.Compare(*abc, with_nul), ErrPasswordHasNul));
}

TEST(BcryptHasherTest, RejectsHashesThatAreNotBcrypt) {
  BcryptHasher hasher(kTestCost);
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  const std::string cases[] = {
      "",
      "*",
      "U*U",
      good.substr(0, 59),                                                 // truncated
      good + "W",                                                         // too long
      "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",     // unknown variant
      "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",     // cost out of range
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC!E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",     // not the bcrypt alphabet
      "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/xxxxxxxxxxxxxxxxxxxxxxxxxxxxx",  // another algorithm
  };
  for (const std::string& hash : cases) {
    SCOPED_TRACE(hash);
    EXPECT_TRUE(Is(hasher.Compare(hash, "U*U"), ErrHashMalformed));
  }
}

}  // namespace
}  // namespace velmo::identity
