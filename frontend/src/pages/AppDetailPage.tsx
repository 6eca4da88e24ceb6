import { useState, type FormEvent } from "react";
import { deleteApp, getApp, updateApp, type App, type AppChange } from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { parseLines } from "../format";
import { Link, navigate, useTitle } from "../router";
import { DoneText, ErrorText, Loading } from "../components/ErrorText";
import { ConfirmButton } from "../components/ConfirmButton";
import { KeysSection } from "./KeysSection";
import { IdentitiesSection } from "./IdentitiesSection";
import { IntegrationSection } from "./IntegrationSection";
import { DeliveriesSection } from "./DeliveriesSection";

const kTabs = [
  { tab: "overview", label: "Overview" },
  { tab: "settings", label: "Settings" },
  { tab: "keys", label: "API keys" },
  { tab: "users", label: "Users" },
  { tab: "deliveries", label: "Webhook deliveries" },
];

export function AppDetailPage({ appId, tab }: { appId: string; tab: string }) {
  const client = useClient();
  const app = useLoad(() => getApp(client, appId), [client, appId]);
  const current = kTabs.find((t) => t.tab === tab) ?? kTabs[0];
  useTitle(app.data ? `${app.data.name}: ${current.label}` : "App");

  if (!app.data) {
    return (
      <main>
        <h1>App</h1>
        {app.loading ? <Loading what="the app" /> : <ErrorText text={app.error} />}
        <p>
          <Link href="/apps">Back to the apps</Link>
        </p>
      </main>
    );
  }
  const a = app.data;
  const base = `/apps/${encodeURIComponent(a.id)}`;
  return (
    <main>
      <p className="crumbs">
        <Link href="/apps">Apps</Link> /
      </p>
      <h1>{a.name}</h1>
      <nav className="tabs" aria-label="App sections">
        {kTabs.map((t) => (
          <Link
            key={t.tab}
            href={t.tab === "overview" ? base : `${base}/${t.tab}`}
            current={t.tab === current.tab}
          >
            {t.label}
          </Link>
        ))}
      </nav>
      {current.tab === "overview" && <IntegrationSection app={a} />}
      {current.tab === "settings" && (
        <>
          <SettingsSection key={a.id} app={a} onSaved={app.set} />
          <DeleteSection app={a} />
        </>
      )}
      {current.tab === "keys" && <KeysSection appId={a.id} />}
      {current.tab === "users" && <IdentitiesSection appId={a.id} />}
      {current.tab === "deliveries" && <DeliveriesSection app={a} />}
    </main>
  );
}

function DeleteSection({ app }: { app: App }) {
  const client = useClient();
  const removal = useAction();
  return (
    <section aria-labelledby="delete-app">
      <h2 id="delete-app">Delete app</h2>
      <p className="hint">
        Its API keys stop working at once. Its realm and the realm's users stay until the realm is
        deleted.
      </p>
      <ConfirmButton
        question={`Delete ${app.name}?`}
        disabled={removal.busy}
        onConfirm={() =>
          void removal.run(async () => {
            await deleteApp(client, app.id);
            navigate("/apps");
          })
        }
      >
        {removal.busy ? "Deleting…" : "Delete app"}
      </ConfirmButton>
      <ErrorText text={removal.error} />
    </section>
  );
}

function SettingsSection({ app, onSaved }: { app: App; onSaved: (a: App) => void }) {
  const client = useClient();
  const [name, setName] = useState(app.name);
  const [uris, setUris] = useState(app.redirect_uris.join("\n"));
  const [webhook, setWebhook] = useState(app.webhook_url);
  const [clientType, setClientType] = useState(app.client_type ?? "confidential");
  const [requirePkce, setRequirePkce] = useState(app.require_pkce ?? false);
  const [saved, setSaved] = useState(false);
  const action = useAction();
  // The standard-client settings appear only when the server knows them.
  const oauth = app.client_type !== undefined;

  // The form shows what the server holds: set again from a saved answer in the same step that
  // receives it, so an edit made just after a save is never overwritten by a later effect.
  const showSaved = (a: App) => {
    setName(a.name);
    setUris(a.redirect_uris.join("\n"));
    setWebhook(a.webhook_url);
    setClientType(a.client_type ?? "confidential");
    setRequirePkce(a.require_pkce ?? false);
  };

  // Any edit or new attempt clears the last "Saved.".
  const edited = <T,>(set: (v: T) => void) => (v: T) => {
    set(v);
    setSaved(false);
    action.clear();
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setSaved(false);
    const change: AppChange = {
      redirect_uris: parseLines(uris),
      webhook_url: webhook.trim(),
    };
    if (name.trim() !== app.name) change.name = name.trim();
    if (oauth) {
      change.client_type = clientType;
      change.require_pkce = requirePkce;
    }
    const ok = await action.run(async () => {
      const updated = await updateApp(client, app.id, change);
      showSaved(updated);
      onSaved(updated);
    });
    setSaved(ok);
  };

  return (
    <section aria-labelledby="settings">
      <h2 id="settings">Settings</h2>
      <form onSubmit={submit}>
        <label>
          Name
          <input value={name} required onChange={(e) => edited(setName)(e.target.value)} />
        </label>
        <label>
          Redirect URIs (one per line)
          <textarea
            rows={4}
            value={uris}
            spellCheck={false}
            onChange={(e) => edited(setUris)(e.target.value)}
          />
        </label>
        <label>
          Webhook URL (empty for none)
          <input
            type="url"
            value={webhook}
            spellCheck={false}
            onChange={(e) => edited(setWebhook)(e.target.value)}
          />
        </label>
        {oauth && (
          <>
            <label>
              Client type
              <select
                value={clientType}
                onChange={(e) => edited(setClientType)(e.target.value as "confidential" | "public")}
              >
                <option value="confidential">Confidential: a server that keeps an API key</option>
                <option value="public">Public: a browser or mobile app (PKCE, no key)</option>
              </select>
            </label>
            <label className="inline">
              {/* A public client always uses PKCE, whatever the box said before. */}
              <input
                type="checkbox"
                checked={requirePkce || clientType === "public"}
                disabled={clientType === "public"}
                onChange={(e) => edited(setRequirePkce)(e.target.checked)}
              />
              Require PKCE on every authorization request
            </label>
          </>
        )}
        <ErrorText text={action.error} />
        <DoneText text={saved ? "Saved." : ""} />
        <button type="submit" disabled={action.busy}>
          {action.busy ? "Saving…" : "Save settings"}
        </button>
      </form>
    </section>
  );
}
