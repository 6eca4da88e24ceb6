import { useCallback, useMemo, useState } from "react";

// Paging over a server's cursors: the cursors of the pages before the current one, and the
// current one's ("" for the first page).
export function useCursorTrail() {
  const [trail, setTrail] = useState<string[]>([]);
  const next = useCallback((cursor: string) => setTrail((t) => [...t, cursor]), []);
  const back = useCallback(() => setTrail((t) => t.slice(0, -1)), []);
  const restart = useCallback(() => setTrail([]), []);
  return useMemo(
    () => ({
      cursor: trail.length === 0 ? "" : trail[trail.length - 1],
      // How many pages come before the current one.
      depth: trail.length,
      next,
      back,
      restart,
    }),
    [trail, next, back, restart],
  );
}

export type CursorTrail = ReturnType<typeof useCursorTrail>;

// Previous and Next buttons under a list, shown once there is more than one page.
export function Pager({
  trail,
  nextCursor,
  loading,
}: {
  trail: CursorTrail;
  nextCursor: string | undefined;
  loading: boolean;
}) {
  if (trail.depth === 0 && !nextCursor) return null;
  return (
    <div className="row pager">
      <button
        type="button"
        className="secondary"
        disabled={trail.depth === 0 || loading}
        onClick={trail.back}
      >
        Previous page
      </button>
      <button
        type="button"
        className="secondary"
        disabled={!nextCursor || loading}
        onClick={() => nextCursor && trail.next(nextCursor)}
      >
        Next page
      </button>
    </div>
  );
}
