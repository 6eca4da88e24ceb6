import { useState } from "react";
import {
  deliveryStatus,
  getDelivery,
  listDeliveries,
  retryDelivery,
  type App,
  type Delivery,
  type DeliveryDetail,
  type DeliveryStatus,
} from "../api/console";
import { useClient } from "../context";
import { useAction, useLoad } from "../hooks";
import { formatTime } from "../format";
import { Link } from "../router";
import { DoneText, ErrorText, Loading } from "../components/ErrorText";
import { Pager, useCursorTrail } from "../components/Pager";

const kPageSize = 20;

// The webhook deliveries of the app, newest first: what was sent, how it went, and a retry.
export function DeliveriesSection({ app }: { app: App }) {
  const client = useClient();
  const [status, setStatus] = useState<DeliveryStatus | "">("");
  const trail = useCursorTrail();
  const { cursor } = trail;
  const list = useLoad(
    () => listDeliveries(client, app.id, { status, cursor, limit: kPageSize }),
    [client, app.id, status, cursor],
  );
  const page = list.data;

  return (
    <section aria-labelledby="deliveries">
      <h2 id="deliveries">Webhook deliveries</h2>
      {app.webhook_url === "" ? (
        <p className="hint">
          This app has no webhook URL, so no new events are sent. Set one under{" "}
          <Link href={`/apps/${encodeURIComponent(app.id)}/settings`}>Settings</Link>.
        </p>
      ) : (
        <p className="hint">
          Events are posted to <span className="mono">{app.webhook_url}</span> and retried until
          the receiver answers with a 2xx status.
        </p>
      )}
      <div className="row">
        <label className="inline">
          Show
          <select
            value={status}
            onChange={(e) => {
              setStatus(e.target.value as DeliveryStatus | "");
              trail.restart();
            }}
          >
            <option value="">every delivery</option>
            <option value="pending">pending</option>
            <option value="delivered">delivered</option>
            <option value="failed">failed</option>
          </select>
        </label>
        <button type="button" className="secondary" onClick={list.reload} disabled={list.loading}>
          {list.loading ? "Loading…" : "Reload"}
        </button>
      </div>
      {list.loading && !page && <Loading what="deliveries" />}
      <ErrorText text={list.error} />
      {page && page.deliveries.length === 0 && <p>No deliveries{status ? ` ${status}` : ""}.</p>}
      {page && page.deliveries.length > 0 && (
        <table className="cards">
          <caption className="visually-hidden">Webhook deliveries</caption>
          <thead>
            <tr>
              <th scope="col">Event</th>
              <th scope="col">Status</th>
              <th scope="col">Attempts</th>
              <th scope="col">Last error</th>
              <th scope="col">Actions</th>
            </tr>
          </thead>
          <tbody>
            {page.deliveries.map((d) => (
              <DeliveryRow key={d.id} appId={app.id} delivery={d} onRetried={list.reload} />
            ))}
          </tbody>
        </table>
      )}
      <Pager trail={trail} nextCursor={page?.next_cursor} loading={list.loading} />
    </section>
  );
}

function DeliveryRow({
  appId,
  delivery: d,
  onRetried,
}: {
  appId: string;
  delivery: Delivery;
  onRetried: () => void;
}) {
  const client = useClient();
  const action = useAction();
  const [detail, setDetail] = useState<DeliveryDetail | null>(null);
  const [done, setDone] = useState("");
  const status = deliveryStatus(d);

  const toggle = () =>
    detail
      ? setDetail(null)
      : void action.run(async () => setDetail(await getDelivery(client, appId, d.id)));

  return (
    <tr>
      <td data-label="Event">
        {d.event_type}
        <div className="small">{formatTime(d.created_at)}</div>
        <div className="mono small">{d.id}</div>
      </td>
      <td data-label="Status">
        <span className={`badge ${status}`}>{status}</span>
        {status === "delivered" && d.delivered_at && (
          <div className="small">{formatTime(d.delivered_at)}</div>
        )}
        {status === "pending" && d.next_attempt_at && (
          <div className="small">next try {formatTime(d.next_attempt_at)}</div>
        )}
      </td>
      <td data-label="Attempts">{d.attempts}</td>
      <td data-label="Last error">
        {d.last_status > 0 && <div>HTTP {d.last_status}</div>}
        <span className="small">{d.last_error || "none"}</span>
      </td>
      <td data-label="Actions">
        <div className="actions">
          <button
            type="button"
            className="secondary"
            aria-expanded={detail !== null}
            disabled={action.busy}
            onClick={toggle}
          >
            {detail ? "Hide payload" : "Show payload"}
          </button>
          <button
            type="button"
            disabled={action.busy}
            onClick={() =>
              void action.run(async () => {
                setDone("");
                await retryDelivery(client, appId, d.id);
                setDone("Queued for another attempt now.");
                onRetried();
              })
            }
          >
            {action.busy ? "Working…" : "Retry"}
          </button>
        </div>
        <ErrorText text={action.error} />
        <DoneText text={done} />
        {detail && (
          <pre className="payload" tabIndex={0} aria-label="Payload">
            {JSON.stringify(detail.payload, null, 2)}
          </pre>
        )}
      </td>
    </tr>
  );
}
