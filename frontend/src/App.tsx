import { useEffect, useMemo, useState } from "react";
import { ApiClient } from "./api/client";
import { signOut } from "./api/console";
import { ClientContext } from "./context";
import { messageOf } from "./hooks";
import { Link, usePath } from "./router";
import { LoginPage } from "./pages/LoginPage";
import { AppsPage } from "./pages/AppsPage";
import { AppDetailPage } from "./pages/AppDetailPage";
import { RealmsPage } from "./pages/RealmsPage";
import { SessionsPage } from "./pages/SessionsPage";
import { AccountPage } from "./pages/AccountPage";

type Phase = "starting" | "signed-out" | "signed-in";

export function App({ client: given }: { client?: ApiClient }) {
  const [phase, setPhase] = useState<Phase>("starting");
  const [notice, setNotice] = useState("");
  const client = useMemo(
    () =>
      given ??
      new ApiClient({
        onSessionEnded: () => {
          setNotice("Your session has ended. Please sign in again.");
          setPhase("signed-out");
        },
      }),
    [given],
  );

  // A reload keeps no token: the refresh cookie, if still valid, brings the session back.
  useEffect(() => {
    let live = true;
    client.refresh().then(
      (ok) => live && setPhase(ok ? "signed-in" : "signed-out"),
      (e: unknown) => {
        if (!live) return;
        setNotice(messageOf(e));
        setPhase("signed-out");
      },
    );
    return () => {
      live = false;
    };
  }, [client]);

  const signedOut = (message: string) => {
    setNotice(message);
    setPhase("signed-out");
  };

  const leave = async () => {
    try {
      await signOut(client);
      signedOut("You are signed out.");
    } catch (e) {
      signedOut(`Signed out here, but the server could not end the session: ${messageOf(e)}`);
    }
  };

  return (
    <ClientContext.Provider value={client}>
      {phase === "starting" && <p className="starting">Loading…</p>}
      {phase === "signed-out" && (
        <LoginPage
          notice={notice}
          onSignedIn={() => {
            setNotice("");
            setPhase("signed-in");
          }}
        />
      )}
      {phase === "signed-in" && (
        <>
          <nav>
            <span className="brand">Velmo Auth</span>
            <Link href="/apps">Apps</Link>
            <Link href="/realms">Realms</Link>
            <Link href="/sessions">My sessions</Link>
            <Link href="/account">My account</Link>
            <button type="button" onClick={() => void leave()}>
              Sign out
            </button>
          </nav>
          <Screen
            onSignedOut={() => signedOut("You are signed out.")}
            onAccountDeleted={() => signedOut("Your account was deleted.")}
          />
        </>
      )}
    </ClientContext.Provider>
  );
}

function Screen({
  onSignedOut,
  onAccountDeleted,
}: {
  onSignedOut: () => void;
  onAccountDeleted: () => void;
}) {
  const path = usePath();
  if (path === "/" || path === "/apps") return <AppsPage />;
  const appMatch = /^\/apps\/([^/]+)$/.exec(path);
  if (appMatch) return <AppDetailPage key={appMatch[1]} appId={decodeURIComponent(appMatch[1])} />;
  if (path === "/realms") return <RealmsPage />;
  if (path === "/sessions") return <SessionsPage onSignedOut={onSignedOut} />;
  if (path === "/account") return <AccountPage onDeleted={onAccountDeleted} />;
  return (
    <main>
      <h1>Page not found</h1>
      <p>
        <Link href="/apps">Go to the apps</Link>
      </p>
    </main>
  );
}
