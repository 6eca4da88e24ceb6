import { describe, expect, it, vi } from "vitest";
import { fireEvent, screen, within } from "@testing-library/react";
import { SessionsPage } from "./SessionsPage";
import { TestServer, guarded, json, noContent } from "../test_server";
import { renderSignedIn } from "../render_with";

const sessions = [
  { family_id: "f-here", user_agent: "Firefox", ip: "10.0.0.1", created_at: "", current: true },
  { family_id: "f-away", user_agent: "curl", ip: null, created_at: "", current: false },
];

async function endSessionIn(row: string) {
  const tr = (await screen.findByText(row)).closest("tr") as HTMLElement;
  fireEvent.click(within(tr).getByRole("button", { name: "End" }));
  fireEvent.click(within(tr).getByRole("button", { name: "Yes" }));
}

describe("SessionsPage", () => {
  const cases = [
    { name: "another session", row: "curl", family: "f-away", signsOut: false },
    { name: "the current session", row: "10.0.0.1", family: "f-here", signsOut: true },
  ];
  for (const c of cases) {
    it(`ending ${c.name} ${c.signsOut ? "signs out" : "keeps the console signed in"}`, async () => {
      const server = new TestServer()
        .on("GET /api/v1/sessions", guarded("t", () => json(200, sessions)))
        .on(`DELETE /api/v1/sessions/${c.family}`, guarded("t", noContent));
      const signedOut = vi.fn();
      await renderSignedIn(server, <SessionsPage onSignedOut={signedOut} />);

      await endSessionIn(c.row);

      await vi.waitFor(() => expect(server.count(`DELETE /api/v1/sessions/${c.family}`)).toBe(1));
      if (c.signsOut) {
        await vi.waitFor(() => expect(signedOut).toHaveBeenCalledTimes(1));
      } else {
        // The list is read again and the console stays signed in.
        await vi.waitFor(() => expect(server.count("GET /api/v1/sessions")).toBe(2));
        expect(signedOut).not.toHaveBeenCalled();
      }
    });
  }
});
