# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""A headless Chromium driven over the DevTools protocol, with nothing but
python3-websocket: one page, scripts evaluated in it, real mouse clicks and
typing, screenshots. Shared by the survey's page test and its benchmark."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time

import websocket


class Error(Exception):
    pass


class Browser:
    def __init__(self):
        binary = shutil.which("chromium") or shutil.which("chromium-browser")
        if not binary:
            raise FileNotFoundError("no chromium on PATH")
        self.profile = tempfile.mkdtemp()
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--remote-debugging-port=0",
                 "--user-data-dir=" + self.profile, "about:blank"]
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")  # Chromium will not start as root with it
        self.process = subprocess.Popen([binary] + flags, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        for _ in range(300):
            if os.path.exists(port_file) and len(open(port_file).read().split()) == 2:
                break
            time.sleep(0.1)
        else:
            self.close()
            raise Error("chromium did not open its DevTools port")
        port, path = open(port_file).read().split()
        self.ws = websocket.create_connection("ws://127.0.0.1:%s%s" % (port, path), timeout=600)
        self.next_id = 0
        self.events = []
        self.session = None
        target = self.send("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Network", "Runtime", "Page"):
            self.send(domain + ".enable")

    def send(self, method, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if self.session:
            message["sessionId"] = self.session
        self.ws.send(json.dumps(message))
        while True:
            reply = json.loads(self.ws.recv())
            if reply.get("id") == message["id"]:
                if "error" in reply:
                    raise Error("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def js(self, expression):
        result = self.send("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise Error("script failed: %s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def thrown(self):
        return [e["params"]["exceptionDetails"] for e in self.events if e.get("method") == "Runtime.exceptionThrown"]

    def wait_for(self, expression, what, seconds=10):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.js("!!(%s)" % expression):
                return
            time.sleep(0.01)
        raise Error("timed out waiting for %s%s" % (what, "; the page threw %s" % self.thrown() if self.thrown() else ""))

    def open(self, url, width=1280, ready="document.readyState === 'complete'", seconds=10):
        self.send("Emulation.setDeviceMetricsOverride", width=width, height=900, deviceScaleFactor=1,
                  mobile=width < 600)
        self.send("Page.navigate", url=url)
        self.wait_for(ready, url, seconds)

    def click(self, selector):
        self.js("document.querySelector(%s).scrollIntoView({block: 'center'})" % json.dumps(selector))
        x, y = self.js("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                       " return [r.left + Math.min(r.width / 2, 20), r.top + r.height / 2]; })()" % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def type(self, text):
        self.send("Input.insertText", text=text)

    def screenshot(self):
        return base64.b64decode(self.send("Page.captureScreenshot", format="png", captureBeyondViewport=True)["data"])

    def requests(self):
        return [e["params"]["request"]["url"] for e in self.events if e.get("method") == "Network.requestWillBeSent"]

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        shutil.rmtree(self.profile, ignore_errors=True)
