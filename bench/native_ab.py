"""Times two builds of the module side by side, each in a child process of its own.

    .venv/bin/python bench/native_ab.py OTHER_SITE     # OTHER_SITE: a folder holding another build's module

The interpreter's own module is "this build"; the module in OTHER_SITE, put first on PYTHONPATH, is "other". Each case
is timed with timeit in both children on the same tree, the best of seven repeats, and the table gives other/this:
how many times faster this build is. bench/run.py compares the module with plain Python; this compares two builds
of the module on the calls whose work is the module's own: walking paths, listing a store, reading the audit log.
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import audit  # noqa: E402
import bindings  # noqa: E402

REPEATS = 7

CHILD = """\
import json, sys, timeit
import _worktree_runtime_native as native
tree = sys.argv[1]
stores = {size: native.PyWorktreeBindingStore(repo_root=f"{tree}/repo-{size}") for size in (100, 1000)}
results = {}
for name, statement in json.loads(sys.argv[2]):
    timer = timeit.Timer(statement, globals={"native": native, "tree": tree, "stores": stores})
    loops, _ = timer.autorange()
    results[name] = min(timer.repeat(repeat=%d, number=loops)) / loops
print(json.dumps({"module": native.__file__, "results": results}))
""" % REPEATS

CASES = [
    ("normalize_path, existing, 12 components", "native.normalize_path(tree + '/deep/1/2/3/4/5/6/7/8/9/10')"),
    ("normalize_path, through a link", "native.normalize_path(tree + '/link/1/2/3/4/5/6/7/8/9/10')"),
    ("normalize_path, last component missing", "native.normalize_path(tree + '/deep/1/2/3/4/5/6/7/8/9/10/new')"),
    ("resolve_worktree_base, given root and home",
     "native.resolve_worktree_base(repo_root=tree + '/deep/1/2/3/4/5', home=tree + '/home')"),
    ("store list, 100 bindings", "stores[100].list()"),
    ("store list, 1000 bindings", "stores[1000].list()"),
    ("read_records, 10 MiB log", "native.read_records()"),
    ("read_records, 10 MiB log, branch=main", "native.read_records(branch='main')"),
]


def make_tree(root):
    """A deep folder chain, a link to its top, a home folder, the stores of bench/bindings.py and the 10 MiB audit
    log of bench/audit.py."""
    os.makedirs(os.path.join(root, "deep", *map(str, range(1, 11))))
    os.makedirs(os.path.join(root, "home"))
    os.symlink(os.path.join(root, "deep"), os.path.join(root, "link"))
    bindings.make_stores(root)
    audit.make_read_log(root)


def run_child(tree, site):
    environment = dict(os.environ, **{audit.SHARED_DIR_VARIABLE: tree})
    if site:
        environment["PYTHONPATH"] = site
    else:
        environment.pop("PYTHONPATH", None)
    output = subprocess.run([sys.executable, "-c", CHILD, tree, json.dumps(CASES)], env=environment,
                            capture_output=True, text=True, check=True).stdout
    return json.loads(output)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory(prefix="wtr-bench-ab-") as tree:
        make_tree(tree)
        this = run_child(tree, None)
        other = run_child(tree, os.path.abspath(sys.argv[1]))
    print(f"this:  {this['module']}\nother: {other['module']}")
    print(f"{'operation':45} {'this':>10} {'other':>10} {'other/this':>11}")
    for name, _ in CASES:
        mine, theirs = this["results"][name], other["results"][name]
        print(f"{name:45} {mine * 1e6:8.2f}us {theirs * 1e6:8.2f}us {theirs / mine:10.2f}x")


if __name__ == "__main__":
    main()
