import { getDiscovery, type App, type Discovery } from "../api/console";
import { useClient } from "../context";
import { useLoad } from "../hooks";
import { Link } from "../router";
import { CopyField } from "../components/CopyField";

// What an app developer copies into their app: ids, the endpoints (from the server's discovery
// document, so they name the public address the server was configured with) and a quick start.
export function IntegrationSection({ app }: { app: App }) {
  const client = useClient();
  const discovery = useLoad(() => getDiscovery(client), [client]);
  const origin = window.location.origin;
  const d: Discovery = discovery.data ?? {
    issuer: origin,
    authorization_endpoint: `${origin}/authorize`,
    jwks_uri: `${origin}/.well-known/jwks.json`,
  };
  const base = d.authorization_endpoint.replace(/\/authorize$/, "");
  const tokenEndpoint = d.token_endpoint ?? `${base}/api/v1/token`;
  const redirect = app.redirect_uris[0] ?? "";
  const standard = (d.code_challenge_methods_supported ?? []).includes("S256");
  const signIn = hostedSignIn(d.authorization_endpoint, app.id, redirect, standard);

  const exchange = [
    `curl -u ':YOUR_API_KEY' ${tokenEndpoint} \\`,
    `  -d grant_type=authorization_code \\`,
    `  -d code=THE_CODE_FROM_THE_REDIRECT \\`,
    `  --data-urlencode 'redirect_uri=${redirect || "https://your.app/callback"}'`,
    ...(standard ? [`  -d code_verifier=THE_VERIFIER_YOU_MADE`] : []),
  ].join("\n");

  return (
    <section aria-labelledby="integration">
      <h2 id="integration">Integrate this app</h2>
      <div className="copy-grid">
        <CopyField label="App id (client id)" value={app.id} />
        <CopyField label="Realm id" value={app.realm_id} />
        {redirect !== "" ? (
          <CopyField label="Hosted sign-in URL" value={signIn} />
        ) : (
          <p className="hint">
            Add a redirect URI under{" "}
            <Link href={`/apps/${encodeURIComponent(app.id)}/settings`}>Settings</Link> to get the
            hosted sign-in URL.
          </p>
        )}
        <CopyField label="Token endpoint" value={tokenEndpoint} />
        <CopyField label="Discovery document" value={`${base}/.well-known/openid-configuration`} />
        <CopyField label="Key set (JWKS)" value={d.jwks_uri} />
        <CopyField label="Issuer" value={d.issuer} />
      </div>
      <h3>Quick start</h3>
      <ol className="steps">
        <li>
          Send the user's browser to the hosted sign-in URL, with a fresh random <code>state</code>{" "}
          that you keep in the user's session
          {standard && (
            <>
              {" "}
              and a PKCE <code>code_challenge</code> (S256) made from a random verifier
            </>
          )}
          . Standard OAuth 2.0 and OpenID Connect libraries do this for you from the discovery
          document.
        </li>
        <li>
          The user signs in and comes back to your redirect URI with <code>code</code> and{" "}
          <code>state</code>. Check that the state is yours, then exchange the code from your
          server within 60 seconds:
          <CopyField label="Code exchange (curl)" value={exchange} multiline />
        </li>
        <li>
          The answer holds an <code>access_token</code> (an RS256 JSON Web Token) and a{" "}
          <code>refresh_token</code>. Verify each access token with a key of the key set (by its{" "}
          <code>kid</code>) and check <code>iss</code> is the issuer above, <code>aud</code> is
          this app's id and <code>exp</code> is in the future.
        </li>
      </ol>
    </section>
  );
}

function hostedSignIn(endpoint: string, appId: string, redirect: string, standard: boolean) {
  const query = standard
    ? new URLSearchParams({
        client_id: appId,
        response_type: "code",
        redirect_uri: redirect,
        scope: "openid email",
        state: "YOUR_STATE",
        code_challenge: "YOUR_S256_CHALLENGE",
        code_challenge_method: "S256",
      })
    : new URLSearchParams({ app: appId, redirect_uri: redirect, state: "YOUR_STATE" });
  return `${endpoint}?${query.toString()}`;
}
