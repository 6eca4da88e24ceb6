// The background reload of the stored rings: every server promotes what is due and picks up what
// another server or an operator changed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "servicekit/logs/logger.hpp"
#include "signingkey/service.hpp"
#include "token/key_ring.hpp"
#include "token/verifier.hpp"

namespace velmo::signingkey {

// Owns one thread from Start until destruction, which cancels and joins it: destroy the reloader
// before the service, rings and verifier it was given.
class Reloader {
 public:
  // `access` and `webhook` are the rings kept from the database (null: a ring with a configured
  // key, left alone), each loaded with the rows of the fingerprint given beside it;
  // `verifier` is made to trust the access ring's keys after each change.
  Reloader(Service& service, token::KeyRing* access, std::string access_fingerprint,
           token::KeyRing* webhook, std::string webhook_fingerprint, token::Verifier& verifier,
           const logs::Logger& log);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Loads each stored ring now and applies any change. Logs "Signing keys loaded" {ring, kid,
  // keys} for a change, or "Failed to reload signing keys" {ring, error}, which leaves that ring
  // as it was. Returns the first failure. Not to be called while the thread runs.
  Status Pass(const Context& ctx);

  // Runs Pass every `interval` on the reloader's own thread. Call at most once.
  void Start(std::chrono::nanoseconds interval);

 private:
  Status reload(const Context& ctx, Ring ring, token::KeyRing& target, std::string& fingerprint,
                token::Verifier* verifier);

  Service& service_;
  token::KeyRing* access_;
  token::KeyRing* webhook_;
  token::Verifier& verifier_;
  const logs::Logger& log_;
  // Read and written by Pass only, which never runs twice at once.
  std::string access_fingerprint_;
  std::string webhook_fingerprint_;
  std::shared_ptr<CancelSource> cancel_ = std::make_shared<CancelSource>();
  std::thread thread_;
};

}  // namespace velmo::signingkey
