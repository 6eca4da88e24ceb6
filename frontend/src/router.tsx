// A small history-based router: the console has a handful of screens and needs no more than this.
import {
  useEffect,
  useState,
  type AnchorHTMLAttributes,
  type MouseEvent,
} from "react";

const kChange = "velmo:navigate";

// While a screen shows something that is lost on leaving (a new API key), it sets a question
// that every navigation asks first, and the browser asks before unloading the page.
let leaveQuestion: string | null = null;

export function navigate(path: string): void {
  if (path === window.location.pathname) return;
  if (leaveQuestion !== null && !window.confirm(leaveQuestion)) return;
  leaveQuestion = null;
  window.history.pushState(null, "", path);
  window.dispatchEvent(new Event(kChange));
}

export function useLeaveWarning(question: string | null): void {
  useEffect(() => {
    if (question === null) return;
    leaveQuestion = question;
    const warn = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = question;
    };
    window.addEventListener("beforeunload", warn);
    return () => {
      window.removeEventListener("beforeunload", warn);
      if (leaveQuestion === question) leaveQuestion = null;
    };
  }, [question]);
}

function currentPath(): string {
  return window.location.pathname;
}

export function usePath(): string {
  const [path, setPath] = useState(currentPath);
  useEffect(() => {
    const update = () => setPath(currentPath());
    window.addEventListener("popstate", update);
    window.addEventListener(kChange, update);
    return () => {
      window.removeEventListener("popstate", update);
      window.removeEventListener(kChange, update);
    };
  }, []);
  return path;
}

// The document title follows the screen, so that tabs, history and screen readers name it.
export function useTitle(title: string): void {
  useEffect(() => {
    document.title = title === "" ? "Velmo Auth console" : `${title} · Velmo Auth console`;
  }, [title]);
}

export function Link({
  href,
  onClick,
  current,
  ...rest
}: AnchorHTMLAttributes<HTMLAnchorElement> & { current?: boolean }) {
  const follow = (e: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(e);
    // Let the browser handle new tabs and windows.
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
    e.preventDefault();
    if (href) navigate(href);
  };
  return (
    <a href={href} onClick={follow} aria-current={current ? "page" : undefined} {...rest} />
  );
}
