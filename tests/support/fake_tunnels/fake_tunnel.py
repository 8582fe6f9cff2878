"""Stand-ins for the two tunnel clients the desktop runs (cloudflared and the
Localtunnel "lt"), for tests only: they take the real clients' arguments, print
what the real ones print, and forward requests to the local port over loopback
the way a tunnel would (adding X-Forwarded-For and X-Forwarded-Proto: https).

The mode comes from FAKE_CLOUDFLARED_MODE / FAKE_LT_MODE; every start appends
one line "<client> <pid> <arguments...>" to FAKE_TUNNEL_LOG when it is set.
The public host is "<name>.<FAKE_TUNNEL_DOMAIN>" (default "tunnel.test"),
<name> from FAKE_TUNNEL_NAME ("t1") for cloudflared and the requested
subdomain for lt; tests map that domain to 127.0.0.1.
"""

import http.client
import http.server
import json
import os
import sys
import threading
import time


def log_start(client, args):
    path = os.environ.get("FAKE_TUNNEL_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(" ".join([client, str(os.getpid())] + args) + "\n")


def start_forwarder(target_port):
    class Forward(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def relay(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
            headers["X-Forwarded-For"] = "203.0.113.7"
            headers["X-Forwarded-Proto"] = "https"
            try:
                conn = http.client.HTTPConnection("127.0.0.1", target_port, timeout=30)
                conn.request(self.command, self.path, body=body, headers=headers)
                answer = conn.getresponse()
                data = answer.read()
                self.send_response(answer.status)
                for k, v in answer.getheaders():
                    if k.lower() not in ("content-length", "connection", "transfer-encoding"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
            except OSError:
                self.send_response(502)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()

        do_GET = do_POST = do_PUT = do_DELETE = relay

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Forward)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def say(stream, text):
    stream.write(text + "\n")
    stream.flush()


def hold():
    while True:
        time.sleep(3600)


def arg_after(args, name, default=""):
    return args[args.index(name) + 1] if name in args and args.index(name) + 1 < len(args) else default


def cloudflared(args):
    mode = os.environ.get("FAKE_CLOUDFLARED_MODE", "url")
    domain = os.environ.get("FAKE_TUNNEL_DOMAIN", "tunnel.test")
    name = os.environ.get("FAKE_TUNNEL_NAME", "t1")
    target = arg_after(args, "--url")
    target_port = int(target.rsplit(":", 1)[1]) if ":" in target else 0
    say(sys.stderr, json.dumps({"level": "info", "message": "Starting tunnel tunnelID="}))
    if mode in ("429", "1015"):
        say(sys.stderr, json.dumps({"level": "error", "message": "quick tunnel failed", "status_code": int(mode)}))
        hold()
    if mode == "error":
        say(sys.stderr, json.dumps({"level": "error", "message": "falha simulada"}))
        hold()
    if mode == "too-many":
        say(sys.stdout, "failed to request quick Tunnel: Too Many Requests")
        hold()
    if mode == "silence":
        hold()
    if mode == "exit":
        say(sys.stderr, "cloudflared saiu")
        sys.exit(1)
    port = start_forwarder(target_port)
    if mode == "tgz":
        say(sys.stderr, json.dumps({"level": "info", "message": "Downloading https://update.%s/cloudflared.tgz" % domain}))
    url = "http://%s.%s:%d" % (name, domain, port)
    say(sys.stderr, json.dumps({"level": "info", "message": "Your quick Tunnel has been created! Visit it at %s" % url}))
    hold()


def localtunnel(args):
    mode = os.environ.get("FAKE_LT_MODE", "url")
    domain = os.environ.get("FAKE_TUNNEL_DOMAIN", "tunnel.test")
    subdomain = arg_after(args, "--subdomain", "random")
    target_port = int(arg_after(args, "--port", "0"))
    if mode == "silence":
        hold()
    if mode == "error":
        say(sys.stderr, "Error: connection refused: localtunnel.me:443 (check your firewall settings)")
        hold()
    if mode == "exit":
        sys.exit(1)
    port = start_forwarder(target_port)
    name = "outro" + str(os.getpid()) if mode == "other" else subdomain
    say(sys.stdout, "your url is: http://%s.%s:%d/" % (name, domain, port))
    hold()


def main():
    client = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    log_start(client, args)
    if client.startswith("cloudflared"):
        cloudflared(args)
    else:
        localtunnel(args)


if __name__ == "__main__":
    main()
