"""Drives headless Chromium over its DevTools pipe: opens a page, runs a script in it, and prints
what the script's promise resolves to. Usage: browser_drive.py <chromium> <profile dir> <url> <script>"""
import json
import os
import subprocess
import sys
import time

chromium, profile, url, script = sys.argv[1:5]
to_browser_r, to_browser_w = os.pipe()
from_browser_r, from_browser_w = os.pipe()
os.set_inheritable(to_browser_r, True)
os.set_inheritable(from_browser_w, True)


def child_fds():
    os.dup2(to_browser_r, 3)
    os.dup2(from_browser_w, 4)


browser = subprocess.Popen(
    [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
     "--disable-background-networking", "--disable-component-update", "--disable-sync",
     "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"],
    preexec_fn=child_fds, close_fds=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(to_browser_r)
os.close(from_browser_w)
pending = b""
next_id = 0


def call(method, params=None, session=None):
    global next_id, pending
    next_id += 1
    message = {"id": next_id, "method": method, "params": params or {}}
    if session:
        message["sessionId"] = session
    os.write(to_browser_w, json.dumps(message).encode() + b"\0")
    while True:
        while b"\0" not in pending:
            chunk = os.read(from_browser_r, 65536)
            if not chunk:
                raise SystemExit("browser closed the pipe")
            pending += chunk
        raw, pending = pending.split(b"\0", 1)
        reply = json.loads(raw)
        if reply.get("id") == next_id:
            if "error" in reply:
                raise SystemExit("devtools error: " + json.dumps(reply["error"]))
            return reply["result"]


try:
    target = call("Target.createTarget", {"url": url})["targetId"]
    session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    deadline = time.time() + 30
    while time.time() < deadline:
        state = call("Runtime.evaluate", {"expression": "location.href.startsWith(" + json.dumps(url.split("?")[0]) +
                                          ") && document.readyState", "returnByValue": True}, session)
        if state["result"].get("value") == "complete":
            break
        time.sleep(0.1)
    result = call("Runtime.evaluate", {"expression": script, "awaitPromise": True, "returnByValue": True}, session)
    print(json.dumps(result["result"].get("value"), ensure_ascii=False))
    call("Browser.close")
finally:
    try:
        browser.wait(timeout=10)
    except subprocess.TimeoutExpired:
        browser.kill()
