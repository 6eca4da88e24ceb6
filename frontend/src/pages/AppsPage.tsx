import { useState, type FormEvent } from "react";
import { createApp, listApps, type CreatedApp } from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { Link } from "../router";
import { ErrorText } from "../components/ErrorText";
import { SecretReveal } from "../components/SecretReveal";

export function AppsPage() {
  const client = useClient();
  const apps = useLoad(() => listApps(client), [client]);
  const [name, setName] = useState("");
  const [created, setCreated] = useState<CreatedApp | null>(null);
  const action = useAction();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    await action.run(async () => {
      setCreated(await createApp(client, name));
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
      <ErrorText text={apps.error} />
      {apps.data && apps.data.length === 0 && <p>No apps yet.</p>}
      {apps.data && apps.data.length > 0 && (
        <table>
          <thead>
            <tr>
              <th>Name</th>
              <th>App id</th>
              <th>Realm id</th>
            </tr>
          </thead>
          <tbody>
            {apps.data.map((a) => (
              <tr key={a.id}>
                <td>
                  <Link href={`/apps/${encodeURIComponent(a.id)}`}>{a.name}</Link>
                </td>
                <td className="mono">{a.id}</td>
                <td className="mono">{a.realm_id}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <h2>New app</h2>
      <p className="hint">An app gets a realm of its own for its users, and a first API key.</p>
      <form className="row" onSubmit={submit}>
        <input
          aria-label="App name"
          placeholder="Name"
          value={name}
          onChange={(e) => setName(e.target.value)}
          required
        />
        <button type="submit" disabled={action.busy}>
          Create app
        </button>
      </form>
      <ErrorText text={action.error} />
    </main>
  );
}
