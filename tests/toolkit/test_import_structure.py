"""The shape of the toolkit's imports: no cycle anywhere, counting the
imports made only for type checkers and those inside functions, and one
file alone that imports the native module."""

import ast
from pathlib import Path

import pytest

import vorn

ROOT = Path(vorn.__file__).parent
EXTENSION = "vorn.pruning.genetic_selection"


def module_name(path):
    parts = ["vorn", *path.relative_to(ROOT).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


SOURCES = {module_name(path): path for path in sorted(ROOT.rglob("*.py"))}


def imported(name, path):
    """Every module ``name``'s file imports, wherever the import stands (a function, ``if TYPE_CHECKING``)."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            for alias in node.names:  # a submodule if it is one, else a name of the module
                found.add(f"{base}.{alias.name}" if f"{base}.{alias.name}" in SOURCES else base)
    return found


GRAPH = {name: {other for other in imported(name, path) if other in SOURCES and other != name}
         for name, path in SOURCES.items()}


def a_cycle(graph):
    """One cycle of ``graph`` as a list of modules, or None."""
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for other in sorted(graph[node]):
            if state.get(other) == "open":
                return stack[stack.index(other):] + [other]
            if other not in state:
                found = visit(other)
                if found:
                    return found
        state[node] = "done"
        stack.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def test_the_walk_sees_the_imports_that_only_functions_and_type_checkers_make():
    assert "vorn.pruning.runs.run" in GRAPH["vorn.pruning.cli"]  # imported inside the commands
    assert "vorn.pruning.guided.search" in GRAPH["vorn.pruning.outputs.results"]  # for its types only
    assert "vorn.pruning.engine.native" in GRAPH["vorn.pruning.engine.bounds"]  # when first asked


def test_no_module_imports_itself_through_others():
    assert a_cycle(GRAPH) is None, " -> ".join(a_cycle(GRAPH))


@pytest.mark.parametrize("graph, cycle", [
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, ["a", "b", "c", "a"]),
    ({"a": {"b"}, "b": set(), "c": {"c"}}, ["c", "c"]),
    ({"a": {"b", "c"}, "b": {"c"}, "c": set()}, None),
])
def test_the_search_for_a_cycle_finds_one_where_there_is_one(graph, cycle):
    assert a_cycle(graph) == cycle


def names_the_extension(path):
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import) and any(alias.name == EXTENSION for alias in node.names):
            return True
        if isinstance(node, ast.ImportFrom) and (node.module == EXTENSION or (
                node.module == "vorn.pruning" and any(alias.name == "genetic_selection" for alias in node.names))):
            return True
        if isinstance(node, ast.Constant) and node.value == EXTENSION:  # importlib.import_module("...")
            return True
    return False


def test_one_file_alone_imports_the_native_module():
    assert [name for name, path in SOURCES.items() if names_the_extension(path)] == ["vorn.pruning.engine.native"]
