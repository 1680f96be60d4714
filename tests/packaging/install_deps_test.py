#!/usr/bin/env python3
"""scripts/install-deps on a Mac, played on any machine: `uname`, `xcode-select` and `brew` are
stand-ins in a directory of their own, the first on PATH."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "install-deps")


class MacInstallDepsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="reelkeep-deps-")
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        self.tool("uname", 'echo Darwin')
        # The system's own directories for bash and the coreutils, after the stand-ins; none of
        # them holds a brew or an xcode-select on a machine where this test can run.
        self.path = self.bin + ":/usr/bin:/bin"

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def tool(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, stat.S_IRWXU)

    def run_script(self):
        return subprocess.run(["bash", SCRIPT], capture_output=True, text=True,
                              env=dict(os.environ, PATH=self.path))

    def test_names_what_is_missing(self):
        for tools, missing in [
            ((), ("command-line tools", "Homebrew")),
            (("xcode-select",), ("Homebrew",)),
            (("brew",), ("command-line tools",)),
        ]:
            with self.subTest(present=tools):
                for name in ("xcode-select", "brew"):
                    path = os.path.join(self.bin, name)
                    if os.path.exists(path):
                        os.remove(path)
                for name in tools:
                    self.tool(name, "exit 0")
                result = self.run_script()
                self.assertEqual(result.returncode, 1)
                for name in missing:
                    self.assertIn(name, result.stderr)
                for name in {"command-line tools", "Homebrew"} - set(missing):
                    self.assertNotIn(name, result.stderr)
                self.assertIn("install them", result.stderr)

    def test_installs_only_the_missing_formulae(self):
        calls = os.path.join(self.tmp, "calls")
        self.tool("xcode-select", "echo /Library/Developer/CommandLineTools")
        # pkgconf and mimalloc are missing, everything else is installed.
        self.tool("brew", f"""case "$1 $3" in
  "list pkgconf"|"list mimalloc") exit 1 ;;
  list*) echo "$3 1.0"; exit 0 ;;
esac
echo "$*" >> '{calls}'""")
        result = self.run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(calls) as f:
            self.assertEqual(f.read(), "install pkgconf mimalloc\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
