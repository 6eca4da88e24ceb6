import { createContext, useContext } from "react";
import type { ApiClient } from "./api/client";

export const ClientContext = createContext<ApiClient | null>(null);

export function useClient(): ApiClient {
  const client = useContext(ClientContext);
  if (client === null) throw new Error("useClient outside ClientContext");
  return client;
}
