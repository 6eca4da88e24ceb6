import { useId, useRef, useState, type RefObject } from "react";

// Copies `value` to the clipboard; where the browser offers no clipboard (plain http away from
// localhost), the text is selected so that the usual key does it.
export function CopyButton({
  value,
  label,
  field,
}: {
  value: string;
  label: string;
  field?: RefObject<HTMLInputElement | HTMLTextAreaElement | null>;
}) {
  const [said, setSaid] = useState("");
  const copy = async () => {
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(value);
      setSaid("Copied.");
    } catch {
      field?.current?.select();
      setSaid("Selected: press Ctrl+C (or ⌘C) to copy.");
    }
  };
  return (
    <>
      <button type="button" className="secondary" onClick={() => void copy()} aria-label={`Copy ${label}`}>
        Copy
      </button>
      <span className="hint copied" role="status">
        {said}
      </span>
    </>
  );
}

// A labelled read-only value with a copy button: ids, addresses and snippets an app developer
// needs to take along.
export function CopyField({
  label,
  value,
  multiline = false,
}: {
  label: string;
  value: string;
  multiline?: boolean;
}) {
  const id = useId();
  const input = useRef<HTMLInputElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  return (
    <div className="copy-field">
      <label htmlFor={id}>{label}</label>
      <div className="row nowrap">
        {multiline ? (
          <textarea
            id={id}
            ref={area}
            readOnly
            value={value}
            rows={Math.min(8, value.split("\n").length)}
            spellCheck={false}
            onFocus={(e) => e.currentTarget.select()}
          />
        ) : (
          <input
            id={id}
            ref={input}
            readOnly
            value={value}
            spellCheck={false}
            autoComplete="off"
            onFocus={(e) => e.currentTarget.select()}
          />
        )}
        <CopyButton value={value} label={label} field={multiline ? area : input} />
      </div>
    </div>
  );
}
