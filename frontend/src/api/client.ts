// The one way the console talks to the server. The access token lives only in this object's
// memory: it is never written to storage, a cookie or a URL, so a reload starts from the
// HttpOnly refresh cookie, which script cannot read at all.

export class ApiError extends Error {
  // status is 0 when the server could not be reached.
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

export type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

export interface ClientOptions {
  fetch?: FetchFn;
  // Called when a request was refused and the session could not be renewed.
  onSessionEnded?: () => void;
}

const kLoginPath = "/api/v1/login";
const kRefreshPath = "/api/v1/refresh";

// Error answers are {"error":"..."}; some are sent as plain text, so the body is parsed
// whatever its content type. Anything else (the router's plain 404 or 405) is shown as sent.
export async function errorFromResponse(res: Response): Promise<ApiError> {
  let text = "";
  try {
    text = (await res.text()).trim();
  } catch {
    // An unreadable body still has a status worth reporting.
  }
  if (text !== "") {
    try {
      const body: unknown = JSON.parse(text);
      if (body !== null && typeof body === "object" && "error" in body) {
        const error = (body as { error: unknown }).error;
        if (typeof error === "string" && error !== "") return new ApiError(res.status, error);
      }
    } catch {
      if (text.length <= 200 && !text.startsWith("<")) return new ApiError(res.status, text);
    }
  }
  return new ApiError(res.status, `request failed with status ${res.status}`);
}

async function readBody<T>(res: Response): Promise<T> {
  const text = await res.text();
  if (text === "") return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new ApiError(res.status, "the server sent an answer the console cannot read");
  }
}

export class ApiClient {
  #token: string | null = null;
  #refreshing: Promise<boolean> | null = null;
  readonly #fetch: FetchFn;
  readonly #onSessionEnded: () => void;

  constructor(options: ClientOptions = {}) {
    this.#fetch = options.fetch ?? ((input, init) => fetch(input, init));
    this.#onSessionEnded = options.onSessionEnded ?? (() => {});
  }

  get signedIn(): boolean {
    return this.#token !== null;
  }

  // Signs in; fails with the server's message ("invalid credentials") without trying a refresh.
  // An empty realm id is left out: the server then uses its only Console Realm.
  async login(realmId: string, email: string, password: string): Promise<void> {
    const body = realmId === "" ? { email, password } : { realm_id: realmId, email, password };
    const res = await this.#send(kLoginPath, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw await errorFromResponse(res);
    this.#token = (await readBody<{ token: string }>(res)).token;
  }

  // Trades the refresh cookie for a new access token. Resolves false when the server refuses
  // (no cookie, or a spent or ended session); rejects only when the server cannot be reached.
  // Concurrent callers share one request, since each refresh spends the cookie it presents.
  refresh(): Promise<boolean> {
    if (this.#refreshing === null) {
      this.#refreshing = this.#refreshOnce().finally(() => {
        this.#refreshing = null;
      });
    }
    return this.#refreshing;
  }

  // GETs a public JSON document of the server, without the access token.
  async publicJSON<T>(path: string): Promise<T> {
    const res = await this.#send(path, { method: "GET" });
    if (!res.ok) throw await errorFromResponse(res);
    return readBody<T>(res);
  }

  // Drops the access token; the caller ends the server-side session first where it can.
  forget(): void {
    this.#token = null;
  }

  // Sends an authenticated JSON request and returns the decoded answer (undefined for an empty
  // one). A 401 renews the token once and repeats the request; when renewal fails the session
  // is over and onSessionEnded is told.
  async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const sentWith = this.#token;
    let res = await this.#authorized(method, path, body);
    if (res.status === 401) {
      // Another request may already have renewed the token while this one was under way.
      const renewed =
        (this.#token !== null && this.#token !== sentWith) || (await this.refresh());
      if (!renewed) {
        this.#token = null;
        this.#onSessionEnded();
        throw await errorFromResponse(res);
      }
      res = await this.#authorized(method, path, body);
    }
    if (!res.ok) throw await errorFromResponse(res);
    return readBody<T>(res);
  }

  async #refreshOnce(): Promise<boolean> {
    const res = await this.#send(kRefreshPath, { method: "POST" });
    if (!res.ok) {
      await res.body?.cancel();
      this.#token = null;
      return false;
    }
    this.#token = (await readBody<{ token: string }>(res)).token;
    return true;
  }

  #authorized(method: string, path: string, body: unknown): Promise<Response> {
    const headers: Record<string, string> = {};
    if (this.#token !== null) headers["Authorization"] = `Bearer ${this.#token}`;
    const init: RequestInit = { method, headers };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return this.#send(path, init);
  }

  async #send(path: string, init: RequestInit): Promise<Response> {
    try {
      // same-origin: the refresh cookie goes only to this server, and only to its refresh path.
      return await this.#fetch(path, { ...init, credentials: "same-origin", cache: "no-store" });
    } catch {
      throw new ApiError(0, "cannot reach the server");
    }
  }
}
