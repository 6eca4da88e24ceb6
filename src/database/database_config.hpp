// The database section of the configuration.
#pragma once

#include <string>

namespace velmo::database {

struct Config {
  // The PostgreSQL connection string (URI or key=value form).
  std::string url;
};

}  // namespace velmo::database
