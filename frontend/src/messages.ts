// What the console says when something fails: a sentence with what to do next, chosen from the
// server's answer. Unknown answers are passed on as the server wrote them.
import { ApiError } from "./api/client";

const kExplained: Record<string, string> = {
  "invalid credentials": "The email or password is wrong. Check both and try again.",
  "realm_id is required":
    "Several console realms exist on this server. Enter the id of yours (the operator knows it) and sign in again.",
  "name is required": "Enter a name first.",
  "label is required": "Enter a label for the key first.",
  "api key limit reached":
    "This app already has as many API keys as it may have. Revoke one that is no longer used, then create the new key.",
  "realm still has apps": "This realm still has apps. Delete them first, then delete the realm.",
  "email already registered in realm":
    "Another user of this realm already has this email address. Use a different address.",
  "email already verified": "This address is verified already, so no email was sent.",
  "app name already in use":
    "You already have an app with this name. Choose a different name.",
  "redirect_uri must be an absolute http(s) URL":
    "Each redirect URI must be a full http:// or https:// address with a host, such as https://app.example.com/callback. Correct the list and save again.",
  "invalid cursor": "The list changed while you were paging. Search again from the first page.",
  "cannot reach the server":
    "The server cannot be reached. Check that it is running and your connection works, then try again.",
  "invalid current password": "The current password is wrong. Type it again.",
};

function sentence(text: string): string {
  const t = text.trim();
  if (t === "") return "Something went wrong. Try again.";
  const first = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}

export function explain(e: unknown): string {
  if (e instanceof ApiError) {
    const known = kExplained[e.message];
    if (known) return known;
    if (e.status === 0) return kExplained["cannot reach the server"];
    if (e.status === 404) {
      return "It no longer exists: it may have been deleted meanwhile. Go back to the list and reload it.";
    }
    if (e.status >= 500) {
      return "The server could not do this. Try again in a moment; if it keeps failing, look at the server's log.";
    }
    return sentence(e.message);
  }
  if (e instanceof Error) return sentence(e.message);
  return sentence(String(e));
}
