import datetime
import os
import pathlib
from collections.abc import Callable, Sequence
from typing import Any, Final, Literal, NotRequired, Protocol, TypeAlias, TypedDict, final

__all__ = [
    "CURRENT_SCHEMA_VERSION",
    "LEGACY_PROJECT_ID",
    "MAIN_BRANCHES",
    "QUORBEL_WORKTREE_ENV",
    "QUORBEL_BRANCH_ENV",
    "QUORBEL_WORKTREE_BASE_ENV",
    "QUORBEL_PROJECT_ROOT_ENV",
    "QUORBEL_REPO_ROOT_ENV",
    "QUORBEL_STATE_DIR_ENV",
    "QUORBEL_SHARED_DIR_ENV",
    "VELMORIN_SHARED_DIR_ENV",
    "UV_PROJECT_ENV",
    "WORKTREE_IDENTITY_ENV_VARS",
    "WORKTREE_LOCATION_ENV_VARS",
    "WORKTREE_PROJECT_ENV_VARS",
    "WORKTREE_RUNTIME_ENV_VARS",
    "PyWorktreeBinding",
    "PyBindingValidationResult",
    "PyBindingValidationOptions",
    "GitWorktree",
    "PyWorktreePreconditionResult",
    "PyAuditRecord",
    "PyWorktreeBindingStore",
    "WorktreeListEntry",
    "GitHubPolicy",
    "WorktreeListError",
    "ProjectIdInvalidError",
    "normalize_path",
    "path_fingerprint",
    "resolve_project_id",
    "resolve_state_dir_name",
    "state_dir",
    "store_relative_path",
    "resolve_worktree_base",
    "resolve_known_worktree_bases",
    "resolve_worktree_dir",
    "set_quorbel_project_root_for_worktree",
    "register_binding",
    "load_binding",
    "list_bindings",
    "remove_binding",
    "recover_binding",
    "validate_binding",
    "validate_current_binding",
    "resolve_git_worktree",
    "is_main_worktree",
    "validate_main_worktree",
    "record_event",
    "read_records",
    "reap_rotation_sentinel",
    "list_worktrees",
    "resolve_github_policy",
    "resolve_main_branches",
    "worktree_identity_env_vars_py",
    "worktree_runtime_env_vars_py",
]

# Names that start with "_" exist only here, for type checkers: the module has
# no such attributes.

# The verdicts of a binding check: validate_binding's, in the order its checks
# run, then the one validate_current_binding adds when it finds no binding.
_BindingReasonCode: TypeAlias = Literal[
    "WORKTREE_CWD_MISMATCH",
    "WORKTREE_ENV_MISMATCH",
    "WORKTREE_ENV_MISSING",
    "WORKTREE_BRANCH_ENV_MISMATCH",
    "WORKTREE_BRANCH_UNAVAILABLE",
    "WORKTREE_BRANCH_MISMATCH",
    "WORKTREE_GIT_COMMON_DIR_UNAVAILABLE",
    "WORKTREE_GIT_COMMON_DIR_MISMATCH",
    "WORKTREE_BINDING_OK",
    "WORKTREE_BINDING_MISSING",
]

# The verdicts of validate_main_worktree, in the order its checks run.
_MainWorktreeReasonCode: TypeAlias = Literal[
    "WORKTREE_REV_PARSE_UNAVAILABLE", "WORKTREE_NOT_MAIN", "WORKTREE_MAIN_OK", "WORKTREE_MAIN_BRANCH_MISMATCH"
]

class _BindingDict(TypedDict):
    """A binding's dict form, as PyWorktreeBinding.to_dict makes it."""

    session_id: str
    worktree: str
    branch: str
    state_path: str
    git_common_dir: str
    main_worktree: str
    commit_ish: str
    schema_version: int

class _BindingPayload(TypedDict):
    """Every key PyWorktreeBinding.from_dict reads; others are ignored. "worktree_path", "repo_root" and "source_ref"
    stand in for "worktree", "main_worktree" and "commit_ish" when those are absent; one key of each of the first two
    pairs must hold a non-blank str."""

    session_id: str
    worktree: NotRequired[str]
    worktree_path: NotRequired[str]
    branch: str
    state_path: str
    git_common_dir: NotRequired[str]
    main_worktree: NotRequired[str]
    repo_root: NotRequired[str]
    commit_ish: NotRequired[str]
    source_ref: NotRequired[str]
    schema_version: NotRequired[int]

class _AuditRecordDict(TypedDict):
    """An audit record's dict form, as PyAuditRecord.to_dict makes it."""

    schema_version: str
    timestamp: str
    kind: str
    session_id: str | None
    pid: int
    parent_pid: int | None
    cwd: str
    host: str
    invoker: str
    branch: str
    worktree_path: str
    outcome: str
    elapsed_ms: int | None
    correlation_id: str | None
    truncated: bool
    extra: Any

class _ProjectVariables(TypedDict):
    """The project variables of a worktree, by name, as set_quorbel_project_root_for_worktree computes them."""

    QUORBEL_PROJECT_ROOT: str
    QUORBEL_STATE_DIR: str
    QUORBEL_SHARED_DIR: str
    UV_PROJECT: str

class _WorktreeListRun(Protocol):
    """What list_worktrees reads from the result of its run stand-in for git (a subprocess.CompletedProcess[str] is
    one); a stderr that is a str is read too when there is one."""

    @property
    def returncode(self) -> int:
        """git's exit status; anything but 0 raises WorktreeListError."""

    @property
    def stdout(self) -> str:
        """The text of git worktree list --porcelain."""

CURRENT_SCHEMA_VERSION: Final = 2
"""The schema version of every binding the module stores, and of every binding's dict form."""
LEGACY_PROJECT_ID: Final = "quorbel"
"""The project identifier of a repository that configures none."""
MAIN_BRANCHES: Final[frozenset[str]]
"""The default main branches: "main" and "master"."""
QUORBEL_WORKTREE_ENV: Final = "QUORBEL_WORKTREE"
"""The variable that names the worktree a session is bound to."""
QUORBEL_BRANCH_ENV: Final = "QUORBEL_BRANCH"
"""The variable that names the branch of a session's worktree."""
QUORBEL_WORKTREE_BASE_ENV: Final = "QUORBEL_WORKTREE_BASE"
"""The variable that names the directory new worktrees go under in CI."""
QUORBEL_PROJECT_ROOT_ENV: Final = "QUORBEL_PROJECT_ROOT"
"""The variable that names the worktree's top level, below which the default audit directory lies."""
QUORBEL_REPO_ROOT_ENV: Final = "QUORBEL_REPO_ROOT"
"""The variable that names the repository root to use instead of asking git."""
QUORBEL_STATE_DIR_ENV: Final = "QUORBEL_STATE_DIR"
"""The variable that names the project's state directory; computed, never read, by the module."""
QUORBEL_SHARED_DIR_ENV: Final = "QUORBEL_SHARED_DIR"
"""The variable that names the shared directory whose audit/ holds the audit log, unless VELMORIN_SHARED_DIR is set."""
VELMORIN_SHARED_DIR_ENV: Final = "VELMORIN_SHARED_DIR"
"""The variable that names the companion tool's shared directory, whose audit/ then holds the audit log."""
UV_PROJECT_ENV: Final = "UV_PROJECT"
"""The variable that names the project directory for uv; computed, never read, by the module."""
WORKTREE_IDENTITY_ENV_VARS: list[str]
"""QUORBEL_WORKTREE and QUORBEL_BRANCH: the variables validation compares with a binding."""
WORKTREE_LOCATION_ENV_VARS: list[str]
"""QUORBEL_WORKTREE_BASE and QUORBEL_REPO_ROOT: the variables that place worktrees and the repository."""
WORKTREE_PROJECT_ENV_VARS: list[str]
"""The four variables set_quorbel_project_root_for_worktree computes."""
WORKTREE_RUNTIME_ENV_VARS: list[str]
"""The identity, location and project variables, in that order."""

@final
class PyWorktreeBinding:
    """One session's binding to a worktree, as bindings.json stores it; the four path fields are normalised."""

    def __new__(
        cls,
        session_id: str,
        worktree: str,
        branch: str,
        state_path: str,
        git_common_dir: str,
        main_worktree: str,
        commit_ish: str = "",
        schema_version: int | None = None,
    ) -> PyWorktreeBinding:
        """Builds a binding, normalising its paths against the file system; stores nothing. schema_version defaults
        to CURRENT_SCHEMA_VERSION; OverflowError for one past 64 bits."""

    @property
    def session_id(self) -> str:
        """The session's identifier, as given."""

    @property
    def worktree(self) -> str:
        """The worktree's directory, normalised."""

    @property
    def branch(self) -> str:
        """The branch the session works on, as given."""

    @property
    def state_path(self) -> str:
        """The directory of the session's state, normalised."""

    @property
    def git_common_dir(self) -> str:
        """The repository's git common directory, normalised; "" when unknown (then validation skips its check)."""

    @property
    def main_worktree(self) -> str:
        """The repository's main worktree, normalised."""

    @property
    def commit_ish(self) -> str:
        """What the worktree was made from, as given; "" when unknown, "env-fallback" when built from env."""

    @property
    def schema_version(self) -> int:
        """The schema version as constructed; the store and to_dict write CURRENT_SCHEMA_VERSION whatever it is."""

    def to_dict(self) -> _BindingDict:
        """A new dict of the eight fields in declared order; "schema_version" is always CURRENT_SCHEMA_VERSION."""

    @classmethod
    def from_dict(cls, payload: _BindingDict | _BindingPayload) -> PyWorktreeBinding:
        """The binding in payload, read through json.dumps the way the store reads an entry. ValueError for a payload
        that is no binding (not an object, a required key missing, not a str or blank, a NaN); json.dumps's own
        errors propagate."""

@final
class PyBindingValidationResult:
    """The verdict of validate_binding or validate_current_binding."""

    @property
    def ok(self) -> bool:
        """True exactly for "WORKTREE_BINDING_OK"."""

    @property
    def reason_code(self) -> _BindingReasonCode:
        """The first failing check's code, or "WORKTREE_BINDING_OK" when every check passed."""

    @property
    def message(self) -> str:
        """The reason code's fixed message."""

    @property
    def binding(self) -> PyWorktreeBinding | None:
        """A new copy of the checked binding; None when validate_current_binding found none to check."""

@final
class PyBindingValidationOptions:
    """Stricter rules for a validation; the flags are read when a validation starts."""

    def __new__(cls, require_env_worktree: bool = False, require_git_state: bool = False) -> PyBindingValidationOptions:
        """Both rules off by default. TypeError for a flag that is not a bool."""

    @property
    def require_env_worktree(self) -> bool:
        """Whether a given env must name the worktree in QUORBEL_WORKTREE, else "WORKTREE_ENV_MISSING"."""

    @require_env_worktree.setter
    def require_env_worktree(self, value: bool) -> None: ...
    @property
    def require_git_state(self) -> bool:
        """Whether git must report the worktree's branch and common directory, else "WORKTREE_BRANCH_UNAVAILABLE" or
        "WORKTREE_GIT_COMMON_DIR_UNAVAILABLE"."""

    @require_git_state.setter
    def require_git_state(self, value: bool) -> None: ...

@final
class GitWorktree:
    """One worktree as git reported it to resolve_git_worktree."""

    @property
    def git_dir(self) -> str:
        """The worktree's own git directory, absolute and normalised."""

    @property
    def git_common_dir(self) -> str:
        """The git directory that every worktree of the repository shares, absolute and normalised."""

    @property
    def toplevel(self) -> str:
        """The worktree's top-level directory, normalised."""

    @property
    def branch(self) -> str:
        """The checked-out branch's short name as git prints it; "HEAD" when detached."""

    def is_main_worktree(self) -> bool:
        """Whether this is the main worktree: its git directory is the common one. Runs no git."""

    def is_main_branch(self) -> bool:
        """Whether the branch is exactly "main" or "master", whatever the project configures."""

@final
class PyWorktreePreconditionResult:
    """The verdict of validate_main_worktree."""

    @property
    def ok(self) -> bool:
        """True exactly for "WORKTREE_MAIN_OK"."""

    @property
    def reason_code(self) -> _MainWorktreeReasonCode:
        """The first failing check's code, or "WORKTREE_MAIN_OK"."""

    @property
    def message(self) -> str:
        """The reason code's message; a branch mismatch's names the branch and the allowed list."""

    @property
    def context(self) -> GitWorktree | None:
        """A new copy of the probed worktree; None only for "WORKTREE_REV_PARSE_UNAVAILABLE"."""

@final
class PyAuditRecord:
    """One line of the audit log, as read_records read it."""

    @property
    def schema_version(self) -> str:
        """The line's format, "v1" from this module's writer; "" when the line has none."""

    @property
    def timestamp(self) -> str:
        """When the record was made: UTC in RFC 3339, with a "Z" suffix from this module's writer."""

    @property
    def kind(self) -> str:
        """The event kind given to record_event."""

    @property
    def session_id(self) -> str | None:
        """The session given to record_event, or None."""

    @property
    def pid(self) -> int:
        """The writing process's id."""

    @property
    def parent_pid(self) -> int | None:
        """The writing process's parent's id; None from this module's writer."""

    @property
    def cwd(self) -> str:
        """The writer's current directory ("..." and its last 253 bytes when the line was too long); "" if absent."""

    @property
    def host(self) -> str:
        """COMPUTERNAME of the writer's environment; "" when it was unset."""

    @property
    def invoker(self) -> str:
        """Who or what caused the event, as given to record_event."""

    @property
    def branch(self) -> str:
        """The branch given to record_event."""

    @property
    def worktree_path(self) -> str:
        """The worktree given to record_event, as given (not normalised)."""

    @property
    def outcome(self) -> str:
        """The outcome given to record_event."""

    @property
    def elapsed_ms(self) -> int | None:
        """The duration given to record_event; None when not given or dropped to fit the line."""

    @property
    def correlation_id(self) -> str | None:
        """The correlation identifier given to record_event, or None."""

    @property
    def truncated(self) -> bool:
        """Whether the line passed 4096 bytes, and so lost extra, then elapsed_ms, then most of a long cwd, each only
        while still too long (true even when the line stays longer)."""

    @property
    def extra(self) -> Any:
        """A new json.loads of the stored payload; None when there is none or it was dropped."""

    def to_dict(self) -> _AuditRecordDict:
        """A new dict of the sixteen attributes, in declared order."""

@final
class PyWorktreeBindingStore:
    """The bindings.json of a repository's main worktree: read afresh by every call, replaced whole by every change
    under an exclusive lock on bindings.json.lock beside it. A store that exists but cannot be read is never
    replaced."""

    def __new__(cls, *, repo_root: str | os.PathLike[str]) -> PyWorktreeBindingStore:
        """The store of repo_root's main worktree, found with git; neither reads nor creates the file. AttributeError
        for an object without __fspath__, TypeError when it returns no str."""

    @property
    def repo_root(self) -> str:
        """The main worktree the store belongs to, normalised."""

    @property
    def path(self) -> str:
        """The full path of bindings.json: repo_root joined with the store's place below it, named by the main
        worktree's own project identifier."""

    def load(self, session_id: str) -> PyWorktreeBinding | None:
        """The session's first entry as a binding; None when there is none, it is invalid or the store is unreadable."""

    def upsert(self, binding: PyWorktreeBinding) -> None:
        """Replaces every entry of the binding's session with one at the end, creating the file and its folders.
        A write that fails, or would replace an unreadable store, changes nothing and is not reported."""

    def list(self) -> list[PyWorktreeBinding]:
        """Every valid binding, in file order; [] for a missing or unreadable store."""

    def remove(self, session_id: str) -> PyWorktreeBinding | None:
        """Takes the session's first entry out and returns it (None when invalid, or when there is none). A write that
        fails changes nothing and is not reported."""

@final
class WorktreeListEntry:
    """One worktree of a list_worktrees listing, as git wrote it."""

    @property
    def worktree(self) -> pathlib.Path:
        """A new Path of the worktree line's text, unchanged."""

    @property
    def branch(self) -> str | None:
        """The branch without "refs/heads/"; None when the record has no branch line or is bare."""

    @property
    def head(self) -> str:
        """The commit of the HEAD line; "" when there is none."""

    @property
    def bare(self) -> bool:
        """Whether the record is of a bare repository."""

    @property
    def detached(self) -> bool:
        """Whether the worktree's HEAD is detached."""

    @property
    def locked(self) -> bool:
        """Whether the worktree is locked."""

    @property
    def lock_reason(self) -> str | None:
        """The reason given with the lock, trimmed; None when there is none."""

    @property
    def prunable(self) -> bool:
        """Whether git would prune the worktree (its reason is not kept)."""

@final
class GitHubPolicy:
    """A repository's GitHub conventions from resolve_github_policy: each setting configured, or its default."""

    @property
    def pr_title_prefixes(self) -> tuple[str, ...]:
        """Pull-request title prefixes, in order; by default feat, fix, chore, docs, refactor, test, perf, build, ci."""

    @property
    def main_branches(self) -> frozenset[str]:
        """The branches that count as main; by default main and master."""

    @property
    def pr_title_issue_suffix_required(self) -> bool:
        """Whether a pull-request title must carry an issue suffix; True by default."""

    @property
    def required_sections_issue(self) -> tuple[str, ...]:
        """An issue's required sections, in order; by default Goal, Background, Scope, Acceptance Criteria."""

    @property
    def required_sections_pr(self) -> tuple[str, ...]:
        """A pull request's required sections, in order; by default Summary, Linked Issues, Test Plan, Breaking
        Changes."""

class WorktreeListError(Exception):
    """Raised by list_worktrees when git cannot list the worktrees reliably; the message says why and names the root."""

class ProjectIdInvalidError(ValueError):
    """Raised by resolve_project_id for a configured identifier outside ^[a-z][a-z0-9_-]{0,63}$."""

    reason_code: Literal["PROJECT_ID_INVALID"]
    """Always "PROJECT_ID_INVALID"."""

def normalize_path(raw_path: str | None) -> str:
    """The form every compared or stored path takes: canonical when the path exists, the canonical parent joined with
    the final name when only that is missing, else unchanged; "" for None or blank text. Reads the file system only."""

def path_fingerprint(input_path: str) -> str:
    """The first 12 hex digits of the SHA-1 of normalize_path(input_path). Reads the file system only."""

def resolve_project_id(repo_root: str | None = None) -> str:
    """[tool.velmorin] project_id of the root's pyproject.toml, else "quorbel"; the root defaults to QUORBEL_REPO_ROOT,
    else git's top level. Each root text is read once per process. Raises ProjectIdInvalidError for an identifier
    outside ^[a-z][a-z0-9_-]{0,63}$."""

def resolve_state_dir_name(project_id: str | None = None) -> str:
    """The state directory's name, "." and the identifier: as given, "quorbel" for "", the current repository's for
    None (found as resolve_project_id finds it, reading its pyproject.toml; "quorbel" unless one path component)."""

def state_dir(repo_root: str | None = None) -> str:
    """The normalised repository root joined with its state directory name; "" when no root is found. The root
    defaults to QUORBEL_REPO_ROOT, else git's top level; reads the root's pyproject.toml."""

def store_relative_path(project_id: str | None = None) -> str:
    """<resolve_state_dir_name(project_id)>/state/worktree-runtime/bindings.json: the store's place below a main
    worktree."""

def resolve_worktree_base(
    explicit_base: str | None = None, repo_root: str | None = None, home: str | None = None
) -> str:
    """Where new worktrees go, normalised: explicit_base; in CI (CI or GITHUB_ACTIONS non-empty) QUORBEL_WORKTREE_BASE
    or an override in the repository's config/worktree.yaml; else <home>/.velmorin/worktrees/<project id>. Reads
    os.environ at call time and the repository files; runs git unless repo_root or QUORBEL_REPO_ROOT gives the root."""

def resolve_known_worktree_bases(repo_root: str | None = None, home: str | None = None) -> list[str]:
    """Every base where the repository's worktrees may live, without repeats: the default, the current base,
    QUORBEL_WORKTREE_BASE, then <repo>/.velmorin/worktrees and <id>-worktrees or quorbel-worktrees beside the
    repository when they exist. Reads os.environ and the file system; may run git."""

def resolve_worktree_dir(
    worktree_name: str, explicit_base: str | None = None, repo_root: str | None = None, home: str | None = None
) -> str:
    """resolve_worktree_base() joined with worktree_name as given (an absolute name replaces the base), not normalised
    again. Reads and runs what resolve_worktree_base does; creates nothing."""

def set_quorbel_project_root_for_worktree(target_path: str | None = None) -> _ProjectVariables:
    """The project variables of the worktree containing the path ("." by default): its top level from git, and the
    state directory below it. Sets nothing. ValueError for a missing path or one outside any repository."""

def register_binding(
    *,
    session_id: str,
    worktree_path: str,
    branch: str,
    repo_root: str,
    state_path: str | None = None,
    source_ref: str = "",
) -> PyWorktreeBinding:
    """Derives the session's binding from git and the worktree, checks it and stores it in the repository's
    bindings.json. ValueError "<reason code>: <message>" for a worktree outside git or on another branch, or "missing
    required worktree binding field: <key>" for a blank field; nothing is stored then."""

def load_binding(session_id: str, repo_root: str) -> PyWorktreeBinding | None:
    """The session's first entry in the bindings.json of repo_root's main worktree (found with git); None when there is
    none, it is invalid or the store is missing or unreadable."""

def list_bindings(repo_root: str) -> list[PyWorktreeBinding]:
    """Every valid binding in the bindings.json of repo_root's main worktree (found with git), in file order; [] for a
    missing or unreadable store."""

def remove_binding(session_id: str, repo_root: str) -> PyWorktreeBinding | None:
    """Takes the session's first entry out of the bindings.json of repo_root's main worktree and returns it (None when
    invalid, or when there is none). A write that fails changes nothing and is not reported."""

def recover_binding(session_id: str, repo_root: str) -> PyWorktreeBinding | None:
    """Registers the session again from <state dir>/state/velmorin/sessions/<session_id>/metadata.json below repo_root,
    else below its main worktree, and returns the stored binding; None when no usable metadata or registration fails."""

def validate_binding(
    binding: PyWorktreeBinding,
    *,
    cwd: str | None = None,
    env: dict[str, str] | None = None,
    check_git: bool = True,
    options: PyBindingValidationOptions | None = None,
) -> PyBindingValidationResult:
    """Checks the binding against cwd, then QUORBEL_WORKTREE and QUORBEL_BRANCH in env (a dict; anything else, such as
    os.environ, is no environment), then with check_git the branch and common directory git reports in the worktree.
    The first failing check is the verdict; nothing is written, nothing raised past the arguments."""

def validate_current_binding(
    *,
    repo_root: str,
    session_id: str | None,
    cwd: str,
    env: dict[str, str] | None = None,
    check_git: bool = False,
    require_registered_binding: bool = True,
    require_env_worktree: bool = False,
    require_git_state: bool = False,
) -> PyBindingValidationResult:
    """Validates the session's binding: stored, else recovered from its metadata (which stores it), else built from
    QUORBEL_WORKTREE and QUORBEL_BRANCH in env unless a registered binding is required. A missing binding is a verdict;
    nothing is raised past the arguments."""

def resolve_git_worktree(cwd: str | None = None) -> GitWorktree | None:
    """The worktree that contains cwd (the current directory by default), from one git rev-parse run; None when git
    cannot say: outside a repository, no commit yet, bare, git missing or past 10 seconds."""

def is_main_worktree(context: GitWorktree) -> bool:
    """Whether the worktree is its repository's main worktree; runs no git."""

def validate_main_worktree(
    cwd: str | None = None, allowed_branches: Sequence[str] | None = None
) -> PyWorktreePreconditionResult:
    """Whether cwd (the current directory by default) is the main worktree on an allowed branch (by default main or
    master), from one git rev-parse run. A verdict, never an exception past the arguments; a str for allowed_branches
    is a TypeError."""

def record_event(
    kind: str,
    branch: str,
    worktree_path: str,
    invoker: str,
    outcome: str,
    *,
    session_id: str | None = None,
    elapsed_ms: int | None = None,
    correlation_id: str | None = None,
    extra: object = None,
) -> None:
    """Appends one JSON line to worktree-events.ndjson in the audit directory under an exclusive lock, rotating the log
    past 10 MiB and pruning old archives. Raises only for its arguments (OverflowError past 64 bits); failures are
    [WORKTREE-AUDIT-FAILOPEN] lines on stderr, and an extra json.dumps refuses is recorded as null."""

def read_records(
    branch: str | None = None,
    worktree_path: str | None = None,
    since: datetime.datetime | None = None,
    until: datetime.datetime | None = None,
) -> list[PyAuditRecord]:
    """The records of the active audit log with exactly this branch and worktree_path, stamped from since to until
    inclusive (naive datetimes are UTC), ordered by timestamp text. Reads the log whole, never the archives; [] when
    it is missing or unreadable."""

def reap_rotation_sentinel() -> None:
    """Removes the audit log's rotation sentinel when it is older than 60 seconds (a crashed rotation's), so logs rotate
    again. Never raises."""

def list_worktrees(
    repo_root: str | os.PathLike[str], *, run: Callable[[list[str], pathlib.Path], _WorktreeListRun] | None = None
) -> list[WorktreeListEntry]:
    """The worktrees git worktree list --porcelain reports for repo_root, or run(["git", "worktree", "list",
    "--porcelain"], Path(repo_root)) in its place. WorktreeListError when git is missing, fails or runs past 30 seconds,
    or a record has no worktree line; what run raises propagates."""

def resolve_github_policy(project_root: str | os.PathLike[str] | None = None) -> GitHubPolicy:
    """The policy in [tool.velmorin.github_policy] of the root's pyproject.toml, read afresh, with defaults for what is
    missing or unusable; the root defaults to QUORBEL_REPO_ROOT, else git's top level. AttributeError for an object
    without __fspath__."""

def resolve_main_branches(project_root: str | os.PathLike[str] | None = None) -> frozenset[str]:
    """resolve_github_policy(project_root).main_branches: "main" and "master" unless configured."""

def worktree_identity_env_vars_py() -> tuple[str, str]:
    """A new tuple of WORKTREE_IDENTITY_ENV_VARS' names: QUORBEL_WORKTREE, QUORBEL_BRANCH."""

def worktree_runtime_env_vars_py() -> tuple[str, ...]:
    """A new tuple of WORKTREE_RUNTIME_ENV_VARS' eight names; changing that list does not change it."""
