// The deliverer that speaks HTTP: one libcurl client, limited to http and https.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "webhook/service.hpp"

namespace velmo::webhook {

// The request could not be completed: no usable URL, no connection, a timeout, a cancelled
// context. The status's text says which.
inline constexpr Error ErrDelivery{"webhook: delivery failed"};

class httpDeliverer final : public Deliverer {
 public:
  // `timeout` bounds each request as a whole, from connecting to the end of the answer.
  explicit httpDeliverer(std::chrono::milliseconds timeout);
  ~httpDeliverer() override;
  httpDeliverer(const httpDeliverer&) = delete;
  httpDeliverer& operator=(const httpDeliverer&) = delete;

  // Redirects are not followed (a 3xx answer is a failed attempt); the answer's body is not
  // read. Fails with ErrDelivery and curl's reason. Calls are serialised: the one worker posts
  // one delivery at a time and keeps its connections alive between them.
  Result<int> Deliver(const Context& ctx, const std::string& url,
                      const std::map<std::string, std::string>& headers,
                      const std::string& body) override;

 private:
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  void* curl_;  // guarded by mu_; a CURL easy handle
};

}  // namespace velmo::webhook
