#!/usr/bin/env python3
"""Checks the links between the documentation pages:
    check_doc_links.py <source root>
Every relative link of README.md and doc/**/*.md must name a file of the tree, and its
#anchor a heading of that page, as GitHub makes anchors from headings. The Windows
zip's README (doc/windows/README.md) lies at the top of the zip with the pages in doc/,
so its links are taken from the source root. Prints each broken link; exits 1 if any.
"""
import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers."""
    inside = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield number, line


def anchors(path):
    """The anchors GitHub gives the headings of a page: lower case, punctuation
    dropped, blanks turned into hyphens, and a repeated one numbered."""
    seen = {}
    found = set()
    for _, line in prose_lines(path.read_text(encoding="utf-8")):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        slug = re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def main(root):
    pages = [root / "README.md"] + sorted((root / "doc").rglob("*.md"))
    faults = []
    for page in pages:
        base = root if page == root / "doc" / "windows" / "README.md" else page.parent
        for number, line in prose_lines(page.read_text(encoding="utf-8")):
            # Inline code may hold bracket-and-parenthesis text that is no link.
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                if re.match(r"^[a-z]+:", target):
                    continue
                name, _, anchor = target.partition("#")
                goal = (base / name).resolve() if name else page
                where = f"{page.relative_to(root)}:{number}: {target}"
                if not goal.is_file():
                    faults.append(f"{where}: no such file")
                elif anchor and goal.suffix == ".md" and anchor not in anchors(goal):
                    faults.append(f"{where}: no heading with that anchor")
    for fault in faults:
        print(fault)
    print(f"{len(pages)} pages, {len(faults)} broken links")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1]).resolve()))
