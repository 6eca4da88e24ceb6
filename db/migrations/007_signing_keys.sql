-- The signing keys of the access-token and webhook rings, shared by every server on this
-- database. A staged key is published before it signs; a retired key stays published until the
-- tokens it signed have expired. private_key is PEM text, or its AES-256-GCM sealed form when
-- sealed is true.
CREATE TABLE signing_key (
    kid         text PRIMARY KEY,
    ring        text NOT NULL CHECK (ring IN ('access', 'webhook')),
    state       text NOT NULL CHECK (state IN ('staged', 'current', 'retired')),
    private_key bytea NOT NULL,
    sealed      boolean NOT NULL,
    created_at  timestamptz NOT NULL,
    promoted_at timestamptz,
    retired_at  timestamptz
);

-- At most one current and one staged key per ring.
CREATE UNIQUE INDEX signing_key_current ON signing_key (ring) WHERE state = 'current';
CREATE UNIQUE INDEX signing_key_staged ON signing_key (ring) WHERE state = 'staged';
