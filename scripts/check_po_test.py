#!/usr/bin/env python3
"""Tests of check_po.py. The texts it reads from source must be byte for byte what the program
passes at run time, so the compiler itself is the judge: a source file is compiled and run, and
each call prints the bytes it received. CXX names the compiler (default c++)."""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_po  # noqa: E402

SOURCE = r'''#include <cstdio>
#include <string_view>
using namespace std::literals;
static void Show(std::string_view s) {
    for (unsigned char c : s) std::printf("%02x", c);
    std::printf("\n");
}
static void Tr(std::string_view s) { Show(s); }
static void QTr(std::string_view s) { Show(s); }
static const char* TrNoop(const char* s) { return s; }
static void AddCommand(int, int, std::string_view s) { Show(s); }
struct Other { void Tr(std::string_view) {} };
#define HIDDEN "Tr(\"in a macro\")"
static void NotLiterals(bool b, Other& o, const char* v) {
    Tr(b ? "either" : "or");
    Tr(v);
    o.Tr("a member of another class");
}
int main() {
    char quote = '"';
    long big = 1'000'000;
    (void)quote; (void)big;
    // Tr("commented out")
    Tr("中文 plain");
    Tr("adjacent " "parts\r\n" /* Tr("inside a comment") */ "joined");
    QTr("escapes \" \\ \t \x41\101\u00e9\? '");
    Tr(R"(raw "quoted" \n stays)");
    Tr(R"xy(raw )" with a delimiter)xy");
    Tr("suffixed"sv);
    AddCommand(1, 2, "third " "argument");
    Show(TrNoop("marked " "for later"));
    Tr("%s of %d\\n%%");
    return 0;
}
'''


class ExtractionTest(unittest.TestCase):
    def test_texts_match_what_the_compiled_program_receives(self):
        with tempfile.TemporaryDirectory() as tmp:
            src, exe = os.path.join(tmp, "t.cpp"), os.path.join(tmp, "t")
            with open(src, "w", encoding="utf-8") as f:
                f.write(SOURCE)
            subprocess.run([os.environ.get("CXX", "c++"), "-std=c++20", "-o", exe, src], check=True)
            run = subprocess.run([exe], check=True, capture_output=True, text=True).stdout.split()
        expected = [bytes.fromhex(h).decode("utf-8") for h in run]
        found = [text for _, text in check_po.calls(SOURCE)]
        self.assertEqual(found, expected)
        self.assertEqual(len(found), 9)


PO = r'''# header comment
msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

#: kestrel/a.cpp
msgid "编辑态"
msgstr "Edit mode"

#, c-format
msgid ""
"two\r\n"
"lines %s"
msgstr ""
"two\r\n"
"lines, %d"

#, fuzzy
msgid "guessed"
msgstr "Guessed"

msgid "unused"
msgstr "Unused"

#~ msgid "obsolete"
#~ msgstr "Obsolete"
'''


class CatalogueCheckTest(unittest.TestCase):
    def run_check(self, root, *flags):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = check_po.main(list(flags) + [root])
        return rc, out.getvalue()

    def test_missing_fuzzy_and_changed_directives_fail_and_stubs_complete_the_catalogue(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "kestrel", "tests"))
            os.makedirs(os.path.join(root, "po"))
            with open(os.path.join(root, "kestrel", "a.cpp"), "w", encoding="utf-8") as f:
                f.write('Tr("编辑态"); Tr("two\\r\\n" "lines %s"); QTr("guessed");\n'
                        'Tr("new %d \\"x\\"\\n" "second");\n')
            with open(os.path.join(root, "kestrel", "tests", "t.cpp"), "w") as f:
                f.write('Tr("only a test");\n')
            po = os.path.join(root, "po", "Pennant_en.po")
            with open(po, "w", encoding="utf-8") as f:
                f.write(PO)

            rc, out = self.run_check(root)
            self.assertEqual(rc, 1)
            self.assertIn('missing: "guessed"', out)
            self.assertIn('missing: "new %d \\"x\\"\\nsecond"', out)
            self.assertIn('printf directives differ: "two\\r\\nlines %s"', out)
            self.assertIn('not used by any translating call: "unused"', out)
            self.assertNotIn("only a test", out)
            self.assertNotIn("obsolete", out)
            self.assertIn("4 texts, 2 missing, 1 with other printf directives, 1 unused", out)

            rc, stubs = self.run_check(root, "--missing-po")
            self.assertEqual(rc, 0)
            self.assertIn('#, c-format\nmsgid ""\n"new %d \\"x\\"\\n"\n"second"\nmsgstr ""\n',
                          stubs)
            # The stubs, once translated, are what msgfmt and the check accept.
            fixed = PO.replace('"lines, %d"', '"lines, %s"').replace("#, fuzzy\n", "")
            fixed += "\n" + stubs.replace('msgstr ""', r'msgstr "New %d \"x\"\nsecond"')
            with open(po, "w", encoding="utf-8") as f:
                f.write(fixed)
            subprocess.run(["msgfmt", "--check", "-o", os.devnull, po],
                           check=True, capture_output=True)
            rc, out = self.run_check(root)
            self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
