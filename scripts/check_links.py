#!/usr/bin/env python3
"""Checks the relative links of Markdown files: each must lead to a tracked
file or folder, and its #anchor to a heading of that file as GitHub names
it. Links with a scheme (https:, mailto:) are not fetched.

Usage: check_links.py [FILE.md ...]
  With no files, every Markdown file git tracks in the repository.
Prints each broken link as FILE:LINE: TARGET: why, and exits 1 when there
is one.
"""

import os
import re
import subprocess
import sys
import urllib.parse

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.DOTALL)
# [text](destination "title"), the text holding at most one level of
# brackets, as image alts and badges do.
INLINE_LINK = re.compile(
    r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]"
    r"\(\s*(<[^>\n]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)"
    r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)"
)
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:[ \t]*(<[^>]*>|\S+)", re.M)
HTML_ANCHOR = re.compile(r"<a\s[^>]*\b(?:name|id)\s*=\s*[\"']([^\"']+)[\"']", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def blank(match):
    """Keeps line breaks, so that offsets still give line numbers."""
    return re.sub(r"[^\n]", " ", match.group(0))


def without_fences(text):
    """The text with its fenced code blocks blanked out, fences included."""
    lines = text.split("\n")
    fence = None
    for number, line in enumerate(lines):
        opened = FENCE.match(line)
        if fence is None and opened:
            fence = opened.group(1)
            lines[number] = ""
        elif fence is not None:
            mark = opened.group(1) if opened else ""
            if mark[:1] == fence[0] and len(mark) >= len(fence):
                fence = None
            lines[number] = ""
    return "\n".join(lines)


def without_code(text):
    """The text with fenced blocks and code spans blanked out."""
    return CODE_SPAN.sub(blank, without_fences(text))


def heading_texts(text):
    """The text of each heading, as written."""
    lines = without_fences(text).split("\n")
    headings = []
    for number, line in enumerate(lines):
        atx = ATX_HEADING.match(line)
        if atx:
            headings.append(atx.group(2) or "")
        elif (number > 0 and SETEXT_UNDERLINE.match(line) and lines[number - 1].strip()
              and not ATX_HEADING.match(lines[number - 1])):
            headings.append(lines[number - 1].strip())
    return headings


def slug(heading):
    """GitHub's anchor for a heading: its rendered text in lower case, without
    punctuation but hyphens and underscores, spaces made hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = re.sub(r"<[^>]+>", "", text)
    text = text.replace("`", "").replace("*", "")
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor a file has: its headings', numbered when repeated as
    GitHub numbers them, and those of <a name> or id attributes."""
    found = set()
    seen = {}
    for heading in heading_texts(text):
        base = slug(heading)
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    found.update(HTML_ANCHOR.findall(text))
    return found


def destinations(text):
    """(line, destination) of every link outside code."""
    plain = without_code(text)
    found = []
    for pattern in (INLINE_LINK, REFERENCE_DEFINITION):
        for match in pattern.finditer(plain):
            target = match.group(1)
            if target.startswith("<") and target.endswith(">"):
                target = target[1:-1]
            found.append((plain.count("\n", 0, match.start(1)) + 1, target))
    return sorted(found)


def tracked_files(root):
    listing = subprocess.run(
        ["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True
    ).stdout.decode("utf-8")
    return {name for name in listing.split("\0") if name}


def main(arguments):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tracked = tracked_files(root)
    folders = {os.path.dirname(name) for name in tracked}
    for folder in list(folders):
        while folder:
            folder = os.path.dirname(folder)
            folders.add(folder)
    if arguments:
        files = [os.path.relpath(os.path.abspath(name), root) for name in arguments]
    else:
        files = sorted(name for name in tracked if name.endswith(".md"))

    texts = {}

    def read(name):
        if name not in texts:
            with open(os.path.join(root, name), encoding="utf-8") as source:
                texts[name] = source.read()
        return texts[name]

    broken = []
    checked = 0
    for name in files:
        for line, target in destinations(read(name)):
            checked += 1
            if SCHEME.match(target):
                continue
            path, _, anchor = target.partition("#")
            path = urllib.parse.unquote(path)
            if path:
                resolved = os.path.normpath(os.path.join(os.path.dirname(name), path))
            else:
                resolved = name
            if resolved.startswith("..") or os.path.isabs(path):
                broken.append((name, line, target, "leads outside the repository"))
            elif resolved not in tracked and resolved not in folders:
                broken.append((name, line, target, f"{resolved} is not a tracked file or folder"))
            elif anchor and not resolved.endswith(".md"):
                broken.append((name, line, target, f"{resolved} is not Markdown, so has no anchors"))
            elif anchor and urllib.parse.unquote(anchor) not in anchors(read(resolved)):
                broken.append((name, line, target, f"{resolved} has no heading with anchor #{anchor}"))

    for name, line, target, why in broken:
        print(f"{name}:{line}: {target}: {why}")
    if broken:
        print(f"check_links: {len(broken)} of {checked} links in {len(files)} files are broken",
              file=sys.stderr)
        return 1
    print(f"check_links: {checked} links in {len(files)} files, none broken")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
