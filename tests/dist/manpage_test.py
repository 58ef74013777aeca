#!/usr/bin/env python3
"""The README's shared blocks as they reach the manual page's source."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "docs"))
import manpage  # noqa: E402


def readme(*blocks):
    return "\n".join(f"<!-- man: {name} -->\n{text}\n<!-- /man -->\n" for name, text in blocks)


class Convert(unittest.TestCase):
    def test_markdown_to_scdoc(self):
        cases = [
            ("a table's rows become terms; later columns follow as 'Header: value.'",
             "| variable | values | default |\n|---|---|---|\n"
             "| `AIOUSB_SIM_DEVICES` | 0 to 32 | 1 |\n| `A_B` | `x` (see below) | none |",
             "*AIOUSB\\_SIM\\_DEVICES*\n\t0 to 32. Default: 1.\n\n"
             "*A\\_B*\n\t*x* (see below). Default: none.\n"),
            ("a list item's lines are joined; bold is bold",
             "- **Launch Bulk** writes\n  `Reading…` and more\n- second",
             "- *Launch Bulk* writes *Reading…* and more\n- second\n"),
            ("code is kept as it is, fenced or indented",
             "```\naiousb: A_B 'x' *y*\n```\n\n    SUBSYSTEM==\"usb\", ATTRS{a}",
             "```\naiousb: A_B 'x' *y*\n```\n\n```\nSUBSYSTEM==\"usb\", ATTRS{a}\n```\n"),
            ("a paragraph is one line; stars, underscores and backslashes are escaped; "
             "links keep their text",
             "a *b* c_d\n\\e [docs/usb.md](docs/usb.md).",
             "a \\*b\\* c\\_d \\\\e docs/usb.md.\n"),
            ("a sentence's full stop after a code span that ends with one is dropped; "
             "other full stops stay",
             "`Device found at 0.` or `Device not found.`. Then `x`. And `y.`, z.",
             "*Device found at 0.* or *Device not found.* Then *x*. And *y.*, z.\n"),
        ]
        for what, markdown, scdoc in cases:
            with self.subTest(what):
                self.assertEqual("\n".join(manpage.convert(markdown, "test")).rstrip("\n") + "\n",
                                 scdoc)

    def test_refused(self):
        cases = [
            ("a paragraph that scdoc would read as markup", ". a line", "would start with"),
            ("a table row with a missing cell", "| a | b |\n|---|---|\n| c |", "header has 2"),
            ("a table without its separator", "| a | b |\n| c | d |", "separator"),
            ("a heading", "## Install", "heading"),
        ]
        for what, markdown, message in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(manpage.Error, message):
                    manpage.convert(markdown, "test")


class Expand(unittest.TestCase):
    def test_blocks_and_values_are_filled_in(self):
        text = manpage.expand("t(1) \"t @VERSION@\"\n\n{{one}}\n",
                              readme(("one", "Hello `x`.")), {"VERSION": "1.2"})
        self.assertEqual(text, "t(1) \"t 1.2\"\n\nHello *x*.\n")

    def test_the_two_texts_cannot_drift_apart(self):
        cases = [
            ("a reference the README lacks", "{{two}}", readme(("one", "a")), "no block 'two'"),
            ("a README block nobody uses", "{{one}}", readme(("one", "a"), ("two", "b")),
             "does not use: two"),
            ("a block left open", "{{one}}", "<!-- man: one -->\na\n", "needs its own name"),
            ("a block name used twice", "{{one}}", readme(("one", "a"), ("one", "b")),
             "needs its own name"),
            ("a value not given", "@DOCDIR@", "", "no value given for @DOCDIR@"),
        ]
        for what, template, text, message in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(manpage.Error, message):
                    manpage.expand(template, text, {})


if __name__ == "__main__":
    unittest.main()
