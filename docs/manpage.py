#!/usr/bin/env python3
"""Builds the manual page from its scdoc template and the README.

What the README and the manual page both say is written once, in the
README, between `<!-- man: NAME -->` and `<!-- /man -->`. A template line
`{{NAME}}` takes that block, turned into scdoc: tables become lists of
terms, code and bold become bold. `@KEY@` takes a value given as KEY=VALUE.
Every block must be used and every reference must exist, so the two texts
cannot drift apart silently.

    manpage.py TEMPLATE README PAGE [KEY=VALUE...]

writes PAGE.scd, the roff page PAGE (through scdoc, or $SCDOC) and PAGE.gz.
"""
import gzip
import os
import re
import subprocess
import sys

BLOCK = re.compile(r"^<!-- man: ([a-z-]+) -->\n(.*?)^<!-- /man -->$", re.M | re.S)
INLINE = re.compile(r"`([^`]+)`|\*\*(.+?)\*\*|\[([^\]]+)\]\([^)]+\)")


class Error(Exception):
    pass


def escape(text):
    return re.sub(r"([\\*_])", r"\\\1", text)


def inline(text):
    out, end = [], 0
    for match in INLINE.finditer(text):
        out.append(escape(text[end:match.start()]))
        code, bold, link = match.groups()
        if link is not None:
            out.append(escape(link))
        else:
            span = (code or bold).replace("`", "")
            out.append("*" + escape(span) + "*")
            # Markdown shows the span's own full stop in its code style; in
            # the page both look alike, and the sentence's would double it.
            if span.endswith(".") and text.startswith(".", match.end()):
                end = match.end() + 1
                continue
        end = match.end()
    out.append(escape(text[end:]))
    line = "".join(out)
    # scdoc reads these at the start of a line as markup, or drops them.
    if re.match(r"[.#\[|:\t -]", line):
        raise Error(f"a line would start with {line[0]!r}: {text[:40]}")
    return line


def cells(row):
    return [cell.strip() for cell in row.strip().strip("|").split("|")]


def table(rows, name):
    """Each row becomes a term (the first cell) and its text; further
    columns follow the text as 'Header: value.'."""
    header = cells(rows[0])
    if not re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", rows[1].strip()):
        raise Error(f"{name}: a table needs a separator row under its header")
    out = []
    for row in rows[2:]:
        values = cells(row)
        if len(values) != len(header):
            raise Error(f"{name}: {len(values)} cells where the header has {len(header)}: {row}")
        text = values[1]
        for title, value in zip(header[2:], values[2:]):
            if not text.endswith("."):
                text += "."
            text += f" {title.capitalize()}: {value}."
        out += [inline(values[0]), "\t" + inline(text), ""]
    return out


def convert(markdown, name):
    """The README's block in scdoc: paragraphs, lists, tables, code."""
    lines = markdown.split("\n")
    out, i = [], 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.startswith("```"):
            end = lines.index("```", i + 1)
            out += ["```"] + lines[i + 1:end] + ["```", ""]
            i = end + 1
        elif line.startswith("    "):
            code = []
            while i < len(lines) and lines[i].startswith("    "):
                code.append(lines[i][4:])
                i += 1
            out += ["```"] + code + ["```", ""]
        elif line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(lines[i])
                i += 1
            out += table(rows, name)
        elif line.startswith("- "):
            while i < len(lines) and lines[i].startswith("- "):
                item = [lines[i][2:]]
                i += 1
                while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                    item.append(lines[i].strip())
                    i += 1
                out.append("- " + inline(" ".join(item)))
            out.append("")
        elif line.startswith("#"):
            raise Error(f"{name}: a heading inside a shared block: {line}")
        else:
            paragraph = []
            while i < len(lines) and lines[i].strip() and not lines[i].startswith(
                    ("```", "    ", "|", "- ", "#")):
                paragraph.append(lines[i].strip())
                i += 1
            out += [inline(" ".join(paragraph)), ""]
    return out


def expand(template, readme, values):
    blocks = {match.group(1): match.group(2) for match in BLOCK.finditer(readme)}
    opened = re.findall(r"^<!-- man: ([a-z-]+) -->$", readme, re.M)
    if len(opened) != len(blocks) or len(set(opened)) != len(opened):
        raise Error("README: every '<!-- man: NAME -->' needs its own name and a '<!-- /man -->'")
    used = set()
    out = []
    for line in template.split("\n"):
        reference = re.fullmatch(r"\{\{([a-z-]+)\}\}", line)
        if reference:
            name = reference.group(1)
            if name not in blocks:
                raise Error(f"README has no block '{name}'")
            used.add(name)
            out += convert(blocks[name], name)
            continue
        for key in re.findall(r"@([A-Z_]+)@", line):
            if key not in values:
                raise Error(f"no value given for @{key}@")
            line = line.replace(f"@{key}@", values[key])
        out.append(line)
    unused = sorted(set(blocks) - used)
    if unused:
        raise Error(f"README blocks the manual page does not use: {', '.join(unused)}")
    return re.sub(r"\n{3,}", "\n\n", "\n".join(out)).rstrip("\n") + "\n"


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip().split("\n\n")[-2].strip(), file=sys.stderr)
        return 2
    template_path, readme_path, page = argv[1:4]
    values = dict(arg.split("=", 1) for arg in argv[4:])
    with open(template_path, encoding="utf-8") as file:
        template = file.read()
    with open(readme_path, encoding="utf-8") as file:
        readme = file.read()
    try:
        source = expand(template, readme, values)
    except Error as error:
        print(f"manpage.py: {error}", file=sys.stderr)
        return 1
    with open(page + ".scd", "w", encoding="utf-8") as file:
        file.write(source)
    scdoc = subprocess.run([os.environ.get("SCDOC", "scdoc")], input=source.encode(),
                           capture_output=True)
    if scdoc.returncode != 0:
        print(f"manpage.py: scdoc: {scdoc.stderr.decode().strip()}", file=sys.stderr)
        return 1
    # The page's header turns hyphenation back on; split names and settings
    # cannot be copied from the terminal.
    roff = re.sub(rb"^(\.TH .*\n)", rb"\1.nh\n", scdoc.stdout, count=1, flags=re.M)
    with open(page, "wb") as file:
        file.write(roff)
    # No name and no time in the header: the same page gives the same bytes.
    with open(page + ".gz", "wb") as raw, gzip.GzipFile(
            filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as file:
        file.write(roff)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
