"""Peak memory of read_records: what one call adds to the peak resident set of a process.

    .venv/bin/python bench/audit_memory.py                              # the module the interpreter finds
    PYTHONPATH=build/ext .venv/bin/python bench/audit_memory.py         # a build directory's module

Each measurement runs in a child process of its own: it imports the module, reads ru_maxrss, calls read_records
once, reads ru_maxrss again and prints the difference, the peak that the call added (the records it returns
included). The logs are the 10 MiB log of bench/audit.py repeated: 100 MiB read without a filter, and 300 MiB read
with a branch filter that keeps the few records of a branch no other line has.
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import audit  # noqa: E402

MIB = 1 << 20
RARE_BRANCH = "bench/rare"
RARE_RECORDS = 5
UNFILTERED_TARGET = 1.1  # at most this many times the log's size
FILTERED_TARGET = 64 * MIB  # less than this

CHILD = """\
import json, resource, sys, time
import _worktree_runtime_native as native
arguments = json.loads(sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
records = native.read_records(**arguments)
seconds = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"records": len(records), "added": (after - before) * 1024, "seconds": seconds,
                  "module": native.__file__}))
"""


def write_log(directory, size, rare_records):
    """An active log of the 10 MiB log's lines repeated to about `size` bytes, with `rare_records` lines of
    RARE_BRANCH spread through it; returns its size and the number of its records."""
    lines = audit._read_log_lines()
    rare = audit.serialize_line(dict(json.loads(lines[0]), branch=RARE_BRANCH))
    block = "".join(lines).encode()
    copies = max(1, round(size / len(block)))
    path = os.path.join(directory, "audit", audit.ACTIVE_LOG)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        for copy in range(copies):
            file.write(block)
            if copy * rare_records // copies != (copy + 1) * rare_records // copies:
                file.write(rare.encode())
    return os.path.getsize(path), copies * len(lines) + rare_records


def measure(directory, arguments):
    environment = dict(os.environ, **{audit.SHARED_DIR_VARIABLE: directory})
    output = subprocess.run([sys.executable, "-c", CHILD, json.dumps(arguments)], env=environment, check=True,
                            capture_output=True, text=True).stdout
    return json.loads(output)


def main():
    rows = []
    for label, size, arguments, rare_records in (
            ("100 MiB, no filter", 100 * MIB, {}, 0),
            (f"300 MiB, branch={RARE_BRANCH}", 300 * MIB, {"branch": RARE_BRANCH}, RARE_RECORDS)):
        with tempfile.TemporaryDirectory(prefix="wtr-bench-audit-memory-") as directory:
            log_bytes, log_records = write_log(directory, size, rare_records)
            result = measure(directory, arguments)
        # A read that returns what it should: a reader that refuses the log takes no memory either.
        returned_all = result["records"] == (rare_records if arguments else log_records)
        if arguments:
            target, met = f"<{FILTERED_TARGET // MIB} MiB", result["added"] < FILTERED_TARGET
        else:
            target, met = f"<={UNFILTERED_TARGET}x log", result["added"] <= UNFILTERED_TARGET * log_bytes
        rows.append((label, log_bytes, result, target, "met" if met and returned_all else
                     "MISSED" if returned_all else "MISSED (records)"))
    print(f"module: {rows[0][2]['module']}")
    print(f"{'read_records':32} {'log':>10} {'records':>8} {'peak added':>11} {'added/log':>10} {'seconds':>8} "
          f"{'target':>12}")
    for label, log_bytes, result, target, met in rows:
        print(f"{label:32} {log_bytes / MIB:7.1f}MiB {result['records']:8} {result['added'] / MIB:8.1f}MiB "
              f"{result['added'] / log_bytes:9.2f}x {result['seconds']:8.2f} {target:>12} "
              f"{met}")


if __name__ == "__main__":
    main()
