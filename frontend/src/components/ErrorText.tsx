export function ErrorText({ text }: { text: string }) {
  if (text === "") return null;
  return (
    <p className="error" role="alert">
      {text}
    </p>
  );
}

// The outcome of an action that went well, read out by screen readers.
export function DoneText({ text }: { text: string }) {
  if (text === "") return null;
  return (
    <p className="hint" role="status">
      {text}
    </p>
  );
}

// What a list shows while it loads.
export function Loading({ what }: { what: string }) {
  return (
    <p className="hint" role="status">
      Loading {what}…
    </p>
  );
}
