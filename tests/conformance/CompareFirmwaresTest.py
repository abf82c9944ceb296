#!/usr/bin/env python3
"""The comparison of compare-firmwares on small crafted outputs: what it
accepts, what it reports, and the inputs it refuses."""

import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("compare_firmwares", os.path.join(HERE, "compare-firmwares"))
_spec = importlib.util.spec_from_loader("compare_firmwares", _loader)
tool = importlib.util.module_from_spec(_spec)
_loader.exec_module(tool)


def log(*pairs):
    return "".join(f"noise\r\nRAVO-CONF {key}: {value}\r\n" for key, value in pairs)


class CompareTest(unittest.TestCase):
    def run_compare(self, sim, uboot, listed, explained=None):
        return tool.compare(tool.observations(log(*sim), "simulator"), tool.observations(log(*uboot), "u-boot"),
                            listed, set(listed) if explained is None else explained)

    def test_outcomes(self):
        base = [("app.start", "TPL 4"), ("a.b", "one")]
        cases = [
            # (what, simulator lines, U-Boot lines, listed, the problem expected or None)
            ("agreeing outputs", base, base, {}, None),
            ("a listed difference as seen", base, [("app.start", "TPL 4"), ("a.b", "two")], {"a.b": ("one", "two")},
             None),
            ("an unlisted difference", base, [("app.start", "TPL 4"), ("a.b", "two")], {},
             "unexpected difference a.b"),
            ("a listed difference that changed", base, [("app.start", "TPL 4"), ("a.b", "three")],
             {"a.b": ("one", "two")}, "difference a.b changed"),
            ("a listed key that agrees now", base, base, {"a.b": ("one", "two")}, "stale entry a.b"),
            ("a listed key nobody prints", base, base, {"c.d": ("x", "y")}, "stale entry c.d"),
            ("a line on one side only", base, [("app.start", "TPL 4")], {}, "unexpected difference a.b"),
            ("a line only on one side, listed", base, [("app.start", "TPL 4")], {"a.b": ("one", tool.MISSING)},
             None),
        ]
        for what, sim, uboot, listed, expected in cases:
            with self.subTest(what):
                problems = self.run_compare(sim, uboot, listed)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertTrue(problems[0].startswith(expected), problems[0])

    def test_list_and_readme_must_name_the_same_keys(self):
        sim = [("a.b", "one")]
        uboot = [("a.b", "two")]
        listed = {"a.b": ("one", "two")}
        self.assertEqual(self.run_compare(sim, uboot, listed, {"a.b"}), [])
        unexplained = self.run_compare(sim, uboot, listed, set())
        self.assertEqual(unexplained, ["a.b is listed but not explained in the README section"])
        extra = self.run_compare(sim, uboot, listed, {"a.b", "c.d"})
        self.assertEqual(extra, ["the README section explains c.d, which is not listed"])

    def test_refused_outputs(self):
        for what, text in [("malformed line", "RAVO-CONF nodot: x\n"), ("no separator", "RAVO-CONF a.b x\n"),
                           ("repeated key", "RAVO-CONF a.b: 1\nRAVO-CONF a.b: 2\n")]:
            with self.subTest(what), self.assertRaises(SystemExit):
                tool.observations(text, "test")

    def write(self, text):
        handle = tempfile.NamedTemporaryFile("w", delete=False, suffix=".txt")
        handle.write(text)
        handle.close()
        self.addCleanup(os.unlink, handle.name)
        return handle.name

    def test_list_file(self):
        good = self.write("# comment\n\na.b\n  simulator: one: with a colon\n  u-boot: two\n")
        self.assertEqual(tool.known_differences(good), {"a.b": ("one: with a colon", "two")})
        for what, text in [("missing line", "a.b\n  simulator: one\n"),
                           ("wrong order", "a.b\n  u-boot: two\n  simulator: one\n"),
                           ("bad key", "ab\n  simulator: one\n  u-boot: two\n"),
                           ("listed twice", "a.b\n  simulator: 1\n  u-boot: 2\na.b\n  simulator: 1\n  u-boot: 2\n")]:
            with self.subTest(what), self.assertRaises(SystemExit):
                tool.known_differences(self.write(text))

    def test_readme_table(self):
        readme = self.write("# t\n\n## Where the simulator differs from real firmware\n\nText `not.akey` here.\n\n"
                            "| Observation | Kind |\n|---|---|\n| `a.b` | x |\n| `c.d` | y |\n\n## Next\n\n"
                            "| `e.f` | z |\n")
        self.assertEqual(tool.explained_keys(readme), {"a.b", "c.d"})

    def test_the_checked_in_list_and_readme_agree(self):
        self.assertEqual(set(tool.known_differences(tool.DEFAULT_LIST)), tool.explained_keys(tool.DEFAULT_README))


if __name__ == "__main__":
    unittest.main()
