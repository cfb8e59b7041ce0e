"""The desktop user's stand-in inside the guest: started by the login shell
on tty1, so it and everything it starts belong to the user's logind session
on seat0 (active while tty1 is the foreground VT). The runner, as root, asks
it to run commands there: one JSON request line per connection on its socket
in the user's runtime folder, {"cmd": shell text, "timeout": s} or
{"cmd": ..., "background": log file}; the answer is {"rc", "out"} or
{"pid"}."""
import json
import os
import socket
import subprocess

path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "systest-agent.sock")
try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(4)
children = []
while True:
    conn, _ = server.accept()
    with conn, conn.makefile("rw") as f:
        req = json.loads(f.readline())
        if req.get("background"):
            with open(req["background"], "ab") as log:
                p = subprocess.Popen(["bash", "-c", req["cmd"]], stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT)
            children.append(p)
            answer = {"pid": p.pid}
        else:
            try:
                r = subprocess.run(["bash", "-c", req["cmd"]], stdin=subprocess.DEVNULL, capture_output=True,
                                   text=True, timeout=req.get("timeout", 120))
                answer = {"rc": r.returncode, "out": r.stdout + r.stderr}
            except subprocess.TimeoutExpired as e:
                answer = {"rc": -1, "out": f"timed out after {e.timeout} s"}
        # Reap what ended, so the session keeps no zombies.
        children = [c for c in children if c.poll() is None]
        f.write(json.dumps(answer) + "\n")
