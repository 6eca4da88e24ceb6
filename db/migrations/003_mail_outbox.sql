-- Mail waiting to be sent. Rows are written in the request that wants the mail, and worked off
-- by the server's mail workers.
CREATE TABLE mail_outbox (
    id uuid PRIMARY KEY,
    recipient text NOT NULL,
    subject text NOT NULL,
    -- Emptied once the message is sent or has failed for good: it holds single-use links.
    body text NOT NULL,
    -- The request that queued the message, carried on to the log lines about it.
    request_id text NOT NULL DEFAULT '',
    attempts integer NOT NULL,
    next_attempt_at timestamptz NOT NULL,
    sent_at timestamptz,
    failed_at timestamptz,
    last_error text,
    created_at timestamptz NOT NULL
);

-- The workers' queue: pending rows by due time.
CREATE INDEX mail_outbox_due_idx ON mail_outbox (next_attempt_at)
    WHERE sent_at IS NULL AND failed_at IS NULL;
