"""Imports the Windows module from the build directory given as the argument, in the Windows CPython, and checks
that it offers the names of tests/python/test_module.py's table, in that order."""

import ast
import os
import pathlib
import sys


def module_table():
    source = pathlib.Path(__file__).resolve().parent.parent / "python" / "test_module.py"
    for statement in ast.parse(source.read_text(encoding="utf-8")).body:
        if isinstance(statement, ast.Assign) and any(
            isinstance(target, ast.Name) and target.id == "MODULE_TABLE" for target in statement.targets
        ):
            return ast.literal_eval(statement.value)
    raise LookupError(f"{source} has no MODULE_TABLE")


def main():
    build_dir = os.path.abspath(sys.argv[1])
    sys.path.insert(0, build_dir)
    import _worktree_runtime_native as native

    if os.path.dirname(os.path.abspath(native.__file__)) != build_dir:
        sys.exit(f"imported {native.__file__}, not the module in {build_dir}")
    expected = module_table()
    if native.__all__ != expected:
        sys.exit(f"the module's names differ from the table:\n  module: {native.__all__}\n  table:  {expected}")
    print(f"{os.path.basename(native.__file__)}: {len(expected)} names in the table's order")


main()
