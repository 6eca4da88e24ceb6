import { useEffect, useState, type FormEvent } from "react";
import { deleteApp, getApp, updateApp, type App, type ClientType } from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { parseLines } from "../format";
import { navigate } from "../router";
import { ErrorText } from "../components/ErrorText";
import { ConfirmButton } from "../components/ConfirmButton";
import { KeysSection } from "./KeysSection";
import { IdentitiesSection } from "./IdentitiesSection";

export function AppDetailPage({ appId }: { appId: string }) {
  const client = useClient();
  const app = useLoad(() => getApp(client, appId), [client, appId]);
  const removal = useAction();

  if (!app.data) {
    return (
      <main>
        <h1>App</h1>
        {app.loading ? <p>Loading…</p> : <ErrorText text={app.error} />}
      </main>
    );
  }
  const a = app.data;
  return (
    <main>
      <h1>{a.name}</h1>
      <dl>
        <dt>App id</dt>
        <dd className="mono">{a.id}</dd>
        <dt>Realm id</dt>
        <dd className="mono">{a.realm_id}</dd>
      </dl>
      <SettingsSection app={a} onSaved={app.set} />
      <KeysSection appId={a.id} />
      <IdentitiesSection appId={a.id} />
      <section>
        <h2>Delete app</h2>
        <p className="hint">
          Its API keys stop working at once. Its realm and the realm's users stay until the realm
          is deleted.
        </p>
        <ConfirmButton
          question={`Delete ${a.name}?`}
          disabled={removal.busy}
          onConfirm={() =>
            void removal.run(async () => {
              await deleteApp(client, a.id);
              navigate("/apps");
            })
          }
        >
          Delete app
        </ConfirmButton>
        <ErrorText text={removal.error} />
      </section>
    </main>
  );
}

function SettingsSection({ app, onSaved }: { app: App; onSaved: (a: App) => void }) {
  const client = useClient();
  const [uris, setUris] = useState(app.redirect_uris.join("\n"));
  const [webhook, setWebhook] = useState(app.webhook_url);
  const [clientType, setClientType] = useState<ClientType>(app.client_type);
  const [requirePkce, setRequirePkce] = useState(app.require_pkce);
  const [saved, setSaved] = useState(false);
  const action = useAction();

  useEffect(() => {
    setUris(app.redirect_uris.join("\n"));
    setWebhook(app.webhook_url);
    setClientType(app.client_type);
    setRequirePkce(app.require_pkce);
  }, [app]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setSaved(false);
    const ok = await action.run(async () => {
      onSaved(
        await updateApp(client, app.id, parseLines(uris), webhook.trim(), {
          client_type: clientType,
          require_pkce: requirePkce,
        }),
      );
    });
    setSaved(ok);
  };

  return (
    <section>
      <h2>Settings</h2>
      <form onSubmit={submit}>
        <label>
          Redirect URIs (one per line)
          <textarea
            rows={4}
            value={uris}
            spellCheck={false}
            onChange={(e) => {
              setUris(e.target.value);
              setSaved(false);
            }}
          />
        </label>
        <label>
          Webhook URL (empty for none)
          <input
            type="url"
            value={webhook}
            spellCheck={false}
            onChange={(e) => {
              setWebhook(e.target.value);
              setSaved(false);
            }}
          />
        </label>
        <label>
          Client type
          <select
            value={clientType}
            onChange={(e) => {
              setClientType(e.target.value as ClientType);
              setSaved(false);
            }}
          >
            <option value="confidential">Confidential (a server that keeps an API key)</option>
            <option value="public">Public (browser or mobile app: client id and PKCE)</option>
          </select>
        </label>
        <label className="inline">
          <input
            type="checkbox"
            checked={requirePkce || clientType === "public"}
            disabled={clientType === "public"}
            onChange={(e) => {
              setRequirePkce(e.target.checked);
              setSaved(false);
            }}
          />
          Require PKCE on every sign-in
        </label>
        <ErrorText text={action.error} />
        {saved && <p className="hint">Saved.</p>}
        <button type="submit" disabled={action.busy}>
          Save settings
        </button>
      </form>
    </section>
  );
}
