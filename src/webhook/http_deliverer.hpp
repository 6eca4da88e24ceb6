// The deliverer that speaks HTTP: libcurl, limited to http and https, and to addresses on the
// public internet unless private networks are allowed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "webhook/service.hpp"

namespace velmo::webhook {

// The request could not be completed: no usable URL, no connection, a timeout, a cancelled
// context. The status's text says which.
inline constexpr Error ErrDelivery{"webhook: delivery failed"};

// Why `address` (an IPv4 or IPv6 address in text form) must not receive a webhook: "loopback",
// "private", "link-local", "multicast", "unspecified" (IPv4-mapped IPv6 addresses are judged as
// the IPv4 address they carry), or nullopt for an address on the public internet. Text that is
// no address is "unspecified".
std::optional<std::string_view> RefusedAddressClass(std::string_view address);

class httpDeliverer final : public Deliverer {
 public:
  // `timeout` bounds each request as a whole, from connecting to the end of the answer.
  // `allow_private_networks` lets requests reach every address RefusedAddressClass refuses.
  httpDeliverer(std::chrono::milliseconds timeout, bool allow_private_networks);
  httpDeliverer(const httpDeliverer&) = delete;
  httpDeliverer& operator=(const httpDeliverer&) = delete;

  // Redirects are not followed (a 3xx answer is a failed attempt) and no proxy is used; the
  // answer's body is not read. The address every connection goes to is checked after the name
  // is resolved, and the connection is made to exactly that address, so a name that resolves
  // differently a second time cannot slip past. Fails with ErrRefusedAddress (the text names
  // the address and its class) or ErrDelivery with curl's reason. Safe for concurrent use:
  // each call has a client of its own.
  Result<int> Deliver(const Context& ctx, const std::string& url,
                      const std::map<std::string, std::string>& headers,
                      const std::string& body) override;

 private:
  const std::chrono::milliseconds timeout_;
  const bool allow_private_networks_;
};

}  // namespace velmo::webhook
