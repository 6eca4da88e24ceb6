// The delivery log endpoints: the owner of an app lists what was sent to its webhook URL, reads
// one delivery with the payload that was signed, and queues any delivery again. Behind the
// console guard; another owner's app answers 404 like a missing one.
#pragma once

#include "registry/service.hpp"
#include "servicekit/server/http.hpp"
#include "webhook/service.hpp"

namespace velmo::webhook {

// GET /api/v1/apps/:id/webhook-deliveries?status=pending|delivered|failed&limit=50&cursor=…
// 200 {"deliveries":[…],"next_cursor":"…"} newest first; 400 for a status, limit (1–200) or
// cursor that is not one; 404 "app not found".
server::Handle ListDeliveriesHandler(registry::AppManager& apps, DeliveryLog& log);
// GET /api/v1/apps/:id/webhook-deliveries/:deliveryId: the delivery with its `payload` object.
// 404 "app not found" or "delivery not found".
server::Handle GetDeliveryHandler(registry::AppManager& apps, DeliveryLog& log);
// POST /api/v1/apps/:id/webhook-deliveries/:deliveryId/retry: 202 {"status":"queued"}, the
// delivery due now. 404 as for the detail.
server::Handle RetryDeliveryHandler(registry::AppManager& apps, DeliveryLog& log);

}  // namespace velmo::webhook
