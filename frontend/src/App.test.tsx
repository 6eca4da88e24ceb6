import { describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { App } from "./App";
import { ApiClient } from "./api/client";
import { TestServer, guarded, json } from "./test_server";

describe("App", () => {
  it("opens the console straight away when the refresh cookie is still good", async () => {
    window.history.replaceState(null, "", "/realms");
    const server = new TestServer()
      .on("POST /api/v1/refresh", () => json(200, { token: "t" }))
      .on("GET /api/v1/realms", guarded("t", () => json(200, [])));
    render(<App client={new ApiClient({ fetch: server.fetch })} />);

    expect(await screen.findByText("No realms yet.")).toBeTruthy();
    expect(server.count("POST /api/v1/login")).toBe(0);
  });

  it("signs in without a realm id where the server has one Console Realm", async () => {
    localStorage.clear();
    window.history.replaceState(null, "", "/realms");
    const server = new TestServer()
      .on("POST /api/v1/refresh", () => json(401, { error: "missing refresh token" }))
      .on("POST /api/v1/login", () => json(200, { token: "t" }))
      .on("GET /api/v1/realms", guarded("t", () => json(200, [])));
    render(<App client={new ApiClient({ fetch: server.fetch })} />);

    fireEvent.change(await screen.findByLabelText("Email"), { target: { value: "me@x.test" } });
    expect(screen.queryByLabelText("Realm id")).toBeNull();
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "secret pw" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));

    expect(await screen.findByText("No realms yet.")).toBeTruthy();
    expect(server.sent.find((r) => r.path === "/api/v1/login")?.body).toEqual({
      email: "me@x.test",
      password: "secret pw",
    });
    expect(document.title).toBe("Realms · Velmo Auth console");
    expect(Object.keys(localStorage)).toEqual([]);
  });

  it("asks for the realm id when several exist, and stays on the page asked for", async () => {
    localStorage.clear();
    window.history.replaceState(null, "", "/realms");
    const server = new TestServer()
      .on("POST /api/v1/refresh", () => json(401, { error: "missing refresh token" }))
      .on("POST /api/v1/login", (req) =>
        (req.body as { realm_id?: string }).realm_id === "r1"
          ? json(200, { token: "t" })
          : json(400, { error: "realm_id is required" }),
      )
      .on("GET /api/v1/realms", guarded("t", () => json(200, [])));
    render(<App client={new ApiClient({ fetch: server.fetch })} />);

    fireEvent.change(await screen.findByLabelText("Email"), { target: { value: "me@x.test" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "secret pw" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect((await screen.findByRole("alert")).textContent).toMatch(/Several console realms/);

    fireEvent.change(screen.getByLabelText("Realm id"), { target: { value: " r1 " } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));

    expect(await screen.findByText("No realms yet.")).toBeTruthy();
    expect(server.sent.filter((r) => r.path === "/api/v1/login").at(-1)?.body).toEqual({
      realm_id: "r1",
      email: "me@x.test",
      password: "secret pw",
    });
    // Only the realm id is remembered.
    expect(Object.keys(localStorage)).toEqual(["velmo.console.realm_id"]);
    expect(localStorage.getItem("velmo.console.realm_id")).toBe("r1");
  });
});
