#include "token/handlers.hpp"

#include <utility>

#include "base/json.hpp"

namespace velmo::token {

namespace detail {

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

server::Handle JWKSHandler(std::vector<const KeySet*> sets) {
  return
      [sets = std::move(sets)](server::ResponseWriter& w, server::Request&, const server::Params&) {
        JWKS all;
        for (const KeySet* set : sets) {
          JWKS keys = set->JWKS();
          all.Keys.insert(all.Keys.end(), std::make_move_iterator(keys.Keys.begin()),
                          std::make_move_iterator(keys.Keys.end()));
        }
        detail::writeEncodedJSON(w, EncodeJWKS(all));
      };
}

server::Handle DiscoveryHandler(std::string issuer, std::string base_url) {
  // Nothing in the document changes after start-up, so it is encoded once.
  nlohmann::ordered_json doc;
  doc["authorization_endpoint"] = base_url + "/authorize";
  doc["grant_types_supported"] =
      nlohmann::ordered_json::array({"authorization_code", "refresh_token"});
  doc["id_token_signing_alg_values_supported"] = nlohmann::ordered_json::array({"RS256"});
  doc["issuer"] = issuer;
  doc["jwks_uri"] = base_url + "/.well-known/jwks.json";
  doc["response_types_supported"] = nlohmann::ordered_json::array({"code"});
  doc["subject_types_supported"] = nlohmann::ordered_json::array({"public"});
  doc["token_endpoint"] = base_url + "/api/v1/token";
  return [body = json::Encode(doc)](server::ResponseWriter& w, server::Request&,
                                    const server::Params&) { detail::writeEncodedJSON(w, body); };
}

}  // namespace velmo::token
