#!/usr/bin/env python3
"""Installs the gateway into a scratch prefix and checks what the service managers will read."""
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = os.environ["REELKEEP_BUILD_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
LABEL = "com.reelkeep.proxy"


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="reelkeep-install-")
        # A space, an ampersand and a percent sign in the path: the plist must stay well-formed
        # XML and the unit's command one word, without specifiers.
        self.prefix = os.path.join(self.tmp, "pre fix&co%h")
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.install()
        self.share = os.path.join(self.prefix, "share", "reelkeep-proxy")
        self.executable = os.path.join(self.prefix, "bin", "reelkeep-proxy")
        self.log = os.path.join(self.home, "reelkeep", "logs", "reelkeep_proxy.log")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def install(self):
        env = dict(os.environ, HOME=self.home)
        env.pop("DESTDIR", None)
        subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", self.prefix], env=env,
                       check=True, stdout=subprocess.DEVNULL)

    def test_executable_and_config_skeleton(self):
        self.assertTrue(os.access(self.executable, os.X_OK))
        config = os.path.join(self.prefix, "bin", "config")
        self.assertEqual(sorted(os.listdir(config)), ["admin_config.json"])  # no key
        with open(os.path.join(config, "admin_config.json")) as f:
            self.assertEqual(f.read().strip(), "{}")
        self.assertTrue(os.path.isdir(os.path.dirname(self.log)))

    def test_reinstall_keeps_the_admin_configuration(self):
        path = os.path.join(self.prefix, "bin", "config", "admin_config.json")
        with open(path, "w") as f:
            f.write('{"theme": "dark"}\n')
        self.install()
        with open(path) as f:
            self.assertEqual(f.read(), '{"theme": "dark"}\n')

    def test_launch_agent(self):
        with open(os.path.join(self.share, LABEL + ".plist"), "rb") as f:
            plist = plistlib.load(f)
        self.assertEqual(plist["Label"], LABEL)
        self.assertEqual(plist["ProgramArguments"], [self.executable])
        self.assertEqual(plist["StandardErrorPath"], self.log)
        self.assertEqual(plist["StandardOutPath"], self.log)
        self.assertIs(plist["RunAtLoad"], True)
        self.assertEqual(plist["KeepAlive"], {"SuccessfulExit": False})
        self.assertEqual(plist["EnvironmentVariables"]["HOME"], self.home)
        # launchd's SIGKILL must come after the gateway's 10 s drain.
        self.assertGreater(plist["ExitTimeOut"], 10)

    def test_systemd_user_unit(self):
        unit_path = os.path.join(self.share, "reelkeep-proxy.service")
        with open(unit_path) as f:
            lines = [line.strip() for line in f if "=" in line and not line.startswith("#")]
        unit = dict(line.split("=", 1) for line in lines)
        self.assertEqual(unit["ExecStart"], '"%s"' % self.executable.replace("%", "%%"))
        self.assertEqual(unit["Restart"], "on-failure")
        self.assertEqual(unit["StandardError"], "append:%h/reelkeep/logs/reelkeep_proxy.log")
        self.assertGreater(int(unit["TimeoutStopSec"]), 10)
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        # The unit's name must stay reelkeep-proxy.service; the copy sits in a directory of its own.
        result = subprocess.run([analyze, "verify", unit_path], capture_output=True, text=True,
                                env=dict(os.environ, HOME=self.home))
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
