import { endOtherSessions, endSession, listSessions } from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { formatTime } from "../format";
import { useTitle } from "../router";
import { ErrorText, Loading } from "../components/ErrorText";
import { ConfirmButton } from "../components/ConfirmButton";

export function SessionsPage({ onSignedOut }: { onSignedOut: () => void }) {
  useTitle("My sessions");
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
      {sessions.loading && !sessions.data && <Loading what="sessions" />}
      <ErrorText text={sessions.error} />
      <ErrorText text={action.error} />
      {sessions.data && sessions.data.length > 0 && (
        <table className="cards">
          <caption className="visually-hidden">Sessions</caption>
          <thead>
            <tr>
              <th scope="col">Started</th>
              <th scope="col">Address</th>
              <th scope="col">Browser or client</th>
              <th scope="col">Actions</th>
            </tr>
          </thead>
          <tbody>
            {sessions.data.map((s) => (
              <tr key={s.family_id} className={s.current ? "current" : undefined}>
                <td data-label="Started">
                  {formatTime(s.created_at)}
                  {s.current && <strong> (this session)</strong>}
                </td>
                <td data-label="Address" className="mono nowrap">
                  {s.ip ?? "unknown"}
                </td>
                <td data-label="Browser or client" className="small">
                  {s.user_agent ?? "unknown"}
                </td>
                <td data-label="Actions">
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
