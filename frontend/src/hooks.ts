import { useCallback, useEffect, useRef, useState } from "react";
import { explain } from "./messages";

// The sentence shown for a failure (see messages.ts).
export function messageOf(e: unknown): string {
  return explain(e);
}

export interface Loaded<T> {
  data: T | undefined;
  error: string;
  loading: boolean;
  reload: () => void;
  // Replaces the shown data after a change the server already answered with.
  set: (data: T) => void;
}

// Loads data for a screen; a reload replaces it, and answers to superseded loads are dropped.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[]): Loaded<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);
  const [round, setRound] = useState(0);
  const latest = useRef(0);

  useEffect(() => {
    const ticket = ++latest.current;
    setLoading(true);
    load().then(
      (d) => {
        if (ticket !== latest.current) return;
        setData(d);
        setError("");
        setLoading(false);
      },
      (e: unknown) => {
        if (ticket !== latest.current) return;
        setError(messageOf(e));
        setLoading(false);
      },
    );
  }, [...deps, round]);

  const reload = useCallback(() => setRound((r) => r + 1), []);
  return { data, error, loading, reload, set: setData };
}

// Runs one user action at a time and keeps its error text for display.
export function useAction(): {
  busy: boolean;
  error: string;
  run: (action: () => Promise<void>) => Promise<boolean>;
  clear: () => void;
} {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = useCallback(async (action: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await action();
      return true;
    } catch (e) {
      setError(messageOf(e));
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  const clear = useCallback(() => setError(""), []);
  return { busy, error, run, clear };
}
