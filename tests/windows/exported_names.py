"""Checks that the Windows module given as the argument exports exactly its initialisation function, as mingw-w64's
objdump lists its export table."""

import re
import subprocess
import sys

EXPECTED = ["PyInit__worktree_runtime_native"]


def exported_names(module):
    listing = subprocess.run(
        ["x86_64-w64-mingw32-objdump", "-p", module], check=True, capture_output=True, text=True
    ).stdout
    table = listing.partition("[Ordinal/Name Pointer] Table\n")[2].partition("\n\n")[0]
    return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table, re.MULTILINE)


names = exported_names(sys.argv[1])
if names != EXPECTED:
    sys.exit(f"{sys.argv[1]} exports {names}, not only {EXPECTED}")
print(f"{sys.argv[1]}: exports only {EXPECTED[0]}")
