/*
 * Implements the email-token store with four SQL statements run through the shared connection. The
 * statements insert a token, consume an open token in one conditional UPDATE, delete expired or
 * used rows in bounded batches, and end the open tokens of one identity and purpose. Purposes are
 * stored as the text from PurposeText.
 */
#include "email/postgres_store.hpp"

#include <string>

#include "email/errors.hpp"

namespace velmo::email {
namespace {

constexpr std::string_view kInsertToken =
    "INSERT INTO email_tokens (token_hash, realm_id, identity_id, purpose, expires_at, "
    "created_at) VALUES ($1, $2, $3, $4, $5, $6)";
// Test and marking in one statement, so two consumers of one token cannot both win.
constexpr std::string_view kConsumeToken =
    "UPDATE email_tokens SET used_at = $4 "
    "WHERE token_hash = $1 AND purpose = $2 AND used_at IS NULL AND expires_at > $3 "
    "RETURNING token_hash, realm_id, identity_id, purpose, used_at, expires_at, created_at";

// A bounded batch: the subquery picks the rows, skipping those another deleter holds.
constexpr std::string_view kDeleteSpentTokens =
    "DELETE FROM email_tokens WHERE token_hash IN (SELECT token_hash FROM email_tokens "
    "WHERE expires_at < $1 OR used_at < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)";
constexpr std::string_view kEndOpenTokens =
    "UPDATE email_tokens SET used_at = $3 "
    "WHERE identity_id = $1 AND purpose = $2 AND used_at IS NULL";

}  // namespace

// Any purpose other than Reset maps to "verification".
std::string_view PurposeText(Purpose purpose) {
  return purpose == Purpose::Reset ? "reset" : "verification";
}

Status postgresStore::Create(const Context& ctx, const Token& token) {
  auto r = conn_.Exec(ctx, kInsertToken,
                      {token.token_hash, token.realm_id, token.identity_id,
                       PurposeText(token.purpose), token.expires_at, token.created_at});
  return r.status();
}

Result<Token> postgresStore::Consume(const Context& ctx, std::string_view token_hash,
                                     Purpose purpose, TimePoint now) {
  Token token;
  std::string purpose_text;
  // Both now parameters are the same instant: $3 rules out tokens whose expiry is at or before it,
  // and $4 becomes used_at.
  Status s = conn_.QueryRow(ctx, kConsumeToken, {token_hash, PurposeText(purpose), now, now})
                 .Scan(token.token_hash, token.realm_id, token.identity_id, purpose_text,
                       token.used_at, token.expires_at, token.created_at);
  if (!s.ok()) {
    // No rows covers an unknown hash, another purpose, an earlier use and an expired token alike,
    // so callers cannot tell these apart.
    if (Is(s, db::ErrNoRows)) return ErrTokenInvalid;
    return s;
  }
  // purpose_text is read only to fill the scan; the returned purpose is the one asked for.
  token.purpose = purpose;  // the statement matched on it
  return token;
}

Result<int64_t> postgresStore::DeleteSpent(const Context& ctx, TimePoint cutoff, int64_t limit) {
  // The result is the number of rows removed, at most limit, because the subquery's LIMIT bounds
  // the set.
  return db::RowsAffected(conn_.Exec(ctx, kDeleteSpentTokens, {cutoff, limit}));
}

Status postgresStore::EndOpen(const Context& ctx, std::string_view identity_id, Purpose purpose,
                              TimePoint now) {
  // Only tokens still open are marked, with used_at set to now; tokens already used keep their
  // first use time.
  return conn_.Exec(ctx, kEndOpenTokens, {identity_id, PurposeText(purpose), now}).status();
}

}  // namespace velmo::email
