"""Keeps one tunnel of the real client open: starts tulvex-bridge, creates the tunnel, prints "ready" and
waits until its standard input closes (or it is killed)."""
import json
import subprocess
import sys

bridge, server_url, port, subdomain = sys.argv[1:5]
proc = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
proc.stdin.write(json.dumps({"id": 1, "cmd": "create_tunnel", "args": {
    "protocol": "http", "localPort": int(port), "subdomain": subdomain, "serverUrl": server_url,
    "authToken": ""}}) + "\n")
answer = json.loads(proc.stdout.readline())
if "ok" not in answer:
    sys.exit(f"create_tunnel failed: {answer}")
print("ready", flush=True)
sys.stdin.read()
proc.stdin.close()
proc.wait()
