/*
 * Exercises the identity Service against in-memory fakes that obey the Store contract: memoryStore
 * holds rows in a map keyed by id, fakeRealms answers the registration toggle, and
 * recordingNotifier and recordingEvents append to one shared journal so the order of mails and
 * events across both can be asserted. countingHasher wraps a cheap bcrypt to count hash and
 * compare calls, to remember the last comparison and to simulate a full hashing queue. The fixture
 * wires these into Service with a FakeClock. Each test arranges rows directly, calls the service,
 * then inspects stored rows, journal entries, hasher counters and captured log lines.
 */
#include "identity/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "servicekit/logs/capture.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::identity {
namespace {

using namespace std::chrono_literals;

// What the registry answers for a realm id that names no realm.
inline constexpr Error ErrRealmNotFound{"app not found"};
// Injected as a lookup fault in the authentication cases, where the service must still answer
// ErrInvalidCredentials.
inline constexpr Error ErrDatabaseDown{"connection refused"};

// The fixture enables registration for kRealm and disables it for kOtherRealm; any other realm id
// is unknown to fakeRealms.
constexpr std::string_view kRealm = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kOtherRealm = "22222222-2222-4222-8222-222222222222";

// Letter case folded the way the real store's lower() folds ASCII.
std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An in-memory identity table with the same rules as the real one. Faults are injected per
// operation.
class memoryStore final : public Store {
 public:
  // The injected fault is checked before the duplicate scan, so a set fail_create wins even over a
  // taken address.
  Status Create(const Context&, const Identity& identity) override {
    std::lock_guard lock(mu_);
    if (fail_create) return *fail_create;
    for (const auto& [id, row] : rows_) {
      if (row.realm_id == identity.realm_id && folded(row.email) == folded(identity.email)) {
        return ErrEmailTaken;
      }
    }
    // Verified, disabled and full name are forced to their column defaults, so whatever the
    // service puts in those fields is dropped, as the Store contract says.
    Identity row = identity;
    row.email_verified = false;
    row.disabled = false;
    row.full_name.clear();
    // Rows are keyed by id; an insert with an existing id replaces that row rather than failing.
    rows_[row.id] = row;
    return OkStatus();
  }
  // Ignores the realm and has no injected fault, unlike the realm-scoped lookups.
  Result<Identity> GetByID(const Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(std::string(id));
    if (it == rows_.end()) return ErrNotFound;
    return it->second;
  }
  Result<Identity> GetByRealmEmail(const Context&, std::string_view realm_id,
                                   std::string_view email) override {
    std::lock_guard lock(mu_);
    // fail_lookup affects only this lookup, which is the one the authentication path uses.
    if (fail_lookup) return *fail_lookup;
    // Scans in id order and returns the first row of the realm whose folded address matches.
    for (const auto& [id, row] : rows_) {
      if (row.realm_id == realm_id && folded(row.email) == folded(email)) return row;
    }
    return ErrNotFound;
  }
  Result<Identity> GetInRealm(const Context&, std::string_view realm_id,
                              std::string_view id) override {
    std::lock_guard lock(mu_);
    // find returns null both for a missing id and for an id stored under another realm, so both
    // answer ErrNotFound.
    Identity* row = find(realm_id, id);
    if (row == nullptr) return ErrNotFound;
    return *row;
  }
  Result<std::vector<Identity>> ListByRealm(const Context&, std::string_view realm_id) override {
    std::lock_guard lock(mu_);
    std::vector<Identity> out;
    // Rows come out in map order, which is id order.
    for (const auto& [id, row] : rows_) {
      if (row.realm_id == realm_id) out.push_back(row);
    }
    return out;
  }
  // Records the query; answers the realm's identities in id order, up to the limit, with More
  // set when some were left out. The matching and ordering rules are the real store's to test.
  Result<Page> SearchByRealm(const Context&, std::string_view realm_id,
                             const PageQuery& query) override {
    std::lock_guard lock(mu_);
    // The query is recorded before any filtering, so even a call that matches nothing leaves an
    // entry for the tests to inspect.
    queries.push_back(query);
    Page page;
    for (const auto& [id, row] : rows_) {
      if (row.realm_id != realm_id) continue;
      // total counts every row of the realm; with three rows and limit 2 the page holds two
      // identities, total is 3 and more is true.
      ++page.total;
      if (page.identities.size() < static_cast<size_t>(query.limit)) {
        page.identities.push_back(row);
      } else {
        page.more = true;
      }
    }
    return page;
  }
  Result<Identity> UpdateEmail(const Context&, std::string_view realm_id, std::string_view id,
                               std::string_view email) override {
    return update(realm_id, id, [&](Identity& row) {
      // Computed before the address is overwritten: verification survives only a byte-identical
      // address, so "Ada@x" to "ada@x" clears it.
      row.email_verified = row.email_verified && row.email == email;
      row.email = email;
    });
  }
  Result<Identity> SetDisabled(const Context&, std::string_view realm_id, std::string_view id,
                               bool disabled) override {
    return update(realm_id, id, [&](Identity& row) { row.disabled = disabled; });
  }
  Result<Identity> UpdatePassword(const Context&, std::string_view realm_id, std::string_view id,
                                  std::string_view hash) override {
    return update(realm_id, id, [&](Identity& row) { row.password_hash = hash; });
  }
  Result<Identity> UpdateFullName(const Context&, std::string_view realm_id, std::string_view id,
                                  std::string_view full_name) override {
    return update(realm_id, id, [&](Identity& row) { row.full_name = full_name; });
  }
  Result<Identity> SetEmailVerified(const Context&, std::string_view realm_id,
                                    std::string_view id) override {
    return update(realm_id, id, [&](Identity& row) { row.email_verified = true; });
  }
  Status Delete(const Context&, std::string_view realm_id, std::string_view id) override {
    std::lock_guard lock(mu_);
    // Not-found is decided before ownership, so an id from another realm answers ErrNotFound even
    // if it owns realms.
    if (find(realm_id, id) == nullptr) return ErrNotFound;
    // An owner's row is left in place, matching the contract that ErrOwnsRealms keeps the
    // identity.
    if (realm_owners.count(std::string(id)) != 0) return ErrOwnsRealms;
    rows_.erase(std::string(id));
    return OkStatus();
  }

  // Test controls; set before the service runs.
  std::optional<Status> fail_create;
  std::optional<Status> fail_lookup;
  // Ids listed here make Delete fail with ErrOwnsRealms.
  std::set<std::string> realm_owners;
  std::vector<PageQuery> queries;  // what SearchByRealm was asked, in order

  // Direct access for arranging and checking rows.
  void Put(const Identity& identity) {
    std::lock_guard lock(mu_);
    rows_[identity.id] = identity;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    rows_.clear();
  }
  std::vector<Identity> All() {
    std::lock_guard lock(mu_);
    std::vector<Identity> out;
    for (const auto& [id, row] : rows_) out.push_back(row);
    return out;
  }

 private:
  // The caller must hold mu_; the pointer is into rows_ and stays valid only while the lock is
  // held and the row is not erased.
  Identity* find(std::string_view realm_id, std::string_view id) {
    auto it = rows_.find(std::string(id));
    if (it == rows_.end() || it->second.realm_id != realm_id) return nullptr;
    return &it->second;
  }
  template <typename F>
  Result<Identity> update(std::string_view realm_id, std::string_view id, F change) {
    std::lock_guard lock(mu_);
    Identity* row = find(realm_id, id);
    if (row == nullptr) return ErrNotFound;
    change(*row);
    return *row;
  }

  std::mutex mu_;
  std::map<std::string, Identity> rows_;  // guarded by mu_
};

// Unlocked: the map is filled in the fixture constructor before the service runs and only read
// afterwards.
class fakeRealms final : public Realms {
 public:
  Result<bool> RegistrationEnabled(const Context&, std::string_view realm_id) override {
    auto it = enabled.find(std::string(realm_id));
    // An unknown realm is an error, not a false toggle, so the service can tell "closed" from
    // "missing".
    if (it == enabled.end()) return ErrRealmNotFound;
    return it->second;
  }
  std::map<std::string, bool> enabled;
};

// Records every notification and event, in order, in one shared journal.
struct journal {
  std::mutex mu;
  std::vector<std::string> entries;
  void Add(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
  }
};

class recordingNotifier final : public Notifier {
 public:
  explicit recordingNotifier(journal& j) : journal_(j) {}
  Status SendVerification(const Context&, std::string_view realm_id, std::string_view identity_id,
                          std::string_view email) override {
    // The entry is written before the configured status is returned, so a failing send still
    // appears in the journal.
    journal_.Add("verification " + std::string(realm_id) + " " + std::string(identity_id) + " " +
                 std::string(email));
    return fail;
  }
  // Has no status to return, so an advisory mail can never fail a registration.
  void SendAccountExists(const Context&, std::string_view realm_id,
                         std::string_view email) override {
    journal_.Add("account-exists " + std::string(realm_id) + " " + std::string(email));
  }
  Status fail;

 private:
  journal& journal_;
};

class recordingEvents final : public Events {
 public:
  explicit recordingEvents(journal& j) : journal_(j) {}
  Status IdentityRegistered(const Context&, std::string_view realm_id, std::string_view identity_id,
                            std::string_view email) override {
    journal_.Add("registered " + std::string(realm_id) + " " + std::string(identity_id) + " " +
                 std::string(email));
    return fail;
  }
  Status fail;

 private:
  journal& journal_;
};

// A cheap bcrypt that counts its work and keeps the last comparison.
class countingHasher final : public PasswordHasher {
 public:
  Result<std::string> Hash(std::string_view password) const override {
    // Overload is checked before counting, so calls refused as overloaded do not raise the
    // counters.
    if (full) return ErrHashOverloaded;
    ++hashes;
    return inner_.Hash(password);
  }
  Status Compare(std::string_view hash, std::string_view password) const override {
    if (full) return ErrHashOverloaded;
    ++compares;
    Status s = inner_.Compare(hash, password);
    // The counters are atomics, but the hash and outcome pair must change together, so it sits
    // under mu_.
    std::lock_guard lock(mu_);
    last_hash_ = hash;
    last_outcome_ = s;
    return s;
  }
  // The hash and the outcome of the last comparison.
  std::pair<std::string, Status> LastCompare() const {
    std::lock_guard lock(mu_);
    return {last_hash_, last_outcome_};
  }
  mutable std::atomic<int> hashes{0};
  mutable std::atomic<int> compares{0};
  // Every call finds the queue full.
  std::atomic<bool> full{false};

 private:
  // Cost 4 keeps the tests fast; Compare still checks hashes made at any cost, including the
  // service's own.
  BcryptHasher inner_{4};
  mutable std::mutex mu_;
  mutable std::string last_hash_;  // guarded by mu_
  mutable Status last_outcome_;    // guarded by mu_
};

// Captures log lines for the lifetime of the test.
using logCapture = logs::LogCapture;

class IdentityServiceTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: journal_ precedes notifier_ and events_, which keep a
  // reference to it, and service_ comes last so every collaborator exists when it is constructed.
  IdentityServiceTest()
      : clock_(TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14))),
        notifier_(journal_),
        events_(journal_),
        service_(store_, realms_, notifier_, events_, clock_, hasher_) {
    realms_.enabled[std::string(kRealm)] = true;
    realms_.enabled[std::string(kOtherRealm)] = false;
  }

  // An identity stored directly, with `password` hashed.
  Identity Seed(std::string_view realm_id, std::string_view email, std::string_view password,
                bool disabled = false, bool verified = true) {
    // Goes straight to the store and hashes with its own BcryptHasher, so seeding leaves hasher_'s
    // counters at zero and sends nothing.
    Identity identity;
    identity.id = NewUUID();
    identity.realm_id = realm_id;
    identity.email = email;
    identity.password_hash = *BcryptHasher(4).Hash(password);
    identity.disabled = disabled;
    identity.email_verified = verified;
    identity.created_at = clock_.Now();
    store_.Put(identity);
    return identity;
  }

  Context ctx_;
  FakeClock clock_;
  memoryStore store_;
  fakeRealms realms_;
  journal journal_;
  recordingNotifier notifier_;
  recordingEvents events_;
  countingHasher hasher_;
  Service service_;
};

TEST_F(IdentityServiceTest, RegisterNewAddressStoresThenVerifiesThenEmits) {
  // A fresh address in an enabled realm takes the full path: insert, then verification mail, then
  // registered event.
  ASSERT_TRUE(service_.Register(ctx_, kRealm, "ada@example.com", "pass phrase").ok());

  auto rows = store_.All();
  ASSERT_EQ(rows.size(), 1u);
  const Identity& row = rows[0];
  EXPECT_TRUE(IsUUID(row.id));
  // The id must be in lower-case hex form, not merely any valid UUID text.
  EXPECT_EQ(row.id.find_first_of("ABCDEF"), std::string::npos) << "canonical lower-case text";
  EXPECT_EQ(row.realm_id, kRealm);
  EXPECT_EQ(row.email, "ada@example.com");
  EXPECT_FALSE(row.email_verified);
  EXPECT_EQ(row.created_at, clock_.Now());
  EXPECT_TRUE(BcryptHasher(4).Compare(row.password_hash, "pass phrase").ok());

  const std::string tail = std::string(kRealm) + " " + row.id + " ada@example.com";
  EXPECT_EQ(journal_.entries,
            (std::vector<std::string>{"verification " + tail, "registered " + tail}));
}

// Journals where a transaction begins and how it ends, around the fixture's collaborators.
class journalledTransactions final : public Transactions {
 public:
  journalledTransactions(journal& j, Store& store, Notifier& notifier, Events& events)
      : journal_(j), store_(store), notifier_(notifier), events_(events) {}
  Status Run(const Context&, std::string_view realm_id,
             const std::function<Status(Store&, Notifier&, Events&)>& body) override {
    journal_.Add("begin " + std::string(realm_id));
    Status s = body(store_, notifier_, events_);
    journal_.Add(s.ok() ? "commit" : "rollback");
    return s;
  }

 private:
  journal& journal_;
  Store& store_;
  Notifier& notifier_;
  Events& events_;
};

// The identity, its verification mail and its event are written in one transaction: a failure
// of any of them ends it without a commit and fails the registration.
TEST_F(IdentityServiceTest, RegistrationWritesInOneTransaction) {
  // Registration now runs inside journalledTransactions, so begin, commit and rollback markers
  // appear in the same journal as mails and events.
  journalledTransactions tx(journal_, store_, notifier_, events_);
  service_.UseTransactions(tx);
  static constexpr Error ErrQueueDown{"queue down"};
  struct Case {
    const char* name;
    Status* fail;  // the collaborator that fails, or null
    bool ok;
    // The new id is unknown until Register runs, so expected entries carry "ID", which is replaced
    // afterwards.
    std::vector<std::string> journal;  // with ID for the new identity's id
  };
  const std::string realm(kRealm);
  const Case cases[] = {
      {"all written",
       nullptr,
       true,
       {"begin " + realm, "verification " + realm + " ID ada@example.com",
        "registered " + realm + " ID ada@example.com", "commit"}},
      {"mail not queued",
       &notifier_.fail,
       false,
       {"begin " + realm, "verification " + realm + " ID ada@example.com", "rollback"}},
      {"event not queued",
       &events_.fail,
       false,
       {"begin " + realm, "verification " + realm + " ID ada@example.com",
        "registered " + realm + " ID ada@example.com", "rollback"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty store and both collaborators succeeding; without Clear the
    // second case would hit a taken address.
    journal_.entries.clear();
    store_.Clear();
    notifier_.fail = OkStatus();
    events_.fail = OkStatus();
    if (c.fail != nullptr) *c.fail = ErrQueueDown;
    Status s = service_.Register(ctx_, kRealm, "ada@example.com", "pass phrase");
    EXPECT_EQ(s.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(s, ErrQueueDown)) << s.text();
    }
    std::vector<std::string> want = c.journal;
    // The fake transaction only journals a rollback and undoes nothing, so even a failed case
    // leaves its row and the id can be read back.
    const std::string id = store_.All().empty() ? "" : store_.All()[0].id;
    for (std::string& w : want) {
      if (const size_t at = w.find(" ID "); at != std::string::npos) w.replace(at + 1, 2, id);
    }
    EXPECT_EQ(journal_.entries, want);
  }
  // A taken address rolls back and only then mails the advisory.
  journal_.entries.clear();
  // The store is not cleared here, so the last case's row makes this address taken; the advisory
  // follows the rollback, outside the transaction.
  notifier_.fail = OkStatus();
  events_.fail = OkStatus();
  ASSERT_TRUE(service_.Register(ctx_, kRealm, "ada@example.com", "pass phrase").ok());
  EXPECT_EQ(journal_.entries,
            (std::vector<std::string>{"begin " + realm, "rollback",
                                      "account-exists " + realm + " ada@example.com"}));
}

TEST_F(IdentityServiceTest, RegisterTakenAddressSendsOnlyTheAdvisory) {
  // Seeded with its own hasher, so the single hash counted below is the one Register does on the
  // taken path.
  Identity existing = Seed(kRealm, "ada@example.com", "original");

  ASSERT_TRUE(service_.Register(ctx_, kRealm, "ada@example.com", "attacker").ok());

  EXPECT_EQ(journal_.entries, (std::vector<std::string>{"account-exists " + std::string(kRealm) +
                                                        " ada@example.com"}));
  auto rows = store_.All();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].password_hash, existing.password_hash);
  // The taken path does the same hashing work as the new one.
  EXPECT_EQ(hasher_.hashes.load(), 1);
}

TEST_F(IdentityServiceTest, RegisterRefusedBeforeAnythingIsDone) {
  struct Case {
    const char* name;
    std::string_view realm;
    const Error* want;
    bool logs_toggle_failure;
  };
  // A closed realm is refused quietly; an unknown realm also logs the toggle failure with the
  // realm id and the error text.
  const Case cases[] = {
      {"toggle off", kOtherRealm, &ErrRegistrationDisabled, false},
      {"unknown realm", "33333333-3333-4333-8333-333333333333", &ErrRealmNotFound, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logCapture logs;
    Status s = service_.Register(ctx_, c.realm, "ada@example.com", "pass phrase");
    EXPECT_TRUE(Is(s, *c.want)) << s.text();
    EXPECT_TRUE(store_.All().empty());
    EXPECT_TRUE(journal_.entries.empty());
    // No hash is computed, so the refusal precedes the password work.
    EXPECT_EQ(hasher_.hashes.load(), 0);
    if (c.logs_toggle_failure) {
      ASSERT_EQ(logs.Messages(), std::vector<std::string>{"Failed to read registration toggle"});
      auto line = nlohmann::json::parse(logs.Lines()[0]);
      EXPECT_EQ(line["realm_id"], c.realm);
      EXPECT_EQ(line["error"], "app not found");
    } else {
      EXPECT_TRUE(logs.Lines().empty());
    }
  }
}

TEST_F(IdentityServiceTest, RegisterTrimsAndTakesOtherLetterCaseAsTheSameAddress) {
  // The first form is trimmed of its space and tab and stored in its own case; the next two fold
  // to the same address and each get only the advisory, addressed as typed.
  for (const char* email : {" Ada@Example.com\t", "ada@example.com", "ADA@EXAMPLE.COM "}) {
    ASSERT_TRUE(service_.Register(ctx_, kRealm, email, "pass phrase").ok());
  }
  ASSERT_EQ(store_.All().size(), 1u);
  EXPECT_EQ(store_.All()[0].email, "Ada@Example.com");
  EXPECT_EQ(
      journal_.entries,
      (std::vector<std::string>{
          "verification " + std::string(kRealm) + " " + store_.All()[0].id + " Ada@Example.com",
          "registered " + std::string(kRealm) + " " + store_.All()[0].id + " Ada@Example.com",
          "account-exists " + std::string(kRealm) + " ada@example.com",
          "account-exists " + std::string(kRealm) + " ADA@EXAMPLE.COM"}));
}

TEST_F(IdentityServiceTest, AddressesThatAreNotOneAddressAreRefusedBeforeAnythingHappens) {
  Identity ada = Seed(kRealm, "ada@example.com", "pw");
  // Empty, bare name, doubled @, inner space and empty domain are each refused before any hashing,
  // mail or store change.
  for (const char* email : {"", "ada", "ada@@example.com", "a da@example.com", "ada@"}) {
    SCOPED_TRACE(email);
    EXPECT_TRUE(Is(service_.Register(ctx_, kRealm, email, "pass phrase"), ErrInvalidEmail));
    EXPECT_TRUE(Is(service_.AdminCreate(ctx_, kRealm, email, "pass phrase"), ErrInvalidEmail));
    EXPECT_TRUE(Is(service_.SetEmail(ctx_, kRealm, ada.id, email), ErrInvalidEmail));
    // A lookup by an invalid address answers ErrNotFound instead of ErrInvalidEmail.
    EXPECT_TRUE(Is(service_.FindByRealmEmail(ctx_, kRealm, email), ErrNotFound));
  }
  EXPECT_EQ(hasher_.hashes.load(), 0);
  EXPECT_TRUE(journal_.entries.empty());
  ASSERT_EQ(store_.All().size(), 1u);
  EXPECT_EQ(store_.All()[0].email, "ada@example.com");
}

TEST_F(IdentityServiceTest, RegisterReturnsOtherInsertFailuresWithoutSendingAnything) {
  // A store failure other than a taken address keeps its code through Register and stops before
  // any mail or event.
  store_.fail_create = Status::Message("deadlock detected", "40P01");
  Status s = service_.Register(ctx_, kRealm, "ada@example.com", "pass phrase");
  EXPECT_EQ(s.code(), "40P01");
  EXPECT_TRUE(journal_.entries.empty());
}

// One password policy for every operation that sets a password, checked before anything else:
// no hash, no lookup of the current password, no write, no email.
TEST_F(IdentityServiceTest, EveryNewPasswordMeetsOnePolicyBeforeAnythingHappens) {
  Identity ada = Seed(kRealm, "ada@example.com", "current password");
  // Refused: empty, seven ASCII characters, seven two-byte characters (length counts characters,
  // not bytes), 73 bytes, and an embedded NUL.
  const std::string refused[] = {
      "",
      "seven77",
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",  // 7 characters in 14 bytes
      std::string(73, 'p'),
      std::string("nul\0inside", 10),
  };
  for (const std::string& password : refused) {
    struct Case {
      const char* name;
      std::function<Status()> run;
    };
    // The closed-realm case shows that the policy check precedes even the toggle, and
    // ChangePassword is given the right current password so only the new one can fail.
    const Case cases[] = {
        {"Register", [&] { return service_.Register(ctx_, kRealm, "new@example.com", password); }},
        {"Register into a closed realm",
         [&] { return service_.Register(ctx_, kOtherRealm, "new@example.com", password); }},
        {"AdminCreate",
         [&] { return service_.AdminCreate(ctx_, kRealm, "new@example.com", password).status(); }},
        {"ResetPassword",
         [&] { return service_.ResetPassword(ctx_, kRealm, ada.id, password).status(); }},
        {"ChangePassword",
         [&] {
           return service_.ChangePassword(ctx_, kRealm, ada.id, "current password", password);
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + ::testing::PrintToString(password));
      logCapture logs;
      EXPECT_TRUE(Is(c.run(), ErrPasswordPolicy));
      EXPECT_TRUE(logs.Lines().empty());
    }
  }
  // Across every refused password and operation, no hash or compare ran, the stored hash is
  // unchanged and nothing was sent.
  EXPECT_EQ(hasher_.hashes.load(), 0);
  EXPECT_EQ(hasher_.compares.load(), 0);
  EXPECT_EQ(store_.All().size(), 1u);
  EXPECT_EQ(store_.All()[0].password_hash, ada.password_hash);
  EXPECT_TRUE(journal_.entries.empty());

  // The bounds themselves are accepted: 8 characters (here in 16 bytes) and 72 bytes.
  const std::string shortest = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  // Eight two-byte characters are 16 bytes, meeting the eight-character minimum; 72 ASCII bytes
  // sit exactly at the byte maximum.
  ASSERT_TRUE(service_.Register(ctx_, kRealm, "min@example.com", shortest).ok());
  EXPECT_TRUE(service_.Authenticate(ctx_, kRealm, "min@example.com", shortest).ok());
  ASSERT_TRUE(service_.Register(ctx_, kRealm, "max@example.com", std::string(72, 'p')).ok());
  EXPECT_TRUE(service_.Authenticate(ctx_, kRealm, "max@example.com", std::string(72, 'p')).ok());
}

TEST_F(IdentityServiceTest, AuthenticateFailuresLookAlikeAndCostOneComparison) {
  Seed(kRealm, "ada@example.com", "right");
  Seed(kRealm, "off@example.com", "right", /*disabled=*/true);
  struct Case {
    const char* name;
    std::string email;
    std::string password;
    std::string log_message;
    bool store_down = false;
  };
  // Every failure reports ErrInvalidCredentials and costs exactly one comparison; only the log
  // message tells them apart, and a 73-byte password is a mismatch here rather than a policy
  // error.
  const Case cases[] = {
      {"unknown address", "nobody@example.com", "right", "Identity not found during auth"},
      {"not an address", "ada@example.com@", "right", "Identity not found during auth"},
      {"store failure", "ada@example.com", "right", "Identity not found during auth", true},
      {"wrong password", "ada@example.com", "wrong", "Password mismatch"},
      {"over-long password", "ada@example.com", std::string(73, 'r'), "Password mismatch"},
      {"disabled", "off@example.com", "right", "Disabled identity attempted login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logCapture logs;
    if (c.store_down) store_.fail_lookup = Status(ErrDatabaseDown);
    // The counter is reset per case, and the lookup fault is cleared right after the call so later
    // cases reach a working store.
    hasher_.compares = 0;
    auto got = service_.Authenticate(ctx_, kRealm, c.email, c.password);
    store_.fail_lookup.reset();

    EXPECT_TRUE(Is(got, ErrInvalidCredentials));
    EXPECT_EQ(hasher_.compares.load(), 1);
    if (c.log_message == "Identity not found during auth") {
      // A miss must do a real cost-10 comparison: a malformed stand-in hash would be refused at
      // once and make a miss cheaper than a wrong password.
      const auto [hash, outcome] = hasher_.LastCompare();
      EXPECT_EQ(hash.size(), 60u);
      EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
      EXPECT_TRUE(Is(outcome, ErrPasswordMismatch)) << outcome.text();
    }
    ASSERT_EQ(logs.Messages(), std::vector<std::string>{c.log_message});
    auto line = nlohmann::json::parse(logs.Lines()[0]);
    EXPECT_EQ(line["realm_id"], kRealm);
    // The log carries the realm id but neither an error field, the address nor the password.
    EXPECT_FALSE(line.contains("error"));
    EXPECT_EQ(logs.All().find(c.email), std::string::npos);
    EXPECT_EQ(logs.All().find(c.password), std::string::npos);
  }
}

TEST_F(IdentityServiceTest, AuthenticateAcceptsUnverifiedIdentity) {
  // Seeded enabled but unverified: verification is not needed to sign in.
  Identity fresh = Seed(kRealm, "new@example.com", "right", false, /*verified=*/false);
  auto got = service_.Authenticate(ctx_, kRealm, "new@example.com", "right");
  ASSERT_TRUE(got.ok()) << got.status().text();
  EXPECT_EQ(got->id, fresh.id);
  // The same address in another realm is another account.
  EXPECT_TRUE(Is(service_.Authenticate(ctx_, kOtherRealm, "new@example.com", "right"),
                 ErrInvalidCredentials));
}

TEST_F(IdentityServiceTest, AdminCreateIgnoresTheToggleAndSendsNothing) {
  auto created = service_.AdminCreate(ctx_, kOtherRealm, "ada@example.com", "pass phrase");
  ASSERT_TRUE(created.ok()) << created.status().text();
  EXPECT_EQ(created->realm_id, kOtherRealm);
  EXPECT_EQ(created->created_at, clock_.Now());
  EXPECT_TRUE(journal_.entries.empty());
  EXPECT_TRUE(
      Is(service_.AdminCreate(ctx_, kOtherRealm, "ada@example.com", "pass phrase"), ErrEmailTaken));
}

TEST_F(IdentityServiceTest, ChangePassword) {
  Identity ada = Seed(kRealm, "ada@example.com", "old");

  // A wrong current password is refused and leaves the stored hash untouched; the right password
  // in another realm is not found.
  EXPECT_TRUE(Is(service_.ChangePassword(ctx_, kRealm, ada.id, "wrong", "new pass phrase"),
                 ErrInvalidCredentials));
  EXPECT_EQ(store_.All()[0].password_hash, ada.password_hash);
  EXPECT_TRUE(Is(service_.ChangePassword(ctx_, kOtherRealm, ada.id, "old", "new pass phrase"),
                 ErrNotFound));

  ASSERT_TRUE(service_.ChangePassword(ctx_, kRealm, ada.id, "old", "new pass phrase").ok());
  EXPECT_TRUE(service_.Authenticate(ctx_, kRealm, "ada@example.com", "new pass phrase").ok());
  EXPECT_FALSE(service_.Authenticate(ctx_, kRealm, "ada@example.com", "old").ok());
}

TEST_F(IdentityServiceTest, ResetPasswordNeedsNoOldPassword) {
  Identity ada = Seed(kRealm, "ada@example.com", "forgotten");
  auto updated = service_.ResetPassword(ctx_, kRealm, ada.id, "fresh pass phrase");
  ASSERT_TRUE(updated.ok());
  EXPECT_TRUE(service_.Authenticate(ctx_, kRealm, "ada@example.com", "fresh pass phrase").ok());
  EXPECT_TRUE(
      Is(service_.ResetPassword(ctx_, kOtherRealm, ada.id, "fresh pass phrase"), ErrNotFound));
}

TEST_F(IdentityServiceTest, EraseWithPassword) {
  Identity owner = Seed(kRealm, "owner@example.com", "pw");
  Identity ada = Seed(kRealm, "Ada@example.com", "pw");
  store_.realm_owners.insert(owner.id);

  // Checks go in order: a wrong password or wrong realm stops before the store; a right password
  // reaches Delete, which then refuses a realm owner.
  EXPECT_TRUE(Is(service_.EraseWithPassword(ctx_, kRealm, ada.id, "wrong"), ErrInvalidCredentials));
  EXPECT_TRUE(Is(service_.EraseWithPassword(ctx_, kOtherRealm, ada.id, "pw"), ErrNotFound));
  // The password check passes; the store refuses and the owner stays.
  EXPECT_TRUE(Is(service_.EraseWithPassword(ctx_, kRealm, owner.id, "pw"), ErrOwnsRealms));
  EXPECT_EQ(store_.All().size(), 2u);

  auto erased = service_.EraseWithPassword(ctx_, kRealm, ada.id, "pw");
  ASSERT_TRUE(erased.ok());
  // The erased identity's address comes back as stored, with its original letter case.
  EXPECT_EQ(*erased, "Ada@example.com");
  EXPECT_TRUE(Is(service_.Get(ctx_, ada.id), ErrNotFound));
}

// A current password that could not be checked for overload is not a wrong one: the caller
// answers "try again" rather than "incorrect".
TEST_F(IdentityServiceTest, AFullHashingQueueIsNoWrongCurrentPassword) {
  Identity ada = Seed(kRealm, "ada@example.com", "old");
  hasher_.full = true;
  EXPECT_TRUE(Is(service_.ChangePassword(ctx_, kRealm, ada.id, "old", "new pass phrase"),
                 ErrHashOverloaded));
  EXPECT_TRUE(Is(service_.EraseWithPassword(ctx_, kRealm, ada.id, "old"), ErrHashOverloaded));
  EXPECT_EQ(store_.All().size(), 1u);
  EXPECT_EQ(store_.All()[0].password_hash, ada.password_hash);
}

TEST_F(IdentityServiceTest, SearchCursorContinuesAfterThePagesLastIdentity) {
  Seed(kRealm, "a@example.com", "pw");
  // The first identity gets an earlier creation time while the other two share one, so a position
  // needs the time and the id together.
  clock_.Advance(1500us);
  Seed(kRealm, "b@example.com", "pw");
  Seed(kRealm, "c@example.com", "pw");

  Result<CursorPage> first = service_.SearchInRealm(ctx_, kRealm, "Example", 2, "");
  ASSERT_TRUE(first.ok()) << first.status().text();
  ASSERT_EQ(first->identities.size(), 2u);
  EXPECT_EQ(first->total, 3);
  // Two of three matches fit the page, so the store reports more and the service issues a cursor.
  ASSERT_FALSE(first->next_cursor.empty());
  ASSERT_EQ(store_.queries.size(), 1u);
  // The search text reaches the store as given, letter case included.
  EXPECT_EQ(store_.queries[0].email_contains, "Example");
  EXPECT_FALSE(store_.queries[0].after.has_value());

  // The cursor brings back exactly the last identity's position.
  ASSERT_TRUE(service_.SearchInRealm(ctx_, kRealm, "Example", 2, first->next_cursor).ok());
  ASSERT_EQ(store_.queries.size(), 2u);
  ASSERT_TRUE(store_.queries[1].after.has_value());
  EXPECT_EQ(store_.queries[1].after->id, first->identities.back().id);
  EXPECT_EQ(store_.queries[1].after->created_at, first->identities.back().created_at);

  // A page that holds the rest has no cursor.
  Result<CursorPage> all = service_.SearchInRealm(ctx_, kRealm, "", 3, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->next_cursor, "");
}

TEST_F(IdentityServiceTest, SearchRefusesForeignCursorsAndClampsTheLimit) {
  const std::string uuid = NewUUID();
  // The cases show the cursor is base64url text of an unsigned time of bounded length, a colon and
  // a UUID; anything else is ErrInvalidCursor.
  const struct {
    const char* name;
    std::string cursor;
  } bad[] = {
      {"not base64url", "%%%"},
      {"no colon", Base64URLEncode("123" + uuid)},
      {"no time", Base64URLEncode(":" + uuid)},
      {"signed time", Base64URLEncode("-1:" + uuid)},
      {"time too long", Base64URLEncode("9999999999999999999:" + uuid)},
      {"not a uuid", Base64URLEncode("123:abc")},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(service_.SearchInRealm(ctx_, kRealm, "", 10, c.cursor), ErrInvalidCursor));
  }
  // A refused cursor never reaches the store.
  EXPECT_TRUE(store_.queries.empty());

  // Limits are clamped into range: 0 becomes 1 and 5000 becomes kMaxPageLimit.
  ASSERT_TRUE(service_.SearchInRealm(ctx_, kRealm, "", 0, "").ok());
  ASSERT_TRUE(service_.SearchInRealm(ctx_, kRealm, "", 5000, "").ok());
  ASSERT_EQ(store_.queries.size(), 2u);
  EXPECT_EQ(store_.queries[0].limit, 1);
  EXPECT_EQ(store_.queries[1].limit, kMaxPageLimit);
}

TEST_F(IdentityServiceTest, AuthenticateFindsTheAddressTrimmedInAnyLetterCase) {
  // Stored in mixed case; each lookup is trimmed and matched in any letter case, so all three
  // forms find the same identity.
  Identity ada = Seed(kRealm, "Ada@Example.com", "right");
  for (const char* email : {"Ada@Example.com", "ada@example.com", " ADA@EXAMPLE.COM\n"}) {
    SCOPED_TRACE(email);
    auto got = service_.Authenticate(ctx_, kRealm, email, "right");
    ASSERT_TRUE(got.ok()) << got.status().text();
    EXPECT_EQ(got->id, ada.id);
  }
}

}  // namespace
}  // namespace velmo::identity
