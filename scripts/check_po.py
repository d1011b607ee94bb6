#!/usr/bin/env python3
"""Checks the English message catalogue against the texts the program translates.

Collects every text passed as a string literal to a translating call (KEYWORDS, FILE_KEYWORDS)
across common/ and kestrel/ (tests left out), joins adjacent literals and decodes escapes the
way the compiler does, and fails listing each text that has no translation in
po/Pennant_en.po. Entries of the catalogue no longer used are reported, not failed. It also
fails when a translation changes the printf directives of its text, which would make the
formatting read the wrong arguments.

  scripts/check_po.py [root]                 check (the root defaults to this tree)
  scripts/check_po.py --missing-po [root]    print PO stubs of the texts the catalogue lacks
"""
import os
import re
import sys

# Translating calls: name -> the 1-based argument that holds the source text. A helper that
# passes its text argument on to QTr() belongs here too, so its callers' literals are checked.
KEYWORDS = {
    "Tr": 1,
    "QTr": 1,
    "TrNoop": 1,
    "AddCommand": 3,  # CMainFrame::AddCommand(menu, id, text)
    "AddFormLine": 3,  # AddFormLine(owner, form, label, name, text)
}
# Helpers of one file whose text argument is translated where it is shown; their names are too
# common to count everywhere.
FILE_KEYWORDS = {
    "kestrel/project/settings_checks.cpp": {"Refuse": 1},  # the dialog shows the message
    "kestrel/ui/navi_tree.cpp": {"add": 2},  # the context menu's add(id, text)
    "kestrel/ui/dialogs/dlg_ua_channel.cpp": {"AddCheck": 3},  # AddCheck(owner, layout, text, ...)
}
SCAN_DIRS = ["common", "kestrel"]
SOURCE_EXT = (".cpp", ".h")
CATALOGUE = "po/Pennant_en.po"

SIMPLE_ESCAPES = {
    "n": 0x0A, "t": 0x09, "r": 0x0D, "a": 0x07, "b": 0x08, "f": 0x0C, "v": 0x0B,
    "\\": 0x5C, "'": 0x27, '"': 0x22, "?": 0x3F,
}
STRING_PREFIXES = {"u8", "u", "U", "L"}
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*")
# printf conversion: flags, width, precision, length, conversion ("%%" included).
DIRECTIVE = re.compile(
    r"%(?:[0-9]+\$)?[-+ #0']*(?:\*|[0-9]+)?(?:\.(?:\*|[0-9]+))?(?:hh|h|ll|l|L|q|j|z|Z|t)?"
    r"[diouxXeEfFgGaAcspnm%]")


def unescape(body):
    """Bytes of a C/C++ (or PO) string body, its escapes decoded the way the compiler does."""
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        e = body[i + 1] if i + 1 < len(body) else ""
        if e in SIMPLE_ESCAPES:
            out.append(SIMPLE_ESCAPES[e])
            i += 2
        elif e and e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif e == "x":
            m = re.match(r"[0-9A-Fa-f]+", body[i + 2:])
            if not m:
                raise ValueError("\\x without digits")
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e in ("u", "U"):
            n = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + n], 16)).encode("utf-8")
            i += 2 + n
        else:
            raise ValueError("unknown escape \\" + e)
    return bytes(out)


def tokens(text):
    """(kind, value) of a C++ source: kind "str" (value: bytes), "id", "punct". Comments,
    character literals and numbers are dropped."""
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c.isspace():
            i += 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif c == "#" and _line_start(text, i):
            # A preprocessor line (with its continuations) holds no translated text.
            j = i
            while True:
                j = text.find("\n", j)
                if j < 0 or text[j - 1] != "\\":
                    break
                j += 1
            i = n if j < 0 else j
        elif c == '"' or c == "'":
            end = _quoted_end(text, i, c)
            if c == '"':
                yield ("str", unescape(text[i + 1:end - 1]))
            i = _skip_suffix(text, end)
        elif c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            i = NUMBER.match(text, i).end()
        elif c.isalpha() or c == "_":
            word = IDENT.match(text, i).group(0)
            j = i + len(word)
            raw = word.endswith("R") and word[:-1] in STRING_PREFIXES | {""}
            if j < n and text[j] == '"' and raw:
                m = re.match(r'"([^ ()\\\t\n]{0,16})\(', text[j:])
                close = ")" + m.group(1) + '"'
                k = text.find(close, j + len(m.group(0)))
                yield ("str", text[j + len(m.group(0)):k].encode("utf-8"))
                i = _skip_suffix(text, k + len(close))
            elif j < n and text[j] in "\"'" and word in STRING_PREFIXES:
                i = j  # the literal itself comes next
            else:
                yield ("id", word)
                i = j
        else:
            yield ("punct", c)
            i += 1


def _line_start(text, i):
    j = i - 1
    while j >= 0 and text[j] in " \t":
        j -= 1
    return j < 0 or text[j] == "\n"


def _quoted_end(text, i, quote):
    j = i + 1
    while j < len(text) and text[j] != quote:
        if text[j] == "\\":
            j += 1
        elif text[j] == "\n":
            raise ValueError("unterminated literal")
        j += 1
    return j + 1


def _skip_suffix(text, i):
    m = IDENT.match(text, i)  # a user-defined literal suffix ("..."sv)
    return m.end() if m else i


def calls(text, keywords=None):
    """(keyword, source text) for each translating call whose text argument is a literal."""
    keywords = keywords or KEYWORDS
    toks = list(tokens(text))
    found = []
    for k, (kind, value) in enumerate(toks):
        if kind != "id" or value not in keywords:
            continue
        if k + 1 >= len(toks) or toks[k + 1] != ("punct", "("):
            continue
        before = toks[max(k - 2, 0):k]
        if before[-1:] == [("punct", ".")] or before == [("punct", "-"), ("punct", ">")]:
            continue  # a member of some other class
        args, depth, current = [], 0, []
        for tok in toks[k + 2:]:
            if tok[0] == "punct" and tok[1] in "([{":
                depth += 1
            elif tok[0] == "punct" and tok[1] in ")]}":
                if depth == 0:
                    args.append(current)
                    break
                depth -= 1
            elif tok == ("punct", ",") and depth == 0:
                args.append(current)
                current = []
                continue
            current.append(tok)
        want = keywords[value]
        if len(args) >= want:
            arg = args[want - 1]
            if arg and all(t[0] == "str" for t in arg):
                text = b"".join(t[1] for t in arg).decode("utf-8", "surrogateescape")
                found.append((value, text))
    return found


def collect(root):
    """source text -> list of "path" where it is used, in the order found."""
    texts = {}
    for top in SCAN_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d != "tests")
            for name in sorted(filenames):
                if not name.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8") as f:
                    content = f.read()
                try:
                    found = calls(content, {**KEYWORDS, **FILE_KEYWORDS.get(rel, {})})
                except (ValueError, AttributeError, IndexError) as e:
                    sys.exit("%s: cannot read its literals: %s" % (path, e))
                for _, msgid in found:
                    texts.setdefault(msgid, []).append(rel)
    return texts


def read_po(path):
    """msgid -> (msgstr, flags) of the catalogue's live entries (no header, no obsolete ones)."""
    entries = {}
    entry, field = None, None

    def finish():
        if entry and entry.get("msgid"):
            # A plural entry translates through its first form, as the program's catalogue does.
            msgstr = entry.get("msgstr", entry.get("msgstr[0]", ""))
            entries[entry["msgid"]] = (msgstr, entry["flags"])

    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#~"):
                continue
            m = re.match(r'(msgctxt|msgid_plural|msgid|msgstr(?:\[\d+\])?)\s+"(.*)"$', line)
            # A comment or a new msgctxt/msgid after a translation begins the next entry.
            if (line.startswith("#") or (m and m.group(1) in ("msgctxt", "msgid"))) and (
                    entry is None or field is not None and field.startswith("msgstr")):
                finish()
                entry, field = {"flags": set()}, None
            if line.startswith("#,"):
                entry["flags"] |= {x.strip() for x in line[2:].split(",")}
            elif line.startswith("#"):
                pass
            elif m:
                field = m.group(1)
                entry[field] = unescape(m.group(2)).decode("utf-8")
            elif line.startswith('"') and line.endswith('"') and field is not None:
                entry[field] += unescape(line[1:-1]).decode("utf-8")
            else:
                raise ValueError("%s:%d: cannot read %r" % (path, number, line))
    finish()
    return entries


def directives(text):
    return [d for d in DIRECTIVE.findall(text) if d != "%%"]


def escaped(text):
    return (text.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t")
            .replace("\r", "\\r").replace("\n", "\\n"))


def po_quote(text):
    """A PO string for text: a text of several lines gets one PO line per line of its own."""
    lines = text.split("\n")
    if len(lines) == 1 or (len(lines) == 2 and not lines[1]):
        return '"%s"' % escaped(text)
    parts = [line + "\n" for line in lines[:-1]] + ([lines[-1]] if lines[-1] else [])
    return '""\n' + "\n".join('"%s"' % escaped(p) for p in parts)


def stub(msgid, uses):
    out = ["#: " + " ".join(sorted(set(uses)))]
    if DIRECTIVE.search(msgid):
        out.append("#, c-format")
    out.append("msgid " + po_quote(msgid))
    out.append('msgstr ""')
    return "\n".join(out) + "\n"


def main(argv):
    missing_po = "--missing-po" in argv
    args = [a for a in argv if a != "--missing-po"]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    texts = collect(root)
    po = read_po(os.path.join(root, CATALOGUE))
    missing = [t for t in texts if t not in po or not po[t][0] or "fuzzy" in po[t][1]]
    if missing_po:
        # Only texts the catalogue lacks, so the output can be appended as it is; an entry that
        # is there but empty or fuzzy is named on stderr, to be finished in place.
        for t in missing:
            if t in po:
                sys.stderr.write('untranslated or fuzzy in %s: "%s"\n' % (CATALOGUE, escaped(t)))
        sys.stdout.write("\n".join(stub(t, texts[t]) for t in missing if t not in po))
        return 0
    bad_format = [t for t, (s, _) in po.items() if s and directives(t) != directives(s)]
    for t in missing:
        print('missing: "%s"  (%s)' % (escaped(t), ", ".join(sorted(set(texts[t])))))
    for t in bad_format:
        print('printf directives differ: "%s" -> "%s"' % (escaped(t), escaped(po[t][0])))
    unused = [t for t in po if t not in texts]
    for t in unused:
        print('note: not used by any translating call: "%s"' % escaped(t))
    print("po check: %d texts, %d missing, %d with other printf directives, %d unused entries"
          % (len(texts), len(missing), len(bad_format), len(unused)))
    if missing:
        print("(scripts/check_po.py --missing-po prints stubs to add to %s)" % CATALOGUE)
    return 1 if missing or bad_format else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
