"""Runs the real face-scan-service binary for end-to-end tests.

A test gets a temporary run folder (with nn_models/ prepared from the shared
models), videos made by the pulse-video tool, and a Service that starts the
binary there, collects its output lines, writes commands to its standard input
and always ends the process, also when the test fails.
"""

import ctypes
import fcntl
import gzip
import http.client
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

PORT = 7777
STARTUP_TIMEOUT = 60      # s: first frame published
LINE_TIMEOUT = 60         # s: any awaited line
EXIT_TIMEOUT = 30         # s: process end after /shutdown

# "ZEMQORD frameProcRes status;bpm;durationMs;sampleCount;lastFiltered;fps"
INT = r"-?\d+"
DOUBLE = r"-?(?:\d+(?:\.\d*)?|\.\d+)(?:e[-+]\d+)?|-?inf|-?nan"
FRAME_RES = re.compile(
    rf"^ZEMQORD frameProcRes ({INT});({DOUBLE});({INT});({INT});({DOUBLE});({DOUBLE})$")
RAW_DATA = re.compile(rf"^ZEMQORD rawData ({INT});({INT});({DOUBLE})$")


class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def significant_digits(number_text):
    """Significant digits of a number written in general notation."""
    mantissa = number_text.lstrip("-").split("e")[0].replace(".", "").lstrip("0")
    return len(mantissa)


class FrameResult:
    def __init__(self, line):
        match = FRAME_RES.match(line)
        check(match is not None, f"malformed result line: {line!r}")
        self.line = line
        self.fields = match.groups()
        self.status = int(self.fields[0])
        self.bpm = float(self.fields[1])
        self.duration_ms = int(self.fields[2])
        self.sample_count = int(self.fields[3])
        self.last_filtered = float(self.fields[4])
        self.fps = float(self.fields[5])

    def doubles(self):
        return [self.fields[i] for i in (1, 4, 5)]


class Environment:
    """Paths given by CTest, a temporary folder, and the fixtures made in it."""

    def __init__(self, argv):
        if len(argv) != 5:
            sys.exit(f"usage: {argv[0]} SERVICE PULSE_VIDEO SHARED_DIR CASE")
        self.service, self.pulse_video, self.shared = (os.path.abspath(p) for p in argv[1:4])
        self.case = argv[4]
        self.temp = tempfile.mkdtemp(prefix="service_e2e_")

    def cleanup(self):
        shutil.rmtree(self.temp, ignore_errors=True)

    def shared_file(self, *parts):
        path = os.path.join(self.shared, *parts)
        check(os.path.isfile(path), f"missing shared data file: {path}")
        return path

    def run_dir(self, omit=()):
        """A run folder whose nn_models/ holds the service's three model files,
        less those named in `omit`. The landmark model is the full one: the
        small one fits this video's faces too loosely to pass the engine's
        region checks, so a scan would never record samples."""
        run = tempfile.mkdtemp(prefix="run_", dir=self.temp)
        models = os.path.join(run, "nn_models")
        os.mkdir(models)
        if "lbfmodel.yaml" not in omit:
            os.symlink(self._landmark_model(), os.path.join(models, "lbfmodel.yaml"))
        for name in ("dnn_proto", "dnn_model"):
            if name not in omit:
                os.symlink(self.shared_file("models", name), os.path.join(models, name))
        return run

    def _landmark_model(self):
        unpacked = os.path.join(self.temp, "lbfmodel.yaml")
        if not os.path.exists(unpacked):
            with gzip.open(self.shared_file("models", "lbfmodel.yaml.gz"), "rb") as packed, \
                    open(unpacked, "wb") as out:
                shutil.copyfileobj(packed, out)
        return unpacked

    def pulse(self, bpm=72, seconds=4, fps=30, size="1280x720", face="face01"):
        """A synthetic pulse video made by the pulse-video tool."""
        out = os.path.join(self.temp, f"{face}_{bpm}bpm_{seconds}s_{fps}fps_{size}.avi")
        if not os.path.exists(out):
            self.shared_file("faces", face + ".png")
            result = subprocess.run(
                [self.pulse_video, face, str(bpm), str(seconds), str(fps), size, out],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
            check(result.returncode == 0, f"pulse-video failed: {result.stderr.strip()}")
        return out


def read_stream_parts(response, count, ended):
    """Reads the stream `response` until `count` part boundaries have arrived;
    `ended` is the failure message when the stream ends first."""
    received = b""
    while received.count(b"--brixoltmjpegstreamer") < count:
        chunk = response.read1(65536)
        check(chunk, ended)
        received += chunk
    return received


def port_listening():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def http_get(path, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        conn.request("GET", path)
        return conn.getresponse()
    finally:
        if path == "/shutdown":
            conn.close()


def thread_stacks(pid):
    """What each thread of a hung process is doing, for the failure message."""
    if shutil.which("gdb") is None:
        return "(gdb is not installed: no stacks)"
    result = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    lines = result.stdout.decode("utf-8", "replace").splitlines()
    return "\n".join(line for line in lines if line.startswith(("#", "Thread")))


def _die_with_parent():
    """Runs in the child before exec: the kernel kills the service when the
    test process dies, however it dies, so no service outlives its test."""
    pr_set_pdeathsig = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)


def _child_setup(closed):
    def setup():
        _die_with_parent()
        for fd in closed:
            os.close(fd)
    return setup


class Service:
    """The service process. Use as a context manager: leaving it kills the
    process if it still runs."""

    def __init__(self, binary, run_dir, video=None, loop=True, stdin=subprocess.PIPE,
                 stdout=subprocess.PIPE, closed=(), args=(), extra_env=None):
        self.command = [binary, *args]
        self.stdin = stdin           # a pipe of our own, or a descriptor the test holds
        self.stdout = stdout         # read here when it is our pipe; else the test reads it
        self.closed = closed         # descriptors the service starts without
        self.run_dir = run_dir
        self.env = dict(os.environ)
        self.env.pop("CAPTURE_SOURCE", None)
        self.env.pop("CAPTURE_LOOP", None)
        if video is not None:
            self.env["CAPTURE_SOURCE"] = video
            if loop:
                self.env["CAPTURE_LOOP"] = "1"
        self.env.update(extra_env or {})
        self.lines = []              # every stdout line so far, without its line feed
        self.last_result = None      # see answer_line
        self._pending = queue.Queue()
        self.proc = None
        self.stdout_bytes = b""

    def __enter__(self):
        self.proc = subprocess.Popen(self.command, cwd=self.run_dir, env=self.env,
                                     stdin=self.stdin, stdout=self.stdout,
                                     stderr=subprocess.PIPE,
                                     preexec_fn=_child_setup(self.closed))
        self._stderr = []
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()
        if self.proc.stdout is not None:
            threading.Thread(target=self._read_stdout, daemon=True).start()
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        return False

    def _read_stdout(self):
        for raw in self.proc.stdout:
            self.stdout_bytes += raw
            self._pending.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self._pending.put(None)

    def _read_stderr(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self._stderr.append(chunk)

    def stderr_so_far(self):
        return b"".join(list(self._stderr)).decode("utf-8", "replace")

    def stderr(self):
        """All of standard error, read to its end: the process and any other
        writer of the pipe (a process it started) have ended."""
        self.proc.wait(timeout=EXIT_TIMEOUT)
        self._stderr_reader.join(timeout=EXIT_TIMEOUT)
        check(not self._stderr_reader.is_alive(),
              f"standard error still open {EXIT_TIMEOUT} s after the process ended")
        return b"".join(self._stderr).decode("utf-8", "replace")

    def send(self, data):
        """Writes `data` with one write call; the service takes it in one turn
        unless it is longer than the pipe holds or its turn is reading
        already."""
        os.write(self.proc.stdin.fileno(), data.encode() if isinstance(data, str) else data)

    def send_alone(self, data, limit=60):
        """Writes `data` and returns once the service's turn that took it is
        over, so that the next write lands in a later turn's read however slow
        the service's turns are."""
        self.send(data)
        fd = self.proc.stdin.fileno()
        deadline = time.monotonic() + limit
        while struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0] > 0:
            check(time.monotonic() < deadline, f"the service did not read {data!r} within {limit} s")
            time.sleep(0.01)
        self.wait_reads(deadline)

    def wait_reads(self, deadline):
        """Returns once the service's frame loop has made two more reads of
        standard input. A turn reads until nothing is waiting, so the turn
        that was reading when this was called has ended by then, and a turn
        that began after it has found nothing more."""
        start = self.main_thread_reads()
        while self.main_thread_reads() < start + 2:
            check(self.proc.poll() is None, "the service ended")
            check(time.monotonic() < deadline, "the service's frame loop made no read")
            time.sleep(0.01)

    def main_thread_reads(self):
        """Read calls made by the service's main thread, whose only reads
        after start-up are those of standard input (the camera, the output
        relay and the server read on threads of their own) and of the model
        files a scan loads after its turn's reads."""
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/io") as io:
            for line in io:
                if line.startswith("syscr:"):
                    return int(line.split()[1])
        raise TestFailure("the kernel does not count the service's reads")

    def close_stdin(self):
        self.proc.stdin.close()

    def next_line(self, timeout=LINE_TIMEOUT):
        try:
            line = self._pending.get(timeout=timeout)
        except queue.Empty:
            raise TestFailure(f"no output line within {timeout} s; last lines: {self.lines[-5:]}")
        if line is None:
            self._pending.put(None)
            raise TestFailure(f"the service ended early; last lines: {self.lines[-5:]}; "
                              f"stderr: {self.stderr()!r}")
        self.lines.append(line)
        return line

    def line_or_none(self, timeout):
        """The next line, or None when none comes within `timeout` seconds."""
        try:
            line = self._pending.get(timeout=timeout)
        except queue.Empty:
            return None
        if line is None:
            self._pending.put(None)  # keep the end mark for later readers
            return None
        self.lines.append(line)
        return line

    def answer_line(self):
        """The first line that is not a frame result: result lines of turns
        before a command was read may precede its answer. The last of them is
        kept as last_result (None when there was none)."""
        self.last_result = None
        while True:
            line = self.next_line()
            if not FRAME_RES.match(line):
                return line
            self.last_result = FrameResult(line)

    def expect(self, expected, timeout=LINE_TIMEOUT):
        line = self.next_line(timeout)
        check(line == expected, f"expected {expected!r}, got {line!r}")

    def frame_results(self, count):
        return [FrameResult(self.next_line()) for _ in range(count)]

    def wait_started(self):
        self.expect("ZEMQORD started", STARTUP_TIMEOUT)

    def start_scan(self):
        self.send("ZEMQORD startFaceScan")
        self.expect_scan_started()

    def expect_scan_started(self):
        line = self.answer_line()
        check(line == "loading data from : ./nn_models/lbfmodel.yaml",
              f"expected the model loader's line, got {line!r}")
        self.expect("ZEMQORD faceScanStarted")

    def stop_scan(self):
        """Sends the stop and returns the raw samples of its dump as
        (interval text, value text) pairs."""
        self.send("ZEMQORD stopFaceScan")
        return self.expect_scan_stopped()

    def expect_scan_stopped(self):
        """Reads the answer to a stop; returns its samples as stop_scan does."""
        line = self.answer_line()
        match = re.match(r"^ZEMQORD startRawData (\d+)$", line)
        check(match is not None, f"expected the start of the raw dump, got {line!r}")
        count = int(match.group(1))
        samples = []
        for index in range(count):
            raw = RAW_DATA.match(self.next_line())
            check(raw is not None, f"malformed raw line: {self.lines[-1]!r}")
            check(int(raw.group(1)) == index, f"raw line out of order: {self.lines[-1]!r}")
            samples.append((raw.group(2), raw.group(3)))
        self.expect(f"ZEMQORD stopRawData {count}")
        self.expect("ZEMQORD faceScanStopped")
        return samples

    def our_stderr_lines(self):
        """The service's own lines on standard error (the process has ended)."""
        return [line for line in self.stderr().splitlines()
                if line.startswith("face-scan-service:")]

    def shutdown(self):
        """Requests /shutdown and returns the exit status."""
        answer = http_get("/shutdown")
        try:
            return self.proc.wait(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"the service did not end after /shutdown (answered "
                              f"{answer.status}); its threads:\n{thread_stacks(self.proc.pid)}")

    def remaining_lines(self):
        """Every line written after the ones read so far (the process has ended)."""
        self.proc.wait(timeout=EXIT_TIMEOUT)
        rest = []
        while True:
            line = self._pending.get(timeout=EXIT_TIMEOUT)
            if line is None:
                return rest
            self.lines.append(line)
            rest.append(line)


def main(cases):
    """Runs the case named on the command line; exit status 0 when it passes."""
    env = Environment(sys.argv)
    case = cases.get(env.case)
    if case is None:
        sys.exit(f"unknown case {env.case!r}; cases: {', '.join(sorted(cases))}")
    try:
        if port_listening():
            raise TestFailure(f"port {PORT} is already taken before the test starts")
        case(env)
    except TestFailure as failure:
        print(f"FAIL {env.case}: {failure}", file=sys.stderr)
        sys.exit(1)
    finally:
        env.cleanup()
    print(f"PASS {env.case}")
