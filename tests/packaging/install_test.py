#!/usr/bin/env python3
"""Installs the gateway into a scratch prefix, checks what the service managers will read, and
removes it again with `make uninstall`."""
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = os.environ["REELKEEP_BUILD_DIR"]
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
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

    def uninstall(self):
        """Runs `make uninstall` for the prefix; returns its exit status and output."""
        env = dict(os.environ, HOME=self.home)
        result = subprocess.run(["make", "-s", "-C", SOURCE_DIR, "uninstall",
                                 "PREFIX=" + self.prefix], env=env, capture_output=True,
                                text=True)
        return result.returncode, result.stdout + result.stderr

    def files_under(self, root):
        return sorted(os.path.relpath(os.path.join(d, name), root)
                      for d, dirs, files in os.walk(root) for name in dirs + files)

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
            text = f.read()
        plist = plistlib.loads(text)
        self.assertEqual(plist["Label"], LABEL)
        self.assertIs(plist["RunAtLoad"], True)
        self.assertEqual(plist["KeepAlive"], {"SuccessfulExit": False})
        # launchd's SIGKILL must come after the gateway's 10 s drain.
        self.assertGreater(plist["ExitTimeOut"], 10)
        # Nothing of the installer's home: the job takes the home of the user who loads it.
        self.assertNotIn(self.home.encode(), text)
        self.assertNotIn("HOME", plist["EnvironmentVariables"])
        args = plist["ProgramArguments"]
        self.assertEqual(args[:2], ["/bin/sh", "-c"])
        self.assertEqual(args[3:], [self.executable])

        # The shell line as launchd runs it, for another user's home, with a stand-in for the
        # gateway at a path as awkward as the prefix: it runs in that home, its output goes to
        # the log there (the directory made on the way), and its exit status is the job's.
        stand_in = os.path.join(self.prefix, "stand in&%")
        with open(stand_in, "w") as f:
            f.write('#!/bin/sh\necho "cwd=$(pwd) home=$HOME args=$#"\necho oops >&2\nexit 3\n')
        os.chmod(stand_in, 0o755)
        other_home = os.path.join(self.tmp, "other home")
        os.mkdir(other_home)
        result = subprocess.run(args[:3] + [stand_in], env={"HOME": other_home,
                                                            "PATH": "/usr/bin:/bin"},
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(result.stdout + result.stderr, "")
        with open(os.path.join(other_home, "reelkeep", "logs", "reelkeep_proxy.log")) as f:
            self.assertEqual(f.read(), "cwd=%s home=%s args=0\noops\n" % (other_home, other_home))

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

    def test_uninstall_removes_what_install_put_there(self):
        code, output = self.uninstall()
        self.assertEqual(code, 0, output)
        self.assertIn("launchctl bootout gui/$(id -u)/" + LABEL, output)
        self.assertIn("systemctl --user disable --now reelkeep-proxy", output)
        # The prefix was the install's own: nothing of it is left. The logs stay.
        self.assertFalse(os.path.exists(self.prefix), self.files_under(self.tmp))
        self.assertTrue(os.path.isdir(os.path.dirname(self.log)))

    def test_uninstall_keeps_what_the_user_changed_or_added(self):
        config = os.path.join(self.prefix, "bin", "config")
        with open(os.path.join(config, "admin_config.json"), "w") as f:
            f.write('{"theme": "dark"}\n')
        with open(os.path.join(config, "api_key"), "w") as f:
            f.write("secret\n")
        with open(os.path.join(self.prefix, "bin", "other-tool"), "w") as f:
            f.write("x")
        self.install()  # a second install keeps the changed configuration, and stays removable
        code, output = self.uninstall()
        self.assertEqual(code, 0, output)
        self.assertEqual(self.files_under(self.prefix),
                         ["bin", "bin/config", "bin/config/admin_config.json",
                          "bin/config/api_key", "bin/other-tool"])
        self.assertIn("changed since it was installed", output)

    def test_uninstall_leaves_a_prefix_that_was_there_before(self):
        shutil.rmtree(self.prefix)
        os.makedirs(os.path.join(self.prefix, "share", "doc"))
        self.install()
        code, output = self.uninstall()
        self.assertEqual(code, 0, output)
        self.assertEqual(self.files_under(self.prefix), ["share", "share/doc"])

    def test_uninstall_waits_for_the_service_to_be_unloaded(self):
        agents = os.path.join(self.home, "Library", "LaunchAgents")
        os.makedirs(agents)
        shutil.copy(os.path.join(self.share, LABEL + ".plist"), agents)
        before = self.files_under(self.prefix)
        code, output = self.uninstall()
        self.assertNotEqual(code, 0)
        self.assertIn("launchctl bootout gui/$(id -u)/" + LABEL, output)
        self.assertIn("Nothing was removed", output)
        self.assertEqual(self.files_under(self.prefix), before)
        os.remove(os.path.join(agents, LABEL + ".plist"))
        code, output = self.uninstall()
        self.assertEqual(code, 0, output)
        self.assertFalse(os.path.exists(self.prefix))

    def test_uninstall_without_an_install(self):
        shutil.rmtree(self.prefix)
        code, output = self.uninstall()
        self.assertNotEqual(code, 0)
        self.assertIn("Nothing to uninstall", output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
