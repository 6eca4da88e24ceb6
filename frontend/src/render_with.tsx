// Renders a screen against a TestServer, with a client already signed in as token "t".
import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import { ApiClient } from "./api/client";
import { ClientContext } from "./context";
import { TestServer, json } from "./test_server";

export async function renderSignedIn(server: TestServer, ui: ReactElement) {
  server.on("POST /api/v1/refresh", () => json(200, { token: "t" }));
  const client = new ApiClient({ fetch: server.fetch });
  await client.refresh();
  return render(<ClientContext.Provider value={client}>{ui}</ClientContext.Provider>);
}
