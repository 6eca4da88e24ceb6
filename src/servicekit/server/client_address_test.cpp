#include "servicekit/server/client_address.hpp"

#include <gtest/gtest.h>

namespace velmo::server {
namespace {

TEST(ClientAddressTest, TrustsOnlyTheEntriesItsProxiesAdded) {
  struct Case {
    std::string remote;
    std::string xff;
    int hops;
    std::string want;
  };
  const Case cases[] = {
      // The nearest proxy appends the address it saw: everything left of it is the client's.
      {"127.0.0.1:5000", "203.0.113.7, 10.0.0.1", 1, "10.0.0.1"},
      {"127.0.0.1:5000", "1.2.3.4, 203.0.113.7", 1, "203.0.113.7"},
      {"[::1]:5000", " 1.2.3.4 ,203.0.113.7 ", 1, "203.0.113.7"},
      {"", "203.0.113.7", 1, "203.0.113.7"},
      // Two proxies: the second from the right; a shorter list gives its left-most entry.
      {"127.0.0.1:5000", "1.2.3.4, 203.0.113.7, 10.0.0.1", 2, "203.0.113.7"},
      {"127.0.0.1:5000", "203.0.113.7", 3, "203.0.113.7"},
      {"127.0.0.1:5000", " 203.0.113.7 , 10.0.0.1", 5, "203.0.113.7"},
      // No trusted proxy: the header is never believed.
      {"127.0.0.1:5000", "203.0.113.7", 0, "127.0.0.1"},
      {"127.0.0.1:5000", "203.0.113.7", -1, "127.0.0.1"},
      // Only a loopback peer is a proxy.
      {"192.0.2.10:5000", "203.0.113.7, 10.0.0.1", 1, "192.0.2.10"},
      {"127.0.0.2:5000", "203.0.113.7", 1, "127.0.0.2"},
      {"[2001:db8::1]:443", "203.0.113.7", 1, "2001:db8::1"},
      {"127.0.0.1:5000", "", 1, "127.0.0.1"},
      {"[::1]:5000", "", 1, "::1"},
      {"192.0.2.10", "203.0.113.7", 1, "192.0.2.10"},  // no port: the whole text is the host
      {"not-an-address", "", 1, "not-an-address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " / " + c.xff + " / " + std::to_string(c.hops));
    Request r;
    r.remote_addr = c.remote;
    if (!c.xff.empty()) r.headers.Add("X-Forwarded-For", c.xff);
    EXPECT_EQ(ClientAddress(r, c.hops), c.want);
  }
}

}  // namespace
}  // namespace velmo::server
