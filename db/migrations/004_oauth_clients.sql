-- Standard OAuth clients. An app is a confidential client (its server keeps an API key) or a
-- public one (a browser or mobile app, identified by its id alone and bound to PKCE); an owner
-- may require a PKCE challenge of every authorization request.
ALTER TABLE app ADD COLUMN client_type text NOT NULL DEFAULT 'confidential'
    CONSTRAINT app_client_type_check CHECK (client_type IN ('confidential', 'public'));
ALTER TABLE app ADD COLUMN require_pkce boolean NOT NULL DEFAULT false;

-- What the authorization request asked for, carried by its code to the token endpoint: the
-- granted scope (space-separated), the client's nonce and its S256 challenge (empty: none).
ALTER TABLE authorization_codes ADD COLUMN scope text NOT NULL DEFAULT '';
ALTER TABLE authorization_codes ADD COLUMN nonce text NOT NULL DEFAULT '';
ALTER TABLE authorization_codes ADD COLUMN code_challenge text NOT NULL DEFAULT '';

-- The scope of the sign-in that started a refresh family, kept by each of its tokens so that a
-- refreshed access token grants what the first one did.
ALTER TABLE refresh_tokens ADD COLUMN scope text NOT NULL DEFAULT '';
