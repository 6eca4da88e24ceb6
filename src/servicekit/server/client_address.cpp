#include "servicekit/server/client_address.hpp"

namespace velmo::server {

namespace {

// The host of "host:port" or "[v6]:port"; the whole text when it has no port.
std::string_view peerHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return addr;
    }
    return addr.substr(1, close - 1);
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addr;
  const std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return addr;  // bare IPv6 without brackets
  return host;
}

}  // namespace

std::string ClientAddress(const Request& r, int trusted_proxy_hops) {
  const std::string_view host = peerHost(r.remote_addr);
  if (trusted_proxy_hops <= 0 || !(host.empty() || host == "127.0.0.1" || host == "::1")) {
    return std::string(host);
  }
  std::string_view xff = r.headers.Get("X-Forwarded-For");
  if (xff.empty()) return std::string(host);
  // Walk from the right: the hops-th entry, or the left-most when the list is shorter.
  for (int hop = 1;; ++hop) {
    const size_t comma = xff.rfind(',');
    if (comma == std::string_view::npos || hop == trusted_proxy_hops) {
      return std::string(TrimOWS(comma == std::string_view::npos ? xff : xff.substr(comma + 1)));
    }
    xff = xff.substr(0, comma);
  }
}

}  // namespace velmo::server
