"""Runs on the appliance side of a sandbox: samples how many processes the agent has started.

  python3 procs.py AGENT_PID SECONDS INTERVAL_MS

Every INTERVAL_MS for SECONDS, counts the agent's children (one per host command that runs: the
bash of a command line, or a program started directly) and all of its descendants (the programs of
a pipeline too). Prints one line of figures as KEY=VALUE pairs: the largest and the mean of both
counts, and the number of samples; then, one a line, the commands that ran at the sample with the
most of them."""

import os
import sys
import time

agent, seconds, interval = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]) / 1000.0


def parents():
    """Each process's parent, from /proc (processes that end while read are left out)."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        fields = stat[stat.rfind(b")") + 2:].split()
        table[int(name)] = int(fields[1])
    return table


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def counts():
    children = {}
    for pid, ppid in parents().items():
        children.setdefault(ppid, []).append(pid)
    direct = len(children.get(agent, []))
    descendants, stack = 0, list(children.get(agent, []))
    while stack:
        pid = stack.pop()
        descendants += 1
        stack.extend(children.get(pid, []))
    return direct, descendants, children.get(agent, [])


samples, most_direct, most_all, sum_direct, sum_all = 0, 0, 0, 0, 0
busiest = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    direct, every, commands = counts()
    samples += 1
    if direct > most_direct:
        busiest = [command_line(pid) for pid in commands]
    most_direct, most_all = max(most_direct, direct), max(most_all, every)
    sum_direct, sum_all = sum_direct + direct, sum_all + every
    time.sleep(interval)
print("samples=%d commands_max=%d commands_mean=%.1f processes_max=%d processes_mean=%.1f" % (
    samples, most_direct, sum_direct / max(samples, 1), most_all, sum_all / max(samples, 1)))
for line in busiest:
    print(line)
