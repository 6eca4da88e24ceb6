import { useState, type FormEvent } from "react";
import {
  deleteRealm,
  listRealms,
  renameRealm,
  setRegistration,
  type Realm,
} from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { formatTime } from "../format";
import { useTitle } from "../router";
import { DoneText, ErrorText, Loading } from "../components/ErrorText";
import { ConfirmButton } from "../components/ConfirmButton";

export function RealmsPage() {
  useTitle("Realms");
  const client = useClient();
  const realms = useLoad(() => listRealms(client), [client]);

  const replace = (changed: Realm) =>
    realms.set((realms.data ?? []).map((r) => (r.id === changed.id ? changed : r)));

  return (
    <main>
      <h1>Realms</h1>
      <p className="hint">
        Every app has a realm that holds its users. A realm stays when its app is deleted and can
        be deleted once it has no app left, together with all its users.
      </p>
      {realms.loading && !realms.data && <Loading what="realms" />}
      <ErrorText text={realms.error} />
      {realms.data && realms.data.length === 0 && <p>No realms yet.</p>}
      {realms.data && realms.data.length > 0 && (
        <table className="cards">
          <caption className="visually-hidden">Realms</caption>
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Realm id</th>
              <th scope="col">Apps</th>
              <th scope="col">Created</th>
              <th scope="col">Self-registration</th>
              <th scope="col">Actions</th>
            </tr>
          </thead>
          <tbody>
            {realms.data.map((r) => (
              <RealmRow key={r.id} realm={r} onChanged={replace} onDeleted={realms.reload} />
            ))}
          </tbody>
        </table>
      )}
    </main>
  );
}

function RealmRow({
  realm: r,
  onChanged,
  onDeleted,
}: {
  realm: Realm;
  onChanged: (r: Realm) => void;
  onDeleted: () => void;
}) {
  const client = useClient();
  const action = useAction();
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(r.name);
  const [done, setDone] = useState("");

  const rename = async (e: FormEvent) => {
    e.preventDefault();
    setDone("");
    const ok = await action.run(async () => onChanged(await renameRealm(client, r.id, name.trim())));
    if (ok) {
      setRenaming(false);
      setDone("Renamed.");
    }
  };

  return (
    <tr>
      <td data-label="Name">
        {renaming ? (
          <form className="row" onSubmit={rename}>
            <input
              aria-label={`New name of ${r.name}`}
              value={name}
              onChange={(e) => setName(e.target.value)}
              required
              autoFocus
            />
            <button type="submit" disabled={action.busy}>
              {action.busy ? "Saving…" : "Save name"}
            </button>
            <button type="button" className="secondary" onClick={() => setRenaming(false)}>
              Cancel
            </button>
          </form>
        ) : (
          r.name
        )}
      </td>
      <td data-label="Realm id" className="mono">
        {r.id}
      </td>
      <td data-label="Apps">{r.app_count}</td>
      <td data-label="Created">{formatTime(r.created_at)}</td>
      <td data-label="Self-registration">
        <label className="inline">
          <input
            type="checkbox"
            checked={r.registration_enabled}
            disabled={action.busy}
            onChange={(e) => {
              const enabled = e.target.checked;
              setDone("");
              void action.run(async () => onChanged(await setRegistration(client, r.id, enabled)));
            }}
          />
          {r.registration_enabled ? "on" : "off"}
          <span className="visually-hidden"> (self-registration in {r.name})</span>
        </label>
      </td>
      <td data-label="Actions">
        <div className="actions">
          {!renaming && (
            <button
              type="button"
              className="secondary"
              disabled={action.busy}
              onClick={() => {
                setName(r.name);
                setDone("");
                action.clear();
                setRenaming(true);
              }}
            >
              Rename
            </button>
          )}
          {r.app_count === 0 ? (
            <ConfirmButton
              question={`Delete ${r.name} and all its users?`}
              disabled={action.busy}
              onConfirm={() =>
                void action.run(async () => {
                  await deleteRealm(client, r.id);
                  onDeleted();
                })
              }
            >
              Delete
            </ConfirmButton>
          ) : (
            <span className="small">Delete its apps to delete it.</span>
          )}
        </div>
        <ErrorText text={action.error} />
        <DoneText text={done} />
      </td>
    </tr>
  );
}
