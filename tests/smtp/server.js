// A mail server for the end-to-end tests, on 127.0.0.1 only.
//
//   node server.js --port N --messages FILE [--port-file FILE] [--cert PEM --key PEM]
//                  [--user NAME --password TEXT] [--delay-ms N]
//
// With a certificate it offers STARTTLS; with a user it requires AUTH (PLAIN or LOGIN) with
// exactly those credentials. Every accepted message is appended to FILE as one JSON line:
// {"from", "to": [...], "user", "secure", "data"}. --delay-ms holds each answer to DATA that
// long, like a slow server. --port 0 takes a free port and writes it to --port-file.
'use strict';

const fs = require('fs');
const { SMTPServer } = require('smtp-server');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) {
  args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}
const delay = Number(args['delay-ms'] || 0);
const tls = Boolean(args.cert && args.key);

const server = new SMTPServer({
  secure: false,
  key: tls ? fs.readFileSync(args.key) : undefined,
  cert: tls ? fs.readFileSync(args.cert) : undefined,
  disabledCommands: tls ? [] : ['STARTTLS'],
  authOptional: !args.user,
  // The service sends its password only inside TLS; the test server must not ask for less.
  allowInsecureAuth: !tls,
  authMethods: ['PLAIN', 'LOGIN'],
  logger: false,
  onAuth(auth, session, callback) {
    if (auth.username === args.user && auth.password === args.password) {
      callback(null, { user: auth.username });
    } else {
      callback(new Error('Invalid username or password'));
    }
  },
  onData(stream, session, callback) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      const record = {
        from: session.envelope.mailFrom && session.envelope.mailFrom.address,
        to: session.envelope.rcptTo.map((r) => r.address),
        user: session.user || '',
        secure: Boolean(session.secure),
        data: Buffer.concat(chunks).toString('utf8'),
      };
      setTimeout(() => {
        fs.appendFileSync(args.messages, JSON.stringify(record) + '\n');
        callback();
      }, delay);
    });
  },
});

server.on('error', (err) => {
  process.stderr.write(`smtp test server: ${err.message}\n`);
});
server.listen(Number(args.port || 0), '127.0.0.1', () => {
  if (args['port-file']) fs.writeFileSync(args['port-file'], String(server.server.address().port));
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
