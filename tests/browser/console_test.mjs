// The web console in a real browser: Debian's chromium, driven by puppeteer-core, against the
// real server on a database of its own. It starts the way a newcomer does (velmo-admin first-run
// prints the first account), walks every flow at 1280 px and the main ones at 390 px, and writes
// a screenshot of each main screen.
//
//   node console_test.mjs PROJECT_ROOT SERVER_BINARY ADMIN_BINARY
//
// Needs VELMO_TEST_DATABASE_URL (a PostgreSQL where it may create and drop a database); without
// it the test is skipped (exit 77). Screenshots go to VELMO_SCREENSHOT_DIR, by default
// tests/browser/screenshots/ of the project.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import puppeteer from "puppeteer-core";

const kSkip = 77;
const [root, serverBinary, adminBinary] = process.argv.slice(2).map((p) => resolve(p));
const databaseURL = process.env.VELMO_TEST_DATABASE_URL ?? "";
if (!root || !serverBinary || !adminBinary) {
  console.error("usage: node console_test.mjs PROJECT_ROOT SERVER_BINARY ADMIN_BINARY");
  process.exit(2);
}
if (databaseURL === "") {
  console.log("skipped: VELMO_TEST_DATABASE_URL is not set");
  process.exit(kSkip);
}
const shots = resolve(process.env.VELMO_SCREENSHOT_DIR ?? join(root, "tests/browser/screenshots"));
const chromiumPath = process.env.VELMO_CHROMIUM ?? "/usr/bin/chromium";
// Generous: the machine running this may be busy with a parallel build.
const kWait = 30_000;

// ---- what the test starts, and stops in any case ----------------------------------------------

const cleanups = [];
async function cleanUp() {
  while (cleanups.length > 0) {
    try {
      await cleanups.pop()();
    } catch (e) {
      console.error("clean-up:", e);
    }
  }
}

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
    s.on("error", fail);
  });
}

function psql(url, sql) {
  return execFileSync("psql", [url, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], { encoding: "utf8" });
}

// A database of our own beside the test database: the server migrates it from empty.
function createDatabase() {
  const name = `velmo_browser_${process.pid}_${Date.now()}`;
  psql(databaseURL, `CREATE DATABASE ${name}`);
  cleanups.push(() => psql(databaseURL, `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`));
  const url = new URL(databaseURL);
  url.pathname = `/${name}`;
  return url.toString();
}

// A working directory like a checkout's: .env, the migrations and the console build.
function workDir(port, dbURL) {
  const dir = mkdtempSync(join(tmpdir(), "velmo-browser-"));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  symlinkSync(join(root, "db"), join(dir, "db"));
  mkdirSync(join(dir, "frontend"));
  symlinkSync(join(root, "frontend/build"), join(dir, "frontend/build"));
  writeFileSync(
    join(dir, ".env"),
    [
      "SERVICE_LISTEN_ADDRESS=127.0.0.1",
      `SERVICE_PORT=${port}`,
      `DATABASE_URL=${dbURL}`,
      `BASE_URL=http://localhost:${port}`,
      `TOKEN_ISSUER=http://localhost:${port}`,
      // The webhook receiver of this test listens on the loopback address.
      "WEBHOOK_ALLOW_PRIVATE_NETWORKS=true",
      "",
    ].join("\n"),
  );
  return dir;
}

function startServer(dir) {
  const proc = spawn(serverBinary, [], { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  const collect = (chunk) => lines.push(...chunk.toString().split("\n").filter(Boolean));
  proc.stdout.on("data", collect);
  proc.stderr.on("data", collect);
  cleanups.push(
    () =>
      new Promise((done) => {
        if (proc.exitCode !== null) return done();
        proc.on("exit", done);
        proc.kill("SIGINT");
        setTimeout(() => proc.kill("SIGKILL"), 10_000).unref();
      }),
  );
  return { proc, lines };
}

async function waitForHealth(base) {
  const until = Date.now() + kWait;
  for (;;) {
    try {
      const res = await fetch(`${base}/api/v1/health`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > until) throw new Error("the server did not become healthy");
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A webhook receiver: every event is answered 200 and kept.
async function startReceiver() {
  const events = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      events.push({ headers: req.headers, body });
      res.writeHead(200).end("ok");
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  cleanups.push(() => new Promise((ok) => server.close(ok)));
  return { url: `http://127.0.0.1:${server.address().port}/hooks`, events };
}

// ---- steps -----------------------------------------------------------------------------------

let passed = 0;
let failed = 0;
async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e?.stack ?? e}`);
    throw e;
  }
}

function expect(ok, what) {
  if (!ok) throw new Error(what);
}

// ---- page helpers ----------------------------------------------------------------------------

function watchForErrors(page) {
  const errors = [];
  page.on("pageerror", (e) => errors.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    // The browser reports refused requests (the 401 of a refresh without cookie) itself; those
    // are answers the console expects, not script errors.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) {
      errors.push(`console error: ${m.text()}`);
    }
  });
  return errors;
}

const byText = (text, tag = "*") =>
  `::-p-xpath(.//${tag}[normalize-space(.)=${JSON.stringify(text)}])`;

// The form control a person finds by this name: its aria-label, the label around it, or the
// label that points at it.
const field = (name) => {
  const n = JSON.stringify(name);
  return (
    `::-p-xpath(.//*[(self::input or self::textarea or self::select) and (@aria-label=${n}` +
    ` or ancestor::label[normalize-space(text()[1])=${n}] or @id=//label[normalize-space(.)=${n}]/@for)])`
  );
};
const labelled = (name) => `::-p-xpath(.//*[@aria-label=${JSON.stringify(name)}])`;

async function click(page, selector) {
  const el = await page.waitForSelector(selector, { visible: true, timeout: kWait });
  await el.click();
}

async function clickButton(page, text, within = "") {
  await click(page, `${within}${within ? " " : ""}${byText(text, "button")}`);
}

async function typeInto(page, label, text) {
  const el = await page.waitForSelector(field(label), { visible: true, timeout: kWait });
  await el.click({ count: 3 });
  await page.keyboard.press("Backspace");
  await el.type(text);
}

async function waitText(page, text) {
  await page.waitForFunction((t) => document.body.innerText.includes(t), { timeout: kWait }, text);
}

async function heading(page, text) {
  await page.waitForSelector(byText(text, "h1"), { visible: true, timeout: kWait });
}

async function shot(page, name) {
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
}

// True when the element lies entirely inside the viewport's width and the top screenful, so a
// person sees it without scrolling sideways.
async function inView(page, selector) {
  const el = await page.waitForSelector(selector, { visible: true, timeout: kWait });
  const box = await el.boundingBox();
  const vp = page.viewport();
  return box !== null && box.x >= 0 && box.x + box.width <= vp.width && box.y >= 0;
}

async function noSidewaysScroll(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

async function signIn(page, base, email, password) {
  await page.goto(`${base}/apps`, { waitUntil: "networkidle0" });
  await typeInto(page, "Email", email);
  await typeInto(page, "Password", password);
  await clickButton(page, "Sign in");
  await heading(page, "Apps");
}

// The console sign-in answer ({token}) for an account, through the API.
async function signInByAPI(base, account) {
  const res = await fetch(`${base}/api/v1/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: account.email, password: account.password }),
  });
  return res.json();
}

// ---- the run ---------------------------------------------------------------------------------

async function main() {
  mkdirSync(shots, { recursive: true });
  const port = await freePort();
  const base = `http://localhost:${port}`;
  const dir = workDir(port, createDatabase());
  const receiver = await startReceiver();

  // First run: the operator's command prints the console's address and, this once, the account.
  let account;
  await step("first-run prints the console address and a first account once", async () => {
    const out = execFileSync(adminBinary, ["first-run"], { cwd: dir, encoding: "utf8" });
    expect(out.includes(`Web console: http://127.0.0.1:${port}/`), `address missing:\n${out}`);
    const email = /email: +(\S+)/.exec(out)?.[1];
    const password = /password: +(\S+)/.exec(out)?.[1];
    expect(email === "admin@localhost" && password?.length === 16, `no account in:\n${out}`);
    account = { email, password };
    const again = execFileSync(adminBinary, ["first-run"], { cwd: dir, encoding: "utf8" });
    expect(!again.includes("password"), `second run printed a password:\n${again}`);
  });

  const server = startServer(dir);
  await waitForHealth(`http://127.0.0.1:${port}`);

  const userData = mkdtempSync(join(tmpdir(), "velmo-chromium-"));
  cleanups.push(() => rmSync(userData, { recursive: true, force: true }));
  const browser = await puppeteer.launch({
    executablePath: chromiumPath,
    headless: false, // the flags below say headless themselves
    ignoreDefaultArgs: true,
    userDataDir: userData,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--user-data-dir=${userData}`,
      // The refresh cookie is Secure, which browsers accept on http only for localhost; the
      // server listens on the IPv4 loopback.
      "--host-resolver-rules=MAP localhost 127.0.0.1",
      "--remote-debugging-pipe",
      "about:blank",
    ],
    pipe: true,
  });
  cleanups.push(() => browser.close());

  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const errors = watchForErrors(page);
  // Every dialog is a leave warning; the test answers "stay" unless it says otherwise.
  const dialogs = [];
  page.on("dialog", async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });

  await step("sign-in form asks no realm id and signs in with the printed account", async () => {
    await page.goto(`${base}/`, { waitUntil: "networkidle0" });
    await page.waitForSelector(field("Email"), { visible: true, timeout: kWait });
    expect((await page.$(field("Realm id"))) === null, "realm id field shown");
    expect((await page.title()) === "Sign in · Velmo Auth console", await page.title());
    await shot(page, "01-sign-in");
    await typeInto(page, "Email", account.email);
    await typeInto(page, "Password", "wrong password");
    await clickButton(page, "Sign in");
    await waitText(page, "The email or password is wrong");
    await typeInto(page, "Password", account.password);
    await clickButton(page, "Sign in");
    await heading(page, "Apps");
    expect((await page.title()) === "Apps · Velmo Auth console", await page.title());
    const current = await page.$eval('#main-nav a[aria-current="page"]', (a) => a.textContent);
    expect(current === "Apps", `current page marked as ${current}`);
  });

  let appId = "";
  let appKey = "";
  await step("a new app's key is shown once, and leaving asks first", async () => {
    await typeInto(page, "App name", "Shop");
    await clickButton(page, "Create app");
    const keyField = await page.waitForSelector(field("API key"), { visible: true, timeout: kWait });
    appKey = await keyField.evaluate((i) => i.value);
    expect(/^vlm_sk_/.test(appKey), `key looks like ${appKey}`);
    await waitText(page, "shown only this once");
    await shot(page, "02-apps-new-key");
    // Leaving through the menu asks first; the test stays.
    await click(page, '#main-nav a[href="/realms"]');
    expect(dialogs.length === 1 && /shown only now/.test(dialogs[0]), `dialogs: ${dialogs}`);
    await heading(page, "Apps");
    await clickButton(page, "I have stored the key");
    expect(!(await page.content()).includes(appKey), "the key is still in the page");
    const link = await page.waitForSelector(byText("Shop", "a"), { visible: true });
    appId = (await link.evaluate((a) => a.getAttribute("href"))).split("/").pop();
    await shot(page, "03-apps");
  });

  await step("the app's overview has every value to copy and a quick start", async () => {
    await click(page, byText("Shop", "a"));
    await heading(page, "Shop");
    await waitText(page, "Quick start");
    const value = (label) => page.$eval(field(label), (i) => i.value);
    expect((await value("App id (client id)")) === appId, "app id");
    expect((await value("Token endpoint")).startsWith(base), await value("Token endpoint"));
    expect((await value("Key set (JWKS)")) === `${base}/.well-known/jwks.json`, "jwks");
    for (const label of ["App id (client id)", "Realm id", "Token endpoint", "Key set (JWKS)"]) {
      expect((await page.$(labelled(`Copy ${label}`))) !== null, `no copy button for ${label}`);
    }
    await waitText(page, "Add a redirect URI");
    await shot(page, "04-app-overview");
  });

  await step("settings save redirect URI and webhook", async () => {
    await click(page, byText("Settings", "a"));
    const uris = await page.waitForSelector(field("Redirect URIs (one per line)"));
    await uris.type("https://shop.example/callback");
    await typeInto(page, "Webhook URL (empty for none)", receiver.url);
    await clickButton(page, "Save settings");
    await waitText(page, "Saved.");
    // The next edit clears "Saved.".
    await uris.type("\n");
    expect(!(await page.evaluate(() => document.body.innerText.includes("Saved."))), "Saved. stays");
    await shot(page, "05-app-settings");
    await click(page, byText("Overview", "a"));
    const signIn = await page.waitForSelector(field("Hosted sign-in URL"), { visible: true });
    const url = await signIn.evaluate((i) => i.value);
    expect(url.includes(encodeURIComponent("https://shop.example/callback")), url);
  });

  await step("keys: a new key is shown once and a key is revoked after confirming", async () => {
    await click(page, byText("API keys", "a"));
    await typeInto(page, "Key label", "CI");
    await clickButton(page, "Create key");
    const keyField = await page.waitForSelector(field("API key"), { visible: true });
    const key = await keyField.evaluate((i) => i.value);
    expect(/^vlm_sk_/.test(key) && key !== appKey, "second key");
    await clickButton(page, "I have stored the key");
    expect(!(await page.content()).includes(key), "key still shown");
    await click(page, labelled("Revoke key CI"));
    // The question takes the focus; Escape cancels and gives it back.
    const focused = await page.evaluate(() => document.activeElement?.textContent);
    expect(focused === "No", `focus on ${focused}`);
    await page.keyboard.press("Escape");
    const back = await page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
    expect(back === "Revoke key CI", `focus back on ${back}`);
    await click(page, labelled("Revoke key CI"));
    await clickButton(page, "Yes");
    await page.waitForFunction(
      () => ![...document.querySelectorAll('td[data-label="Label"]')].some((td) => td.textContent === "CI"),
      { timeout: kWait },
    );
    await shot(page, "06-app-keys");
  });

  // Users: more than a page of them, made through the API with a console token.
  const token = await signInByAPI(base, account);
  for (let i = 0; i < 22; i++) {
    const res = await fetch(`${base}/api/v1/apps/${appId}/identities`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token.token}` },
      body: JSON.stringify({
        email: `user${String(i).padStart(2, "0")}@shop.example`,
        password: "a good password",
      }),
    });
    expect(res.status === 201, `seeding a user: ${res.status}`);
  }

  await step("users: search, count, paging, disable after confirming, resend verification", async () => {
    await click(page, byText("Users", "a"));
    await waitText(page, "22 users; showing 1–20.");
    await clickButton(page, "Next page");
    await waitText(page, "22 users; showing 21–22.");
    await clickButton(page, "Previous page");
    await waitText(page, "showing 1–20.");
    await typeInto(page, "Search users by email", "USER07");
    await clickButton(page, "Search");
    await waitText(page, "1 user matching “USER07”");
    const row = "tbody tr";
    await clickButton(page, "Disable", `${row}`);
    await clickButton(page, "Yes", row);
    await waitText(page, "Disabled: this user cannot sign in.");
    await clickButton(page, "Resend verification", row);
    await waitText(page, "Verification email sent to user07@shop.example.");
    await shot(page, "07-app-users");
    // The mail goes to the log (no SMTP server here), possibly a moment later through a queue.
    const mailed = () => server.lines.some((l) => l.includes("user07@shop.example") && l.includes("verify-email"));
    const until = Date.now() + kWait;
    while (!mailed() && Date.now() < until) await new Promise((r) => setTimeout(r, 200));
    expect(mailed(), "no verification mail in the server log");
  });

  await step("realms: registration toggle, delete offered only without apps", async () => {
    await click(page, '#main-nav a[href="/realms"]');
    await heading(page, "Realms");
    await waitText(page, "Delete its apps to delete it.");
    // A new app's realm takes self-registration; off and on again, each once the server answered.
    const toggled = (state) =>
      page.waitForFunction(
        (s) => document.querySelector('td[data-label="Self-registration"]')?.innerText.trim().startsWith(s),
        { timeout: kWait },
        state,
      );
    await toggled("on");
    await click(page, "tbody input[type=checkbox]");
    await toggled("off");
    await click(page, "tbody input[type=checkbox]");
    await toggled("on");
    await shot(page, "08-realms");
  });

  await step("webhook deliveries: status, payload and retry", async () => {
    const realmId = (await (
      await fetch(`${base}/api/v1/apps/${appId}`, { headers: { Authorization: `Bearer ${token.token}` } })
    ).json()).realm_id;
    const probe = await fetch(`${base}/api/v1/apps/${appId}/webhook-deliveries`, {
      headers: { Authorization: `Bearer ${token.token}` },
    });
    // Before the server has a delivery log, the path falls through to the console's page.
    const hasLog = probe.ok && (probe.headers.get("content-type") ?? "").includes("json");
    if (!hasLog) {
      console.log("     (the server has no delivery log yet: the tab is checked for its error text)");
    }
    // A self-registration tells the app's webhook.
    const reg = await fetch(`${base}/api/v1/register`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ realm_id: realmId, email: "new@shop.example", password: "a good password" }),
    });
    expect(reg.ok, `register answered ${reg.status} ${await reg.text()} for realm ${realmId}`);
    await page.goto(`${base}/apps/${appId}/deliveries`, { waitUntil: "networkidle0" });
    await heading(page, "Shop");
    if (!hasLog) {
      await page.waitForSelector(".error", { visible: true, timeout: kWait });
      await shot(page, "09-app-deliveries");
      return;
    }
    const until = Date.now() + 60_000;
    while (receiver.events.length === 0 && Date.now() < until) await new Promise((r) => setTimeout(r, 250));
    expect(receiver.events.length > 0, "the receiver heard nothing");
    await clickButton(page, "Reload");
    await page.waitForSelector(".badge.delivered", { visible: true, timeout: kWait });
    await clickButton(page, "Show payload");
    await waitText(page, "identity.registered");
    await page.waitForSelector("pre.payload", { visible: true });
    await clickButton(page, "Retry");
    await waitText(page, "Queued for another attempt now.");
    await shot(page, "09-app-deliveries");
  });

  await step("names: an app and a realm are renamed, a name in use is refused", async () => {
    // A second app beside "Shop", made through the API with a fresh console token.
    const fresh = await signInByAPI(base, account);
    const api = async (path, init = {}) => {
      const res = await fetch(`${base}/api/v1${path}`, {
        ...init,
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${fresh.token}` },
      });
      expect(res.ok, `${path} answered ${res.status}`);
      return res.json();
    };
    const blog = await api("/apps", { method: "POST", body: JSON.stringify({ name: "Blog" }) });

    await page.goto(`${base}/apps/${blog.id}/settings`, { waitUntil: "networkidle0" });
    await heading(page, "Blog");
    await typeInto(page, "Name", "shop");
    await clickButton(page, "Save settings");
    await waitText(page, "You already have an app with this name. Choose a different name.");
    expect((await api(`/apps/${blog.id}`)).name === "Blog", "a taken name was stored");
    await typeInto(page, "Name", "Blog online");
    await page.select(field("Client type"), "public");
    await clickButton(page, "Save settings");
    await waitText(page, "Saved.");
    await heading(page, "Blog online");
    const stored = await api(`/apps/${blog.id}`);
    expect(stored.name === "Blog online" && stored.client_type === "public", JSON.stringify(stored));

    await click(page, '#main-nav a[href="/realms"]');
    await heading(page, "Realms");
    const realmName = (await api(`/realms/${blog.realm_id}`)).name;
    const row = `::-p-xpath(//tbody/tr[td[normalize-space(.)=${JSON.stringify(blog.realm_id)}]])`;
    await clickButton(page, "Rename", row);
    await typeInto(page, `New name of ${realmName}`, "Blog readers");
    await clickButton(page, "Save name", row);
    await waitText(page, "Renamed.");
    expect((await api(`/realms/${blog.realm_id}`)).name === "Blog readers", "realm not renamed");
    await shot(page, "09b-realm-renamed");
  });

  await step("sessions and account screens", async () => {
    await click(page, '#main-nav a[href="/sessions"]');
    await heading(page, "My sessions");
    await waitText(page, "(this session)");
    await shot(page, "10-sessions");
    await click(page, '#main-nav a[href="/account"]');
    await heading(page, "My account");
    await waitText(page, account.email);
    await shot(page, "11-account");
  });

  await step("a reload stays signed in through the refresh cookie", async () => {
    await page.goto(`${base}/apps`, { waitUntil: "networkidle0" });
    await page.reload({ waitUntil: "networkidle0" });
    await heading(page, "Apps");
    expect((await page.$(field("Password"))) === null, "the sign-in form came back");
    const cookies = await page.cookies(`${base}/api/v1/refresh`);
    const refresh = cookies.find((c) => c.name === "refresh_token");
    expect(refresh?.httpOnly === true, "no HttpOnly refresh cookie");
    expect(
      !(await page.evaluate(() => JSON.stringify(localStorage) + JSON.stringify(sessionStorage))).includes("ey"),
      "a token was stored by script",
    );
  });

  await step("sign-out ends the session, and a reload stays signed out", async () => {
    await clickButton(page, "Sign out");
    await waitText(page, "You are signed out.");
    await page.reload({ waitUntil: "networkidle0" });
    await page.waitForSelector(field("Password"), { visible: true, timeout: kWait });
  });

  await step("no script errors at 1280 px", async () => {
    expect(errors.length === 0, errors.join("\n"));
  });

  // Phones: the same console at 390 and 360 px.
  const phone = await browser.newPage();
  await phone.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  const phoneErrors = watchForErrors(phone);
  phone.on("dialog", (d) => void d.accept());

  await step("390 px: sign in, Sign out and the main actions within the screen", async () => {
    await signIn(phone, base, account.email, account.password);
    expect(await inView(phone, byText("Sign out", "button")), "Sign out off-screen");
    expect(await inView(phone, byText("Menu", "button")), "Menu off-screen");
    expect(await inView(phone, byText("Create app", "button")), "Create app off-screen");
    expect(await noSidewaysScroll(phone), "the apps screen scrolls sideways");
    await shot(phone, "12-phone-apps");
    await clickButton(phone, "Menu");
    expect(await inView(phone, '#main-nav a[href="/realms"]'), "menu links off-screen");
    await shot(phone, "13-phone-menu");
    await click(phone, '#main-nav a[href="/realms"]');
    await heading(phone, "Realms");
    expect(await noSidewaysScroll(phone), "the realms screen scrolls sideways");
    expect(await inView(phone, byText("Rename", "button")), "Rename off-screen");
    await shot(phone, "14-phone-realms");
  });

  await step("390 px: the app's tabs, settings and users fit the screen", async () => {
    await phone.goto(`${base}/apps/${appId}`, { waitUntil: "networkidle0" });
    await heading(phone, "Shop");
    expect(await noSidewaysScroll(phone), "the overview scrolls sideways");
    expect(await inView(phone, labelled("Copy App id (client id)")), "copy button off-screen");
    await shot(phone, "15-phone-app-overview");
    await click(phone, byText("Settings", "a"));
    expect(await noSidewaysScroll(phone), "settings scroll sideways");
    const save = await phone.waitForSelector(byText("Save settings", "button"), { visible: true });
    await save.scrollIntoView();
    expect(await inView(phone, byText("Save settings", "button")), "Save settings off-screen");
    await click(phone, byText("Users", "a"));
    await waitText(phone, "showing 1–20.");
    expect(await noSidewaysScroll(phone), "the users screen scrolls sideways");
    const del = await phone.waitForSelector(`tbody tr ${byText("Delete", "button")}`, { visible: true });
    await del.scrollIntoView();
    expect(await inView(phone, `tbody tr ${byText("Delete", "button")}`), "row actions off-screen");
    await shot(phone, "16-phone-app-users");
    await click(phone, byText("API keys", "a"));
    expect(await inView(phone, byText("Create key", "button")), "Create key off-screen");
    await shot(phone, "17-phone-app-keys");
  });

  await step("360 px: every main screen without sideways scrolling, its controls named", async () => {
    await phone.setViewport({ width: 360, height: 740, isMobile: true, hasTouch: true });
    for (const path of ["/apps", `/apps/${appId}`, `/apps/${appId}/settings`, `/apps/${appId}/users`,
      `/apps/${appId}/deliveries`, "/realms", "/sessions", "/account"]) {
      await phone.goto(`${base}${path}`, { waitUntil: "networkidle0" });
      await phone.waitForSelector("h1", { visible: true });
      expect(await noSidewaysScroll(phone), `${path} scrolls sideways at 360 px`);
      expect(await inView(phone, byText("Sign out", "button")), `Sign out off-screen on ${path}`);
      // Every control has a name a screen reader can say, and every column a header text.
      const unnamed = await phone.evaluate(() => {
        const named = (el) =>
          el.getAttribute("aria-label")?.trim() ||
          el.getAttribute("aria-labelledby") ||
          [...(el.labels ?? [])].some((l) => l.textContent.trim()) ||
          (el.tagName === "BUTTON" && el.textContent.trim());
        const controls = [...document.querySelectorAll("input:not([type=hidden]), select, textarea, button")];
        return [
          ...controls.filter((el) => !named(el)).map((el) => el.outerHTML.slice(0, 100)),
          ...[...document.querySelectorAll("th")].filter((th) => !th.textContent.trim()).map(() => "<th> without text"),
        ];
      });
      expect(unnamed.length === 0, `${path}: ${unnamed.join(", ")}`);
    }
    await clickButton(phone, "Sign out");
    await waitText(phone, "You are signed out.");
    expect(phoneErrors.length === 0, phoneErrors.join("\n"));
  });

  await step("the server logged no error line", async () => {
    // The one wrong password typed on purpose at sign-in is logged as a failed check; nothing
    // else may be.
    const bad = server.lines.filter(
      (l) =>
        l.includes('"level":"error"') &&
        !(l.includes('"endpoint":"/api/v1/login"') && l.includes("invalid credentials")) &&
        !l.includes('"message":"Password mismatch"'),
    );
    expect(bad.length === 0, bad.join("\n"));
  });
}

let status = 0;
try {
  await main();
} catch {
  status = 1;
} finally {
  await cleanUp();
}
console.log(`screenshots: ${shots}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(status);
