"""Mistakes the installed stubs let strict type checkers catch: each line that
ends in "# rejected" must be reported, and no other (tests/wheel/test_wheel.py)."""

import pathlib
import subprocess

import _worktree_runtime_native as native

Binding = native.PyWorktreeBinding


def misspelt_reason_code(verdict: native.PyBindingValidationResult) -> bool:
    return verdict.reason_code == "WORKTREE_BINDING_VALID"  # rejected


def binding_code_of_a_main_worktree_check(cwd: str) -> bool:
    return native.validate_main_worktree(cwd).reason_code == "WORKTREE_BINDING_OK"  # rejected


def project_id_reason(error: native.ProjectIdInvalidError) -> bool:
    return error.reason_code == "PROJECT_ID_MISSING"  # rejected


def key_a_binding_dict_lacks(binding: native.PyWorktreeBinding) -> str:
    return binding.to_dict()["worktree_path"]  # rejected


def schema_version_as_text(binding: native.PyWorktreeBinding) -> str:
    return binding.to_dict()["schema_version"]  # rejected


def misspelt_payload_key() -> native.PyWorktreeBinding:
    return Binding.from_dict({"session_id": "s", "worktre": "/w", "branch": "b", "state_path": "/s"})  # rejected


def payload_without_branch() -> native.PyWorktreeBinding:
    return Binding.from_dict({"session_id": "s", "worktree": "/w", "state_path": "/s"})  # rejected


def payload_of_unknown_keys(payload: dict[str, str]) -> native.PyWorktreeBinding:
    return Binding.from_dict(payload)  # rejected


def process_id_as_text(record: native.PyAuditRecord) -> str:
    return record.to_dict()["pid"]  # rejected


def variable_the_project_group_lacks(worktree: str) -> str:
    return native.set_quorbel_project_root_for_worktree(worktree)["QUORBEL_WORKTREE"]  # rejected


def listing_read_as_bytes(root: pathlib.Path) -> object:
    return native.list_worktrees(root, run=lambda argv, cwd: subprocess.run(argv, capture_output=True))  # rejected
