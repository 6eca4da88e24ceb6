// The HTTP section of the configuration.
#pragma once

#include <cstdint>
#include <string>

namespace velmo::server {

struct Config {
  // Not read by the server; kept for deployments that name their host.
  std::string hostname;
  // The interface to listen on; empty means every interface.
  std::string listen_address;
  // The TCP port; 0 lets the system choose.
  std::int64_t port = 0;
};

}  // namespace velmo::server
