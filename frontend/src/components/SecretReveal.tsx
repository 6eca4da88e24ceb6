import { useRef, useState } from "react";

// Shows a new API key the one time the server sends it. Dismissing it drops the key from the
// page's state, so it cannot be shown again.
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
  const [copied, setCopied] = useState("");

  const copy = async () => {
    try {
      // The clipboard API exists only in secure contexts (https or localhost).
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(secret);
      setCopied("Copied.");
    } catch {
      field.current?.select();
      setCopied("Selected: press Ctrl+C (or ⌘C) to copy.");
    }
  };

  return (
    <section className="secret" aria-label={title}>
      <h3>{title}</h3>
      <p className="warning">
        Copy this key now and keep it somewhere safe. It is shown only this once: the server
        stores only a hash of it and cannot show it again.
      </p>
      <div className="row">
        <input
          ref={field}
          readOnly
          value={secret}
          aria-label="API key"
          spellCheck={false}
          autoComplete="off"
          onFocus={(e) => e.currentTarget.select()}
        />
        <button type="button" onClick={copy}>
          Copy
        </button>
      </div>
      {copied && <p className="hint">{copied}</p>}
      <button type="button" onClick={onDone}>
        I have stored the key
      </button>
    </section>
  );
}
