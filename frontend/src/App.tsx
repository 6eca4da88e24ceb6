import { useEffect, useMemo, useState } from "react";
import { ApiClient } from "./api/client";
import { signOut } from "./api/console";
import { ClientContext } from "./context";
import { messageOf } from "./hooks";
import { Link, usePath, useTitle } from "./router";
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
      {phase === "starting" && (
        <p className="starting" role="status">
          Loading…
        </p>
      )}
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
          <NavBar onSignOut={() => void leave()} />
          <Screen
            onSignedOut={() => signedOut("You are signed out.")}
            onAccountDeleted={() => signedOut("Your account was deleted.")}
          />
        </>
      )}
    </ClientContext.Provider>
  );
}

const kSections = [
  { href: "/apps", label: "Apps" },
  { href: "/realms", label: "Realms" },
  { href: "/sessions", label: "My sessions" },
  { href: "/account", label: "My account" },
];

// The top bar: on narrow screens the links fold behind a Menu button, while Sign out stays in
// view at every width.
function NavBar({ onSignOut }: { onSignOut: () => void }) {
  const path = usePath();
  const [open, setOpen] = useState(false);
  const [leaving, setLeaving] = useState(false);
  useEffect(() => setOpen(false), [path]);
  const section = (href: string) =>
    path === href || (href === "/apps" && (path === "/" || path.startsWith("/apps/")));
  return (
    <header className="topbar">
      <div className="bar">
        <span className="brand">Velmo Auth</span>
        <button
          type="button"
          className="menu-toggle secondary"
          aria-expanded={open}
          aria-controls="main-nav"
          onClick={() => setOpen((o) => !o)}
        >
          Menu
        </button>
        <nav id="main-nav" aria-label="Main" className={open ? "open" : undefined}>
          {kSections.map((s) => (
            <Link key={s.href} href={s.href} current={section(s.href)}>
              {s.label}
            </Link>
          ))}
        </nav>
        <button
          type="button"
          className="signout"
          disabled={leaving}
          onClick={() => {
            setLeaving(true);
            onSignOut();
          }}
        >
          {leaving ? "Signing out…" : "Sign out"}
        </button>
      </div>
    </header>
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
  const appMatch = /^\/apps\/([^/]+)(?:\/([a-z]+))?$/.exec(path);
  if (appMatch) {
    return (
      <AppDetailPage
        key={appMatch[1]}
        appId={decodeURIComponent(appMatch[1])}
        tab={appMatch[2] ?? "overview"}
      />
    );
  }
  if (path === "/realms") return <RealmsPage />;
  if (path === "/sessions") return <SessionsPage onSignedOut={onSignedOut} />;
  if (path === "/account") return <AccountPage onDeleted={onAccountDeleted} />;
  return <NotFound />;
}

function NotFound() {
  useTitle("Page not found");
  return (
    <main>
      <h1>Page not found</h1>
      <p>
        <Link href="/apps">Go to the apps</Link>
      </p>
    </main>
  );
}
