import { useState, type FormEvent } from "react";
import {
  createIdentity,
  deleteIdentity,
  endIdentitySessions,
  listIdentities,
  setIdentityPassword,
  updateIdentity,
  type Identity,
} from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { ErrorText } from "../components/ErrorText";
import { ConfirmButton } from "../components/ConfirmButton";

export function IdentitiesSection({ appId }: { appId: string }) {
  const client = useClient();
  const users = useLoad(() => listIdentities(client, appId), [client, appId]);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const action = useAction();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    await action.run(async () => {
      await createIdentity(client, appId, email, password);
      setEmail("");
      setPassword("");
      users.reload();
    });
  };

  const replace = (changed: Identity) =>
    users.set((users.data ?? []).map((u) => (u.id === changed.id ? changed : u)));
  const drop = (id: string) => users.set((users.data ?? []).filter((u) => u.id !== id));

  return (
    <section>
      <h2>Users</h2>
      <ErrorText text={users.error} />
      {users.data && users.data.length === 0 && <p>No users in this app's realm.</p>}
      {users.data && users.data.length > 0 && (
        <table>
          <thead>
            <tr>
              <th>Email</th>
              <th>Verified</th>
              <th>Status</th>
              <th>Actions</th>
            </tr>
          </thead>
          <tbody>
            {users.data.map((u) => (
              <IdentityRow
                key={u.id}
                appId={appId}
                user={u}
                onChanged={replace}
                onDeleted={drop}
              />
            ))}
          </tbody>
        </table>
      )}
      <h3>New user</h3>
      <p className="hint">
        Created directly, even while self-registration is off; no verification email is sent.
      </p>
      <form className="row" onSubmit={submit}>
        <input
          type="email"
          aria-label="New user email"
          placeholder="Email"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
          required
        />
        <input
          type="password"
          aria-label="New user password"
          placeholder="Password"
          autoComplete="new-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          required
        />
        <button type="submit" disabled={action.busy}>
          Create user
        </button>
      </form>
      <ErrorText text={action.error} />
    </section>
  );
}

type Editing = "none" | "email" | "password";

export function IdentityRow({
  appId,
  user,
  onChanged,
  onDeleted,
}: {
  appId: string;
  user: Identity;
  onChanged: (u: Identity) => void;
  onDeleted: (id: string) => void;
}) {
  const client = useClient();
  const action = useAction();
  const [editing, setEditing] = useState<Editing>("none");
  const [value, setValue] = useState("");
  const [done, setDone] = useState("");

  const start = (what: Editing) => {
    setEditing(what);
    setValue(what === "email" ? user.email : "");
    setDone("");
    action.clear();
  };

  const perform = async (work: () => Promise<void>, message: string) => {
    setDone("");
    if (await action.run(work)) {
      setDone(message);
      setEditing("none");
      setValue("");
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (editing === "email") {
      void perform(async () => {
        onChanged(await updateIdentity(client, appId, user.id, { email: value.trim() }));
      }, "Email changed.");
    } else if (editing === "password") {
      void perform(
        () => setIdentityPassword(client, appId, user.id, value),
        "Password set; every session of this user was ended.",
      );
    }
  };

  return (
    <tr>
      <td>
        {user.email}
        <div className="mono small">{user.id}</div>
      </td>
      <td>{user.email_verified ? "yes" : "no"}</td>
      <td>{user.disabled ? "disabled" : "active"}</td>
      <td>
        <div className="actions">
          <button type="button" disabled={action.busy} onClick={() => start("email")}>
            Change email
          </button>
          <button
            type="button"
            disabled={action.busy}
            onClick={() =>
              void perform(async () => {
                onChanged(
                  await updateIdentity(client, appId, user.id, { disabled: !user.disabled }),
                );
              }, "")
            }
          >
            {user.disabled ? "Enable" : "Disable"}
          </button>
          <button type="button" disabled={action.busy} onClick={() => start("password")}>
            Set password
          </button>
          <ConfirmButton
            question="End all sessions?"
            disabled={action.busy}
            onConfirm={() =>
              void perform(() => endIdentitySessions(client, appId, user.id), "Sessions ended.")
            }
          >
            End sessions
          </ConfirmButton>
          <ConfirmButton
            question={`Delete ${user.email}?`}
            disabled={action.busy}
            onConfirm={() =>
              void action.run(async () => {
                await deleteIdentity(client, appId, user.id);
                onDeleted(user.id);
              })
            }
          >
            Delete
          </ConfirmButton>
        </div>
        {editing !== "none" && (
          <form className="row" onSubmit={submit}>
            <input
              type={editing === "email" ? "email" : "password"}
              aria-label={editing === "email" ? "New email" : "New password"}
              autoComplete={editing === "password" ? "new-password" : "off"}
              value={value}
              onChange={(e) => setValue(e.target.value)}
              required
              autoFocus
            />
            <button type="submit" disabled={action.busy}>
              {editing === "email" ? "Save email" : "Set password"}
            </button>
            <button type="button" onClick={() => setEditing("none")}>
              Cancel
            </button>
          </form>
        )}
        <ErrorText text={action.error} />
        {done && <p className="hint">{done}</p>}
      </td>
    </tr>
  );
}
