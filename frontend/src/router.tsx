// A small history-based router: the console has five screens and needs no more than this.
import { useEffect, useState, type AnchorHTMLAttributes, type MouseEvent } from "react";

const kChange = "velmo:navigate";

export function navigate(path: string): void {
  if (path === window.location.pathname) return;
  window.history.pushState(null, "", path);
  window.dispatchEvent(new Event(kChange));
}

export function usePath(): string {
  const [path, setPath] = useState(window.location.pathname);
  useEffect(() => {
    const update = () => setPath(window.location.pathname);
    window.addEventListener("popstate", update);
    window.addEventListener(kChange, update);
    return () => {
      window.removeEventListener("popstate", update);
      window.removeEventListener(kChange, update);
    };
  }, []);
  return path;
}

export function Link({ href, onClick, ...rest }: AnchorHTMLAttributes<HTMLAnchorElement>) {
  const follow = (e: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(e);
    // Let the browser handle new tabs and windows.
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
    e.preventDefault();
    if (href) navigate(href);
  };
  return <a href={href} onClick={follow} {...rest} />;
}
