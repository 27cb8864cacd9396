// Test only. Runs once when the browser starts: pairs through the native host, opens the
// daemon's extension socket from this extension's own origin, and posts what happened to the
// test's result port.
const resultUrl = "http://127.0.0.1:47900/result";

function report(result) {
  return fetch(resultUrl, { method: "POST", body: JSON.stringify(result) });
}

function openSocket() {
  return new Promise((resolve) => {
    const socket = new WebSocket("ws://127.0.0.1:47821/");
    socket.onopen = () => { socket.close(); resolve("open"); };
    socket.onerror = () => resolve("failed");
  });
}

async function run() {
  let reply;
  try {
    reply = await chrome.runtime.sendNativeMessage("com.tovra.browser", {
      type: "NATIVE_SETUP", protocolVersion: 19, browserInstanceId: "chromium-abcdefgh", cause: "unpaired"
    });
  } catch (e) {
    await report({ failure: String(e) });
    return;
  }
  const result = { type: reply.type };
  if (reply.type === "NATIVE_PAIRED") {
    result.bridgeId = reply.bridgeId;
    result.mcpUrl = reply.mcpUrl;
    result.secretLength = reply.pairingSecret.length;
    result.tokenLength = reply.mcpToken.length;
    result.socket = await openSocket();
  } else if (reply.type === "NATIVE_ERROR") {
    result.error = reply.error;
    result.reason = reply.reason;
  }
  await report(result);
}

run();
