// One identity by id, for whoever needs to read one: the profile route, the ID-token and userinfo
// answers. The identity service implements it.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "identity/identity.hpp"

namespace velmo::identity {

// One identity by id.
class Reader {
 public:
  virtual ~Reader() = default;
  // The identity with this id in any realm; ErrNotFound when there is none, or the store's
  // error. Safe to call from many threads.
  virtual Result<Identity> Get(const Context& ctx, std::string_view id) = 0;
};

}  // namespace velmo::identity
