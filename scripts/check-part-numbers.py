#!/usr/bin/python3
"""Fails when a comment of the tree cites a numbered section of the design documents.

The code says in its own words what a section holds; a bare section number, in parentheses or
after the word Part, tells a reader nothing and goes stale. The check reads the comments of C, C++
and JavaScript files (// and /* */), the # comments and docstrings of Python, shell, CMake and YAML
files, and the whole text of Markdown and HTML files, and reports

  - "Part" or "Parts" (any case) followed by a number with one dot (twelve point three, say);
  - a parenthesis that opens with such a number whose fraction has three digits, the first of
    them 1 to 3 (a range of two such numbers too).

Version strings ("1.32", "(2.0.1)"), addresses ("127.0.0.1"), decimals ("(0.5 s)") and the
sections of other documents ("RFC 9112 section 6.1", "draft-ietf-secsh-filexfer-13 §4.2") pass. Standard library only; run with
/usr/bin/python3 from anywhere. Without paths it checks src/, apps/, tests/, fuzz/ and bench/ of the
project (their files known to git, or all of them outside git); `--self-test` runs the check over
a table of small texts and exits non-zero when one is judged wrong.
"""
import argparse
import os
import re
import subprocess
import sys

DEFAULT_DIRS = ("src", "apps", "tests", "fuzz", "bench")
SLASH_COMMENTS = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".in", ".js", ".mjs", ".cjs", ".ts", ".css")
HASH_COMMENTS = (".py", ".sh", ".bash", ".cmake", ".txt", ".yml", ".yaml", ".supp", ".toml", ".cfg")
PROSE = (".md", ".html", ".htm")
SKIPPED_DIRS = {"node_modules", ".git", "build", "__pycache__"}

NUMBER = r"\d{1,2}\.\d{1,3}(?![\d.])"
PATTERNS = (
    re.compile(r"(?<![\w.])[Pp][Aa][Rr][Tt][Ss]?\s*" + NUMBER),
    re.compile(r"\(\s*[1-9]\d?\.[1-3]\d{2}(?![\d.])"),
)


def slash_comments(text):
    """The comments of C-like source, as (line, text) pairs; string and character literals are
    skipped (raw strings and JavaScript template literals too), so their text is not taken as a
    comment."""
    out = []
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append((line, text[i:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append((line, text[i:end]))
            line += text.count("\n", i, end)
            i = end
        elif c == "R" and text.startswith('"', i + 1) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            match = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            if not match:
                i += 1
                continue
            close = ")" + match.group(1) + '"'
            end = text.find(close, i + match.end())
            end = n if end < 0 else end + len(close)
            line += text.count("\n", i, end)
            i = end
        elif c in "\"'`":
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == "\\":
                    j += 1
                elif text[j] == "\n" and c != "`":
                    break  # an unclosed literal (or an apostrophe in a JavaScript regex) ends at the line
                j += 1
            line += text.count("\n", i, min(j, n))
            i = j + 1
        else:
            i += 1
    return out


def hash_comments(text):
    """The # comments and triple-quoted strings (docstrings) of a script, as (line, text) pairs."""
    out = []
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif c == "#":
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append((line, text[i:end]))
            i = end
        elif text.startswith('"""', i) or text.startswith("'''", i):
            end = text.find(text[i:i + 3], i + 3)
            end = n if end < 0 else end + 3
            out.append((line, text[i:end]))
            line += text.count("\n", i, end)
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1 if j < n and text[j] == c else j
        else:
            i += 1
    return out


def comments_of(path, text):
    name = os.path.basename(path)
    if name.endswith(SLASH_COMMENTS):
        return slash_comments(text)
    if name.endswith(HASH_COMMENTS) or name in ("CMakeLists.txt", ".gitignore", ".clang-format"):
        return hash_comments(text)
    if name.endswith(PROSE):
        return [(1, text)]
    return []


def findings(path, text):
    """(line, cited text) for every section number in the file's comments."""
    found = []
    for start, comment in comments_of(path, text):
        for pattern in PATTERNS:
            for match in pattern.finditer(comment):
                found.append((start + comment.count("\n", 0, match.start()), match.group(0)))
    return sorted(set(found))


def files_under(root, paths):
    listed = []
    try:
        result = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", *paths], capture_output=True, check=True)
        listed = [os.path.join(root, p) for p in result.stdout.decode().split("\0") if p]
    except (OSError, subprocess.CalledProcessError):
        pass
    if listed:
        return [p for p in listed if os.path.isfile(p)]
    for path in paths:
        full = os.path.join(root, path)
        if os.path.isfile(full):
            listed.append(full)
            continue
        for folder, dirs, files in os.walk(full):
            dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS]
            listed.extend(os.path.join(folder, f) for f in files)
    return sorted(listed)


# (file name, text, citations expected). "<P>" stands for the word and "«" for the parenthesis,
# so that this table is no citation itself.
SELF_TEST_CASES = [
    ("a.h", "// ---- Handles «14.101).\n", ["«14.101"]),
    ("a.h", "int x;  /* see <P> 12.3 */\n", ["<P> 12.3"]),
    ("a.cpp", "/*\n * as Parts 9.110 and 9.111 say\n */\n", ["Parts 9.110"]),
    ("a.cpp", "// «14.201 to 14.203)\n", ["«14.201"]),
    ("a.cpp", "// per part 0.14\n", ["part 0.14"]),
    ("a.cpp", "// PART 12.203 says\n", ["PART 12.203"]),
    ("a.mjs", "const a = 1; // <P> 3.104\n", ["<P> 3.104"]),
    ("a.py", "x = 1  # «12.203)\n", ["«12.203"]),
    ("a.py", '"""<P> 4.101 of it."""\n', ["<P> 4.101"]),
    ("CMakeLists.txt", "# <P> 2.101\nadd_library(x)\n", ["<P> 2.101"]),
    ("README.md", "The tools «18.102) run here.\n", ["«18.102"]),
    # What must pass.
    ("a.h", "// Needs version 1.32 «1.32 or later) of the library.\n", []),
    ("a.h", "// Listens on 127.0.0.1 and 10.0.0.1 «10.0.0.1:22).\n", []),
    ("a.h", "// As RFC 9112 section 6.1 says; RFC 4254 section 5.2; filexfer-13 §9.1.\n", []),
    ("a.h", "// Waits (0.5 s) and retries (2.0.1 is the first such release).\n", []),
    ("a.h", "// Rounds to (0.125) or «1.500 s) or (3.1416).\n", []),
    ("a.h", "// The last part 2 of the reply; multipart bodies; counterpart 1.5 times.\n", []),
    ("a.cpp", 'f«1.125); auto s = "«14.101)"; auto r = R"x(// <P> 1.101)x";\n', []),
    ("a.mjs", "const t = `// «14.101)\n`; const u = 'it''s'; // fine\n", []),
    ("a.py", "time.sleep(0.02)  # 20 ms\nprint('# «14.101)')\n", []),
    ("a.der", "<P> 1.101", []),
]


def spelled(text):
    return text.replace("<P>", "Part").replace("«", "(")


def self_test():
    failures = 0
    for name, text, expected in SELF_TEST_CASES:
        text, expected = spelled(text), [spelled(cited) for cited in expected]
        got = [cited for _, cited in findings(name, text)]
        if got != expected:
            print(f"self-test: {name} {text!r}: expected {expected}, got {got}")
            failures += 1
    lines = findings("a.cpp", spelled("int a;\n/* one\n two «14.101) */\n// three\n// <P> 1.102\n"))
    if [line for line, _ in lines] != [3, 5]:
        print(f"self-test: the lines of the findings are wrong: {lines}")
        failures += 1
    total = len(SELF_TEST_CASES) + 1
    print(f"check-part-numbers self-test: {total - failures} of {total} passed")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="*",
                        help="files or folders under the project to check (default: " + ", ".join(DEFAULT_DIRS) + ")")
    parser.add_argument("--self-test", action="store_true", help="check the checker on a table of texts")
    options = parser.parse_args()
    if options.self_test:
        return self_test()
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    paths = [os.path.relpath(os.path.abspath(p), root) for p in options.paths] or list(DEFAULT_DIRS)
    count = 0
    for path in files_under(root, paths):
        if os.path.samefile(path, __file__):
            continue  # its own examples
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (UnicodeDecodeError, OSError):
            continue
        for line, cited in findings(path, text):
            print(f"{os.path.relpath(path, root)}:{line}: a section number in a comment: {cited}")
            count += 1
    sys.stdout.flush()
    if count:
        print(f"check-part-numbers: {count} section number(s) cited; say what the code does instead",
              file=sys.stderr)
        return 1
    print("check-part-numbers: no comment cites a section number")
    return 0


if __name__ == "__main__":
    sys.exit(main())
