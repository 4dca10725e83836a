#!/usr/bin/env python3
"""What scripts/run.sh and the pulse-video tool tell a newcomer, and when.

Usage: scripts_test.py PULSE_VIDEO SHARED_DIR
No case starts the service: run.sh stops before it, and its build is never
reached (a stand-in cmake on PATH notes any call).
"""

import os
import subprocess
import sys
import tempfile
import unittest

RUN_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run.sh")
PULSE_VIDEO = ""
SHARED_DIR = ""


class RunScript(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        tools = os.path.join(self.temp.name, "tools")
        os.mkdir(tools)
        self.built = os.path.join(self.temp.name, "cmake-called")
        with open(os.path.join(tools, "cmake"), "w") as cmake:
            cmake.write(f"#!/bin/sh\ntouch '{self.built}'\nexit 1\n")
        os.chmod(os.path.join(tools, "cmake"), 0o755)
        self.env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"],
                        FACESCAN_RUN_DIR=os.path.join(self.temp.name, "run"),
                        FACESCAN_SHARED_DIR=SHARED_DIR)
        self.env.pop("FACESCAN_BIN", None)

    def run_script(self, *args):
        return subprocess.run(["bash", RUN_SH, *args], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=60)

    def test_a_video_that_cannot_be_played_ends_with_255_before_the_build(self):
        unreadable = os.path.join(self.temp.name, "unreadable.avi")
        with open(unreadable, "w"):
            pass
        os.chmod(unreadable, 0)
        cases = [("missing", os.path.join(self.temp.name, "no-such.avi"), "no such video file"),
                 ("directory", self.temp.name, "is a directory")]
        if os.geteuid() != 0:  # root reads any file
            cases.append(("unreadable", unreadable, "cannot read"))
        for name, video, message in cases:
            with self.subTest(name):
                result = self.run_script(video)
                self.assertEqual(result.returncode, 255, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertIn(video, result.stderr)
                self.assertFalse(os.path.exists(self.built), "built before the check")

    def test_missing_models_are_named_and_explained_before_the_build(self):
        self.env["FACESCAN_SHARED_DIR"] = self.temp.name  # no models/ there
        result = self.run_script()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertFalse(os.path.exists(self.built), "built before the check")
        for said in ("lbfmodel.yaml.gz", "landmark", "dnn_proto", "dnn_model", "face detector",
                     os.path.join(self.temp.name, "models"), "../shared",
                     f"FACESCAN_SHARED_DIR={self.temp.name}"):
            self.assertIn(said, result.stderr)


class PulseVideo(unittest.TestCase):
    def test_usage_lists_every_face_of_the_shared_folder(self):
        folder = os.path.join(SHARED_DIR, "faces")
        faces = sorted(name[:-4] for name in os.listdir(folder)
                       if name.endswith(".png") and os.path.exists(os.path.join(folder, name[:-4] + ".pts")))
        self.assertTrue(faces, f"no faces in {folder}")
        result = subprocess.run([PULSE_VIDEO], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn(", ".join(faces), result.stderr)
        self.assertIn(folder, result.stderr)

    def test_success_names_what_was_written(self):
        with tempfile.TemporaryDirectory() as temp:
            out = os.path.join(temp, "face.avi")
            result = subprocess.run([PULSE_VIDEO, "face01", "60", "1", "5", "320x240", out],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(os.path.getsize(out) > 0)
            for said in (out, "5 frames", "320x240", "face01", "60 bpm"):
                self.assertIn(said, result.stdout)


if __name__ == "__main__":
    PULSE_VIDEO, SHARED_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
