import { describe, expect, it } from "vitest";
import { fireEvent, screen, within } from "@testing-library/react";
import { IdentitiesSection } from "./IdentitiesSection";
import { TestServer, guarded, json, noContent } from "../test_server";
import { renderSignedIn } from "../render_with";

const kBase = "/api/v1/apps/a1/identities";
const user = { id: "u1", realm_id: "r1", email: "ann@x.test", email_verified: true, disabled: false };

function serverWith(...routes: [string, Parameters<TestServer["on"]>[1]][]) {
  const server = new TestServer().on(`GET ${kBase}`, guarded("t", () => json(200, [user])));
  for (const [key, handler] of routes) server.on(key, guarded("t", handler));
  return server;
}

async function row() {
  return (await screen.findByText("ann@x.test")).closest("tr") as HTMLElement;
}

describe("IdentitiesSection", () => {
  it("disables and re-enables a user with the state the server answers", async () => {
    const server = serverWith([
      `PATCH ${kBase}/u1`,
      (req) => json(200, { ...user, ...(req.body as object) }),
    ]);
    await renderSignedIn(server, <IdentitiesSection appId="a1" />);
    const r = await row();

    fireEvent.click(within(r).getByRole("button", { name: "Disable" }));
    expect(await within(r).findByText("disabled")).toBeTruthy();
    fireEvent.click(within(r).getByRole("button", { name: "Enable" }));
    expect(await within(r).findByText("active")).toBeTruthy();

    expect(server.sent.filter((s) => s.method === "PATCH").map((s) => s.body)).toEqual([
      { disabled: true },
      { disabled: false },
    ]);
  });

  it("keeps the old address and shows the conflict when an email is taken", async () => {
    const server = serverWith([
      `PATCH ${kBase}/u1`,
      () => json(409, { error: "email already registered in realm" }),
    ]);
    await renderSignedIn(server, <IdentitiesSection appId="a1" />);
    const r = await row();

    fireEvent.click(within(r).getByRole("button", { name: "Change email" }));
    fireEvent.change(within(r).getByLabelText("New email"), { target: { value: "bo@x.test" } });
    fireEvent.click(within(r).getByRole("button", { name: "Save email" }));

    expect((await within(r).findByRole("alert")).textContent).toBe(
      "email already registered in realm",
    );
    expect(within(r).getByText("ann@x.test")).toBeTruthy();
  });

  it("asks before deleting and removes the row once the server agrees", async () => {
    const server = serverWith([`DELETE ${kBase}/u1`, noContent]);
    await renderSignedIn(server, <IdentitiesSection appId="a1" />);
    const r = await row();

    fireEvent.click(within(r).getByRole("button", { name: "Delete" }));
    expect(server.count(`DELETE ${kBase}/u1`)).toBe(0);
    fireEvent.click(within(r).getByRole("button", { name: "Yes" }));

    expect(await screen.findByText("No users in this app's realm.")).toBeTruthy();
    expect(server.count(`DELETE ${kBase}/u1`)).toBe(1);
  });
});
