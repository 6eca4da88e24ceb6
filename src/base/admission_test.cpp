/*
 * Checks that Take refuses once the limit is held, that Release and moves give each place back
 * exactly once, and that threads racing for places never get more than the limit between them.
 */
#include "base/admission.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmo {
namespace {

TEST(AdmissionTest, PlacesAreBoundedAndComeBackOnEveryPath) {
  std::atomic<size_t> count{0};
  {
    Admission a = Admission::Take(count, 2);
    Admission b = Admission::Take(count, 2);
    Admission refused = Admission::Take(count, 2);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(refused);
    EXPECT_EQ(count.load(), 2u);
    b.Release();
    b.Release();  // once only
    EXPECT_EQ(count.load(), 1u);
    Admission moved = std::move(a);
    EXPECT_TRUE(moved);
    EXPECT_EQ(count.load(), 1u);
    // Take runs before the assignment, raising count to 2; the move assignment then releases the
    // old place, so count settles at 1.
    moved = Admission::Take(count, 2);  // the old place goes back as the new one is held
    EXPECT_EQ(count.load(), 1u);
  }
  EXPECT_EQ(count.load(), 0u);
  EXPECT_TRUE(Admission::Unbounded());
}

TEST(AdmissionTest, RacingTakersNeverExceedTheLimit) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<size_t> count{0};
    std::atomic<int> granted{0};
    // Eight threads race for three places; after the joins, clearing the vector destroys every
    // granted Admission, which must bring count back to 0.
    std::vector<Admission> held(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        held[static_cast<size_t>(i)] = Admission::Take(count, 3);
        if (held[static_cast<size_t>(i)]) granted.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(granted.load(), 3) << "round " << round;
    held.clear();
    ASSERT_EQ(count.load(), 0u);
  }
}

}  // namespace
}  // namespace velmo
