'use strict';
// An independent WebSocket client (Node's ws) driven by the C++ tests:
//   node ws-client.js <port> <scenario>
// It dials ws://127.0.0.1:<port>/, prints one line per observation and exits 0 when the
// connection closed, 1 on anything unexpected.
const WebSocket = require('ws');

const [port, scenario] = process.argv.slice(2);
const say = (line) => process.stdout.write(line + '\n');
const fail = (why) => {
  say('fail ' + why);
  process.exit(1);
};
const pattern = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 131 + seed) & 0xff;
  return b;
};

// ws offers permessage-deflate by default: the server must decline it.
const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
ws.on('error', (e) => fail('error ' + e.message));
ws.on('ping', (data) => say('ping ' + data.toString()));
ws.on('pong', (data) => say('pong ' + data.toString()));
ws.on('close', (code, reason) => {
  say(`close ${code} ${JSON.stringify(reason.toString())}`);
  process.exit(0);
});

const scenarios = {
  // Messages of each kind come back as sent; a ping rides between the fragments of a message.
  echo() {
    ws.on('open', () => {
      say('extensions ' + JSON.stringify(ws.extensions));
      const expected = [
        { data: Buffer.from('hello ü'), binary: false },
        { data: pattern(256, 1), binary: true },
        { data: pattern(5 * 1024 * 1024, 3), binary: true },
        { data: Buffer.from('fragmented'), binary: false },
      ];
      let n = 0;
      ws.on('message', (data, isBinary) => {
        const want = expected[n++];
        if (!want || isBinary !== want.binary || !Buffer.from(data).equals(want.data)) fail('echo ' + n);
        if (n === expected.length) {
          say('echoed ' + n);
          ws.close(1000);
        }
      });
      ws.send(expected[0].data.toString());
      ws.send(expected[1].data);
      ws.send(expected[2].data);
      ws.send('frag', { fin: false });
      ws.ping('p1');
      ws.send('men', { fin: false });
      ws.send('ted', { fin: true });
    });
  },
  // The server closes with a code of its own choosing.
  close4004() {
    ws.on('open', () => ws.send('bad'));
  },
  // One message of exactly 64 KiB, one byte more, then a small one.
  toobig() {
    ws.on('message', (data) => say('message ' + data.toString()));
    ws.on('open', () => {
      ws.send('a'.repeat(65536));
      ws.send('b'.repeat(65537));
      ws.send('after');
    });
  },
  // ws answers pings by itself; after three the client closes.
  keepalive() {
    let pings = 0;
    ws.on('ping', () => {
      if (++pings === 3) ws.close(1000);
    });
  },
};

if (!scenarios[scenario]) fail('unknown scenario ' + scenario);
scenarios[scenario]();
