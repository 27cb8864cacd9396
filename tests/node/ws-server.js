'use strict';
// An independent WebSocket server (Node's ws) driven by the C++ tests:
//   node ws-server.js <scenario> [certificate folder]
// It listens on 127.0.0.1 port 0 (over TLS with cert.pem and key.pem when a folder is given),
// prints "port <n>", then one line per observation; it exits when a connection closes.
const fs = require('fs');
const https = require('https');
const path = require('path');
const WebSocket = require('ws');

const [scenario, certDir] = process.argv.slice(2);
const say = (line) => process.stdout.write(line + '\n');

const scenarios = {
  echo(ws) {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  },
  // A fragmented message with a ping between the fragments, a ping, and a close once the
  // client's pong for that ping came back.
  serverclose(ws) {
    ws.send('Hel', { fin: false });
    ws.ping('mid');
    ws.send('lo', { fin: true });
    ws.ping('srv');
    ws.on('pong', (data) => {
      if (data.toString() === 'srv') ws.close(1000);
    });
  },
  // A message over the client's limit, then a small one.
  big(ws) {
    ws.send(Buffer.alloc(600000, 7));
    ws.send('small');
  },
};

if (!scenarios[scenario]) {
  say('fail unknown scenario ' + scenario);
  process.exit(1);
}

let wss;
if (certDir) {
  const server = https.createServer({
    cert: fs.readFileSync(path.join(certDir, 'cert.pem')),
    key: fs.readFileSync(path.join(certDir, 'key.pem')),
  });
  wss = new WebSocket.Server({ server });
  server.listen(0, '127.0.0.1', () => say('port ' + server.address().port));
} else {
  wss = new WebSocket.Server({ host: '127.0.0.1', port: 0 }, () => say('port ' + wss.address().port));
}

wss.on('connection', (ws, req) => {
  if (req.socket.encrypted) say('sni ' + (req.socket.servername || 'none'));
  say('url ' + req.url);
  say('dial ' + (req.headers['x-tovra-dial'] ?? 'none'));
  say('extensions ' + (req.headers['sec-websocket-extensions'] ?? 'none'));
  ws.on('error', (e) => say('error ' + e.message));
  ws.on('ping', (data) => say('ping ' + data.toString()));
  ws.on('pong', (data) => say('pong ' + data.toString()));
  ws.on('close', (code, reason) => {
    say(`close ${code} ${JSON.stringify(reason.toString())}`);
    process.exit(0);
  });
  scenarios[scenario](ws);
});
