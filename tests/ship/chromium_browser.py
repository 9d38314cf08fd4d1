"""Debian's Chromium as the browser that starts the native-messaging host:
headless, as an unprivileged user, with a small Manifest V3 extension that
the test drives.

The extension is made at run time: a fresh RSA key's public half is its
manifest's "key", so its identifier is known before the browser starts
(the first 32 hex digits of the SHA-256 of the DER public key, 0-9a-f read
as a-p). Its service worker long-polls a small HTTP server on 127.0.0.1
for the next command, carries it out with chrome.runtime's native
messaging, and posts the outcome back. Each turn of its loop calls an
extension API, which keeps the browser from stopping the worker as idle
while it waits for the next command.

Commands (one at a time):
  {"op": "send", "message": M}     sendNativeMessage(host, M): a new host
                                   process answers once and exits
  {"op": "connect", "message": M}  connectNative(host), post M, report the
                                   first answer and keep the port open
  {"op": "disconnect"}             close that port
Outcomes: {"answer": ...} or {"error": "..."}.
"""

import base64
import hashlib
import http.server
import json
import os
import queue
import signal
import subprocess
import threading

CHROMIUM = "/usr/lib/chromium/chromium"

WORKER = r"""
const SERVER = "http://127.0.0.1:%(port)d";
const HOST = %(host)s;
let port = null;

function run(command) {
  return new Promise((resolve) => {
    if (command.op === "send") {
      chrome.runtime.sendNativeMessage(HOST, command.message, (answer) => {
        const e = chrome.runtime.lastError;
        resolve(e ? {error: e.message} : {answer});
      });
    } else if (command.op === "connect") {
      port = chrome.runtime.connectNative(HOST);
      let settled = false;
      port.onMessage.addListener((answer) => {
        if (!settled) { settled = true; resolve({answer}); }
      });
      port.onDisconnect.addListener(() => {
        const e = chrome.runtime.lastError;
        port = null;
        if (!settled) { settled = true; resolve({error: e ? e.message : "disconnected"}); }
      });
      port.postMessage(command.message);
    } else if (command.op === "disconnect") {
      if (port) { port.disconnect(); port = null; }
      resolve({answer: null});
    } else {
      resolve({error: "unknown op " + command.op});
    }
  });
}

async function poll() {
  for (;;) {
    await chrome.runtime.getPlatformInfo();
    let command;
    try {
      command = await (await fetch(SERVER + "/next", {cache: "no-store"})).json();
    } catch (e) {
      await new Promise((r) => setTimeout(r, 250));
      continue;
    }
    if (command.op === "idle") continue;
    const outcome = await run(command);
    try {
      await fetch(SERVER + "/outcome", {method: "POST", body: JSON.stringify(outcome)});
    } catch (e) {}
  }
}

poll();
"""


def make_extension(directory, host_name, port, openssl="openssl"):
    """Writes the extension into `directory`; returns its identifier."""
    os.makedirs(directory, exist_ok=True)
    key = os.path.join(directory, "key.pem")
    subprocess.run([openssl, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", key], check=True, capture_output=True)
    der = subprocess.run([openssl, "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    os.unlink(key)  # the browser needs the public half only
    ident = "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(der).hexdigest()[:32])
    manifest = {
        "manifest_version": 3,
        "name": "korvane install test",
        "version": "1.0",
        "key": base64.b64encode(der).decode(),
        "permissions": ["nativeMessaging"],
        "host_permissions": [f"http://127.0.0.1:{port}/*"],
        "background": {"service_worker": "worker.js"},
    }
    with open(os.path.join(directory, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    with open(os.path.join(directory, "worker.js"), "w") as f:
        f.write(WORKER % {"port": port, "host": json.dumps(host_name)})
    for name in os.listdir(directory):
        os.chmod(os.path.join(directory, name), 0o644)
    os.chmod(directory, 0o755)
    return ident


class Driver:
    """The HTTP end the extension's worker talks to, on 127.0.0.1."""

    # How long a /next request is held before the worker is told to ask
    # again: well within the time after which an idle worker is stopped.
    HOLD_S = 10

    def __init__(self):
        self.commands = queue.Queue()
        self.outcomes = queue.Queue()
        self.polled = threading.Event()
        driver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, body):
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path != "/next":
                    self.send_error(404)
                    return
                driver.polled.set()
                try:
                    command = driver.commands.get(timeout=Driver.HOLD_S)
                except queue.Empty:
                    command = {"op": "idle"}
                try:
                    self.reply(command)
                except OSError:
                    # The worker's request ended before the answer: the
                    # command waits for its next one.
                    if command["op"] != "idle":
                        driver.commands.put(command)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if self.path != "/outcome":
                    self.send_error(404)
                    return
                driver.outcomes.put(json.loads(body))
                self.reply({})

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def ask(self, command, timeout):
        """Hands the worker one command; its outcome, or None on time-out."""
        self.commands.put(command)
        try:
            return self.outcomes.get(timeout=timeout)
        except queue.Empty:
            return None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Chromium:
    """A headless Chromium as `user` (a pwd entry), with its own HOME and
    profile under `work`, the extension at `extension` loaded."""

    def __init__(self, work, user, extension, log_path, env=None):
        self.home = os.path.join(work, "chromium-home")
        os.makedirs(self.home, exist_ok=True)
        os.chown(self.home, user.pw_uid, user.pw_gid)
        profile = os.path.join(self.home, "profile")
        args = [CHROMIUM, "--headless=new", "--no-sandbox", "--no-first-run",
                "--no-default-browser-check", "--disable-gpu", "--disable-dev-shm-usage",
                f"--user-data-dir={profile}", f"--disable-extensions-except={extension}",
                f"--load-extension={extension}", "about:blank"]
        # Its temporary files too (shared memory, without /dev/shm), so that
        # they go with the test's folder whatever way the browser ends.
        tmp = os.path.join(self.home, "tmp")
        os.makedirs(tmp, exist_ok=True)
        os.chown(tmp, user.pw_uid, user.pw_gid)
        environment = dict(env or {}, HOME=self.home, TMPDIR=tmp,
                           XDG_CONFIG_HOME=self.home + "/.config",
                           XDG_CACHE_HOME=self.home + "/.cache")
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=environment,
            user=user.pw_uid, group=user.pw_gid, extra_groups=[], start_new_session=True)
        self.pid = self.process.pid

    def stop(self):
        """Ends the browser and every process of its session."""
        if self.process.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.pid, signal.SIGKILL)
                self.process.wait()
        try:
            os.killpg(self.pid, signal.SIGKILL)  # helpers left behind
        except ProcessLookupError:
            pass
        self.log.close()
