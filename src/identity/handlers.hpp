// The identity endpoints: HTTP in, HTTP out. The subject of every guarded route is the identity
// the access token names (recorded in the request context by the guard); no identity id is ever
// taken from the request. The handlers hold no state of their own.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "identity/identity.hpp"
#include "identity/service.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::identity {

// What the profile route needs: one identity by id.
class Reader {
 public:
  virtual ~Reader() = default;
  // The identity with this id in any realm; ErrNotFound when there is none, or the store's
  // error. Safe to call from many threads.
  virtual Result<Identity> Get(const Context& ctx, std::string_view id) = 0;
};

// The identity service seen as a Reader.
class ServiceReader final : public Reader {
 public:
  // `service` must outlive the reader.
  explicit ServiceReader(Service& service) : service_(service) {}
  Result<Identity> Get(const Context& ctx, std::string_view id) override {
    return service_.Get(ctx, id);
  }

 private:
  Service& service_;
};

// GET /api/v1/me, behind the console guard: 200 with {"id","realm_id","email","email_verified"}
// of the signed-in identity; any failure to read it, not-found included, is 500
// {"error":"failed to load profile"}. `reader` must outlive the handle.
server::Handle Me(Reader& reader);

}  // namespace velmo::identity
