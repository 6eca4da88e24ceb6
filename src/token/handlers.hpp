// The key-set and discovery endpoints: public, read-only, no guard.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "servicekit/server/http.hpp"
#include "token/signer.hpp"

namespace velmo::token {

// GET /.well-known/jwks.json: {"keys":[...]} with the keys of every set, in list order, neither
// sorted nor de-duplicated. The sets must outlive the handler and are read on every request.
server::Handle JWKSHandler(std::vector<const KeySet*> sets);

// GET /.well-known/openid-configuration (and /.well-known/oauth-authorization-server): the
// discovery document for `issuer`, members in lexicographic order, with endpoint URLs made by
// appending each path to `base_url` as it stands.
server::Handle DiscoveryHandler(std::string issuer, std::string base_url);

namespace detail {

// Sets Content-Type "application/json", leaves the status alone (200 unless already set) and
// writes `value` as compact JSON followed by one line feed.
void writeJSON(server::ResponseWriter& w, const nlohmann::ordered_json& value);
// The same for a value already encoded by our JSON writer.
void writeEncodedJSON(server::ResponseWriter& w, std::string_view body);

}  // namespace detail
}  // namespace velmo::token
