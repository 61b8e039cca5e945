#!/usr/bin/python3
"""CPU time of NuvraZiro and its child processes (WebKit's web and network processes) over an
idle period with the Workbench shown, read from /proc (utime + stime). The goal is under 1 % of
one core. The app is brought to the Workbench as the end-to-end test does (stand-ins, a
settings file naming a git repository, a non-root uid, a private session with a keyring); the
stand-in runtime is a separate process and is not counted.

  IdleCPUBenchmark.py --case idle --app BUILD/bin/NuvraZiro --standins BUILD/standins --source SRC
  (under xvfb-run, e.g. dbus-run-session -- scripts/support/with-test-session ...; NZ_IDLE_SECONDS=10)
"""
import os
import sys
import time

# From the checkout the driver lies in ../EndToEnd; in the private tree run as another uid, beside this file.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "EndToEnd"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import AppEndToEnd as driver  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def process_tree(root):
    """The root's pid and every descendant's, from the parent ids in /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as handle:
                    fields = handle.read().rsplit(")", 1)[1].split()
                parents[int(entry)] = int(fields[1])
            except (OSError, IndexError):
                continue
    tree, changed = {root}, True
    while changed:
        changed = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                changed = True
    return tree


def cpu_ticks(pids):
    """utime + stime per pid, for the pids that still exist."""
    ticks = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
            ticks[pid] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            continue
    return ticks


def names(pids):
    result = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as handle:
                result[pid] = handle.read().strip()
        except OSError:
            pass
    return result


def idle(session):
    driver.run_seeded(session)
    time.sleep(3)  # let the page settle after its load
    seconds = float(os.environ.get("NZ_IDLE_SECONDS", "10"))
    pids = process_tree(session.app.pid)
    before = cpu_ticks(pids)
    started = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    after = cpu_ticks(pids)
    labels = names(pids)
    total = 0.0
    for pid in sorted(after):
        used = (after[pid] - before.get(pid, after[pid])) / TICKS
        total += used
        driver.log(f"  {labels.get(pid, '?'):<24} pid {pid:>7}: {used * 1000:.0f} ms")
    share = 100 * total / elapsed
    met = share < 1
    driver.log(f"idle CPU over {elapsed:.1f} s with the Workbench shown: {total * 1000:.0f} ms, "
               f"{share:.2f} % of one core (goal < 1 %) {'met' if met else 'NOT MET'}")
    if not met:
        raise driver.Failure(f"idle CPU {share:.2f} % of one core, the goal is under 1 %")


if __name__ == "__main__":
    driver.main({"idle": idle}, passed_environment=("NZ_IDLE_SECONDS",))
