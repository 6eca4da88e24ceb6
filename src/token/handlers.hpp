// The key-set and discovery endpoints: public, read-only, no guard.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "servicekit/server/http.hpp"
#include "token/key_ring.hpp"
#include "token/signer.hpp"

namespace velmo::token {

// GET /.well-known/jwks.json: {"keys":[...]} with the keys of every ring, in list order, neither
// sorted nor de-duplicated. The rings must outlive the handler; the encoded body is kept and
// built again only when a ring's Generation() moves.
server::Handle JWKSHandler(std::vector<const KeyRing*> rings);

// GET /.well-known/openid-configuration (and /.well-known/oauth-authorization-server): the
// discovery document for `issuer`, members in lexicographic order, with endpoint URLs made by
// appending each path to `base_url` as it stands.
server::Handle DiscoveryHandler(const std::string& issuer, const std::string& base_url);

namespace detail {

// Sets Content-Type "application/json", leaves the status alone (200 unless already set) and
// writes `value` as compact JSON followed by one line feed.
void writeJSON(server::ResponseWriter& w, const nlohmann::ordered_json& value);
// The same for a value already encoded by our JSON writer.
void writeEncodedJSON(server::ResponseWriter& w, std::string_view body);

}  // namespace detail
}  // namespace velmo::token
