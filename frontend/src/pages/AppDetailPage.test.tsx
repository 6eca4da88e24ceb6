import { describe, expect, it } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import { AppDetailPage } from "./AppDetailPage";
import { TestServer, guarded, json } from "../test_server";
import { renderSignedIn } from "../render_with";

const app = {
  id: "a1",
  realm_id: "r1",
  name: "Shop",
  redirect_uris: ["https://shop.example/cb"],
  webhook_url: "",
  client_type: "confidential",
  require_pkce: false,
};

describe("AppDetailPage settings", () => {
  it("sends the client settings with the redirect URIs and shows what the server saved", async () => {
    const server = new TestServer()
      .on("GET /api/v1/apps/a1", guarded("t", () => json(200, app)))
      .on("GET /api/v1/apps/a1/keys", guarded("t", () => json(200, [])))
      .on("GET /api/v1/apps/a1/identities", guarded("t", () => json(200, [])))
      .on("PATCH /api/v1/apps/a1", guarded("t", (req) => json(200, { ...app, ...(req.body as object) })));
    await renderSignedIn(server, <AppDetailPage appId="a1" tab="settings" />);
    const pkce = (await screen.findByLabelText("Require PKCE on every authorization request")) as HTMLInputElement;
    expect(pkce.checked).toBe(false);

    fireEvent.click(pkce);
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await screen.findByText("Saved.");
    expect(server.sent.filter((r) => r.method === "PATCH").at(-1)?.body).toEqual({
      redirect_uris: ["https://shop.example/cb"],
      webhook_url: "",
      client_type: "confidential",
      require_pkce: true,
    });

    // A public client always uses PKCE: the box is checked and cannot be cleared.
    fireEvent.change(screen.getByLabelText("Client type"), { target: { value: "public" } });
    const forced = screen.getByLabelText("Require PKCE on every authorization request") as HTMLInputElement;
    expect(forced.checked).toBe(true);
    expect(forced.disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await screen.findByText("Saved.");
    expect(server.sent.filter((r) => r.method === "PATCH").at(-1)?.body).toMatchObject({
      client_type: "public",
    });
  });
});
