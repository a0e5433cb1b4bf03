#!/usr/bin/env python3
"""Sends every file under the given folders as a one-file extraction request
(kelvora-call extract_files_direct, back end "openai") to a fake service on
127.0.0.1 and checks each user message against a recomputation here.

usage: check_real_documents.py KELVORA_CALL DIR[:SUFFIX,...]...
(default suffixes .txt, .html and .pdf)
"""
import hashlib
import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading

SENTINELS = re.compile(
    r"</?untrusted_source\b[^>]*>|<\|[A-Za-z0-9_.\-]{1,64}\|>|<<SYS>>|<</SYS>>|\[/?(?:INST|SYSTEM)\]"
    r"|^\s*###?\s*(?:system|instruction)s?\s*:?\s*$",
    re.IGNORECASE | re.MULTILINE)
CAP = 20000
TEXT_SUFFIXES = (".txt", ".html", ".pdf")

received = []


class Fake(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        received.append(body)
        reply = json.dumps({"choices": [{"message": {"content": '{"nodes": [], "edges": []}'},
                                         "finish_reason": "stop"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def text_of(path):
    if path.lower().endswith(".pdf"):
        out = subprocess.run(["pdftotext", "-q", "-enc", "UTF-8", path, "-"], capture_output=True).stdout
        pages = [p for p in out.split(b"\f") if p]
        return b"\n".join(pages).decode("utf-8", "replace")
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")


def neutralise(text):
    return SENTINELS.sub(lambda m: m.group(0)[0] + "\u200b" + m.group(0)[1:], text)


def expected_message(path, root):
    content = text_of(path)[:CAP]
    rel = os.path.relpath(path, root).replace(os.sep, "/")
    rel = rel.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;")
    digest = hashlib.sha256(content.encode("utf-8", "replace")).hexdigest()
    return f'<untrusted_source path="{rel}" sha256="{digest}">\n{neutralise(content)}\n</untrusted_source>'


def main():
    call, dirs = sys.argv[1], sys.argv[2:]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp()
    env = {k: v for k, v in os.environ.items() if not k.endswith("_API_KEY")}
    env.update(HOME=home, OPENAI_API_KEY="k", OPENAI_BASE_URL=f"http://127.0.0.1:{server.server_port}/v1")
    sent = cut = neutralised = mismatched = 0
    system = None
    for spec in dirs:
        root, _, only = spec.partition(":")
        suffixes = tuple(only.split(",")) if only else TEXT_SUFFIXES
        for folder, _, names in sorted(os.walk(root)):
            for name in sorted(names):
                path = os.path.join(folder, name)
                if not name.lower().endswith(suffixes) or os.path.islink(path):
                    continue
                args = os.path.join(home, "args.json")
                with open(args, "w") as f:
                    json.dump({"files": [path], "backend": "openai", "root": root}, f)
                r = subprocess.run([call, "extract_files_direct", args], env=env, capture_output=True, text=True)
                if r.returncode != 0:
                    print("FAILED", path, r.stderr.strip()[-300:])
                    mismatched += 1
                    continue
                body = received.pop()
                system = body["messages"][0]["content"]
                got = body["messages"][1]["content"]
                sent += 1
                full = text_of(path)
                cut += len(full) > CAP
                neutralised += len(SENTINELS.findall(full[:CAP]))
                if got != expected_message(path, root):
                    mismatched += 1
                    print("MISMATCH", path)
    print(f"files sent {sent}, cut at {CAP} characters {cut}, sentinels neutralised {neutralised}, "
          f"mismatches {mismatched}")
    print("system prompt sha256", hashlib.sha256(system.encode()).hexdigest())
    server.shutdown()
    return 1 if mismatched else 0


if __name__ == "__main__":
    sys.exit(main())
