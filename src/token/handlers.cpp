/*
 * Serves the published key set and the discovery document as JSON. Every call of one JWKS handler
 * shares a single jwksBody. On each request it sums the rings' generations, and it merges and
 * re-encodes the keys only when that sum differs from the one last encoded, or when nothing is
 * encoded yet. The encoded text is handed out through a shared pointer, so a request keeps its
 * body even if another request rebuilds it. The discovery handler encodes its document once, when
 * it is created, and captures the text.
 */
#include "token/handlers.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/json.hpp"

namespace velmo::token {

namespace detail {

// The body and its line feed are joined into one string, so the writer receives a single Write
// call.
void writeEncodedJSON(server::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  std::string out;
  out.reserve(body.size() + 1);
  out += body;
  out += '\n';
  w.Write(out);
}

void writeJSON(server::ResponseWriter& w, const nlohmann::ordered_json& value) {
  writeEncodedJSON(w, json::Encode(value));
}

}  // namespace detail

namespace {

// The encoded key set with its line break, rebuilt only when a set's generation moves.
class jwksBody {
 public:
  explicit jwksBody(std::vector<const KeyRing*> rings) : rings_(std::move(rings)) {}

  // Returns the encoded set, rebuilding it under mu_ only when the summed generation has moved.
  std::shared_ptr<const std::string> Get() {
    uint64_t generation = 0;
    // The generations are read before the keys are. If a ring changes in between, the body is
    // stored under the older sum and is rebuilt on the next call. Reading them in the other order
    // could keep a stale body under a new sum.
    for (const KeyRing* ring : rings_) generation += ring->Generation();
    std::lock_guard lock(mu_);
    // Fresh rings all start at generation 0, so their sum of 0 equals the initial generation_ of
    // 0. Without the !body_ test the first call would never build a body.
    if (!body_ || generation != generation_) {
      JWKS all;
      for (const KeyRing* ring : rings_) {
        JWKS keys = ring->JWKS();
        all.keys.insert(all.keys.end(), std::make_move_iterator(keys.keys.begin()),
                        std::make_move_iterator(keys.keys.end()));
      }
      // The line feed is added once per rebuild rather than on every request.
      body_ = std::make_shared<const std::string>(EncodeJWKS(all) + "\n");
      generation_ = generation;
    }
    return body_;
  }

 private:
  const std::vector<const KeyRing*> rings_;
  std::mutex mu_;
  std::shared_ptr<const std::string> body_;  // guarded by mu_
  uint64_t generation_ = 0;                  // guarded by mu_
};

}  // namespace

server::Handle JWKSHandler(std::vector<const KeyRing*> rings) {
  // Copies of the returned handler share one cache through this pointer.
  auto body = std::make_shared<jwksBody>(std::move(rings));
  return [body](server::ResponseWriter& w, server::Request&, const server::Params&) {
    // Holding the pointer keeps this text alive even if a concurrent Get replaces body_.
    const std::shared_ptr<const std::string> text = body->Get();
    w.Header().Set("Content-Type", "application/json");
    w.Write(*text);
  };
}

server::Handle DiscoveryHandler(const std::string& issuer, const std::string& base_url) {
  // Nothing in the document changes after start-up, so it is encoded once.
  nlohmann::ordered_json doc;
  using array = nlohmann::ordered_json;
  doc["authorization_endpoint"] = base_url + "/authorize";
  doc["claims_supported"] = array::array(
      {"aud", "auth_time", "email", "email_verified", "exp", "iat", "iss", "name", "nonce", "sub"});
  doc["code_challenge_methods_supported"] = array::array({"S256"});
  doc["grant_types_supported"] = array::array({"authorization_code", "refresh_token"});
  doc["id_token_signing_alg_values_supported"] = array::array({"RS256"});
  doc["issuer"] = issuer;
  doc["jwks_uri"] = base_url + "/.well-known/jwks.json";
  doc["response_modes_supported"] = array::array({"query"});
  doc["response_types_supported"] = array::array({"code"});
  doc["revocation_endpoint"] = base_url + "/oauth/revoke";
  doc["scopes_supported"] = array::array({"openid", "email", "profile"});
  doc["subject_types_supported"] = array::array({"public"});
  doc["token_endpoint"] = base_url + "/api/v1/token";
  doc["token_endpoint_auth_methods_supported"] =
      array::array({"client_secret_basic", "client_secret_post", "none"});
  doc["userinfo_endpoint"] = base_url + "/userinfo";
  return [body = json::Encode(doc)](server::ResponseWriter& w, server::Request&,
                                    const server::Params&) { detail::writeEncodedJSON(w, body); };
}

}  // namespace velmo::token
