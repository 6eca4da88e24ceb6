import { useState, type FormEvent } from "react";
import { ApiError } from "../api/client";
import { useClient } from "../context";
import { useAction } from "../hooks";
import { useTitle } from "../router";
import { ErrorText } from "../components/ErrorText";

// The realm id is needed only where several Console Realms exist; the server says so when it
// is missing, and the last one used is then remembered (it is not a secret).
const kRealmKey = "velmo.console.realm_id";

function rememberedRealm(): string {
  try {
    return localStorage.getItem(kRealmKey) ?? "";
  } catch {
    return "";
  }
}

function remember(realmId: string): void {
  try {
    if (realmId === "") localStorage.removeItem(kRealmKey);
    else localStorage.setItem(kRealmKey, realmId);
  } catch {
    // Storage may be switched off; the realm id is only a convenience.
  }
}

export function LoginPage({ notice, onSignedIn }: { notice: string; onSignedIn: () => void }) {
  useTitle("Sign in");
  const client = useClient();
  const [realmId, setRealmId] = useState(rememberedRealm);
  const [askRealm, setAskRealm] = useState(() => rememberedRealm() !== "");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const action = useAction();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const realm = askRealm ? realmId.trim() : "";
    let needsRealm = false;
    const ok = await action.run(async () => {
      try {
        await client.login(realm, email.trim(), password);
      } catch (err) {
        needsRealm = err instanceof ApiError && err.message === "realm_id is required";
        throw err;
      }
    });
    if (needsRealm) setAskRealm(true);
    if (!ok) return;
    setPassword("");
    remember(realm);
    onSignedIn();
  };

  return (
    <main className="login">
      <h1>Velmo Auth console</h1>
      {notice && (
        <p className="notice" role="status">
          {notice}
        </p>
      )}
      <form onSubmit={submit}>
        {askRealm && (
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
        )}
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
          {action.busy ? "Signing in…" : "Sign in"}
        </button>
      </form>
    </main>
  );
}
