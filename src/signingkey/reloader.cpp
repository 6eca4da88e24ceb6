#include "signingkey/reloader.hpp"

#include "base/ticker.hpp"

namespace velmo::signingkey {

Reloader::Reloader(Service& service, token::KeyRing* access, std::string access_fingerprint,
                   token::KeyRing* webhook, std::string webhook_fingerprint,
                   token::Verifier& verifier, const logs::Logger& log)
    : service_(service),
      access_(access),
      webhook_(webhook),
      verifier_(verifier),
      log_(log),
      access_fingerprint_(std::move(access_fingerprint)),
      webhook_fingerprint_(std::move(webhook_fingerprint)) {}

Reloader::~Reloader() {
  cancel_->Cancel();
  if (thread_.joinable()) thread_.join();
}

Status Reloader::reload(const Context& ctx, Ring ring, token::KeyRing& target,
                        std::string& fingerprint, token::Verifier* verifier) {
  auto loaded = service_.Load(ctx, ring, fingerprint);
  if (!loaded.ok()) {
    log_.Warn("Failed to reload signing keys",
              {{"ring", std::string(RingName(ring))}, logs::Err(loaded.status())});
    return loaded.status();
  }
  if (!loaded->has_value()) return OkStatus();
  LoadedRing& r = **loaded;
  const std::string kid = r.current.KeyID();
  const size_t keys = 1 + (r.staged ? 1 : 0) + r.retired.size();
  if (verifier != nullptr) {
    // Trusted before anything signs with it, so that no token of this server is ever refused.
    token::JWKS trusted = r.current.JWKS();
    if (r.staged) trusted.keys.push_back(r.staged->JWKS().keys.front());
    for (const token::RetiredKey& k : r.retired) trusted.keys.push_back(k.key.JWKS().keys.front());
    if (Status s = verifier->Trust(trusted); !s.ok()) {
      log_.Warn("Failed to reload signing keys",
                {{"ring", std::string(RingName(ring))}, logs::Err(s)});
      return s;
    }
  }
  target.Replace(std::move(r.current), std::move(r.staged), std::move(r.retired));
  fingerprint = std::move(r.fingerprint);
  log_.Info("Signing keys loaded",
            {{"ring", std::string(RingName(ring))}, {"kid", kid}, {"keys", keys}});
  return OkStatus();
}

Status Reloader::Pass(const Context& ctx) {
  Status first = OkStatus();
  if (access_ != nullptr) {
    first = reload(ctx, Ring::kAccess, *access_, access_fingerprint_, &verifier_);
  }
  if (webhook_ != nullptr) {
    Status s = reload(ctx, Ring::kWebhook, *webhook_, webhook_fingerprint_, nullptr);
    if (first.ok()) first = s;
  }
  return first;
}

void Reloader::Start(std::chrono::nanoseconds interval) {
  const Context ctx = Context().WithCancel(cancel_);
  thread_ = std::thread(
      [this, ctx, interval] { RunEvery(ctx, interval, [this, &ctx] { (void)Pass(ctx); }); });
}

}  // namespace velmo::signingkey
