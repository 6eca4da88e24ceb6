import { describe, expect, it, vi } from "vitest";
import { ApiClient, ApiError, errorFromResponse } from "./client";
import { signOut } from "./console";
import { TestServer, guarded, json, noContent } from "../test_server";

const kLogin = "POST /api/v1/login";
const kRefresh = "POST /api/v1/refresh";
const kApps = "GET /api/v1/apps";

// A server whose refresh hands out t2; the console starts signed in with t1.
function expiringServer() {
  return new TestServer()
    .on(kLogin, () => json(200, { token: "t1" }))
    .on(kRefresh, () => json(200, { token: "t2" }))
    .on(kApps, guarded("t2", () => json(200, [{ id: "a1" }])));
}

describe("ApiClient", () => {
  it("renews a refused token once and repeats the request with the new one", async () => {
    const server = expiringServer();
    const client = new ApiClient({ fetch: server.fetch });
    await client.login("r", "e@x", "pw");

    await expect(client.request("GET", "/api/v1/apps")).resolves.toEqual([{ id: "a1" }]);

    expect(server.sent.map((r) => `${r.method} ${r.path} ${r.authorization}`)).toEqual([
      "POST /api/v1/login null",
      "GET /api/v1/apps Bearer t1",
      "POST /api/v1/refresh null",
      "GET /api/v1/apps Bearer t2",
    ]);
  });

  it("lets concurrent refused requests share one refresh", async () => {
    const server = expiringServer();
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    server.on(kRefresh, async () => {
      await held;
      return json(200, { token: "t2" });
    });
    const client = new ApiClient({ fetch: server.fetch });
    await client.login("r", "e@x", "pw");

    const both = Promise.all([
      client.request("GET", "/api/v1/apps"),
      client.request("GET", "/api/v1/apps"),
    ]);
    await vi.waitFor(() => expect(server.count(kApps)).toBe(2));
    release();

    await expect(both).resolves.toHaveLength(2);
    // A second refresh would spend the successor cookie for nothing.
    expect(server.count(kRefresh)).toBe(1);
  });

  it("ends the session when the refresh is refused", async () => {
    const server = expiringServer().on(kRefresh, () =>
      json(401, { error: "invalid refresh token" }),
    );
    const ended = vi.fn();
    const client = new ApiClient({ fetch: server.fetch, onSessionEnded: ended });
    await client.login("r", "e@x", "pw");

    const err = await client.request("GET", "/api/v1/apps").catch((e: unknown) => e);

    expect(err).toEqual(new ApiError(401, "invalid or expired token"));
    expect(ended).toHaveBeenCalledTimes(1);
    expect(client.signedIn).toBe(false);
    expect(server.count(kApps)).toBe(1);
  });

  it("reports a refused sign-in without trying the refresh cookie", async () => {
    const server = new TestServer().on(kLogin, () =>
      json(401, { error: "invalid credentials" }, "text/plain; charset=utf-8"),
    );
    const ended = vi.fn();
    const client = new ApiClient({ fetch: server.fetch, onSessionEnded: ended });

    await expect(client.login("r", "e@x", "bad")).rejects.toEqual(
      new ApiError(401, "invalid credentials"),
    );
    expect(server.count(kRefresh)).toBe(0);
    expect(ended).not.toHaveBeenCalled();
    expect(client.signedIn).toBe(false);
  });

  it("starts from the refresh cookie and reports a refusal as false", async () => {
    const server = new TestServer().on(kRefresh, () =>
      json(401, { error: "missing refresh token" }),
    );
    const client = new ApiClient({ fetch: server.fetch });

    await expect(client.refresh()).resolves.toBe(false);
    server.on(kRefresh, () => json(200, { token: "t9" }));
    await expect(client.refresh()).resolves.toBe(true);
    expect(client.signedIn).toBe(true);
  });

  it("keeps the token out of storage, cookies and URLs", async () => {
    const server = expiringServer();
    const client = new ApiClient({ fetch: server.fetch });
    await client.login("r", "e@x", "pw");
    await client.request("GET", "/api/v1/apps");

    expect(localStorage.length).toBe(0);
    expect(sessionStorage.length).toBe(0);
    expect(document.cookie).toBe("");
    for (const r of server.sent) {
      expect(r.path).not.toMatch(/t1|t2/);
      // The refresh cookie is same-origin only and never travels with a bearer token.
      expect(r.credentials).toBe("same-origin");
    }
    expect(server.sent.find((r) => r.path === "/api/v1/refresh")?.authorization).toBeNull();
  });

  it("answers an empty 204 with undefined and a lost server with status 0", async () => {
    const server = new TestServer().on(kRefresh, () => json(200, { token: "t" }));
    server.on("DELETE /api/v1/sessions", guarded("t", noContent));
    const client = new ApiClient({ fetch: server.fetch });
    await client.refresh();
    await expect(client.request("DELETE", "/api/v1/sessions")).resolves.toBeUndefined();

    const offline = new ApiClient({
      fetch: () => Promise.reject(new TypeError("Failed to fetch")),
    });
    await expect(offline.request("GET", "/api/v1/apps")).rejects.toEqual(
      new ApiError(0, "cannot reach the server"),
    );
  });
});

describe("errorFromResponse", () => {
  const cases: { name: string; res: () => Response; status: number; message: string }[] = [
    {
      name: "JSON error body",
      res: () => json(409, { error: "api key limit reached" }),
      status: 409,
      message: "api key limit reached",
    },
    {
      name: "JSON text sent as plain text",
      res: () => json(401, { error: "no session" }, "text/plain; charset=utf-8"),
      status: 401,
      message: "no session",
    },
    {
      name: "the router's plain text",
      res: () => new Response("Method Not Allowed\n", { status: 405 }),
      status: 405,
      message: "Method Not Allowed",
    },
    {
      name: "empty body",
      res: () => new Response(null, { status: 502 }),
      status: 502,
      message: "request failed with status 502",
    },
    {
      name: "an HTML page from a proxy",
      res: () => new Response("<html><body>Bad gateway</body></html>", { status: 502 }),
      status: 502,
      message: "request failed with status 502",
    },
    {
      name: "JSON without an error text",
      res: () => json(500, { error: 7 }),
      status: 500,
      message: "request failed with status 500",
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      expect(await errorFromResponse(c.res())).toEqual(new ApiError(c.status, c.message));
    });
  }
});

describe("signOut", () => {
  const sessions = [
    { family_id: "f-other", user_agent: null, ip: null, created_at: "", current: false },
    { family_id: "f-mine", user_agent: null, ip: null, created_at: "", current: true },
  ];

  it("ends the current session on the server and forgets the token", async () => {
    const server = new TestServer()
      .on(kRefresh, () => json(200, { token: "t" }))
      .on("GET /api/v1/sessions", guarded("t", () => json(200, sessions)))
      .on("DELETE /api/v1/sessions/f-mine", guarded("t", noContent));
    const client = new ApiClient({ fetch: server.fetch });
    await client.refresh();

    await signOut(client);

    expect(server.count("DELETE /api/v1/sessions/f-mine")).toBe(1);
    expect(server.count("DELETE /api/v1/sessions/f-other")).toBe(0);
    expect(client.signedIn).toBe(false);
  });

  it("forgets the token even when the server cannot be told", async () => {
    const server = new TestServer()
      .on(kRefresh, () => json(200, { token: "t" }))
      .on("GET /api/v1/sessions", () => json(500, { error: "failed to list sessions" }));
    const client = new ApiClient({ fetch: server.fetch });
    await client.refresh();

    await expect(signOut(client)).rejects.toEqual(new ApiError(500, "failed to list sessions"));
    expect(client.signedIn).toBe(false);
  });
});
