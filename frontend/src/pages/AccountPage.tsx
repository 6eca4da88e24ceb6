import { useState, type FormEvent } from "react";
import { deleteMe, getMe } from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { useTitle } from "../router";
import { ErrorText, Loading } from "../components/ErrorText";

export function AccountPage({ onDeleted }: { onDeleted: () => void }) {
  useTitle("My account");
  const client = useClient();
  const me = useLoad(() => getMe(client), [client]);
  const [password, setPassword] = useState("");
  const [sure, setSure] = useState(false);
  const action = useAction();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const ok = await action.run(() => deleteMe(client, password));
    setPassword("");
    if (ok) {
      client.forget();
      onDeleted();
    }
  };

  return (
    <main>
      <h1>My account</h1>
      {me.loading && !me.data && <Loading what="your account" />}
      <ErrorText text={me.error} />
      {me.data && (
        <dl>
          <dt>Email</dt>
          <dd>{me.data.email}</dd>
          <dt>Email verified</dt>
          <dd>{me.data.email_verified ? "yes" : "no"}</dd>
          <dt>Account id</dt>
          <dd className="mono">{me.data.id}</dd>
          <dt>Realm id</dt>
          <dd className="mono">{me.data.realm_id}</dd>
        </dl>
      )}
      <section>
        <h2>Delete my account</h2>
        <p className="hint">
          Only an account that owns no realm can be deleted: delete your apps and realms first.
          This cannot be undone.
        </p>
        <form onSubmit={submit}>
          <label>
            Current password
            <input
              type="password"
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              required
            />
          </label>
          <label className="inline">
            <input type="checkbox" checked={sure} onChange={(e) => setSure(e.target.checked)} />
            I understand that my account is deleted for good.
          </label>
          <ErrorText text={action.error} />
          <button type="submit" className="danger" disabled={!sure || action.busy}>
            {action.busy ? "Deleting…" : "Delete my account"}
          </button>
        </form>
      </section>
    </main>
  );
}
