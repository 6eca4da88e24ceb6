// The console's calls to the JSON API, one function per endpoint, with the answers' shapes.
import type { ApiClient } from "./client";

export interface App {
  id: string;
  realm_id: string;
  name: string;
  redirect_uris: string[];
  webhook_url: string;
  // Settings of standard OAuth clients; absent on servers that do not have them.
  client_type?: "confidential" | "public";
  require_pkce?: boolean;
}

// The members of an app that a PATCH changes; members left out stay as they are.
export type AppChange = Partial<
  Pick<App, "name" | "redirect_uris" | "webhook_url" | "client_type" | "require_pkce">
>;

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

export interface IdentityPage {
  identities: Identity[];
  next_cursor: string;
  total: number;
}

export type DeliveryStatus = "pending" | "delivered" | "failed";

export interface Delivery {
  id: string;
  event_id: string;
  event_type: string;
  url: string;
  attempts: number;
  next_attempt_at: string | null;
  delivered_at: string | null;
  last_error: string;
  last_status: number;
  created_at: string;
  status?: DeliveryStatus;
}

export interface DeliveryDetail extends Delivery {
  payload: unknown;
}

export interface DeliveryPage {
  deliveries: Delivery[];
  next_cursor: string;
}

// Where a delivery stands: the server's word when it sends one, else read from its times.
export function deliveryStatus(d: Delivery): DeliveryStatus {
  if (d.status) return d.status;
  if (d.delivered_at) return "delivered";
  return d.next_attempt_at ? "pending" : "failed";
}

// The part of the discovery document the console shows an app developer.
export interface Discovery {
  issuer: string;
  authorization_endpoint: string;
  jwks_uri: string;
  token_endpoint?: string;
  userinfo_endpoint?: string;
  code_challenge_methods_supported?: string[];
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
export const updateApp = (c: ApiClient, id: string, change: AppChange) =>
  c.request<App>("PATCH", app(id), change);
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
export const renameRealm = (c: ApiClient, id: string, name: string) =>
  c.request<Realm>("PATCH", `/api/v1/realms/${seg(id)}`, { name });
export const deleteRealm = (c: ApiClient, id: string) =>
  c.request<void>("DELETE", `/api/v1/realms/${seg(id)}`);

export const listIdentities = (c: ApiClient, appId: string) =>
  c.request<Identity[]>("GET", `${app(appId)}/identities`);
// A page of users: `q` matches part of the email in any letter case; `cursor` is the previous
// page's next_cursor.
export const searchIdentities = (
  c: ApiClient,
  appId: string,
  search: { q: string; limit: number; cursor: string },
) => {
  const query = new URLSearchParams({ q: search.q, limit: String(search.limit) });
  if (search.cursor !== "") query.set("cursor", search.cursor);
  return c.request<IdentityPage>("GET", `${app(appId)}/identities?${query.toString()}`);
};
export const resendVerification = (c: ApiClient, appId: string, identityId: string) =>
  c.request<void>("POST", `${identity(appId, identityId)}/verification-email`);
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

export const listDeliveries = (
  c: ApiClient,
  appId: string,
  filter: { status: DeliveryStatus | ""; cursor: string; limit: number },
) => {
  const query = new URLSearchParams({ limit: String(filter.limit) });
  if (filter.status !== "") query.set("status", filter.status);
  if (filter.cursor !== "") query.set("cursor", filter.cursor);
  return c.request<DeliveryPage>("GET", `${app(appId)}/webhook-deliveries?${query.toString()}`);
};
export const getDelivery = (c: ApiClient, appId: string, deliveryId: string) =>
  c.request<DeliveryDetail>("GET", `${app(appId)}/webhook-deliveries/${seg(deliveryId)}`);
export const retryDelivery = (c: ApiClient, appId: string, deliveryId: string) =>
  c.request<void>("POST", `${app(appId)}/webhook-deliveries/${seg(deliveryId)}/retry`);

// The server's public discovery document; no token is needed or sent.
export async function getDiscovery(c: ApiClient): Promise<Discovery> {
  return c.publicJSON<Discovery>("/.well-known/openid-configuration");
}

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
