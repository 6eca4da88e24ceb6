import { endOtherSessions, endSession, listSessions } from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { formatTime } from "../format";
import { ErrorText } from "../components/ErrorText";
import { ConfirmButton } from "../components/ConfirmButton";

export function SessionsPage({ onSignedOut }: { onSignedOut: () => void }) {
  const client = useClient();
  const sessions = useLoad(() => listSessions(client), [client]);
  const action = useAction();

  const end = (familyId: string, current: boolean) =>
    void action.run(async () => {
      await endSession(client, familyId);
      if (current) {
        // The server cleared the refresh cookie: this console is signed out.
        client.forget();
        onSignedOut();
        return;
      }
      sessions.reload();
    });

  return (
    <main>
      <h1>My sessions</h1>
      <p className="hint">
        Each sign-in is one session, in this console or in an app. Ending a session stops its
        renewal; a token already issued for it stays valid until it expires.
      </p>
      <ErrorText text={sessions.error} />
      <ErrorText text={action.error} />
      {sessions.data && sessions.data.length > 0 && (
        <table>
          <thead>
            <tr>
              <th>Started</th>
              <th>Address</th>
              <th>Browser or client</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {sessions.data.map((s) => (
              <tr key={s.family_id} className={s.current ? "current" : undefined}>
                <td>
                  {formatTime(s.created_at)}
                  {s.current && <strong> (this session)</strong>}
                </td>
                <td className="mono nowrap">{s.ip ?? "unknown"}</td>
                <td className="small">{s.user_agent ?? "unknown"}</td>
                <td>
                  <ConfirmButton
                    question={s.current ? "End this session and sign out?" : "End this session?"}
                    disabled={action.busy}
                    onConfirm={() => end(s.family_id, s.current)}
                  >
                    End
                  </ConfirmButton>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {sessions.data && sessions.data.length === 0 && <p>No sessions.</p>}
      <ConfirmButton
        question="End every session but this one?"
        disabled={action.busy}
        onConfirm={() =>
          void action.run(async () => {
            await endOtherSessions(client);
            sessions.reload();
          })
        }
      >
        End all other sessions
      </ConfirmButton>
    </main>
  );
}
