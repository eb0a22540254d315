"""How many cores the scripts may keep busy: the CPUs this process may run
on, fewer when a cgroup CPU quota (cpu.max, or cpu.cfs_quota_us under cgroup
v1) allows less. With --gib-per-job, the number of build jobs that also fit
in memory: the memory available now (MemAvailable, and a cgroup memory limit
less what the cgroup already uses), GIB for each job, at least one.

    python3 scripts/cores.py                    # e.g. 8
    python3 scripts/cores.py --gib-per-job 2    # at most the cores
"""
import argparse
import math
import os
import sys


def _cgroup_dirs(controller):
    """The directories, innermost first, of this process's cgroup and its
    ancestors in every mounted hierarchy that holds `controller` (a cgroup v1
    hierarchy naming it, or the unified one)."""
    try:
        with open("/proc/self/cgroup") as f:
            lines = f.read().splitlines()
        with open("/proc/self/mountinfo") as f:
            mounts = f.read().splitlines()
    except OSError:
        return []
    v1, v2 = {}, None
    for line in lines:
        number, controllers, path = line.split(":", 2)
        if number == "0" and not controllers:
            v2 = path
        for name in controllers.split(","):
            v1[name] = path
    dirs = []
    for line in mounts:
        left, _, right = line.partition(" - ")
        fields, tail = left.split(), right.split()
        if len(fields) < 5 or len(tail) < 3:
            continue
        root, point = fields[3], fields[4]
        if tail[0] == "cgroup2" and v2 is not None:
            path = v2
        elif tail[0] == "cgroup" and controller in tail[2].split(",") and controller in v1:
            path = v1[controller]
        else:
            continue
        # Inside a cgroup namespace the mount's root is the process's own
        # cgroup or above it; outside the mount the path names nothing here.
        rel = os.path.relpath(path, root) if path.startswith(root) else "."
        here = os.path.normpath(os.path.join(point, rel))
        while True:
            dirs.append(here)
            if here == point or len(here) <= len(point):
                break
            here = os.path.dirname(here)
    return dirs


def _read(path):
    try:
        with open(path) as f:
            return f.read().split()
    except OSError:
        return None


def cpu_count():
    """Cores this process may use: its CPU affinity, capped by the tightest
    cgroup CPU quota (rounded down, at least 1)."""
    count = len(os.sched_getaffinity(0))
    for d in _cgroup_dirs("cpu"):
        quota, period = None, None
        fields = _read(os.path.join(d, "cpu.max"))
        if fields and len(fields) == 2 and fields[0] != "max":
            quota, period = int(fields[0]), int(fields[1])
        else:
            q, p = _read(os.path.join(d, "cpu.cfs_quota_us")), _read(os.path.join(d, "cpu.cfs_period_us"))
            if q and p and int(q[0]) > 0:
                quota, period = int(q[0]), int(p[0])
        if quota and period:
            count = min(count, max(1, quota // period))
    return count


def available_memory():
    """Bytes that can be allocated now without swapping: MemAvailable, and
    under a cgroup memory limit what is left below it."""
    available = math.inf
    for line in open("/proc/meminfo"):
        if line.startswith("MemAvailable:"):
            available = int(line.split()[1]) * 1024
    for d in _cgroup_dirs("memory"):
        for limit_name, usage_name in (("memory.max", "memory.current"),
                                       ("memory.limit_in_bytes", "memory.usage_in_bytes")):
            limit, usage = _read(os.path.join(d, limit_name)), _read(os.path.join(d, usage_name))
            if limit and usage and limit[0] != "max":
                available = min(available, max(0, int(limit[0]) - int(usage[0])))
    return available


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--gib-per-job", type=float)
    args = parser.parse_args(argv)
    jobs = cpu_count()
    if args.gib_per_job:
        jobs = max(1, min(jobs, int(available_memory() // (args.gib_per_job * (1 << 30)))))
    print(jobs)


if __name__ == "__main__":
    main(sys.argv[1:])
