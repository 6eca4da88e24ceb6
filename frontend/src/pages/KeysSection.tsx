import { useState, type FormEvent } from "react";
import { createKey, listKeys, revokeKey, type CreatedKey } from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { formatTime } from "../format";
import { ErrorText, Loading } from "../components/ErrorText";
import { ConfirmButton } from "../components/ConfirmButton";
import { SecretReveal } from "../components/SecretReveal";

export function KeysSection({ appId }: { appId: string }) {
  const client = useClient();
  const keys = useLoad(() => listKeys(client, appId), [client, appId]);
  const [label, setLabel] = useState("");
  const [created, setCreated] = useState<CreatedKey | null>(null);
  const action = useAction();
  const revoking = useAction();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    await action.run(async () => {
      setCreated(await createKey(client, appId, label.trim()));
      setLabel("");
      keys.reload();
    });
  };

  const revoke = (keyId: string) =>
    void revoking.run(async () => {
      await revokeKey(client, appId, keyId);
      keys.reload();
    });

  return (
    <section aria-labelledby="keys">
      <h2 id="keys">API keys</h2>
      <p className="hint">
        The app's server sends a key with every call it makes for the app (the code exchange, the
        refresh of its users' sessions). Keep one key per place it is stored, so that each can be
        revoked alone.
      </p>
      {created && (
        <SecretReveal
          title={`New API key "${created.label}"`}
          secret={created.api_key}
          onDone={() => setCreated(null)}
        />
      )}
      <form className="row" onSubmit={submit}>
        <input
          aria-label="Key label"
          placeholder="Label"
          value={label}
          onChange={(e) => {
            setLabel(e.target.value);
            action.clear();
          }}
          required
        />
        <button type="submit" disabled={action.busy}>
          {action.busy ? "Creating…" : "Create key"}
        </button>
      </form>
      <ErrorText text={action.error} />
      {keys.loading && !keys.data && <Loading what="keys" />}
      <ErrorText text={keys.error} />
      <ErrorText text={revoking.error} />
      {keys.data && keys.data.length === 0 && (
        <p>No keys: the app cannot authenticate until one is created.</p>
      )}
      {keys.data && keys.data.length > 0 && (
        <table className="cards">
          <caption className="visually-hidden">API keys</caption>
          <thead>
            <tr>
              <th scope="col">Label</th>
              <th scope="col">Key id</th>
              <th scope="col">Created</th>
              <th scope="col">Actions</th>
            </tr>
          </thead>
          <tbody>
            {keys.data.map((k) => (
              <tr key={k.id}>
                <td data-label="Label">{k.label}</td>
                <td data-label="Key id" className="mono">
                  {k.id}
                </td>
                <td data-label="Created">{formatTime(k.created_at)}</td>
                <td data-label="Actions">
                  <ConfirmButton
                    question="Revoke this key? Calls made with it fail at once."
                    disabled={revoking.busy}
                    label={`Revoke key ${k.label}`}
                    onConfirm={() => revoke(k.id)}
                  >
                    Revoke
                  </ConfirmButton>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
