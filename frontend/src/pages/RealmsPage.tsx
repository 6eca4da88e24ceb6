import { deleteRealm, listRealms, setRegistration, type Realm } from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { formatTime } from "../format";
import { ErrorText } from "../components/ErrorText";
import { ConfirmButton } from "../components/ConfirmButton";

export function RealmsPage() {
  const client = useClient();
  const realms = useLoad(() => listRealms(client), [client]);
  const action = useAction();

  const replace = (changed: Realm) =>
    realms.set((realms.data ?? []).map((r) => (r.id === changed.id ? changed : r)));

  return (
    <main>
      <h1>Realms</h1>
      <p className="hint">
        Every app has a realm that holds its users. A realm stays when its app is deleted and can
        be deleted once it has no app left, together with all its users.
      </p>
      <ErrorText text={realms.error} />
      <ErrorText text={action.error} />
      {realms.data && realms.data.length === 0 && <p>No realms yet.</p>}
      {realms.data && realms.data.length > 0 && (
        <table>
          <thead>
            <tr>
              <th>Name</th>
              <th>Realm id</th>
              <th>Apps</th>
              <th>Created</th>
              <th>Self-registration</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {realms.data.map((r) => (
              <tr key={r.id}>
                <td>{r.name}</td>
                <td className="mono">{r.id}</td>
                <td>{r.app_count}</td>
                <td>{formatTime(r.created_at)}</td>
                <td>
                  <label className="inline">
                    <input
                      type="checkbox"
                      checked={r.registration_enabled}
                      disabled={action.busy}
                      onChange={(e) => {
                        const enabled = e.target.checked;
                        void action.run(async () =>
                          replace(await setRegistration(client, r.id, enabled)),
                        );
                      }}
                    />
                    {r.registration_enabled ? "on" : "off"}
                  </label>
                </td>
                <td>
                  <ConfirmButton
                    question={`Delete ${r.name} and all its users?`}
                    disabled={action.busy}
                    onConfirm={() =>
                      void action.run(async () => {
                        await deleteRealm(client, r.id);
                        realms.reload();
                      })
                    }
                  >
                    Delete
                  </ConfirmButton>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </main>
  );
}
