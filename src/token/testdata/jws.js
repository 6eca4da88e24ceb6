// An independent JWS implementation for the token tests, built only on node's crypto module.
//   node jws.js verify JWKS_FILE TOKEN   -> prints {"header":...,"claims":...} or exits 1
//   node jws.js sign PEM_FILE ALG HEADER_JSON CLAIMS_JSON -> prints a compact token
//   node jws.js jwk PEM_FILE             -> prints the public key as a JWK with its thumbprint
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const b64u = (buf) => Buffer.from(buf).toString('base64url');
const hashOf = { RS256: 'sha256', RS384: 'sha384', RS512: 'sha512' };

// RFC 7638: SHA-256 over the required members in lexicographic order, no white space.
function thumbprint(jwk) {
  const canonical = JSON.stringify({ e: jwk.e, kty: jwk.kty, n: jwk.n });
  return b64u(crypto.createHash('sha256').update(canonical).digest());
}

function fail(why) {
  process.stderr.write(why + '\n');
  process.exit(1);
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'verify') {
  const jwks = JSON.parse(fs.readFileSync(args[0], 'utf8'));
  const parts = args[1].split('.');
  if (parts.length !== 3) fail('not three segments');
  const headerText = Buffer.from(parts[0], 'base64url').toString('utf8');
  const claimsText = Buffer.from(parts[1], 'base64url').toString('utf8');
  const header = JSON.parse(headerText);
  const jwk = jwks.keys.find((k) => k.kid === header.kid);
  if (!jwk) fail('no key with that kid');
  if (thumbprint(jwk) !== jwk.kid) fail('kid is not the thumbprint');
  if (!hashOf[header.alg]) fail('unexpected alg');
  const key = crypto.createPublicKey({ key: jwk, format: 'jwk' });
  const ok = crypto.verify(hashOf[header.alg], Buffer.from(parts[0] + '.' + parts[1]), key,
                           Buffer.from(parts[2], 'base64url'));
  if (!ok) fail('bad signature');
  process.stdout.write(JSON.stringify({ header: headerText, claims: claimsText }));
} else if (mode === 'sign') {
  const key = crypto.createPrivateKey(fs.readFileSync(args[0]));
  const input = b64u(args[2]) + '.' + b64u(args[3]);
  const sig = crypto.sign(hashOf[args[1]], Buffer.from(input), key);
  process.stdout.write(input + '.' + b64u(sig));
} else if (mode === 'jwk') {
  const jwk = crypto.createPublicKey(fs.readFileSync(args[0])).export({ format: 'jwk' });
  jwk.thumbprint = thumbprint(jwk);
  process.stdout.write(JSON.stringify(jwk));
} else {
  fail('usage: jws.js verify|sign|jwk ...');
}
