import { useEffect, useId, useRef, useState, type ReactNode } from "react";

// An action that asks once more in place instead of through a modal dialog. Asking moves the
// focus to the question's "No" (Escape answers it too); either answer brings the focus back to
// the button that asked, when it is still on the page.
export function ConfirmButton({
  children,
  question,
  onConfirm,
  disabled,
  danger = true,
  label,
}: {
  children: ReactNode;
  question: string;
  onConfirm: () => void;
  disabled?: boolean;
  danger?: boolean;
  label?: string;
}) {
  const [asking, setAsking] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  const no = useRef<HTMLButtonElement>(null);
  const returnFocus = useRef(false);
  const questionId = useId();

  useEffect(() => {
    if (asking) {
      no.current?.focus();
    } else if (returnFocus.current) {
      returnFocus.current = false;
      opener.current?.focus();
    }
  }, [asking]);

  const close = () => {
    returnFocus.current = true;
    setAsking(false);
  };

  if (!asking) {
    return (
      <button
        ref={opener}
        type="button"
        className={danger ? "danger" : undefined}
        disabled={disabled}
        aria-label={label}
        onClick={() => setAsking(true)}
      >
        {children}
      </button>
    );
  }
  return (
    <span
      className="confirm"
      role="group"
      aria-labelledby={questionId}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          close();
        }
      }}
    >
      <span id={questionId}>{question}</span>
      <button
        type="button"
        className={danger ? "danger" : undefined}
        disabled={disabled}
        onClick={() => {
          close();
          onConfirm();
        }}
      >
        Yes
      </button>
      <button ref={no} type="button" className="secondary" onClick={close}>
        No
      </button>
    </span>
  );
}
