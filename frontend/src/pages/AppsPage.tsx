import { useState, type FormEvent } from "react";
import { createApp, listApps, type CreatedApp } from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { Link, useTitle } from "../router";
import { ErrorText, Loading } from "../components/ErrorText";
import { SecretReveal } from "../components/SecretReveal";

export function AppsPage() {
  useTitle("Apps");
  const client = useClient();
  const apps = useLoad(() => listApps(client), [client]);
  const [name, setName] = useState("");
  const [created, setCreated] = useState<CreatedApp | null>(null);
  const action = useAction();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    await action.run(async () => {
      setCreated(await createApp(client, name.trim()));
      setName("");
      apps.reload();
    });
  };

  return (
    <main>
      <h1>Apps</h1>
      {created && (
        <SecretReveal
          title={`API key of ${created.name}`}
          secret={created.api_key}
          onDone={() => setCreated(null)}
        />
      )}
      <section aria-labelledby="new-app">
        <h2 id="new-app">New app</h2>
        <p className="hint">An app gets a realm of its own for its users, and a first API key.</p>
        <form className="row" onSubmit={submit}>
          <input
            aria-label="App name"
            placeholder="Name"
            value={name}
            onChange={(e) => {
              setName(e.target.value);
              action.clear();
            }}
            required
          />
          <button type="submit" disabled={action.busy}>
            {action.busy ? "Creating…" : "Create app"}
          </button>
        </form>
        <ErrorText text={action.error} />
      </section>
      <section aria-labelledby="app-list">
        <h2 id="app-list">Your apps</h2>
        {apps.loading && !apps.data && <Loading what="apps" />}
        <ErrorText text={apps.error} />
        {apps.data && apps.data.length === 0 && <p>No apps yet.</p>}
        {apps.data && apps.data.length > 0 && (
          <table className="cards">
            <caption className="visually-hidden">Your apps</caption>
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">App id</th>
                <th scope="col">Realm id</th>
              </tr>
            </thead>
            <tbody>
              {apps.data.map((a) => (
                <tr key={a.id}>
                  <td data-label="Name">
                    <Link href={`/apps/${encodeURIComponent(a.id)}`}>{a.name}</Link>
                  </td>
                  <td data-label="App id" className="mono">
                    {a.id}
                  </td>
                  <td data-label="Realm id" className="mono">
                    {a.realm_id}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </main>
  );
}
