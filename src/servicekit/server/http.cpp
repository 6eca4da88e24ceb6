#include "servicekit/server/http.hpp"

#include "base/json.hpp"

namespace velmo::server {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string_view ParamByName(const Params& params, std::string_view name) {
  for (const auto& p : params) {
    if (p.name == name) return p.value;
  }
  return {};
}

void WriteJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = json::Encode(value);
  body += '\n';
  w.Write(body);
}

void WriteJSONError(ResponseWriter& w, int status, std::string_view message) {
  WriteJSON(w, status, nlohmann::ordered_json{{"error", message}});
}

std::optional<nlohmann::json> DecodeJSONObject(std::string_view body, size_t limit) {
  if (body.size() > limit) return std::nullopt;
  nlohmann::json v;
  if (!json::Parse(body, v)) return std::nullopt;
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) return std::nullopt;
  return v;
}

bool DecodeTextMembers(std::string_view body, size_t limit,
                       std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  std::optional<nlohmann::json> v = DecodeJSONObject(body, limit);
  if (!v) return false;
  bool ok = true;
  for (const auto& [name, out] : members) {
    const auto it = v->find(name);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) {
      ok = false;
      continue;
    }
    *out = it->get<std::string>();
  }
  return ok;
}

}  // namespace velmo::server
