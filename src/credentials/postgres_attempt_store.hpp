// The lockout's attempt counts in PostgreSQL, shared by every server on the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "credentials/lockout.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::credentials {

// How long a reservation may stay unfinished before it is taken for one whose server died
// mid-check and stops counting as in progress: far longer than any password check takes.
inline constexpr std::chrono::minutes kLockoutReservationTimeout{5};

// The table login_attempt: a check reserved on any server counts for all of them, and a lock set
// by one is seen by every other at its next check. Each call is one statement; the policy is
// the memory table's (NewMemoryAttemptStore) without its size bound, since Cleanup removes quiet
// keys. Fails with the database's errors. Safe for concurrent use; `conn` must outlive it.
std::unique_ptr<AttemptStore> NewPostgresAttemptStore(db::Connection& conn,
                                                      int64_t allowed_failures,
                                                      std::chrono::nanoseconds lockout_duration);

}  // namespace velmo::credentials
