import { useState, type FormEvent } from "react";
import { createKey, listKeys, revokeKey, type CreatedKey } from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { formatTime } from "../format";
import { ErrorText } from "../components/ErrorText";
import { ConfirmButton } from "../components/ConfirmButton";
import { SecretReveal } from "../components/SecretReveal";

export function KeysSection({ appId }: { appId: string }) {
  const client = useClient();
  const keys = useLoad(() => listKeys(client, appId), [client, appId]);
  const [label, setLabel] = useState("");
  const [created, setCreated] = useState<CreatedKey | null>(null);
  const action = useAction();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    await action.run(async () => {
      setCreated(await createKey(client, appId, label));
      setLabel("");
      keys.reload();
    });
  };

  const revoke = (keyId: string) =>
    void action.run(async () => {
      await revokeKey(client, appId, keyId);
      keys.reload();
    });

  return (
    <section>
      <h2>API keys</h2>
      {created && (
        <SecretReveal
          title={`New API key "${created.label}"`}
          secret={created.api_key}
          onDone={() => setCreated(null)}
        />
      )}
      <ErrorText text={keys.error} />
      {keys.data && keys.data.length === 0 && (
        <p>No keys: the app cannot authenticate until one is created.</p>
      )}
      {keys.data && keys.data.length > 0 && (
        <table>
          <thead>
            <tr>
              <th>Label</th>
              <th>Key id</th>
              <th>Created</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {keys.data.map((k) => (
              <tr key={k.id}>
                <td>{k.label}</td>
                <td className="mono">{k.id}</td>
                <td>{formatTime(k.created_at)}</td>
                <td>
                  <ConfirmButton
                    question="Revoke this key?"
                    disabled={action.busy}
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
      <form className="row" onSubmit={submit}>
        <input
          aria-label="Key label"
          placeholder="Label"
          value={label}
          onChange={(e) => setLabel(e.target.value)}
          required
        />
        <button type="submit" disabled={action.busy}>
          Create key
        </button>
      </form>
      <ErrorText text={action.error} />
    </section>
  );
}
