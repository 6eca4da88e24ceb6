// Standard client libraries signing users in against the real server and a real PostgreSQL:
// openid-client as a confidential client (its API key sent as client_secret_basic) and
// oauth4webapi as a public client with PKCE and its strict response checks. The test plays the
// browser: it opens the hosted sign-in page and posts its form.
//
// Environment: VELMO_SERVER_BINARY and VELMO_ADMIN_BINARY (the built programs), VELMO_SOURCE_DIR
// (the project root, for db/migrations) and VELMO_TEST_DATABASE_URL (a PostgreSQL server; the
// suite makes a database of its own there and drops it afterwards). Without a database the
// suite is skipped.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import * as client from 'openid-client';
import * as oauth from 'oauth4webapi';

const databaseURL = process.env.VELMO_TEST_DATABASE_URL ?? '';
const serverBinary = process.env.VELMO_SERVER_BINARY ?? '';
const adminBinary = process.env.VELMO_ADMIN_BINARY ?? '';
const sourceDir = process.env.VELMO_SOURCE_DIR ?? process.cwd();

const consoleEmail = 'owner@example.com';
const consolePassword = 'console-password-1';
const userPassword = 'user-password-1';

// Everything the suite sets up once.
const env = {
  server: null,
  log: '',
  workdir: '',
  database: '',
  issuer: '',
  callback: '',
  confidential: { id: '', key: '', email: 'ann@example.com' },
  public: { id: '', email: 'pat@example.com' },
};

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The test database's URL with another database name.
function withDatabase(url, name) {
  const u = new URL(url);
  u.pathname = '/' + name;
  return u.toString();
}

function psql(sql) {
  execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-d', databaseURL, '-c', sql], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
}

function admin(args, databaseUrl) {
  return execFileSync(adminBinary, args, {
    cwd: sourceDir,
    env: { ...process.env, DATABASE_URL: databaseUrl, VELMO_ADMIN_PASSWORD: consolePassword },
    encoding: 'utf8',
  }).trim();
}

function waitForListening(child) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start:\n' + env.log)), 60000);
    const onData = (chunk) => {
      env.log += chunk.toString();
      if (env.log.includes('"Listening"')) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}:\n` + env.log));
    });
  });
}

async function api(method, route, token, body) {
  const res = await fetch(env.issuer + route, {
    method,
    headers: {
      authorization: `Bearer ${token}`,
      ...(body && { 'content-type': 'application/json' }),
    },
    body: body && JSON.stringify(body),
  });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${route}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// An app with the callback registered and a user in its realm.
async function makeApp(token, name, settings, email) {
  const created = await api('POST', '/api/v1/apps', token, { name });
  await api('PATCH', `/api/v1/apps/${created.id}`, token, {
    redirect_uris: [env.callback],
    ...settings,
  });
  await api('POST', `/api/v1/apps/${created.id}/identities`, token, {
    email,
    password: userPassword,
  });
  return created;
}

const entities = { '&amp;': '&', '&quot;': '"', '&apos;': "'", '&#39;': "'", '&lt;': '<', '&gt;': '>' };
const unescapeHTML = (s) => s.replace(/&(amp|quot|apos|#39|lt|gt);/g, (m) => entities[m]);

// What a browser does with the hosted page: open it, fill in the form, post it. Returns the
// redirect the server answers with.
async function signInThroughPage(authorizationURL, email, password) {
  const page = await fetch(authorizationURL, { headers: { accept: 'text/html' } });
  const html = await page.text();
  assert.equal(page.status, 200, html);
  const form = html.match(/<form method="post" action="([^"]+)">([\s\S]*?)<\/form>/);
  assert.ok(form, 'the page has a sign-in form');
  const fields = new URLSearchParams();
  for (const [, name, value] of form[2].matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) {
    fields.append(name, unescapeHTML(value));
  }
  fields.append('email', email);
  fields.append('password', password);
  const res = await fetch(new URL(unescapeHTML(form[1]), authorizationURL), {
    method: 'POST',
    body: fields,
    redirect: 'manual',
  });
  assert.equal(res.status, 302, await res.text());
  return new URL(res.headers.get('location'));
}

async function rejectsWith(promise, error) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.error, error, `${err.name}: ${err.message}`);
    return true;
  });
}

const skip = !databaseURL && 'VELMO_TEST_DATABASE_URL is not set';

describe('standard clients', { skip }, () => {
  before(async () => {
    assert.ok(serverBinary && adminBinary, 'VELMO_SERVER_BINARY and VELMO_ADMIN_BINARY are set');
    env.database = `velmo_interop_${process.pid}`;
    psql(`CREATE DATABASE ${env.database}`);
    const dbURL = withDatabase(databaseURL, env.database);
    const realm = admin(['create-console-realm'], dbURL);
    admin(['create-console-account', '--email', consoleEmail, '--realm', realm], dbURL);

    const port = await freePort();
    env.issuer = `http://127.0.0.1:${port}`;
    env.callback = `${env.issuer}/callback`;
    env.workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-interop-'));
    fs.symlinkSync(path.join(sourceDir, 'db'), path.join(env.workdir, 'db'));
    fs.mkdirSync(path.join(env.workdir, 'frontend/build'), { recursive: true });
    fs.writeFileSync(path.join(env.workdir, 'frontend/build/app.html'), '<!DOCTYPE html>\n');
    fs.writeFileSync(
      path.join(env.workdir, '.env'),
      [
        'SERVICE_LISTEN_ADDRESS=127.0.0.1',
        `SERVICE_PORT=${port}`,
        `DATABASE_URL=${dbURL}`,
        // Standard clients require the issuer to be the address they discover it at.
        `TOKEN_ISSUER=${env.issuer}`,
        `BASE_URL=${env.issuer}`,
        '',
      ].join('\n'),
    );
    env.server = spawn(serverBinary, [], { cwd: env.workdir, stdio: ['ignore', 'pipe', 'pipe'] });
    await waitForListening(env.server);

    const login = await fetch(`${env.issuer}/api/v1/login`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ realm_id: realm, email: consoleEmail, password: consolePassword }),
    });
    assert.equal(login.status, 200);
    const { token } = await login.json();
    const confidential = await makeApp(token, 'Notes', {}, env.confidential.email);
    env.confidential.id = confidential.id;
    env.confidential.key = confidential.api_key;
    const pub = await makeApp(token, 'Notes SPA', { client_type: 'public' }, env.public.email);
    env.public.id = pub.id;
  });

  after(() => {
    if (env.server && env.server.exitCode === null) env.server.kill('SIGTERM');
    if (env.workdir) fs.rmSync(env.workdir, { recursive: true, force: true });
    if (env.database) psql(`DROP DATABASE IF EXISTS ${env.database} WITH (FORCE)`);
  });

  describe('openid-client, confidential client', () => {
    let config;
    before(async () => {
      config = await client.discovery(
        new URL(env.issuer),
        env.confidential.id,
        undefined,
        // Sends the API key form-urlencoded inside HTTP Basic, as the standard says.
        client.ClientSecretBasic(env.confidential.key),
        { execute: [client.allowInsecureRequests] },
      );
    });

    // One sign-in through the hosted page with PKCE, a nonce and a state.
    async function authorize(scope) {
      const verifier = client.randomPKCECodeVerifier();
      const nonce = client.randomNonce();
      const state = client.randomState();
      const url = client.buildAuthorizationUrl(config, {
        redirect_uri: env.callback,
        scope,
        code_challenge: await client.calculatePKCECodeChallenge(verifier),
        code_challenge_method: 'S256',
        nonce,
        state,
      });
      const callback = await signInThroughPage(url, env.confidential.email, userPassword);
      return { verifier, nonce, state, callback };
    }

    test('discovery names every endpoint the flow uses', () => {
      const meta = config.serverMetadata();
      assert.equal(meta.issuer, env.issuer);
      assert.equal(meta.userinfo_endpoint, `${env.issuer}/userinfo`);
      assert.equal(meta.revocation_endpoint, `${env.issuer}/oauth/revoke`);
      assert.deepEqual(meta.code_challenge_methods_supported, ['S256']);
    });

    test('code flow, ID token, userinfo, refresh and revocation', async () => {
      const { verifier, nonce, state, callback } = await authorize('openid email profile');
      assert.equal(callback.origin + callback.pathname, env.callback);

      const tokens = await client.authorizationCodeGrant(config, callback, {
        pkceCodeVerifier: verifier,
        expectedNonce: nonce,
        expectedState: state,
        idTokenExpected: true,
      });
      assert.equal(tokens.token_type.toLowerCase(), 'bearer');
      assert.equal(tokens.expires_in, 300);
      const claims = tokens.claims();
      assert.equal(claims.iss, env.issuer);
      assert.equal(claims.aud, env.confidential.id);
      assert.equal(claims.nonce, nonce);
      assert.equal(claims.email, env.confidential.email);
      assert.equal(claims.email_verified, false);
      assert.equal(typeof claims.auth_time, 'number');
      assert.equal(typeof claims.at_hash, 'string');

      const info = await client.fetchUserInfo(config, tokens.access_token, claims.sub);
      assert.deepEqual(info, { sub: claims.sub, email: env.confidential.email, email_verified: false });

      // The code is spent.
      await rejectsWith(
        client.authorizationCodeGrant(config, callback, {
          pkceCodeVerifier: verifier,
          expectedNonce: nonce,
          expectedState: state,
        }),
        'invalid_grant',
      );

      const refreshed = await client.refreshTokenGrant(config, tokens.refresh_token);
      assert.notEqual(refreshed.refresh_token, tokens.refresh_token);
      assert.equal(refreshed.expires_in, 300);
      // A refreshed access token grants what the sign-in granted.
      const again = await client.fetchUserInfo(config, refreshed.access_token, claims.sub);
      assert.equal(again.email, env.confidential.email);

      await client.tokenRevocation(config, refreshed.refresh_token);
      await rejectsWith(client.refreshTokenGrant(config, refreshed.refresh_token), 'invalid_grant');
      // Revoking again, or a token nobody issued, is no error.
      await client.tokenRevocation(config, refreshed.refresh_token);
      await client.tokenRevocation(config, 'not-a-token');
    });

    test('a wrong verifier is refused', async () => {
      const { nonce, state, callback } = await authorize('openid');
      await rejectsWith(
        client.authorizationCodeGrant(config, callback, {
          pkceCodeVerifier: client.randomPKCECodeVerifier(),
          expectedNonce: nonce,
          expectedState: state,
        }),
        'invalid_grant',
      );
    });

    test('a mismatched redirect URI is refused', async () => {
      const { verifier, nonce, state, callback } = await authorize('openid');
      const elsewhere = new URL(`${env.issuer}/elsewhere${callback.search}`);
      await rejectsWith(
        client.authorizationCodeGrant(config, elsewhere, {
          pkceCodeVerifier: verifier,
          expectedNonce: nonce,
          expectedState: state,
        }),
        'invalid_grant',
      );
    });

    test('an authorization request for an unregistered redirect URI is never redirected', async () => {
      const url = client.buildAuthorizationUrl(config, {
        redirect_uri: `${env.issuer}/elsewhere`,
        scope: 'openid',
        state: client.randomState(),
        code_challenge: await client.calculatePKCECodeChallenge(client.randomPKCECodeVerifier()),
        code_challenge_method: 'S256',
      });
      const res = await fetch(url, { redirect: 'manual' });
      assert.equal(res.status, 400);
    });
  });

  describe('oauth4webapi, public client', () => {
    const insecure = { [oauth.allowInsecureRequests]: true };
    let as;
    let publicClient;
    before(async () => {
      const issuer = new URL(env.issuer);
      as = await oauth.processDiscoveryResponse(
        issuer,
        await oauth.discoveryRequest(issuer, { algorithm: 'oauth2', ...insecure }),
      );
      publicClient = { client_id: env.public.id };
    });

    function authorizationURL(params) {
      const url = new URL(as.authorization_endpoint);
      url.searchParams.set('client_id', publicClient.client_id);
      url.searchParams.set('redirect_uri', env.callback);
      url.searchParams.set('response_type', 'code');
      for (const [k, v] of Object.entries(params)) url.searchParams.set(k, v);
      return url;
    }

    async function exchange(callback, state, verifier) {
      const params = oauth.validateAuthResponse(as, publicClient, callback, state);
      const response = await oauth.authorizationCodeGrantRequest(
        as,
        publicClient,
        oauth.None(),
        params,
        env.callback,
        verifier,
        insecure,
      );
      return oauth.processAuthorizationCodeResponse(as, publicClient, response);
    }

    test('metadata as an OAuth 2.0 authorization server', () => {
      assert.equal(as.issuer, env.issuer);
      assert.ok(as.token_endpoint_auth_methods_supported.includes('none'));
    });

    test('code flow with PKCE, refresh and revocation, no ID token without openid', async () => {
      const verifier = oauth.generateRandomCodeVerifier();
      const state = oauth.generateRandomState();
      const url = authorizationURL({
        scope: 'email',
        state,
        code_challenge: await oauth.calculatePKCECodeChallenge(verifier),
        code_challenge_method: 'S256',
      });
      const callback = await signInThroughPage(url, env.public.email, userPassword);
      const tokens = await exchange(callback, state, verifier);
      assert.equal(tokens.token_type, 'bearer');
      assert.equal(tokens.expires_in, 300);
      assert.equal(tokens.id_token, undefined);
      assert.equal(tokens.scope, 'email');

      // userinfo is OpenID Connect: a token without openid is refused.
      const info = await oauth.userInfoRequest(as, publicClient, tokens.access_token, insecure);
      assert.equal(info.status, 403);
      assert.match(info.headers.get('www-authenticate'), /insufficient_scope/);

      const refreshed = await oauth.processRefreshTokenResponse(
        as,
        publicClient,
        await oauth.refreshTokenGrantRequest(as, publicClient, oauth.None(), tokens.refresh_token, insecure),
      );
      assert.ok(refreshed.access_token);
      await oauth.processRevocationResponse(
        await oauth.revocationRequest(as, publicClient, oauth.None(), refreshed.refresh_token, insecure),
      );
      const afterRevocation = await oauth.refreshTokenGrantRequest(
        as,
        publicClient,
        oauth.None(),
        refreshed.refresh_token,
        insecure,
      );
      await assert.rejects(oauth.processRefreshTokenResponse(as, publicClient, afterRevocation), (err) => {
        assert.equal(err.error, 'invalid_grant');
        return true;
      });
    });

    test('a public client without PKCE is sent back with invalid_request', async () => {
      const state = oauth.generateRandomState();
      const res = await fetch(authorizationURL({ state }), { redirect: 'manual' });
      assert.equal(res.status, 302);
      const back = new URL(res.headers.get('location'));
      assert.equal(back.origin + back.pathname, env.callback);
      assert.throws(() => oauth.validateAuthResponse(as, publicClient, back, state), (err) => {
        assert.equal(err.error, 'invalid_request');
        return true;
      });
      assert.equal(back.searchParams.get('state'), state);
    });

    test('a public client cannot use a plain challenge', async () => {
      const state = oauth.generateRandomState();
      const res = await fetch(
        authorizationURL({ state, code_challenge: oauth.generateRandomCodeVerifier(), code_challenge_method: 'plain' }),
        { redirect: 'manual' },
      );
      assert.equal(res.status, 302);
      assert.equal(new URL(res.headers.get('location')).searchParams.get('error'), 'invalid_request');
    });
  });
});
