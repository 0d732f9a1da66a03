#!/usr/bin/env python3
"""tree-pss.py COMMAND...: runs COMMAND and samples its process tree every 50 ms until COMMAND
ends. Prints on standard error one line:
  pss P workers W processes N
P: the largest sum, over one sample, of the proportional set size (Pss of
/proc/PID/smaps_rollup) of COMMAND and every process under it, in KiB; W: the most engine
workers alive at once (processes running zqv-engine-worker, told apart by their socket to the
pool, their standard input, which their voice servers and per-request children share); N: the most processes in the tree at once.
Reading smaps_rollup costs the kernel a walk of each process's page tables, so a run under this
sampler is not one to time."""
import os
import subprocess
import sys
import time


def tree(root):
    parent = {}
    comm = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        close = stat.rfind(")")
        fields = stat[close + 2:].split()
        if fields[0] == "Z":
            continue
        pid = int(name)
        parent[pid] = int(fields[1])
        comm[pid] = stat[stat.find("(") + 1:close]
    found = [root]
    children = {}
    for pid, ppid in parent.items():
        children.setdefault(ppid, []).append(pid)
    i = 0
    while i < len(found):
        found.extend(children.get(found[i], []))
        i += 1
    return [p for p in found if p in parent], parent, comm


def pss(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def worker_socket(pid, comm):
    # The kernel keeps 15 bytes of a process's name.
    if comm.get(pid, "") != "zqv-engine-work":
        return None
    try:
        target = os.readlink(f"/proc/{pid}/fd/0")
    except OSError:
        return None
    return target if target.startswith("socket:") else None


def main():
    child = subprocess.Popen(sys.argv[1:])
    most_pss = most_workers = most_processes = 0
    while child.poll() is None:
        pids, parent, comm = tree(child.pid)
        most_pss = max(most_pss, sum(pss(p) for p in pids))
        workers = len({s for s in (worker_socket(p, comm) for p in pids) if s is not None})
        most_workers = max(most_workers, workers)
        most_processes = max(most_processes, len(pids))
        time.sleep(0.05)
    print(f"pss {most_pss} workers {most_workers} processes {most_processes}", file=sys.stderr)
    sys.exit(child.returncode)


main()
