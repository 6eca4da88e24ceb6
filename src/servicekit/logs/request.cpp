#include "servicekit/logs/request.hpp"

#include <cctype>

#include "base/json.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::logs {
namespace {

std::string clientAddress(const server::Request& r) {
  // A proxy's list is kept whole: which of its entries to trust is a deployment question.
  if (std::string_view xff = r.headers.Get("X-Forwarded-For"); !xff.empty()) {
    return std::string(xff);
  }
  return HostOfAddr(r.remote_addr);
}

// Parameters whose values are credentials (emailed-link tokens, authorization codes, client
// secrets, passwords): their values never reach a log line.
bool secretName(std::string_view name) {
  static constexpr std::string_view kSecrets[] = {"token", "code", "client_secret", "password",
                                                  "refresh_token"};
  for (std::string_view secret : kSecrets) {
    if (name.size() != secret.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(name[i])) == secret[i];
    }
    if (same) return true;
  }
  return false;
}

constexpr std::string_view kRedacted = "REDACTED";

void appendText(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  json::AppendString(out, key);
  out += ':';
  json::AppendString(out, value);
}

// The query as received, with the value of every secret parameter replaced; a name that does
// not decode might be one, so its value goes too.
std::string redactQuery(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  while (true) {
    const size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    Result<std::string> decoded = server::QueryUnescape(name);
    if (!pair.empty() && (!decoded.ok() || secretName(*decoded))) {
      out.append(name).append("=").append(kRedacted);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
    raw_query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string HostOfAddr(std::string_view addr) {
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return {};
    }
    const std::string_view host = addr.substr(1, close - 1);
    const std::string_view port = addr.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]:") != std::string_view::npos) {
      return {};
    }
    return std::string(host);
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};  // no port
  const std::string_view host = addr.substr(0, colon);
  // A bare IPv6 address ("::1:80") is ambiguous without brackets.
  if (host.find_first_of(":[]") != std::string_view::npos) return {};
  if (addr.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return {};
  return std::string(host);
}

server::Handle LogRequest(server::Handle next, std::vector<ExtraField> extra) {
  return [next = std::move(next), extra = std::move(extra)](
             server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    const std::string ip = clientAddress(r);

    std::string id(r.headers.Get("X-Request-Id"));
    if (id.empty()) id = RequestIdFromContext(r.ctx);  // the stored id, or a fresh one

    server::RequestTarget target{r.raw_path, r.raw_query};
    if (target.raw_path.empty()) target = server::SplitTarget(r.target);

    std::string endpoint(target.raw_path);
    if (!target.raw_query.empty()) {
      endpoint += '?';
      endpoint += redactQuery(target.raw_query);
    }

    // The request's fields are encoded straight into the logger's text: every request writes
    // this line, and most carry no query and no path parameters.
    std::string fields;
    fields.reserve(192 + endpoint.size() + ip.size());
    appendText(fields, "endpoint", endpoint);
    appendText(fields, "method", r.method);
    appendText(fields, "ip", ip);
    fields += ",\"queryParams\":";
    if (target.raw_query.empty()) {
      fields += "{}";
    } else {
      // Sorted keys; each name keeps its values in arrival order. Pairs that fail to decode are
      // left out, the rest still logged.
      const server::QueryValues parsed = server::ParseQuery(target.raw_query);
      nlohmann::json query = nlohmann::json::object();
      for (const auto& [name, values] : parsed.All()) {
        if (secretName(name)) {
          query[name] = std::vector<std::string>(values.size(), std::string(kRedacted));
        } else {
          query[name] = values;
        }
      }
      json::Append(fields, query);
    }
    fields += ",\"pathParams\":";
    if (params.empty()) {
      fields += "{}";
    } else {
      nlohmann::json path_params = nlohmann::json::object();
      for (const auto& p : params) {
        path_params[p.name] = secretName(p.name) ? std::string(kRedacted) : p.value;
      }
      json::Append(fields, path_params);
    }
    appendText(fields, "requestId", id);
    for (const auto& field : extra) {
      auto [name, value] = field(r, params);
      appendText(fields, name, value);
    }
    const Logger logger = Process().WithEncoded(std::move(fields));

    r.ctx = WithRequestId(WithLogger(r.ctx, logger), id);
    logger.Info("Got request");
    next(w, r, params);
  };
}

}  // namespace velmo::logs
