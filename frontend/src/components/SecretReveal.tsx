import { useRef } from "react";
import { useLeaveWarning } from "../router";
import { CopyButton } from "./CopyField";

// Shows a new API key the one time the server sends it. Dismissing it drops the key from the
// page's state, so it cannot be shown again; leaving the page while it shows asks first.
export function SecretReveal({
  title,
  secret,
  onDone,
}: {
  title: string;
  secret: string;
  onDone: () => void;
}) {
  const field = useRef<HTMLInputElement>(null);
  useLeaveWarning(
    "The new API key is shown only now. Leave the page anyway? Copy the key first if you still need it.",
  );

  return (
    <section className="secret" aria-label={title}>
      <h3>{title}</h3>
      <p className="warning">
        Copy this key now and keep it somewhere safe. It is shown only this once: the server
        stores only a hash of it and cannot show it again.
      </p>
      <div className="row nowrap">
        <input
          ref={field}
          readOnly
          value={secret}
          aria-label="API key"
          spellCheck={false}
          autoComplete="off"
          onFocus={(e) => e.currentTarget.select()}
        />
        <CopyButton value={secret} label="API key" field={field} />
      </div>
      <button type="button" onClick={onDone}>
        I have stored the key
      </button>
    </section>
  );
}
