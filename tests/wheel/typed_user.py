"""A typed user of the installed module: `mypy --strict` and pyright in strict
mode check it against the stubs the wheel installs (tests/wheel/test_wheel.py)."""

import datetime
import os
import pathlib
import subprocess
from typing import Literal, assert_type

import _worktree_runtime_native as native


def describe(path: str) -> str:
    fingerprint = native.path_fingerprint(path)
    assert_type(fingerprint, str)
    return f"{native.normalize_path(path)} ({fingerprint})"


def main_branches(project_root: pathlib.Path) -> frozenset[str]:
    return native.resolve_main_branches(project_root)


def bound_here(repo_root: str, session_id: str, cwd: str) -> bool:
    verdict = native.validate_current_binding(repo_root=repo_root, session_id=session_id, cwd=cwd)
    assert_type(verdict.ok, bool)
    return verdict.ok and verdict.reason_code == "WORKTREE_BINDING_OK"


def advice(verdict: native.PyBindingValidationResult) -> str:
    # Every reason code has its answer. A code the stubs add fails both
    # checkers here (the function could end without a return), and pyright
    # also rejects a case the stubs do not list.
    match verdict.reason_code:
        case "WORKTREE_BINDING_OK":
            return "nothing to do"
        case "WORKTREE_CWD_MISMATCH" | "WORKTREE_ENV_MISMATCH" | "WORKTREE_ENV_MISSING":
            return "run this from the session's worktree"
        case "WORKTREE_BRANCH_ENV_MISMATCH" | "WORKTREE_BRANCH_MISMATCH" | "WORKTREE_BRANCH_UNAVAILABLE":
            return "check out the session's branch"
        case "WORKTREE_GIT_COMMON_DIR_MISMATCH" | "WORKTREE_GIT_COMMON_DIR_UNAVAILABLE":
            return "the worktree belongs to another repository"
        case "WORKTREE_BINDING_MISSING":
            return "register the session first"


def strictly_bound(binding: native.PyWorktreeBinding, cwd: str, env: dict[str, str]) -> str:
    options = native.PyBindingValidationOptions()
    options.require_env_worktree = True
    verdict = native.validate_binding(binding, cwd=cwd, env=env, options=options)
    return advice(verdict)


def may_release_here(cwd: str) -> bool:
    precondition = native.validate_main_worktree(cwd, ["main"])
    match precondition.reason_code:
        case "WORKTREE_MAIN_OK":
            return True
        case "WORKTREE_NOT_MAIN" | "WORKTREE_MAIN_BRANCH_MISMATCH":
            return False
        case "WORKTREE_REV_PARSE_UNAVAILABLE":
            raise RuntimeError(precondition.message)


def project_id(repo_root: str) -> str:
    try:
        return native.resolve_project_id(repo_root)
    except native.ProjectIdInvalidError as error:
        assert_type(error.reason_code, Literal["PROJECT_ID_INVALID"])
        return native.LEGACY_PROJECT_ID


def moved(binding: native.PyWorktreeBinding, worktree: str) -> native.PyWorktreeBinding:
    """The binding of a worktree that has moved, through its dict form."""
    payload = binding.to_dict()
    assert_type(payload["schema_version"], int)
    payload["worktree"] = worktree
    return native.PyWorktreeBinding.from_dict(payload)


def from_older_metadata(session_id: str, worktree_path: str, repo_root: str) -> native.PyWorktreeBinding:
    return native.PyWorktreeBinding.from_dict({
        "session_id": session_id,
        "worktree_path": worktree_path,
        "branch": "feature",
        "state_path": f"{worktree_path}/.state",
        "repo_root": repo_root,
        "source_ref": "origin/main",
    })


def slowest_event(branch: str) -> int | None:
    durations = [record.to_dict()["elapsed_ms"] for record in native.read_records(branch=branch)]
    return max((duration for duration in durations if duration is not None), default=None)


def branches_since(since: datetime.datetime) -> set[str]:
    return {record.branch for record in native.read_records(since=since)}


def child_environment(worktree: str) -> dict[str, str]:
    """The environment of a tool started in the worktree: the caller's, with the worktree's project variables."""
    variables = native.set_quorbel_project_root_for_worktree(worktree)
    environment = dict(os.environ)
    environment[native.QUORBEL_PROJECT_ROOT_ENV] = variables[native.QUORBEL_PROJECT_ROOT_ENV]
    environment[native.QUORBEL_STATE_DIR_ENV] = variables[native.QUORBEL_STATE_DIR_ENV]
    environment[native.QUORBEL_SHARED_DIR_ENV] = variables["QUORBEL_SHARED_DIR"]
    environment[native.UV_PROJECT_ENV] = variables["UV_PROJECT"]
    return environment


def linked_worktrees(repo_root: pathlib.Path) -> list[pathlib.Path]:
    return [entry.worktree for entry in native.list_worktrees(repo_root) if not entry.bare]


def listed_by_the_callers_git(repo_root: pathlib.Path) -> list[str | None]:
    entries = native.list_worktrees(
        repo_root, run=lambda command, root: subprocess.run(command, cwd=root, capture_output=True, text=True)
    )
    return [entry.branch for entry in entries]
