import { describe, expect, it } from "vitest";
import { fireEvent, screen, within } from "@testing-library/react";
import { IdentitiesSection, kPageSize } from "./IdentitiesSection";
import { TestServer, guarded, json, noContent } from "../test_server";
import { renderSignedIn } from "../render_with";

const kBase = "/api/v1/apps/a1/identities";
const kFirstPage = `${kBase}?q=&limit=${kPageSize}`;
const user = { id: "u1", realm_id: "r1", email: "ann@x.test", email_verified: true, disabled: false };

function serverWith(...routes: [string, Parameters<TestServer["on"]>[1]][]) {
  const server = new TestServer().on(
    `GET ${kFirstPage}`,
    guarded("t", () => json(200, { identities: [user], next_cursor: "", total: 1 })),
  );
  for (const [key, handler] of routes) server.on(key, guarded("t", handler));
  return server;
}

async function row(email = "ann@x.test") {
  return (await screen.findByText(email)).closest("tr") as HTMLElement;
}

describe("IdentitiesSection", () => {
  it("asks before disabling, and re-enables a user with the state the server answers", async () => {
    const server = serverWith([
      `PATCH ${kBase}/u1`,
      (req) => json(200, { ...user, ...(req.body as object) }),
    ]);
    await renderSignedIn(server, <IdentitiesSection appId="a1" />);
    const r = await row();

    fireEvent.click(within(r).getByRole("button", { name: "Disable" }));
    expect(server.count(`PATCH ${kBase}/u1`)).toBe(0);
    // The question takes the focus; Escape takes it back without disabling.
    const no = within(r).getByRole("button", { name: "No" });
    expect(document.activeElement).toBe(no);
    fireEvent.keyDown(no, { key: "Escape" });
    expect(document.activeElement).toBe(within(r).getByRole("button", { name: "Disable" }));
    expect(server.count(`PATCH ${kBase}/u1`)).toBe(0);

    fireEvent.click(within(r).getByRole("button", { name: "Disable" }));
    fireEvent.click(within(r).getByRole("button", { name: "Yes" }));
    expect(await within(r).findByText("disabled")).toBeTruthy();
    fireEvent.click(within(r).getByRole("button", { name: "Enable" }));
    expect(await within(r).findByText("active")).toBeTruthy();

    expect(server.sent.filter((s) => s.method === "PATCH").map((s) => s.body)).toEqual([
      { disabled: true },
      { disabled: false },
    ]);
  });

  it("keeps the old address and explains the conflict when an email is taken", async () => {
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
      "Another user of this realm already has this email address. Use a different address.",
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

  it("searches, pages forward and back with the server's cursor, and shows the count", async () => {
    const bo = { ...user, id: "u2", email: "bo@x.test", email_verified: false };
    const server = serverWith(
      [`GET ${kBase}?q=x.test&limit=${kPageSize}`, () => json(200, { identities: [user], next_cursor: "c2", total: 2 })],
      [`GET ${kBase}?q=x.test&limit=${kPageSize}&cursor=c2`, () => json(200, { identities: [bo], next_cursor: "", total: 2 })],
      [`POST ${kBase}/u2/verification-email`, noContent],
    );
    await renderSignedIn(server, <IdentitiesSection appId="a1" />);
    await row();

    fireEvent.change(screen.getByLabelText("Search users by email"), { target: { value: "x.test" } });
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    expect(await screen.findByText(/2 users matching “x.test”; showing 1–1/)).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Next page" }));
    const r = await row("bo@x.test");
    expect(screen.getByText(new RegExp(`showing ${kPageSize + 1}–${kPageSize + 1}`))).toBeTruthy();
    expect((screen.getByRole("button", { name: "Next page" }) as HTMLButtonElement).disabled).toBe(true);

    // Only an unverified user is offered a new verification email.
    fireEvent.click(within(r).getByRole("button", { name: "Resend verification" }));
    expect(await within(r).findByText("Verification email sent to bo@x.test.")).toBeTruthy();
    expect(server.count(`POST ${kBase}/u2/verification-email`)).toBe(1);

    fireEvent.click(screen.getByRole("button", { name: "Previous page" }));
    expect(await screen.findByText("ann@x.test")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Resend verification" })).toBeNull();
  });
});
