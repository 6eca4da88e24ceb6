// The console's calls to the JSON API, one function per endpoint, with the answers' shapes.
import type { ApiClient } from "./client";

export interface App {
  id: string;
  realm_id: string;
  name: string;
  redirect_uris: string[];
  webhook_url: string;
  // "public": a browser or mobile app, identified by its id alone and always using PKCE.
  client_type: ClientType;
  require_pkce: boolean;
}

export type ClientType = "confidential" | "public";

export interface ClientSettings {
  client_type: ClientType;
  require_pkce: boolean;
}

export interface CreatedApp extends App {
  api_key: string;
}

export interface ApiKey {
  id: string;
  label: string;
  created_at: string;
}

export interface CreatedKey extends ApiKey {
  api_key: string;
}

export interface Realm {
  id: string;
  name: string;
  registration_enabled: boolean;
  app_count: number;
  created_at: string;
}

export interface Identity {
  id: string;
  realm_id: string;
  email: string;
  email_verified: boolean;
  disabled: boolean;
}

export interface Session {
  family_id: string;
  user_agent: string | null;
  ip: string | null;
  created_at: string;
  current: boolean;
}

export interface Me {
  id: string;
  realm_id: string;
  email: string;
  email_verified: boolean;
}

// Ids come from the server, but they still go into the path as one escaped segment each.
const seg = encodeURIComponent;
const app = (id: string) => `/api/v1/apps/${seg(id)}`;
const identity = (appId: string, identityId: string) =>
  `${app(appId)}/identities/${seg(identityId)}`;

export const listApps = (c: ApiClient) => c.request<App[]>("GET", "/api/v1/apps");
export const createApp = (c: ApiClient, name: string) =>
  c.request<CreatedApp>("POST", "/api/v1/apps", { name });
export const getApp = (c: ApiClient, id: string) => c.request<App>("GET", app(id));
// The redirect URIs and the webhook are replaced together (a field left out would be cleared);
// the client settings are sent as the form shows them.
export const updateApp = (
  c: ApiClient,
  id: string,
  redirectUris: string[],
  webhookUrl: string,
  settings: ClientSettings,
) =>
  c.request<App>("PATCH", app(id), {
    redirect_uris: redirectUris,
    webhook_url: webhookUrl,
    ...settings,
  });
export const deleteApp = (c: ApiClient, id: string) => c.request<void>("DELETE", app(id));

export const listKeys = (c: ApiClient, appId: string) =>
  c.request<ApiKey[]>("GET", `${app(appId)}/keys`);
export const createKey = (c: ApiClient, appId: string, label: string) =>
  c.request<CreatedKey>("POST", `${app(appId)}/keys`, { label });
export const revokeKey = (c: ApiClient, appId: string, keyId: string) =>
  c.request<void>("DELETE", `${app(appId)}/keys/${seg(keyId)}`);

export const listRealms = (c: ApiClient) => c.request<Realm[]>("GET", "/api/v1/realms");
export const setRegistration = (c: ApiClient, id: string, enabled: boolean) =>
  c.request<Realm>("PATCH", `/api/v1/realms/${seg(id)}`, { registration_enabled: enabled });
export const deleteRealm = (c: ApiClient, id: string) =>
  c.request<void>("DELETE", `/api/v1/realms/${seg(id)}`);

export const listIdentities = (c: ApiClient, appId: string) =>
  c.request<Identity[]>("GET", `${app(appId)}/identities`);
export const createIdentity = (c: ApiClient, appId: string, email: string, password: string) =>
  c.request<Identity>("POST", `${app(appId)}/identities`, { email, password });
export const updateIdentity = (
  c: ApiClient,
  appId: string,
  identityId: string,
  change: { email?: string; disabled?: boolean },
) => c.request<Identity>("PATCH", identity(appId, identityId), change);
export const setIdentityPassword = (
  c: ApiClient,
  appId: string,
  identityId: string,
  password: string,
) => c.request<void>("POST", `${identity(appId, identityId)}/password`, { password });
export const endIdentitySessions = (c: ApiClient, appId: string, identityId: string) =>
  c.request<void>("DELETE", `${identity(appId, identityId)}/sessions`);
export const deleteIdentity = (c: ApiClient, appId: string, identityId: string) =>
  c.request<void>("DELETE", identity(appId, identityId));

export const listSessions = (c: ApiClient) => c.request<Session[]>("GET", "/api/v1/sessions");
export const endSession = (c: ApiClient, familyId: string) =>
  c.request<void>("DELETE", `/api/v1/sessions/${seg(familyId)}`);
export const endOtherSessions = (c: ApiClient) => c.request<void>("DELETE", "/api/v1/sessions");

export const getMe = (c: ApiClient) => c.request<Me>("GET", "/api/v1/me");
export const deleteMe = (c: ApiClient, currentPassword: string) =>
  c.request<void>("DELETE", "/api/v1/me", { current_password: currentPassword });

// Ends the session this console is using (which also clears the refresh cookie) and then
// forgets the token. The token is forgotten even when the server could not be told; the
// error is passed on so the user learns the session may still be alive.
export async function signOut(c: ApiClient): Promise<void> {
  try {
    const current = (await listSessions(c)).find((s) => s.current);
    if (current) await endSession(c, current.family_id);
  } finally {
    c.forget();
  }
}
