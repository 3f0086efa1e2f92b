"""Writes the docstrings of the module's type stubs into a C++ header, so that
``help()`` on the built module shows the same texts that IDEs and mypy read
from the stubs: the stubs are the one place they are written.

    python scripts/stub_docstrings.py tarn_native_step.pyi OUT.hpp

The header holds one entry per documented class, method and property of the
stubs, keyed by (class, member); the class's own docstring has the member
"", the module's docstring the class "" and the member "".  Each extension
module has its own stubs and its own generated header.  The binding looks them up with ``tarn::stub_doc("Class", "member")``,
which is evaluated at compile time, so a name missing from the stubs fails
the build.
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path

DELIMITER = "tarn_doc"


def stub_docstrings(source: str) -> list[tuple[str, str, str]]:
    """(class, member, docstring) of every documented class and member, in
    the order of the stubs; indentation is cleaned as ``help()`` does."""
    out: list[tuple[str, str, str]] = []
    module = ast.parse(source)
    doc = ast.get_docstring(module)
    if doc:
        out.append(("", "", doc))
    for node in module.body:
        if not isinstance(node, ast.ClassDef):
            continue
        doc = ast.get_docstring(node)
        if doc:
            out.append((node.name, "", doc))
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                doc = ast.get_docstring(item)
                if doc:
                    out.append((node.name, item.name, doc))
    return out


def header(entries: list[tuple[str, str, str]], stub_name: str) -> str:
    lines = [
        f"// Generated from {stub_name} by scripts/stub_docstrings.py at build time; do not edit.",
        "#pragma once",
        "",
        "#include <string_view>",
        "",
        "namespace tarn {",
        "",
        "struct StubDoc {",
        "    std::string_view cls;",
        "    std::string_view member;",
        "    const char* text;",
        "};",
        "",
        "inline constexpr StubDoc kStubDocs[] = {",
    ]
    for cls, member, doc in entries:
        if f"){DELIMITER}\"" in doc:
            raise ValueError(f"the docstring of {cls}.{member} holds the raw-string delimiter")
        lines.append(f'    {{"{cls}", "{member}", R"{DELIMITER}({doc}){DELIMITER}"}},')
    lines += [
        "};",
        "",
        "// The stubs' docstring of a class (member \"\"), of one of its members, or",
        "// of the module (class and member \"\").",
        "consteval const char* stub_doc(std::string_view cls, std::string_view member) {",
        "    for (const StubDoc& d : kStubDocs)",
        "        if (d.cls == cls && d.member == member) return d.text;",
        '    throw "the stubs document no such class or member";',
        "}",
        "",
        "}  // namespace tarn",
        "",
    ]
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    stub, out = Path(argv[1]), Path(argv[2])
    text = header(stub_docstrings(stub.read_text(encoding="utf-8")), stub.name)
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
