"""What the module gives on Windows, printed: run by `make demo-windows` in the Windows CPython under Wine, with the
build directory holding the .pyd as the argument.

Everything happens in a scratch folder of the system's temporary directory: paths written in other letter case and
with forward slashes, a missing final name, the extended-length prefix short and long, the worktree directory below
USERPROFILE, the store's place below a main worktree, and one audit record written and read back with
COMPUTERNAME as its host.
"""

import datetime
import os
import sys
import tempfile

sys.path.insert(0, os.path.abspath(sys.argv[1]))
import _worktree_runtime_native as native  # noqa: E402


def show(label, value):
    print(f"  {label:58} {value!r}")


def paths(scratch):
    print("normalize_path and path_fingerprint")
    project = os.path.join(scratch, "Project")
    os.makedirs(os.path.join(project, "Sub"))
    lower_forward = project.lower().replace("\\", "/")
    show(f"normalize_path({lower_forward + '/sub/'!r})", native.normalize_path(lower_forward + "/sub/"))
    show(f"normalize_path({lower_forward + '/New-Name'!r})", native.normalize_path(lower_forward + "/New-Name"))
    show(f"normalize_path({lower_forward + '/a/b/'!r})", native.normalize_path(lower_forward + "/a/b/"))
    show(f"normalize_path({'\\\\?\\' + project!r})", native.normalize_path("\\\\?\\" + project))
    show("normalize_path('\\\\?\\UNC\\server\\share\\x')", native.normalize_path("\\\\?\\UNC\\server\\share\\x"))
    deep = project
    while len(deep.encode()) < 300:
        deep = os.path.join(deep, "d" * 40)
    os.makedirs("\\\\?\\" + deep)
    long_result = native.normalize_path("\\\\?\\" + deep)
    show(f"normalize_path of an existing path of {len(deep)} bytes: prefix", long_result[:4])
    show("  and the rest is the path", long_result[4:] == deep)
    show(f"path_fingerprint({lower_forward!r})", native.path_fingerprint(lower_forward))
    show(f"path_fingerprint({project!r})", native.path_fingerprint(project))
    show("path_fingerprint('   ') (SHA-1 of nothing)", native.path_fingerprint("   "))
    return project


def locations(scratch, project):
    print("resolve_worktree_dir and store_relative_path")
    home = os.path.join(scratch, "Home")
    os.makedirs(home)
    os.environ["USERPROFILE"] = home
    for variable in ("CI", "GITHUB_ACTIONS", "QUORBEL_WORKTREE_BASE", "QUORBEL_REPO_ROOT"):
        os.environ.pop(variable, None)
    show("USERPROFILE", home)
    show("resolve_worktree_dir('feature-x', repo_root=project)",
         native.resolve_worktree_dir("feature-x", repo_root=project))
    show("resolve_worktree_dir('D:\\\\elsewhere\\\\x', repo_root=project)",
         native.resolve_worktree_dir("D:\\elsewhere\\x", repo_root=project))
    show("store_relative_path('demo')", native.store_relative_path("demo"))
    show("store_relative_path('')", native.store_relative_path(""))


def audit(scratch, project):
    print("record_event and read_records")
    os.environ["QUORBEL_SHARED_DIR"] = os.path.join(scratch, "shared")
    os.environ.pop("VELMORIN_SHARED_DIR", None)
    os.environ["COMPUTERNAME"] = "DEMO-HOST"
    before = datetime.datetime.now(datetime.timezone.utc)
    native.record_event("session.start", "feature-x", project, "demo", "ok", session_id="s-1", elapsed_ms=12)
    native.record_event("session.end", "main", project, "demo", "ok", session_id="s-1")
    log = os.path.join(scratch, "shared", "audit", "worktree-events.ndjson")
    show("the log's place exists", os.path.isfile(log))
    with open(log, "rb") as lines:
        for line in lines:
            print(f"  line: {line.decode()!r}")
    records = native.read_records(branch="feature-x", worktree_path=project, since=before)
    show("read_records(branch='feature-x', ...) count", len(records))
    record = records[0]
    for field in ("kind", "branch", "worktree_path", "host", "pid", "session_id", "elapsed_ms"):
        show(f"  .{field}", getattr(record, field))
    show("  .cwd", record.cwd)


def main():
    with tempfile.TemporaryDirectory(prefix="wtr-demo-") as scratch:
        scratch = os.path.realpath(scratch)
        print(f"scratch folder: {scratch}")
        project = paths(scratch)
        locations(scratch, project)
        audit(scratch, project)


if __name__ == "__main__":
    main()
