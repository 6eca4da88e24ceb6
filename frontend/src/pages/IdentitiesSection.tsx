import { useEffect, useState, type FormEvent } from "react";
import {
  createIdentity,
  deleteIdentity,
  endIdentitySessions,
  resendVerification,
  searchIdentities,
  setIdentityPassword,
  updateIdentity,
  type Identity,
} from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { DoneText, ErrorText, Loading } from "../components/ErrorText";
import { Pager, useCursorTrail } from "../components/Pager";
import { ConfirmButton } from "../components/ConfirmButton";

export const kPageSize = 20;

export function IdentitiesSection({ appId }: { appId: string }) {
  const client = useClient();
  const [typed, setTyped] = useState("");
  const [query, setQuery] = useState("");
  const trail = useCursorTrail();
  const { cursor } = trail;
  const users = useLoad(
    () => searchIdentities(client, appId, { q: query, limit: kPageSize, cursor }),
    [client, appId, query, cursor],
  );
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const action = useAction();

  // Typing searches once the typing pauses.
  useEffect(() => {
    const t = setTimeout(() => {
      if (typed.trim() !== query) {
        setQuery(typed.trim());
        trail.restart();
      }
    }, 300);
    return () => clearTimeout(t);
  }, [typed, query, trail.restart]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    await action.run(async () => {
      await createIdentity(client, appId, email.trim(), password);
      setEmail("");
      setPassword("");
      users.reload();
    });
  };

  const page = users.data;
  const replace = (changed: Identity) =>
    page &&
    users.set({
      ...page,
      identities: page.identities.map((u) => (u.id === changed.id ? changed : u)),
    });
  const drop = (id: string) =>
    page &&
    users.set({
      ...page,
      identities: page.identities.filter((u) => u.id !== id),
      total: page.total - 1,
    });

  const first = trail.depth * kPageSize + 1;
  const shown = page?.identities.length ?? 0;

  return (
    <section aria-labelledby="users">
      <h2 id="users">Users</h2>
      <form
        className="row"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          setQuery(typed.trim());
          trail.restart();
        }}
      >
        <input
          type="search"
          aria-label="Search users by email"
          placeholder="Search by email"
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
        />
        <button type="submit" className="secondary">
          Search
        </button>
      </form>
      <p className="hint" role="status" aria-live="polite">
        {users.loading
          ? "Loading users…"
          : page
            ? page.total === 0
              ? ""
              : `${page.total} ${page.total === 1 ? "user" : "users"}${query ? ` matching “${query}”` : ""}; showing ${first}–${first + shown - 1}.`
            : ""}
      </p>
      <ErrorText text={users.error} />
      {page && page.identities.length === 0 && !users.loading && (
        <p>{query ? `No user's email contains “${query}”.` : "No users in this app's realm."}</p>
      )}
      {!page && users.loading && <Loading what="users" />}
      {page && page.identities.length > 0 && (
        <table className="cards">
          <caption className="visually-hidden">Users</caption>
          <thead>
            <tr>
              <th scope="col">Email</th>
              <th scope="col">Verified</th>
              <th scope="col">Status</th>
              <th scope="col">Actions</th>
            </tr>
          </thead>
          <tbody>
            {page.identities.map((u) => (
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
      <Pager trail={trail} nextCursor={page?.next_cursor} loading={users.loading} />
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
          placeholder="Password (8 characters or more)"
          autoComplete="new-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          required
        />
        <button type="submit" disabled={action.busy}>
          {action.busy ? "Creating…" : "Create user"}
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

  const setDisabled = (disabled: boolean) =>
    void perform(
      async () => {
        onChanged(await updateIdentity(client, appId, user.id, { disabled }));
      },
      disabled ? "Disabled: this user cannot sign in." : "Enabled again.",
    );

  return (
    <tr>
      <td data-label="Email">
        {user.email}
        <div className="mono small">{user.id}</div>
      </td>
      <td data-label="Verified">{user.email_verified ? "yes" : "no"}</td>
      <td data-label="Status">{user.disabled ? "disabled" : "active"}</td>
      <td data-label="Actions">
        <div className="actions">
          <button
            type="button"
            className="secondary"
            disabled={action.busy}
            onClick={() => start("email")}
          >
            Change email
          </button>
          {user.disabled ? (
            <button
              type="button"
              className="secondary"
              disabled={action.busy}
              onClick={() => setDisabled(false)}
            >
              Enable
            </button>
          ) : (
            <ConfirmButton
              question={`Disable ${user.email}? They cannot sign in until enabled again.`}
              disabled={action.busy}
              onConfirm={() => setDisabled(true)}
            >
              Disable
            </ConfirmButton>
          )}
          <button
            type="button"
            className="secondary"
            disabled={action.busy}
            onClick={() => start("password")}
          >
            Set password
          </button>
          {!user.email_verified && (
            <button
              type="button"
              className="secondary"
              disabled={action.busy}
              onClick={() =>
                void perform(
                  () => resendVerification(client, appId, user.id),
                  `Verification email sent to ${user.email}.`,
                )
              }
            >
              Resend verification
            </button>
          )}
          <ConfirmButton
            question="End all sessions of this user?"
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
            <button type="button" className="secondary" onClick={() => setEditing("none")}>
              Cancel
            </button>
          </form>
        )}
        <ErrorText text={action.error} />
        <DoneText text={done} />
      </td>
    </tr>
  );
}
