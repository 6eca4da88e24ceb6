import { useState, type FormEvent } from "react";
import { useClient } from "../context";
import { useAction } from "../hooks";
import { ErrorText } from "../components/ErrorText";

// The realm id is not a secret and is tedious to type, so the last one used is remembered.
const kRealmKey = "velmo.console.realm_id";

function rememberedRealm(): string {
  try {
    return localStorage.getItem(kRealmKey) ?? "";
  } catch {
    return "";
  }
}

export function LoginPage({ notice, onSignedIn }: { notice: string; onSignedIn: () => void }) {
  const client = useClient();
  const [realmId, setRealmId] = useState(rememberedRealm);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const action = useAction();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const ok = await action.run(() => client.login(realmId.trim(), email.trim(), password));
    if (!ok) return;
    setPassword("");
    try {
      localStorage.setItem(kRealmKey, realmId.trim());
    } catch {
      // Storage may be switched off; the realm id is only a convenience.
    }
    onSignedIn();
  };

  return (
    <main className="login">
      <h1>Velmo Auth console</h1>
      {notice && <p className="notice">{notice}</p>}
      <form onSubmit={submit}>
        <label>
          Realm id
          <input
            value={realmId}
            onChange={(e) => setRealmId(e.target.value)}
            required
            spellCheck={false}
            autoComplete="off"
          />
        </label>
        <label>
          Email
          <input
            type="email"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
            required
            autoComplete="username"
          />
        </label>
        <label>
          Password
          <input
            type="password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            required
            autoComplete="current-password"
          />
        </label>
        <ErrorText text={action.error} />
        <button type="submit" disabled={action.busy}>
          Sign in
        </button>
      </form>
    </main>
  );
}
