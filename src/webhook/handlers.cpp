/*
 * HTTP handlers that list, show and retry the webhook deliveries of one app. Each first resolves
 * the app from the path for the calling identity through ownedApp, and returns at once if that has
 * already answered. Deliveries come from DeliveryLog and are rendered by deliveryResponse into
 * JSON objects with a fixed member order. Not-found errors become 404; others are logged and
 * answered with 500.
 */
#include "webhook/handlers.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/guard_context.hpp"
#include "base/encoding.hpp"
#include "registry/errors.hpp"
#include "servicekit/config/integer.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::webhook {
namespace {

using ojson = nlohmann::ordered_json;

// Used when no limit is given. A given limit must lie in 1..kMaxLimit.
constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;

// Absent times become JSON null, present ones RFC 3339 text with nanoseconds.
ojson timeOrNull(const std::optional<TimePoint>& t) {
  if (!t) return nullptr;
  return FormatRFC3339Nano(*t);
}

// ordered_json keeps the members in the order written here. next_attempt_at is shown only while
// the delivery is pending, and is null otherwise.
ojson deliveryResponse(const Delivery& d) {
  return ojson{
      {"id", d.id},
      {"event_id", d.event_id},
      {"event_type", d.event_type},
      {"url", d.url},
      {"status", StatusText(d.Status())},
      {"attempts", d.attempts},
      {"next_attempt_at", d.Status() == DeliveryStatus::kPending
                              ? ojson(FormatRFC3339Nano(d.next_attempt_at))
                              : ojson(nullptr)},
      {"delivered_at", timeOrNull(d.delivered_at)},
      {"last_error", d.last_error},
      {"last_status", d.last_status},
      {"created_at", FormatRFC3339Nano(d.created_at)},
  };
}

// The caller's app from the path, or an answer already written (404 for another owner's app).
std::optional<std::string> ownedApp(registry::AppManager& apps, server::ResponseWriter& w,
                                    server::Request& r, const server::Params& params) {
  const std::string app_id(server::ParamByName(params, "id"));
  // The app is looked up as seen by the calling identity, so another owner's app comes back as not
  // found and gets the same 404 as a missing one.
  Result<registry::App> app = apps.GetApp(r.ctx, auth::IdentityID(r.ctx), app_id);
  if (app.ok()) return app->id;
  if (Is(app, registry::ErrNotFound)) {
    server::WriteJSONError(w, 404, "app not found");
  } else {
    logs::FromContext(r.ctx).Error("Failed to get app", {logs::Err(app.status())});
    server::WriteJSONError(w, 500, "internal error");
  }
  return std::nullopt;
}

// Only ErrDeliveryNotFound is answered as a client error. Any other status is logged through the
// request's logger and hidden behind a 500.
void writeDeliveryError(server::ResponseWriter& w, server::Request& r, const Status& s) {
  if (Is(s, ErrDeliveryNotFound)) return server::WriteJSONError(w, 404, "delivery not found");
  logs::FromContext(r.ctx).Error("Failed to read webhook deliveries", {logs::Err(s)});
  server::WriteJSONError(w, 500, "internal error");
}

}  // namespace

server::Handle ListDeliveriesHandler(registry::AppManager& apps, DeliveryLog& log) {
  return
      [&apps, &log](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
        std::optional<std::string> app_id = ownedApp(apps, w, r, params);
        // On nullopt the response has already been written.
        if (!app_id) return;
        const server::QueryValues query = server::ParseQuery(r.raw_query);
        std::optional<DeliveryStatus> status;
        // An absent or empty status means no filter. Any value other than the three names gets a
        // 400.
        const std::string_view status_text = query.Get("status");
        if (status_text == "pending") {
          status = DeliveryStatus::kPending;
        } else if (status_text == "delivered") {
          status = DeliveryStatus::kDelivered;
        } else if (status_text == "failed") {
          status = DeliveryStatus::kFailed;
        } else if (!status_text.empty()) {
          return server::WriteJSONError(w, 400, "status must be pending, delivered or failed");
        }
        int64_t limit = kDefaultLimit;
        if (query.Has("limit")) {
          Result<int64_t> n = config::ParseInt(query.Get("limit"));
          // For example, limit=0, limit=201 or a non-number all get this same 400.
          if (!n.ok() || *n < 1 || *n > kMaxLimit) {
            return server::WriteJSONError(w, 400, "limit must be between 1 and 200");
          }
          limit = *n;
        }
        Result<DeliveryPage> page =
            log.ListDeliveries(r.ctx, *app_id, status, limit, query.Get("cursor"));
        // Tested before writeDeliveryError, which would log it and answer 500.
        if (Is(page, ErrInvalidCursor)) return server::WriteJSONError(w, 400, "invalid cursor");
        if (!page.ok()) return writeDeliveryError(w, r, page.status());
        ojson list = ojson::array();
        for (const Delivery& d : page->deliveries) list.push_back(deliveryResponse(d));
        server::WriteJSON(
            w, 200, ojson{{"deliveries", std::move(list)}, {"next_cursor", page->next_cursor}});
      };
}

server::Handle GetDeliveryHandler(registry::AppManager& apps, DeliveryLog& log) {
  return
      [&apps, &log](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
        std::optional<std::string> app_id = ownedApp(apps, w, r, params);
        if (!app_id) return;
        Result<Delivery> d =
            log.GetDelivery(r.ctx, *app_id, std::string(server::ParamByName(params, "deliveryId")));
        if (!d.ok()) return writeDeliveryError(w, r, d.status());
        // The stored payload is added as parsed JSON, not as a string. With exceptions off,
        // nlohmann returns a discarded value instead of throwing.
        ojson body = deliveryResponse(*d);
        // The payload is stored as the exact bytes that were signed; it is always a JSON object.
        body["payload"] = ojson::parse(d->payload, nullptr, /*allow_exceptions=*/false);
        server::WriteJSON(w, 200, body);
      };
}

server::Handle RetryDeliveryHandler(registry::AppManager& apps, DeliveryLog& log) {
  return [&apps, &log](server::ResponseWriter& w, server::Request& r,
                       const server::Params& params) {
    std::optional<std::string> app_id = ownedApp(apps, w, r, params);
    if (!app_id) return;
    Status s =
        log.RetryDelivery(r.ctx, *app_id, std::string(server::ParamByName(params, "deliveryId")));
    if (!s.ok()) return writeDeliveryError(w, r, s);
    // Answers 202 with status "queued" once RetryDelivery returns OK.
    server::WriteJSON(w, 202, ojson{{"status", "queued"}});
  };
}

}  // namespace velmo::webhook
