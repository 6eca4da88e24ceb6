import { describe, expect, it } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import { AppsPage } from "./AppsPage";
import { TestServer, guarded, json } from "../test_server";
import { renderSignedIn } from "../render_with";

const kKey = "vlm_sk_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

describe("AppsPage", () => {
  it("shows a new app's key once, with a warning, until it is dismissed", async () => {
    const apps: unknown[] = [];
    const server = new TestServer()
      .on("GET /api/v1/apps", guarded("t", () => json(200, apps)))
      .on(
        "POST /api/v1/apps",
        guarded("t", (req) => {
          const app = { id: "a1", realm_id: "r1", name: (req.body as { name: string }).name };
          apps.push({ ...app, redirect_uris: [], webhook_url: "" });
          return json(201, { ...app, redirect_uris: [], webhook_url: "", api_key: kKey });
        }),
      );
    await renderSignedIn(server, <AppsPage />);
    await screen.findByText("No apps yet.");

    fireEvent.change(screen.getByLabelText("App name"), { target: { value: "Shop" } });
    fireEvent.click(screen.getByRole("button", { name: "Create app" }));

    expect(await screen.findByDisplayValue(kKey)).toBeTruthy();
    expect(screen.getByText(/shown only this once/)).toBeTruthy();
    expect(await screen.findByRole("link", { name: "Shop" })).toBeTruthy();
    expect(server.sent.find((r) => r.path === "/api/v1/apps" && r.method === "POST")?.body).toEqual({ name: "Shop" });

    fireEvent.click(screen.getByRole("button", { name: "I have stored the key" }));
    expect(screen.queryByDisplayValue(kKey)).toBeNull();
    expect(document.body.textContent).not.toContain(kKey);
  });

  it("shows the server's error text", async () => {
    const server = new TestServer()
      .on("GET /api/v1/apps", guarded("t", () => json(200, [])))
      .on("POST /api/v1/apps", guarded("t", () => json(400, { error: "name is required" })));
    await renderSignedIn(server, <AppsPage />);

    fireEvent.change(screen.getByLabelText("App name"), { target: { value: " " } });
    fireEvent.click(screen.getByRole("button", { name: "Create app" }));

    expect((await screen.findByRole("alert")).textContent).toBe("Enter a name first.");
  });

  it("says what it is doing until the server answers: the list loading, the app being created", async () => {
    let answerList: (r: Response) => void = () => {};
    let answerCreate: (r: Response) => void = () => {};
    const server = new TestServer()
      .on("GET /api/v1/apps", guarded("t", () => new Promise<Response>((r) => (answerList = r))))
      .on("POST /api/v1/apps", guarded("t", () => new Promise<Response>((r) => (answerCreate = r))));
    await renderSignedIn(server, <AppsPage />);

    expect(await screen.findByText("Loading apps…")).toBeTruthy();
    answerList(json(200, []));
    await screen.findByText("No apps yet.");
    expect(screen.queryByText("Loading apps…")).toBeNull();

    fireEvent.change(screen.getByLabelText("App name"), { target: { value: "Shop" } });
    fireEvent.click(screen.getByRole("button", { name: "Create app" }));
    const busy = await screen.findByRole("button", { name: "Creating…" });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    answerCreate(json(201, { id: "a1", realm_id: "r1", name: "Shop", redirect_uris: [], webhook_url: "", api_key: kKey }));
    expect(await screen.findByRole("button", { name: "Create app" })).toBeTruthy();
  });

  it("renders names from the server as text, not markup", async () => {
    const name = '<img src=x onerror="alert(1)">';
    const server = new TestServer().on(
      "GET /api/v1/apps",
      guarded("t", () =>
        json(200, [{ id: "a1", realm_id: "r1", name, redirect_uris: [], webhook_url: "" }]),
      ),
    );
    await renderSignedIn(server, <AppsPage />);

    expect((await screen.findByRole("link")).textContent).toBe(name);
    expect(document.querySelector("img")).toBeNull();
  });
});
