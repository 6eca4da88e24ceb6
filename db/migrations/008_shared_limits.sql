-- The counters every server on this database shares, so that a limit holds however many servers
-- answer: the password-failure lockout and the rate-limit buckets. They are UNLOGGED: written
-- often, worth nothing after a database crash (the counts start again) and never replicated.

-- One row per (client address, realm, email) digest.
CREATE UNLOGGED TABLE login_attempt (
    key          bytea PRIMARY KEY,
    failures     bigint NOT NULL,
    in_progress  bigint NOT NULL,
    locked_until timestamptz,
    last_seen    timestamptz NOT NULL,
    -- The latest reservation: counts in progress older than the reservation timeout are void.
    reserved_at  timestamptz NOT NULL,
    -- What the latest statement decided for its caller: 0 reserved, 1 locked, 2 busy.
    verdict      smallint NOT NULL,
    -- Whether the latest finished check locked the key.
    just_locked  boolean NOT NULL
);

-- One token bucket per key of a scope ('ip', 'mail', ...); tokens in millionths.
CREATE UNLOGGED TABLE rate_bucket (
    scope      text NOT NULL,
    key        bytea NOT NULL,
    tokens     bigint NOT NULL,
    updated_at timestamptz NOT NULL,
    PRIMARY KEY (scope, key)
);
