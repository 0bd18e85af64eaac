#!/usr/bin/python3
"""Checks the library graph of src/ against what the build and the READMEs declare.

Each folder under src/ that holds code is one library, named after its path (src/brenlow/ssh/ is
brenlow_ssh), and a file belongs to the library of the folder it sits in. Every `#include "..."`
of one library's file that names another library's header is an edge of the graph. The check
fails when an edge

  - has no library at its end (a folder with code but no target),
  - points up the order of src/CMakeLists.txt, where each library may use only those above it
    (this also rules out every cycle, which is reported as such),
  - is not reached by the including library's link list in its CMakeLists.txt: its own deps
    (of its tolvane_library or target_link_libraries call, of any visibility) and, as CMake
    itself propagates them, the PUBLIC and INTERFACE deps of those, and so on down (a library
    that relies on another's PUBLIC dep is reported here as soon as that dep is dropped),
  - or is missing from the "May depend on:" line of the including library's README.md (read up
    to its "Nothing above."): only the libraries named there count, not what they depend on.

The link lists and "May depend on:" lines are held to the same order. Declaring more than is
included is allowed. Standard library only; run with /usr/bin/python3
from anywhere. `--self-test` runs the checks over small scratch trees and exits non-zero when one
of them is not caught.
"""
import argparse
import os
import re
import sys
import tempfile

SOURCE_EXTENSIONS = (".h", ".cpp", ".inc", ".in")
INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)
COMMAND_RE = re.compile(r"\b([A-Za-z_]\w*)\s*\(([^()]*)\)", re.DOTALL)
MAY_DEPEND_RE = re.compile(r"May depend on:(.*?)(?:\bNothing\b|\n\s*\n|\Z)", re.DOTALL)
# A word shaped like one of our library names: caught when it names no library, since a typo on
# the README line would otherwise pass as prose.
LIBRARY_LIKE_RE = re.compile(r"^(?:platform|jose|hsm|(?:common|brenlow|client|server|mcp|mcpcov|fernwick)(?:_\w+)?)$")


class Library:
    def __init__(self, name, folder, rank):
        self.name = name
        self.folder = folder  # relative to src/, with "/"
        self.rank = rank  # position in src/CMakeLists.txt
        self.link_deps = set()  # its own, of any visibility
        self.public_deps = set()  # those that CMake hands on to whoever links it
        self.readme_deps = None  # None: no README or no "May depend on:" line


def strip_cmake_comments(text):
    return "\n".join(re.sub(r"#.*", "", line) for line in text.splitlines())


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def load_libraries(src, errors):
    """The libraries in the order of src/CMakeLists.txt, with their CMake and README deps."""
    libraries = []
    top = os.path.join(src, "CMakeLists.txt")
    for command, args in COMMAND_RE.findall(strip_cmake_comments(read_text(top))):
        if command != "add_subdirectory":
            continue
        folder = args.strip().strip("/")
        cmake_path = os.path.join(src, folder, "CMakeLists.txt")
        if not os.path.isfile(cmake_path):
            errors.append(f"src/CMakeLists.txt: add_subdirectory({folder}) has no CMakeLists.txt")
            continue
        commands = COMMAND_RE.findall(strip_cmake_comments(read_text(cmake_path)))
        names = [args.split()[0] for command, args in commands if command == "tolvane_library" and args.split()]
        expected = folder.replace("/", "_")
        if names != [expected]:
            errors.append(f"src/{folder}/CMakeLists.txt: expected one tolvane_library({expected} ...), found {names}")
            continue
        library = Library(expected, folder, len(libraries))
        for command, args in commands:
            words = args.split()
            if command in ("tolvane_library", "target_link_libraries") and words and words[0] == expected:
                visibility = "PUBLIC"  # tolvane_library's default; a plain target_link_libraries is PUBLIC too
                for word in words[1:]:
                    if word in ("PUBLIC", "PRIVATE", "INTERFACE"):
                        visibility = word
                        continue
                    library.link_deps.add(word)
                    if visibility != "PRIVATE":
                        library.public_deps.add(word)
        readme = os.path.join(src, folder, "README.md")
        if os.path.isfile(readme):
            match = MAY_DEPEND_RE.search(read_text(readme))
            if match:
                library.readme_deps = set(re.findall(r"[A-Za-z_]\w*", match.group(1)))
        libraries.append(library)
    return libraries


def code_folders(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        if any(f.endswith(SOURCE_EXTENSIONS) for f in files):
            yield os.path.relpath(root, src).replace(os.sep, "/")


def include_edges(src, folder):
    """(included folder, "src/file:line") for every quoted include of the folder's own files."""
    directory = os.path.join(src, folder)
    for entry in sorted(os.listdir(directory)):
        path = os.path.join(directory, entry)
        if not entry.endswith(SOURCE_EXTENSIONS) or not os.path.isfile(path):
            continue
        text = read_text(path)
        for match in INCLUDE_RE.finditer(text):
            included = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            # Includes are written from src/; a bare name is the including file's neighbour.
            target = os.path.dirname(included) if "/" in included else folder
            target = os.path.normpath(target).replace(os.sep, "/")
            yield target, f"src/{folder}/{entry}:{line}"


def linked(library, by_name):
    """The libraries the library's link list reaches: its own deps and their PUBLIC deps, down."""
    reached = set()
    pending = [dep for dep in library.link_deps if dep in by_name]
    while pending:
        dep = pending.pop()
        if dep not in reached:
            reached.add(dep)
            pending.extend(d for d in by_name[dep].public_deps if d in by_name)
    return reached


def find_cycle(graph):
    """One cycle of the graph (a list of names, first repeated at the end), or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                cycle = visit(nxt, path)
                if cycle:
                    return cycle
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node, [])
            if cycle:
                return cycle
    return None


def check(src):
    """Every problem found, one line each; an empty list when the graph is declared."""
    errors = []
    libraries = load_libraries(src, errors)
    by_folder = {library.folder: library for library in libraries}
    by_name = {library.name: library for library in libraries}

    for library in libraries:
        if library.readme_deps is None:
            errors.append(f"src/{library.folder}/README.md: no \"May depend on:\" line")
            continue
        for word in sorted(library.readme_deps - set(by_name)):
            if LIBRARY_LIKE_RE.match(word):
                errors.append(f"src/{library.folder}/README.md: \"May depend on:\" names {word}, which is no library")
        for dep in sorted(library.readme_deps & set(by_name)):
            if by_name[dep].rank >= library.rank:
                errors.append(f"src/{library.folder}/README.md: may depend on {dep}, which is not above it in src/CMakeLists.txt")
        for dep in sorted(library.link_deps & set(by_name)):
            if by_name[dep].rank >= library.rank:
                errors.append(f"src/{library.folder}/CMakeLists.txt: links {dep}, which is not above it in src/CMakeLists.txt")

    graph = {}
    edge_problems = {}  # problem text -> the include sites that show it, in file order

    def report(where, problem):
        edge_problems.setdefault(problem, []).append(where)

    for folder in code_folders(src):
        library = by_folder.get(folder)
        if library is None:
            errors.append(f"src/{folder}/: holds code but is no library in src/CMakeLists.txt")
            continue
        reached = linked(library, by_name)
        for target, where in include_edges(src, folder):
            if target == folder:
                continue
            dep = by_folder.get(target)
            if dep is None:
                report(where, f"{library.name} includes from src/{target}/, which is no library in src/CMakeLists.txt")
                continue
            graph.setdefault(library.name, set()).add(dep.name)
            if dep.rank > library.rank:
                report(where, f"{library.name} includes {dep.name}, which comes after it in src/CMakeLists.txt")
            if dep.name not in reached:
                report(where, f"{library.name} includes {dep.name} but src/{folder}/CMakeLists.txt does not link it")
            if library.readme_deps is not None and dep.name not in library.readme_deps:
                report(where, f"{library.name} includes {dep.name} but src/{folder}/README.md does not say it may")
    for problem, sites in edge_problems.items():
        more = f" (and {len(sites) - 1} more)" if len(sites) > 1 else ""
        errors.append(f"{sites[0]}: {problem}{more}")

    cycle = find_cycle(graph)
    if cycle:
        errors.append("include cycle: " + " -> ".join(cycle))
    return errors


SELF_TEST_BASE = {
    "CMakeLists.txt": "add_subdirectory(low)\nadd_subdirectory(common/mid)\nadd_subdirectory(top)\n",
    "low/CMakeLists.txt": "tolvane_library(low PUBLIC Threads::Threads)\n",
    "low/README.md": "# low\nMay depend on: the OS. Nothing of the project.\n",
    "low/Low.h": "#pragma once\n",
    "common/mid/CMakeLists.txt": "tolvane_library(common_mid PUBLIC low)\n",
    "common/mid/README.md": "# mid\nMay depend on: low. Nothing above.\n",
    "common/mid/Mid.h": '#pragma once\n#include "low/Low.h"\n',
    "common/mid/Mid.cpp": '#include "common/mid/Mid.h"\n#include "Mid.h"\n',
    "top/CMakeLists.txt": "tolvane_library(top PUBLIC common_mid\n  PRIVATE low)\n",
    "top/README.md": "# top\nMay depend on: low,\ncommon_mid. Nothing above; low never includes this.\n",
    "top/Top.cpp": '#include "common/mid/Mid.h"\n#include "low/Low.h"\n',
}

# Each case changes the base tree and names a text the report must hold.
SELF_TEST_CASES = [
    ("link missing",
     {"top/CMakeLists.txt": "tolvane_library(top PUBLIC Threads::Threads)\n"},
     "src/top/Top.cpp:1: top includes common_mid but src/top/CMakeLists.txt does not link it"),
    ("link reached only through a PRIVATE dep's PRIVATE dep",
     {"top/CMakeLists.txt": "tolvane_library(top PRIVATE common_mid)\n",
      "common/mid/CMakeLists.txt": "tolvane_library(common_mid PRIVATE low)\n"},
     "src/top/Top.cpp:2: top includes low but src/top/CMakeLists.txt does not link it"),
    ("every site of one edge on one line",
     {"top/Top.h": '#include "low/Low.h"\n', "top/Top.cpp": '#include "common/mid/Mid.h"\n#include "low/Low.h"\n',
      "top/README.md": "May depend on: common_mid. Nothing above.\n"},
     "src/top/Top.cpp:2: top includes low but src/top/README.md does not say it may (and 1 more)"),
    ("README line misses an edge",
     {"top/README.md": "May depend on: common_mid. Nothing above; low never includes this.\n"},
     "src/top/Top.cpp:2: top includes low but src/top/README.md does not say it may"),
    ("README names only after its Nothing",
     {"common/mid/README.md": "May depend on: nothing. Nothing above, not even low.\n"},
     "common_mid includes low but src/common/mid/README.md does not say it may"),
    ("README without the line",
     {"common/mid/README.md": "# mid\n"},
     "src/common/mid/README.md: no \"May depend on:\" line"),
    ("README names no library",
     {"top/README.md": "May depend on: low, common_midd, common_mid. Nothing above.\n"},
     "names common_midd, which is no library"),
    ("upward include, on the line it sits",
     {"low/Low.cpp": '// The order.\n\n  #  include "top/Top.h"\n', "top/Top.h": "#pragma once\n"},
     "src/low/Low.cpp:3: low includes top, which comes after it in src/CMakeLists.txt"),
    ("cycle",
     {"low/Low.cpp": '#include "common/mid/Mid.h"\n',
      "low/CMakeLists.txt": "tolvane_library(low PUBLIC common_mid)\n",
      "low/README.md": "May depend on: common_mid. Nothing above.\n"},
     "include cycle: common_mid -> low -> common_mid"),
    ("README names a later library",
     {"common/mid/README.md": "May depend on: low, top. Nothing above.\n"},
     "src/common/mid/README.md: may depend on top, which is not above it in src/CMakeLists.txt"),
    ("upward link",
     {"low/CMakeLists.txt": "tolvane_library(low PUBLIC top)\n"},
     "src/low/CMakeLists.txt: links top, which is not above it in src/CMakeLists.txt"),
    ("folder with code and no target",
     {"common/aux/Aux.h": "#pragma once\n", "common/mid/Mid.cpp": '#include "common/aux/Aux.h"\n'},
     "src/common/mid/Mid.cpp:1: common_mid includes from src/common/aux/, which is no library"),
    ("library named unlike its folder",
     {"common/mid/CMakeLists.txt": "tolvane_library(mid PUBLIC low)\n"},
     "expected one tolvane_library(common_mid ...), found ['mid']"),
]


def write_tree(root, files):
    for relative, content in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)


def self_test():
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        base = os.path.join(scratch, "base")
        write_tree(base, SELF_TEST_BASE)
        errors = check(base)
        if errors:
            print("self-test: the clean tree is refused:\n  " + "\n  ".join(errors))
            failures += 1
        for index, (name, changes, expected) in enumerate(SELF_TEST_CASES):
            root = os.path.join(scratch, str(index))
            write_tree(root, {**SELF_TEST_BASE, **changes})
            errors = check(root)
            if not any(expected in e for e in errors):
                print(f"self-test: {name}: expected \"{expected}\", got:\n  " + "\n  ".join(errors or ["nothing"]))
                failures += 1
    print(f"check-deps self-test: {len(SELF_TEST_CASES) + 1 - failures} of {len(SELF_TEST_CASES) + 1} passed")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--src", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"),
                        help="the source tree to check (default: the project's src/)")
    parser.add_argument("--self-test", action="store_true", help="check the checker on scratch trees")
    options = parser.parse_args()
    if options.self_test:
        return self_test()
    errors = check(os.path.normpath(options.src))
    for error in errors:
        print(error)
    sys.stdout.flush()  # the problems before the summary, also when both go to one pipe
    if errors:
        print(f"check-deps: {len(errors)} problem(s) in the library graph", file=sys.stderr)
        return 1
    print("check-deps: the library graph matches the CMake link lists and READMEs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
