"""The type stubs as an editor shows them: every public name carries its docstring there."""

import ast

import _worktree_runtime_native as native
from conftest import stub_statements


def is_setter(definition):
    return any(isinstance(decorator, ast.Attribute) and decorator.attr == "setter"
               for decorator in definition.decorator_list)


def is_public(name):
    return not name.startswith("_") or name == "__new__"


def attribute_docstring(statement):
    """The string that follows an annotated name, by the convention editors read; "" when none does."""
    if isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Constant):
        return statement.value.value
    return ""


def docstrings(body, prefix=""):
    """The docstring ("" when none) of each class, and of each public function, method, property getter and annotated
    name of `body`, by qualified name."""
    found = {}
    for statement, following in zip(body, [*body[1:], None]):
        match statement:
            case ast.ClassDef(name=name):
                # A stub-only class (a TypedDict, a protocol) is shown on hover
                # too; its fields are described in its docstring.
                found[prefix + name] = ast.get_docstring(statement) or ""
                if is_public(name):
                    found.update(docstrings(statement.body, f"{prefix}{name}."))
            case ast.FunctionDef(name=name) if is_public(name) and not is_setter(statement):
                found[prefix + name] = ast.get_docstring(statement) or ""
            case ast.AnnAssign(target=ast.Name(id=name)) if is_public(name):
                found[prefix + name] = attribute_docstring(following)
    return found


def test_every_public_name_and_every_class_of_the_stubs_has_a_docstring():
    found = docstrings(stub_statements())
    assert set(native.__all__) <= set(found)
    assert [name for name, docstring in found.items() if not docstring.strip()] == []
