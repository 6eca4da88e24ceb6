-- Webhook deliveries as the app owner sees them, and claims that several workers share.

-- The app a row was written for: its owner reads the delivery log. Rows written before this
-- column are matched to the app of their realm with the same URL.
ALTER TABLE webhook_deliveries ADD COLUMN app_id uuid REFERENCES app (id) ON DELETE CASCADE;
UPDATE webhook_deliveries d SET app_id = a.id FROM app a
    WHERE a.realm_id = d.realm_id AND a.webhook_url = d.url;

-- The host name of the URL: deliveries in flight are limited per host.
ALTER TABLE webhook_deliveries ADD COLUMN target_host text NOT NULL DEFAULT '';
UPDATE webhook_deliveries SET target_host = lower(coalesce(
    substring(url FROM '^[A-Za-z][A-Za-z0-9+.-]*://(?:[^/?#@]*@)?(\[[^]]*\]|[^/?#:]*)'), ''));

-- The HTTP status of the last attempt; 0 when no answer was had.
ALTER TABLE webhook_deliveries ADD COLUMN last_status integer NOT NULL DEFAULT 0;

-- Set when the last attempt allowed has failed; a retry from the log clears it.
ALTER TABLE webhook_deliveries ADD COLUMN failed_at timestamptz;
UPDATE webhook_deliveries SET failed_at = next_attempt_at
    WHERE delivered_at IS NULL AND attempts >= 12;

DROP INDEX webhook_deliveries_due_idx;
CREATE INDEX webhook_deliveries_due_idx ON webhook_deliveries (next_attempt_at)
    WHERE delivered_at IS NULL AND failed_at IS NULL;
CREATE INDEX webhook_deliveries_app_created_idx ON webhook_deliveries (app_id, created_at, id);
