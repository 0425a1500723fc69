"""The appliance sandbox as the hardening tools drive it: start and stop, the agent, its memory and
descriptors, files, the stand-ins' journal, and HTTP from the LAN side (curl in namespace lan)."""

import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANDBOX = os.path.join(REPO, "tools", "sandbox")
API = "http://192.0.2.10:8082"
CONFIG_JSON = "/opt/trellick/config/config.json"
NETPLAN = "/etc/netplan/01-networkd.yaml"


def add_install_option(parser):
    parser.add_argument("--install", metavar="DIR",
                        help="the installed agent to run (default: build/sandbox-install)")


def start_options(args):
    """What tools/sandbox start needs for the command line's --install."""
    return ["--install", args.install] if args.install else []


def note(text):
    print(text, file=sys.stderr, flush=True)


class Box:
    def __init__(self, ident=None):
        self.ident = ident
        self._prefix = {}

    def _argv(self, *args):
        argv = [SANDBOX]
        if self.ident:
            argv += ["--id", self.ident]
        return argv + list(args)

    def sb(self, *args, check=True, data=None):
        run = subprocess.run(self._argv(*args), input=data, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        if check and run.returncode != 0:
            raise RuntimeError("tools/sandbox %s failed: %s" % (" ".join(args),
                                                                run.stderr.decode(errors="replace")))
        return run

    def prefix(self, side):
        if side not in self._prefix:
            out = self.sb("exec-prefix", side).stdout
            self._prefix[side] = [p.decode() for p in out.split(b"\0") if p]
        return self._prefix[side]

    def run_in(self, side, argv, **kw):
        return subprocess.run(self.prefix(side) + argv, **kw)

    def popen_in(self, side, argv, **kw):
        return subprocess.Popen(self.prefix(side) + argv, **kw)

    # The sandbox and the agent.
    def start(self, *extra):
        self.sb("stop", check=False)
        self.sb("start", *extra)
        self._prefix = {}

    def stop(self):
        self.sb("stop", check=False)

    def agent_start(self):
        self.sb("agent", "start", "--wait", "api", "--timeout", "60")

    def agent_stop(self):
        self.sb("agent", "stop", check=False)

    def agent_pid(self):
        out = self.run_in("appliance", ["cat", "/run/trellick-sandbox/agent.pid"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        return int(out.strip()) if out.strip() else None

    def kill_agent_group(self):
        """kill -9 of the agent and every process it started (its process group), the way a crash
        of the whole service looks; then the sandbox notes the exit."""
        pid = self.agent_pid()
        if pid is None:
            return
        self.run_in("appliance", ["bash", "-c",
                                  'pg=$(ps -o pgid= -p "$1" | tr -d " "); kill -KILL "$1";'
                                  ' [[ -n $pg ]] && kill -KILL -- "-$pg"; true', "_", str(pid)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.agent_stop()

    def agent_stats(self):
        """(resident memory in KiB, open descriptors, threads) of the agent."""
        out = self.run_in("appliance", ["bash", "-c",
                                        'p=$(cat /run/trellick-sandbox/agent.pid);'
                                        ' awk \'/^VmRSS/{print $2}\' /proc/$p/status;'
                                        ' ls /proc/$p/fd | wc -l; ls /proc/$p/task | wc -l'],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.split()
        return tuple(int(x) for x in out[:3]) if len(out) >= 3 else (None, None, None)

    # Files and the journal.
    def cat(self, path):
        run = self.sb("cat", path, check=False)
        return run.stdout if run.returncode == 0 else None

    def put(self, path, data):
        self.sb("put", path, data=data)

    def journal(self):
        return self.sb("journal").stdout.decode(errors="replace").splitlines()

    def clear_journal(self):
        self.sb("journal", "--clear")

    def changes(self):
        return self.sb("changes").stdout.decode(errors="replace").splitlines()

    # HTTP from the LAN.
    def http(self, method, path, body=None, timeout=30):
        argv = ["curl", "-s", "-g", "--max-time", str(timeout), "-X", method, "-w", "\n%{http_code}"]
        if body is not None:
            argv += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
        argv.append(API + path)
        run = self.run_in("lan", argv, input=(body or "").encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
        text = run.stdout.decode(errors="replace")
        body_text, _, code = text.rpartition("\n")
        return (int(code) if code.isdigit() else 0), body_text


def api_form(pairs):
    """The API's name/value form of a list of (name, value) pairs."""
    import json
    return json.dumps([{"name": n, "value": v} for n, v in pairs])


def stamp():
    return time.strftime("%H:%M:%S")
