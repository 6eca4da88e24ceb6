-- The periodic clean-up finds finished outbox rows by when they finished (a row is delivered or
-- sent, or failed for good, never both).
CREATE INDEX webhook_deliveries_finished_idx
    ON webhook_deliveries (COALESCE(delivered_at, failed_at));
CREATE INDEX mail_outbox_finished_idx ON mail_outbox (COALESCE(sent_at, failed_at));
