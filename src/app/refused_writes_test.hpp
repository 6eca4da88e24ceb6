// Test support: a table that refuses every write, as an unavailable table would, to see what a
// failed write leaves behind when it comes in the middle of a change.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "servicekit/db/connection.hpp"

namespace velmo::app::testing {

// The tables a change writes its mail and its events to, and the sessions it ends.
enum class Outbox { kMail, kWebhook, kSessions };

// While it lives, every insert, update and delete on the table fails with "writes refused"
// (SQLSTATE 57P03), on every connection of the schema's pool.
class refusedWrites final {
 public:
  refusedWrites(db::Connection& pool, Outbox table) : pool_(pool), table_(table) {
    EXPECT_TRUE(pool_.Exec(Context(), kRefuseFunction).ok());
    EXPECT_TRUE(pool_.Exec(Context(), pick(kRefuseMail, kRefuseWebhook, kRefuseSessions)).ok());
  }
  ~refusedWrites() {
    EXPECT_TRUE(pool_.Exec(Context(), pick(kAllowMail, kAllowWebhook, kAllowSessions)).ok());
  }
  refusedWrites(const refusedWrites&) = delete;
  refusedWrites& operator=(const refusedWrites&) = delete;

 private:
  static constexpr std::string_view kRefuseFunction =
      "CREATE OR REPLACE FUNCTION refuse_writes() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'writes refused' USING ERRCODE = '57P03'; END $$";
  static constexpr std::string_view kRefuseMail =
      "CREATE TRIGGER refuse_writes BEFORE INSERT OR UPDATE OR DELETE ON mail_outbox "
      "FOR EACH STATEMENT EXECUTE FUNCTION refuse_writes()";
  static constexpr std::string_view kAllowMail = "DROP TRIGGER refuse_writes ON mail_outbox";
  static constexpr std::string_view kRefuseWebhook =
      "CREATE TRIGGER refuse_writes BEFORE INSERT OR UPDATE OR DELETE ON webhook_deliveries "
      "FOR EACH STATEMENT EXECUTE FUNCTION refuse_writes()";
  static constexpr std::string_view kAllowWebhook =
      "DROP TRIGGER refuse_writes ON webhook_deliveries";
  static constexpr std::string_view kRefuseSessions =
      "CREATE TRIGGER refuse_writes BEFORE INSERT OR UPDATE OR DELETE ON refresh_tokens "
      "FOR EACH STATEMENT EXECUTE FUNCTION refuse_writes()";
  static constexpr std::string_view kAllowSessions = "DROP TRIGGER refuse_writes ON refresh_tokens";

  std::string_view pick(std::string_view mail, std::string_view webhook,
                        std::string_view sessions) const {
    if (table_ == Outbox::kMail) return mail;
    return table_ == Outbox::kWebhook ? webhook : sessions;
  }

  db::Connection& pool_;
  const Outbox table_;
};

}  // namespace velmo::app::testing
