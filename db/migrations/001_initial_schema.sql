-- The tables of the service. Identifiers are uuid, times are timestamptz.

CREATE TABLE realm (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name text NOT NULL,
    -- NULL only for the Console Realm. The reference is added below, once identity exists.
    owner_identity_id uuid,
    -- New realms accept sign-ups so that an app works out of the box; owners switch it off.
    registration_enabled boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE identity (
    id uuid PRIMARY KEY,
    realm_id uuid NOT NULL REFERENCES realm (id) ON DELETE CASCADE,
    email text NOT NULL,
    password_hash text NOT NULL,
    email_verified boolean NOT NULL DEFAULT false,
    disabled boolean NOT NULL DEFAULT false,
    full_name text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL,
    CONSTRAINT identity_realm_email_key UNIQUE (realm_id, email)
);

-- An identity that owns a realm cannot be deleted.
ALTER TABLE realm ADD CONSTRAINT realm_owner_identity_id_fkey
    FOREIGN KEY (owner_identity_id) REFERENCES identity (id) ON DELETE RESTRICT;

CREATE TABLE app (
    id uuid PRIMARY KEY,
    -- A realm that still has an app cannot be deleted.
    realm_id uuid NOT NULL REFERENCES realm (id) ON DELETE RESTRICT,
    -- The owner always owns the app's realm too, so this never refuses a delete that the
    -- realm's own reference would allow.
    owner_identity_id uuid NOT NULL REFERENCES identity (id) ON DELETE RESTRICT,
    name text NOT NULL,
    webhook_url text,
    redirect_uris text[] NOT NULL,
    created_at timestamptz NOT NULL
);

CREATE TABLE api_key (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    app_id uuid NOT NULL REFERENCES app (id) ON DELETE CASCADE,
    hash text NOT NULL,
    label text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT api_key_hash_key UNIQUE (hash)
);

CREATE TABLE refresh_tokens (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    family_id uuid NOT NULL,
    identity_id uuid NOT NULL REFERENCES identity (id) ON DELETE CASCADE,
    -- NULL for console sessions. Deleting an app ends its sessions.
    app_id uuid REFERENCES app (id) ON DELETE CASCADE,
    token_hash text NOT NULL,
    user_agent text,
    ip text,
    used_at timestamptz,
    expires_at timestamptz NOT NULL,
    family_expires_at timestamptz NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT refresh_tokens_token_hash_key UNIQUE (token_hash)
);

CREATE TABLE authorization_codes (
    code_hash text PRIMARY KEY,
    -- Deleting an app voids its pending codes.
    app_id uuid NOT NULL REFERENCES app (id) ON DELETE CASCADE,
    realm_id uuid NOT NULL REFERENCES realm (id) ON DELETE CASCADE,
    identity_id uuid NOT NULL REFERENCES identity (id) ON DELETE CASCADE,
    redirect_uri text NOT NULL,
    used_at timestamptz,
    expires_at timestamptz NOT NULL,
    created_at timestamptz NOT NULL
);

CREATE TABLE email_tokens (
    token_hash text PRIMARY KEY,
    realm_id uuid NOT NULL REFERENCES realm (id) ON DELETE CASCADE,
    identity_id uuid NOT NULL REFERENCES identity (id) ON DELETE CASCADE,
    purpose text NOT NULL,
    used_at timestamptz,
    expires_at timestamptz NOT NULL,
    created_at timestamptz NOT NULL
);

CREATE TABLE webhook_deliveries (
    id uuid PRIMARY KEY,
    event_id uuid NOT NULL,
    event_type text NOT NULL,
    realm_id uuid NOT NULL REFERENCES realm (id) ON DELETE CASCADE,
    url text NOT NULL,
    -- The exact bytes that are signed and sent.
    payload bytea NOT NULL,
    attempts integer NOT NULL,
    next_attempt_at timestamptz NOT NULL,
    delivered_at timestamptz,
    last_error text,
    created_at timestamptz NOT NULL
);

-- Access paths. The unique constraints above already index identity (realm_id, email),
-- api_key (hash) and refresh_tokens (token_hash).
CREATE INDEX realm_owner_created_idx ON realm (owner_identity_id, created_at);
CREATE INDEX identity_realm_created_idx ON identity (realm_id, created_at);
CREATE INDEX app_owner_created_idx ON app (owner_identity_id, created_at);
CREATE INDEX app_realm_created_idx ON app (realm_id, created_at);
CREATE INDEX api_key_app_created_idx ON api_key (app_id, created_at, id);
CREATE INDEX refresh_tokens_family_idx ON refresh_tokens (family_id);
CREATE INDEX refresh_tokens_identity_family_idx ON refresh_tokens (identity_id, family_id);
CREATE INDEX refresh_tokens_app_idx ON refresh_tokens (app_id);
CREATE INDEX refresh_tokens_expires_idx ON refresh_tokens (expires_at);
CREATE INDEX refresh_tokens_family_expires_idx ON refresh_tokens (family_expires_at);
-- Indexes behind the cascading deletes.
CREATE INDEX authorization_codes_app_idx ON authorization_codes (app_id);
CREATE INDEX authorization_codes_realm_idx ON authorization_codes (realm_id);
CREATE INDEX authorization_codes_identity_idx ON authorization_codes (identity_id);
CREATE INDEX email_tokens_realm_idx ON email_tokens (realm_id);
CREATE INDEX email_tokens_identity_idx ON email_tokens (identity_id);
CREATE INDEX webhook_deliveries_realm_idx ON webhook_deliveries (realm_id);
-- The delivery worker's queue: undelivered rows by due time.
CREATE INDEX webhook_deliveries_due_idx ON webhook_deliveries (next_attempt_at)
    WHERE delivered_at IS NULL;
