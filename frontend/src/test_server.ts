// A scripted stand-in for the server in unit tests: each route answers from a handler, and
// every request is recorded so tests can check what was sent.
import type { FetchFn } from "./api/client";

export interface SentRequest {
  method: string;
  path: string;
  authorization: string | null;
  credentials: RequestCredentials | undefined;
  body: unknown;
}

type Handler = (req: SentRequest) => Response | Promise<Response>;

export function json(status: number, body: unknown, contentType = "application/json"): Response {
  return new Response(JSON.stringify(body) + "\n", {
    status,
    headers: { "Content-Type": contentType },
  });
}

export const noContent = () => new Response(null, { status: 204 });

export class TestServer {
  readonly sent: SentRequest[] = [];
  readonly #routes = new Map<string, Handler>();

  // key: "METHOD /path"
  on(key: string, handler: Handler): this {
    this.#routes.set(key, handler);
    return this;
  }

  count(key: string): number {
    return this.sent.filter((r) => `${r.method} ${r.path}` === key).length;
  }

  readonly fetch: FetchFn = async (input, init) => {
    const headers = new Headers(init.headers);
    const req: SentRequest = {
      method: init.method ?? "GET",
      path: input,
      authorization: headers.get("Authorization"),
      credentials: init.credentials,
      body: typeof init.body === "string" ? JSON.parse(init.body) : undefined,
    };
    this.sent.push(req);
    const handler = this.#routes.get(`${req.method} ${req.path}`);
    if (!handler) return new Response("404 page not found\n", { status: 404 });
    return handler(req);
  };
}

// The console's own guard: only the given token passes.
export function guarded(token: string, answer: Handler): Handler {
  return (req) =>
    req.authorization === `Bearer ${token}`
      ? answer(req)
      : new Response('{"error":"invalid or expired token"}\n', {
          status: 401,
          headers: { "Content-Type": "text/plain; charset=utf-8" },
        });
}
