#!/usr/bin/env python3
"""End-to-end cases of the face-scan service, run through the real binary.

Usage: service_e2e.py SERVICE PULSE_VIDEO SHARED_DIR CASE
Each case is one CTest test; every case that starts the service holds port 7777.
"""

import ctypes
import errno
import fcntl
import http.client
import itertools
import os
import random
import re
import resource
import select
import signal
import shutil
import socket
import struct
import subprocess
import termios
import threading
import time

from service_harness import (FRAME_RES, FrameResult, Service, TestFailure, check, http_get,
                             main, port_listening, read_stream_parts, significant_digits)

# A scan records raw samples only once its 10 s window is full.
MAX_SCAN_LINES = 3000
STARTUP_WAIT = 60  # s: the service listens / writes "ZEMQORD started"
LINE_WAIT = 60     # s: an awaited line or state
F_SETPIPE_SZ = 1031


def results_until(svc, enough):
    """Frame results of the running scan, up to the first for which enough(r) holds."""
    results = []
    while not results or not enough(results[-1]):
        check(len(results) < MAX_SCAN_LINES, "the scan recorded no samples")
        results.append(FrameResult(svc.next_line()))
    return results


def exit_status(svc, what):
    """The exit status of a service that ends by itself; `what` names the
    situation in the failure when it still runs after LINE_WAIT seconds."""
    try:
        return svc.proc.wait(timeout=LINE_WAIT)
    except subprocess.TimeoutExpired:
        raise TestFailure(f"{what}: the service still runs after {LINE_WAIT} s")


def check_empty_estimates(results):
    for r in results:
        if r.sample_count <= 0:
            check(r.fields[1] == "-1" and r.fields[5] == "-1",
                  f"bpm and fps must read -1 while nothing is recorded: {r.line!r}")


def scan_protocol(env):
    """Start-up, a scan with its result lines, the stop's raw dump and the
    precision change it brings, a second scan, and /shutdown."""
    with Service(env.service, env.run_dir(), env.pulse()) as svc:
        svc.wait_started()
        check(port_listening(), "port 7777 is not listening after start-up")

        svc.start_scan()
        results = results_until(svc, lambda r: r.sample_count >= 5)
        check(results[0].sample_count == 0, f"a new scan starts empty: {results[0].line!r}")
        check_empty_estimates(results)
        for r in results:
            check(all(significant_digits(d) <= 6 for d in r.doubles()),
                  f"more than 6 digits before the first raw dump: {r.line!r}")
        samples = svc.stop_scan()
        # The turn that reads the stop writes no result line: the dump holds
        # what the last result line before it counted, however many turns
        # passed before the stop was read.
        last = svc.last_result or results[-1]
        check(len(samples) == last.sample_count,
              f"dump of {len(samples)} samples after {last.line!r}")
        check(sum(int(ms) for ms, _ in samples) == last.duration_ms,
              "the dump's intervals do not add up to the recorded duration")
        check(any(significant_digits(v) > 6 for _, v in samples),
              "raw values are not written at 17 digits")

        svc.start_scan()
        results = results_until(svc, lambda r: r.sample_count >= 2 and r.last_filtered != -1)
        check(results[0].sample_count == 0, "the second scan did not start with a new engine")
        check_empty_estimates(results)
        check(any(significant_digits(d) > 6 for d in results[-1].doubles()),
              f"result lines after a raw dump must carry 17 digits: {results[-1].line!r}")
        samples = svc.stop_scan()
        check(len(samples) == (svc.last_result or results[-1]).sample_count,
              "second dump has the wrong count")

        check(svc.shutdown() == 0, "exit status after /shutdown is not 0")
        check(svc.remaining_lines() == [], "lines written after the last stop")
        check(svc.lines.count("ZEMQORD started") == 1, "\"ZEMQORD started\" is not written once")
        check(svc.lines[0] == "ZEMQORD started", "the first line is not \"ZEMQORD started\"")
        check(not port_listening(), "port 7777 still listening after the service ended")


def shutdown_during_scan(env):
    """A scan started by a command that waits before the first frame answers in
    that frame's turn, before "ZEMQORD started"; a scan that is running when
    /shutdown arrives ends without a raw dump."""
    with Service(env.service, env.run_dir(), env.pulse()) as svc:
        svc.send("ZEMQORD startFaceScan")  # read on the first turn with a frame
        svc.expect("loading data from : ./nn_models/lbfmodel.yaml")
        svc.expect("ZEMQORD faceScanStarted")
        svc.frame_results(1)
        svc.expect("ZEMQORD started")
        svc.frame_results(3)
        check(svc.shutdown() == 0, "exit status after /shutdown during a scan is not 0")
        rest = svc.remaining_lines()
        check(all(FRAME_RES.match(line) for line in rest), f"unexpected lines at the end: {rest}")


def no_camera(env):
    """A camera stream that does not open: one line, status 255, never a listener."""
    sources = [("a missing video file", os.path.join(env.temp, "missing.avi"))]
    if not os.path.exists("/dev/video0"):
        sources.append(("no camera", None))
    for name, video in sources:
        with Service(env.service, env.run_dir(), video, loop=False) as svc:
            listened = False
            while svc.proc.poll() is None:
                listened = listened or port_listening()
            check(svc.proc.wait() == 255, f"{name}: exit status {svc.proc.returncode}, not 255")
            svc.remaining_lines()
            check(svc.stdout_bytes == b"Stream is closed\n",
                  f"{name}: standard output was {svc.stdout_bytes!r}")
            check(not listened, f"{name}: port 7777 was listening")


def stdin_edge_cases(env):
    """A command followed by anything else (a line end, a blank) or in another
    case is ignored; a command that arrives in pieces, each taken by a turn of
    its own, is served once; a stop without a scan answers an empty dump; a
    start during a scan replaces the engine; the end of standard input does
    not stop the service."""
    ignored = ["ZEMQORD startFaceScan\n", "ZEMQORD startFaceScan ", "zemqord startfacescan",
               "ZEMQORD stopFaceScan\r\n"]
    with Service(env.service, env.run_dir(), env.pulse()) as svc:
        svc.wait_started()
        for text in ignored:
            svc.send_alone(text)  # each text arrives in a turn of its own
        for pieces in (["ZEMQORD sto", "pFaceScan"], ["Z", "EMQORD stopFa", "ceScan"]):
            for piece in pieces:
                svc.send_alone(piece)
            check(svc.expect_scan_stopped() == [], f"{pieces}: samples recorded")
        check(svc.stop_scan() == [], "a stop without a scan must answer an empty dump")
        empty_dump = ["ZEMQORD startRawData 0", "ZEMQORD stopRawData 0", "ZEMQORD faceScanStopped"]
        check(svc.lines == ["ZEMQORD started"] + 3 * empty_dump, f"unexpected lines: {svc.lines}")

        svc.start_scan()
        svc.frame_results(3)
        svc.start_scan()  # replaces the running engine
        check(FrameResult(svc.next_line()).sample_count == 0, "the new engine is not empty")
        check(svc.stop_scan() == [], "a short scan recorded samples")

        svc.close_stdin()
        svc.wait_reads(time.monotonic() + LINE_WAIT)  # reads that found the end of input
        check(svc.proc.poll() is None, "the service ended with its standard input")
        response = http_get("/")
        check(response.status == 200, f"GET / after end of input: {response.status}")
        read_stream_parts(response, 3, "the stream ended after the end of standard input")
        response.close()
        check(svc.shutdown() == 0, "exit status after /shutdown is not 0")
        check(svc.remaining_lines() == [], "lines written without a command")


def stdin_flags(env):
    """Standard input is an open file shared with the parent: non-blocking
    while the service runs, its flags given back when the service ends."""
    read_end, write_end = os.pipe()
    try:
        with Service(env.service, env.run_dir(), env.pulse(), stdin=read_end) as svc:
            svc.wait_started()
            check(fcntl.fcntl(read_end, fcntl.F_GETFL) & os.O_NONBLOCK,
                  "standard input is not non-blocking while the service runs")
            check(svc.shutdown() == 0, "exit status after /shutdown is not 0")
        check(not fcntl.fcntl(read_end, fcntl.F_GETFL) & os.O_NONBLOCK,
              "standard input left non-blocking after the end")
    finally:
        os.close(read_end)
        os.close(write_end)


def small_frames(env):
    """A 640 x 480 camera format is used as it is and every scanned frame
    reports status 4 (frame too small)."""
    with Service(env.service, env.run_dir(), env.pulse(size="640x480")) as svc:
        svc.wait_started()
        svc.start_scan()
        results = svc.frame_results(30)
        for r in results:
            check(r.status == 4 and r.sample_count == 0, f"expected status 4: {r.line!r}")
        check_empty_estimates(results)
        check(svc.stop_scan() == [], "frames that are too small recorded samples")
        check(svc.shutdown() == 0, "exit status after /shutdown is not 0")


def missing_model(env):
    """A scan that cannot load a model file ends the service with status 1 and
    one line on standard error naming the file."""
    video = env.pulse()
    for missing in ("lbfmodel.yaml", "dnn_proto", "dnn_model"):
        with Service(env.service, env.run_dir(omit=(missing,)), video) as svc:
            svc.wait_started()
            svc.send("ZEMQORD startFaceScan")
            check(svc.proc.wait(timeout=60) == 1,
                  f"without {missing}: exit status {svc.proc.returncode}, not 1")
            ours = [line for line in svc.stderr().splitlines()
                    if line.startswith("face-scan-service:")]
            check(len(ours) == 1 and f"./nn_models/{missing}" in ours[0],
                  f"without {missing}: standard error {ours}")
            check("ZEMQORD faceScanStarted" not in svc.remaining_lines(),
                  f"without {missing}: the scan was announced")
            check(not port_listening(), f"without {missing}: port 7777 still listening")


def camera_lost(env):
    """A camera stream that closes while the service runs (here: a looped
    video that cannot be reopened) ends the service with status 1 and one line
    on standard error; a running scan's raw data is written first, as a stop
    writes it."""
    video = os.path.join(env.temp, "vanishing.avi")
    shutil.copyfile(env.pulse(seconds=1), video)
    with Service(env.service, env.run_dir(), video, loop=True) as svc:
        svc.wait_started()
        svc.start_scan()
        os.remove(video)  # the next pass of the loop finds no file
        check(svc.proc.wait(timeout=60) == 1, f"exit status {svc.proc.returncode}, not 1")
        ours = [line for line in svc.stderr().splitlines()
                if line.startswith("face-scan-service:")]
        check(len(ours) == 1 and "camera" in ours[0], f"standard error {ours}")
        rest = [line for line in svc.remaining_lines() if not FRAME_RES.match(line)]
        check(rest == ["ZEMQORD startRawData 0", "ZEMQORD stopRawData 0", "ZEMQORD faceScanStopped"],
              f"unexpected lines at the end: {rest}")
        check(not port_listening(), "port 7777 still listening")


def _packet_starts(data):
    """Where each frame's bytes start in an MJPEG AVI."""
    return [m.start() + 8 for m in re.finditer(rb"00dc(.{4})\xff\xd8\xff", data, re.DOTALL)]


def damaged_frame(env):
    """Frames that cannot be decoded are dropped: a looping video with two of
    them (their start marker gone) plays on, its stream goes on through
    several passes, and after /shutdown one line on standard error sums them
    up. A video none of whose frames decodes (each an image with no picture)
    ends the service with status 1 and one line naming the file and the
    frames."""
    source = env.pulse(seconds=1)
    with open(source, "rb") as f:
        data = bytearray(f.read())
    starts = _packet_starts(data)
    some = bytearray(data)
    for start in (starts[5], starts[20]):
        some[start:start + 3] = b"\0\0\0"  # the start-of-image marker gone
    every = bytearray(data)
    for start in starts:  # its start of scan made a comment: an image with no picture
        sos = every.index(b"\xff\xda", start)
        every[sos + 1] = 0xFE
    videos = {}
    for name, content in (("some_damaged.avi", some), ("all_damaged.avi", every)):
        videos[name] = os.path.join(env.temp, name)
        with open(videos[name], "wb") as f:
            f.write(content)

    with Service(env.service, env.run_dir(), videos["some_damaged.avi"]) as svc:
        svc.wait_started()
        response = http_get("/")
        read_stream_parts(response, 3 * len(starts), "the stream ended at a damaged frame")
        response.close()
        check(svc.shutdown() == 0, "exit status after /shutdown is not 0")
        ours = svc.our_stderr_lines()
        check(len(ours) == 1 and videos["some_damaged.avi"] in ours[0]
              and "frames could not be decoded and were dropped" in ours[0],
              f"standard error {ours}")

    with Service(env.service, env.run_dir(), videos["all_damaged.avi"], loop=False) as svc:
        try:
            svc.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise TestFailure("the service still runs 60 s after a video of damaged frames")
        check(svc.proc.returncode == 1, f"exit status {svc.proc.returncode}, not 1")
        ours = svc.our_stderr_lines()
        named = f"{videos['all_damaged.avi']}: frames "
        check(len(ours) == 1 and named in ours[0] and "could not be decoded (" in ours[0],
              f"standard error {ours}")
        check(not port_listening(), "port 7777 still listening")


def opencv_writer_video(env):
    """A video written by OpenCV's own MJPEG writer (cv::VideoWriter with
    cv::CAP_OPENCV_MJPEG), some of whose frames libjpeg warns about, plays to
    its end, streams every part, and a scan measures its heart rate; standard
    error gets one line that sums the warnings up, not one per frame."""
    truth = 72.0
    video = os.path.join(env.temp, "opencv_writer.avi")
    copier = os.path.join(os.path.dirname(env.pulse_video), "opencv-mjpeg-copy")
    result = subprocess.run([copier, env.pulse(bpm=truth, seconds=20), video],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
    check(result.returncode == 0, f"opencv-mjpeg-copy failed: {result.stderr.strip()}")
    warned = int(re.search(r", (\d+) with libjpeg warnings", result.stdout).group(1))
    print(result.stdout.strip())
    check(warned > 0, "OpenCV's writer wrote no frame that libjpeg warns about: nothing is tested")
    with Service(env.service, env.run_dir(), video, loop=False) as svc:
        svc.wait_started()
        response = http_get("/")
        read_stream_parts(response, 30, "the stream ended early")
        response.close()
        ours = scan_to_the_end(svc, video, truth)
        summary = [line for line in ours if "had JPEG warnings and were shown as decoded" in line]
        check(len(ours) == 2 and len(summary) == 1 and "could not be decoded" not in summary[0],
              f"standard error {ours}")


def port_taken(env):
    """A port 7777 that another socket holds ends the service with status 1 and
    one line on standard error naming the port and what to do."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT
        holder.bind(("0.0.0.0", 7777))
        holder.listen()
        with Service(env.service, env.run_dir(), env.pulse()) as svc:
            check(svc.proc.wait(timeout=60) == 1, f"exit status {svc.proc.returncode}, not 1")
            ours = [line for line in svc.stderr().splitlines()
                    if line.startswith("face-scan-service:")]
            check(len(ours) == 1 and "port 7777" in ours[0] and "Address already in use" in ours[0]
                  and "another face-scan service" in ours[0] and "free port 7777" in ours[0],
                  f"standard error {ours}")
            check(svc.remaining_lines() == [], "lines written although the server never ran")


def video_end(env):
    """A video file played without CAPTURE_LOOP=1 (unset or 0) ends the
    service after its last frame, with status 1 and one line on standard
    error that says the video ended and how to loop it. Any other value of
    CAPTURE_LOOP is refused at start, before the camera opens."""
    video = env.pulse(seconds=1)
    for loop in (None, "0", "yes", "true", ""):
        refused = loop not in (None, "0")
        extra = {} if loop is None else {"CAPTURE_LOOP": loop}
        with Service(env.service, env.run_dir(), video, loop=False, extra_env=extra) as svc:
            status = exit_status(svc, f"CAPTURE_LOOP={loop!r}")
            check(status == 1, f"CAPTURE_LOOP={loop!r}: exit status {status}, not 1")
            ours = svc.our_stderr_lines()
            lines = svc.remaining_lines()
            if refused:
                check(len(ours) == 1 and f'CAPTURE_LOOP is "{loop}"' in ours[0]
                      and "takes 1" in ours[0] and "or 0" in ours[0],
                      f"CAPTURE_LOOP={loop!r}: standard error {ours}")
                check(lines == [], f"CAPTURE_LOOP={loop!r}: lines written: {lines}")
            else:
                check(len(ours) == 1 and f"video file {video} ended" in ours[0]
                      and "CAPTURE_LOOP=1" in ours[0], f"CAPTURE_LOOP={loop!r}: standard error {ours}")
                check(lines == ["ZEMQORD started"], f"CAPTURE_LOOP={loop!r}: lines {lines}")


def arguments(env):
    """Arguments on the command line are ignored as before, but one line on
    standard error names them, says that the service takes none and where
    its README is."""
    with Service(env.service, env.run_dir(), env.pulse(), args=("--help", "x y")) as svc:
        svc.wait_started()
        check(svc.shutdown() == 0, "exit status after /shutdown is not 0")
        ours = svc.our_stderr_lines()
        check(len(ours) == 1 and '"--help" "x y"' in ours[0] and "takes none" in ours[0]
              and "README.md" in ours[0], f"standard error {ours}")


def example_parent(env):
    """The README's example parent runs as written: it starts the service,
    starts a scan, prints the scan's state once a second, stops the scan and
    ends the service."""
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
    with open(readme) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.DOTALL)
    check(len(blocks) == 1, f"{len(blocks)} Python examples in the README, not 1")
    parent = os.path.join(env.temp, "parent.py")
    with open(parent, "w") as f:
        f.write(blocks[0])
    seconds = 4
    result = subprocess.run(
        ["python3", parent, env.service, str(seconds)], cwd=env.run_dir(),
        env=dict(os.environ, CAPTURE_SOURCE=env.pulse(), CAPTURE_LOOP="1"),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        timeout=STARTUP_WAIT + seconds + LINE_WAIT)
    check(result.returncode == 0, f"exit status {result.returncode}: {result.stderr!r}")
    printed = result.stdout.splitlines()
    each_second = [line for line in printed if re.match(r"^\d+ s: status \d+, ", line)]
    check(len(each_second) >= seconds - 1, f"not a line each second: {printed}")
    check(printed[-1].startswith("scan stopped: ") and printed[-1].endswith(" raw samples"),
          f"last line {printed[-1]!r}")
    check(not port_listening(), "port 7777 still listening after the example ended")


def scan_to_the_end(svc, video, truth):
    """Scans a video that does not loop to its end, where the service ends as a
    lost camera does: the scan's raw data first, as a stop writes it, after
    the last result line, then exit status 1 and a line on standard error that
    says the video ended. Checks the mean heart rate, within 4 bpm of `truth`,
    and returns the service's own lines on standard error."""
    svc.start_scan()
    samples = svc.expect_scan_stopped()
    last = svc.last_result
    check(last is not None, "the scan wrote no result line")
    print(f"{len(samples)} samples recorded, last result: {last.line}")
    check(last.sample_count > 0 and len(samples) == last.sample_count,
          f"{len(samples)} raw samples written after {last.line!r}")
    check(abs(last.bpm - truth) <= 4.0,
          f"mean heart rate {last.bpm} at {last.fps} fps, truth {truth}")
    check(svc.proc.wait(timeout=60) == 1, f"exit status {svc.proc.returncode}, not 1")
    ours = svc.our_stderr_lines()
    check(sum(f"video file {video} ended" in line and "CAPTURE_LOOP=1" in line
              for line in ours) == 1, f"standard error {ours}")
    check(svc.remaining_lines() == [], "lines written after the raw data")
    return ours


def heart_rate(env):
    """A scan of a 25 s pulse video ends with a mean heart rate within 4 bpm
    of the pulse in the video, at whatever frame rate the machine gives the
    service (the video plays in real time and frames that fall due while the
    service is busy are skipped, as a camera's would be)."""
    truth = 72.0
    video = env.pulse(bpm=truth, seconds=25)
    with Service(env.service, env.run_dir(), video, loop=False) as svc:
        svc.wait_started()
        # The video ends after 25 s, and the service with it.
        ours = scan_to_the_end(svc, video, truth)
        check(len(ours) == 1, f"standard error {ours}")


def browser_view(env):
    """A browser shows the live stream: on a white picture, the oval stays
    white and everything outside it is half as bright."""
    white = os.path.join(env.temp, "white.avi")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "color=c=white:s=1280x720:r=30", "-t", "3", "-c:v", "mjpeg", "-q:v", "2",
                    white], check=True)
    snapshot = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                            "browser_snapshot.sh")
    shot = os.path.join(env.temp, "stream.png")
    with Service(env.service, env.run_dir(), white) as svc:
        svc.wait_started()
        result = subprocess.run(["bash", snapshot, "http://127.0.0.1:7777/", shot, "1280x720"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        check(result.returncode == 0, f"no screenshot: {result.stderr[-2000:]}")
        check(svc.shutdown() == 0, "exit status after /shutdown is not 0")

    gray = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", shot, "-f", "rawvideo",
                           "-pix_fmt", "gray", "-"], stdout=subprocess.PIPE, check=True).stdout
    check(len(gray) == 1280 * 720, f"screenshot is not 1280 x 720 ({len(gray)} pixels)")

    def at(x, y):
        return gray[y * 1280 + x]

    def near(value, expected):
        return abs(value - expected) <= 12  # JPEG and colour conversion

    # The oval spans columns 400..880 on row 360 and rows 51..669 on column 640.
    inside = [(640, 360), (405, 360), (875, 360), (640, 56), (640, 664)]
    outside = [(5, 5), (1274, 714), (394, 360), (886, 360), (640, 45), (640, 675)]
    for x, y in inside:
        check(near(at(x, y), 255), f"pixel ({x}, {y}) inside the oval is {at(x, y)}, not white")
    for x, y in outside:
        check(near(at(x, y), 128), f"pixel ({x}, {y}) outside the oval is {at(x, y)}, not dimmed")


def descriptor_flood(env):
    """Under a descriptor limit of 256, 400 idle connections neither take the
    descriptors the service needs (a video reopened at its loop, the models a
    scan loads) nor stop the stream: over-cap connections are closed, idle ones
    end at the time limit, and then a viewer is served again."""
    limited = os.path.join(env.temp, "limited-service")
    with open(limited, "w") as script:
        script.write(f"#!/bin/sh\nexec prlimit --nofile=256:256 {env.service}\n")
    os.chmod(limited, 0o755)
    with Service(limited, env.run_dir(), env.pulse(seconds=2)) as svc:
        svc.wait_started()
        flood = []
        try:
            for _ in range(400):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", 7777))
                flood.append(s)
            svc.start_scan()
            # Past two ends of the 2 s video, each a reopen of the file.
            svc.frame_results(150)
            deadline = time.monotonic() + 30
            while True:
                try:
                    response = http_get("/", timeout=5)
                    check(response.status == 200, f"GET / after the flood: {response.status}")
                    response.close()
                    break
                except (OSError, http.client.HTTPException):
                    check(time.monotonic() < deadline, "no viewer served 30 s after the flood")
                    time.sleep(0.5)
        finally:
            for s in flood:
                s.close()
        check(svc.shutdown() == 0, "exit status after /shutdown is not 0")
        ours = [line for line in svc.stderr().splitlines()
                if line.startswith("face-scan-service:") or "readFromSocket" in line]
        check(ours == [], f"standard error {ours}")


def server_failure(env):
    """A failure on a server thread after start-up (here: poll() refused once
    the descriptor limit is below the connections it watches) ends the service
    with status 1 and one line on standard error, not with an abort."""
    with Service(env.service, env.run_dir(), env.pulse(seconds=30)) as svc:
        svc.wait_started()
        # Connections that have not finished their request, held by the server
        # for 10 s; a reply to a later one shows they have been accepted.
        waiting = [socket.create_connection(("127.0.0.1", 7777)) for _ in range(3)]
        for s in waiting:
            s.sendall(b"GET / HTTP/1.1\r\n")
        http_get("/other").close()
        hard = resource.prlimit(svc.proc.pid, resource.RLIMIT_NOFILE)[1]
        resource.prlimit(svc.proc.pid, resource.RLIMIT_NOFILE, (3, hard))
        check(svc.proc.wait(timeout=60) == 1, f"exit status {svc.proc.returncode}, not 1")
        lines = svc.stderr().splitlines()
        check(len(lines) == 1 and lines[0].startswith("face-scan-service:") and
              "pollSockets() failed" in lines[0], f"standard error {lines}")
        check(not port_listening(), "port 7777 still listening")
        for s in waiting:
            s.close()


def read_until(fd, text, limit=LINE_WAIT):
    """Reads the descriptor (a pipe the test holds) up to and including the
    first line `text`; returns everything read."""
    received = b""
    deadline = time.monotonic() + limit
    while (text + "\n").encode() not in received:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        check(ready, f"no {text!r} within {limit} s; read {received[-300:]!r}")
        chunk = os.read(fd, 65536)
        check(chunk, f"standard output ended before {text!r}")
        received += chunk
    return received


def closed_descriptors(env):
    """A service started with standard input, output or error closed opens
    /dev/null in its place, so no file it opens later takes the number: the
    video is not read as commands, and no socket receives result lines."""
    for closed in ((0,), (1,), (0, 2)):
        stdout = subprocess.DEVNULL if 1 in closed else subprocess.PIPE
        with Service(env.service, env.run_dir(), env.pulse(), stdin=subprocess.DEVNULL,
                     stdout=stdout, closed=closed) as svc:
            deadline = time.monotonic() + STARTUP_WAIT
            while not listens_itself(svc.proc.pid):
                check(svc.proc.poll() is None and time.monotonic() < deadline,
                      f"closed {closed}: the service did not start")
                time.sleep(0.1)
            for fd in closed:
                # Standard output and error are relayed through a pipe of the
                # service's own once they are valid.
                target = os.readlink(f"/proc/{svc.proc.pid}/fd/{fd}")
                check(target == "/dev/null" or (fd > 0 and target.startswith("pipe:")),
                      f"closed {closed}: descriptor {fd} is {target}")
            check(svc.shutdown() == 0, f"closed {closed}: exit status is not 0")
            if 2 not in closed:
                check(svc.stderr() == "", f"closed {closed}: standard error {svc.stderr()!r}")


def listens_itself(pid):
    """Whether the process holds the socket listening on port 7777 (not some
    other process on the machine)."""
    with open("/proc/net/tcp") as table:
        inodes = {fields[9] for fields in (line.split() for line in table)
                  if fields[1].endswith(":1E61") and fields[3] == "0A"}
    try:
        held = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    except OSError:
        return False
    return any(f"socket:[{inode}]" in held for inode in inodes)


def stdout_not_read(env):
    """A parent that stops reading standard output holds up neither the frame
    loop (the stream goes on) nor /shutdown; what it reads afterwards is whole
    lines, and standard error says how many lines it never got."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)  # fills within a few seconds of scanning
    try:
        with Service(env.service, env.run_dir(), env.pulse(), stdout=write_end) as svc:
            os.close(write_end)
            write_end = None
            read_until(read_end, "ZEMQORD started", STARTUP_WAIT)
            svc.send("ZEMQORD startFaceScan")
            read_until(read_end, "ZEMQORD faceScanStarted")
            deadline = time.monotonic() + LINE_WAIT
            while waiting_bytes(read_end) < 4096 - 200:  # less than two lines free
                check(time.monotonic() < deadline, "standard output did not fill up")
                time.sleep(0.2)
            time.sleep(1.0)  # a frame loop that blocks on its output stops now

            try:
                response = http_get("/")
                check(response.status == 200, f"GET /: {response.status}")
                read_stream_parts(response, 5, "the stream ended while standard output was full")
                response.close()
            except TimeoutError:
                raise TestFailure("no frames streamed while standard output was full")

            check(svc.shutdown() == 0, "exit status after /shutdown is not 0")
            ours = svc.our_stderr_lines()
            check(len(ours) == 1 and "were not taken by the parent" in ours[0],
                  f"standard error {ours}")
        rest = b""
        while True:
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            rest += chunk
        check(rest.endswith(b"\n"), f"a line was cut: {rest[-100:]!r}")
        for line in rest.decode().splitlines():
            check(FRAME_RES.match(line) or line in ("ZEMQORD started", "ZEMQORD faceScanStarted"),
                  f"not a whole protocol line: {line!r}")
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)


def waiting_bytes(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def command_timing(env):
    """Commands written moments apart share a read and are all served, in
    order; junk before a command does not hide it; a command that arrives in
    pieces (written in steps, or a write the pipe splits after 64 KiB of junk)
    is served once; a megabyte of junk is taken within a few frames instead of
    256 bytes a frame."""
    with Service(env.service, env.run_dir(), env.pulse()) as svc:
        svc.wait_started()
        for gap in (0.0, 0.005, 0.020):
            for _ in range(3):
                svc.send("ZEMQORD startFaceScan")
                time.sleep(gap)
                svc.send("ZEMQORD stopFaceScan")
                svc.expect_scan_started()
                check(svc.expect_scan_stopped() == [], f"gap {gap} s: samples recorded")
        for junk in (b"\0\x01junk", b"ZEMQORD startFaceScan\n", b"ZEMQORD start"):
            svc.send(junk)
            svc.send("ZEMQORD stopFaceScan")
            check(svc.expect_scan_stopped() == [], f"after {junk!r}: samples recorded")

        stop = b"ZEMQORD stopFaceScan"
        rng = random.Random(17)
        for _ in range(20):
            cut = rng.randrange(1, len(stop))
            svc.send(stop[:cut])
            time.sleep(rng.uniform(0, 0.05))  # a parent writing in steps
            svc.send(stop[cut:])
            check(svc.expect_scan_stopped() == [], f"stop cut at {cut}: samples recorded")
        for junk in (65526, 3 * 65536 - 7):  # no page-aligned split
            write_all(svc.proc.stdin.fileno(), b"x" * junk + stop)
            check(svc.expect_scan_stopped() == [], f"after {junk} bytes of junk: samples recorded")
        # Each was served once: the next answer is that of the next command.
        svc.start_scan()
        check(svc.stop_scan() == [], "a short scan recorded samples")

        svc.start_scan()
        flood = b"x" * (1 << 20) + b"ZEMQORD stopFaceScan"
        writer = threading.Thread(target=write_all, args=(svc.proc.stdin.fileno(), flood))
        writer.start()
        frames = 0
        while True:
            line = svc.next_line()
            if not FRAME_RES.match(line):
                break
            frames += 1
            check(frames < 400, "1 MiB of input is still being read after 400 frames")
        writer.join()
        check(line.startswith("ZEMQORD startRawData "), f"expected the stop's answer, got {line!r}")
        print(f"1 MiB of junk and a stop were read within {frames} frames")
        check(svc.shutdown() == 0, "exit status after /shutdown is not 0")


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def damaged_models(env):
    """A model file that is empty, cut short (also a landmark model cut right
    after a whole entry, which its loader takes without complaint), or not a
    regular file at all (a named pipe would block its open for good) is a load
    failure: status 1 and one line on standard error naming the file, before
    any faceScanStarted."""
    video = env.pulse()

    def cut(kept):
        def damage(path, original):
            with open(original, "rb") as whole:
                data = whole.read()
            with open(path, "wb") as damaged:
                damaged.write(data[:int(len(data) * kept)])
        return damage

    def first_lines(count):
        def damage(path, original):
            with open(original) as whole, open(path, "w") as damaged:
                damaged.writelines(itertools.islice(whole, count))
        return damage

    def fifo(path, _):
        os.mkfifo(path)

    def directory(path, _):
        os.mkdir(path)

    cases = [("dnn_model", cut(0.0), "cut to 0", ""), ("dnn_proto", cut(0.0), "cut to 0", ""),
             ("dnn_model", cut(0.5), "cut to half", ""),
             ("lbfmodel.yaml", first_lines(1095), "cut inside the trees", "not a whole landmark model"),
             ("lbfmodel.yaml", first_lines(84916), "cut before the last weights",
              "not a whole landmark model"),
             ("lbfmodel.yaml", cut(0.0), "empty", "is empty, not a landmark model"),
             ("lbfmodel.yaml", directory, "a directory", "is a directory, not a landmark model")]
    cases += [(name, fifo, "a named pipe", "is a named pipe (FIFO)")
              for name in ("lbfmodel.yaml", "dnn_proto", "dnn_model")]
    for name, damage, how, words in cases:
        what = f"{name} {how}"
        run = env.run_dir(omit=(name,))
        original = (env._landmark_model() if name == "lbfmodel.yaml"
                    else env.shared_file("models", name))
        damage(os.path.join(run, "nn_models", name), original)
        with Service(env.service, run, video) as svc:
            svc.wait_started()
            svc.send("ZEMQORD startFaceScan")
            status = exit_status(svc, f"{what}, after the start")
            check(status == 1, f"{what}: exit status {status}, not 1")
            ours = svc.our_stderr_lines()
            check(len(ours) == 1 and f"./nn_models/{name}" in ours[0] and words in ours[0],
                  f"{what}: {ours}")
            check("ZEMQORD faceScanStarted" not in svc.remaining_lines(),
                  f"{what}: the scan was announced")


def out_of_descriptors(env):
    """A process out of file descriptors names that cause when a scan cannot
    load its models, not a missing file."""
    with Service(env.service, env.run_dir(), env.pulse()) as svc:
        svc.wait_started()
        in_use = {int(fd) for fd in os.listdir(f"/proc/{svc.proc.pid}/fd")}
        lowest_free = min(set(range(len(in_use) + 1)) - in_use)
        _, hard = resource.prlimit(svc.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(svc.proc.pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
        svc.send("ZEMQORD startFaceScan")
        check(svc.proc.wait(timeout=60) == 1, f"exit status {svc.proc.returncode}, not 1")
        ours = svc.our_stderr_lines()
        check(len(ours) == 1 and os.strerror(errno.EMFILE) in ours[0], f"standard error {ours}")


def camera_messages(env):
    """A camera or video that does not open: "Stream is closed" as before,
    status 255, and one line on standard error naming what did not open and
    how to play a video instead, not the decoders' diagnostics."""
    random_bytes = os.path.join(env.temp, "random.avi")
    with open(random_bytes, "wb") as out:
        out.write(random.Random(7).randbytes(50000))
    empty = os.path.join(env.temp, "empty.avi")
    open(empty, "wb").close()
    missing = os.path.join(env.temp, "missing.avi")
    sources = [(random_bytes, "could not be decoded"), (empty, "could not be decoded"),
               (missing, "No such file or directory")]
    if not os.path.exists("/dev/video0"):
        sources.append((None, "/dev/video0"))
    for video, cause in sources:
        with Service(env.service, env.run_dir(), video, loop=False) as svc:
            check(svc.proc.wait(timeout=60) == 255, f"{video}: exit status {svc.proc.returncode}")
            check(svc.remaining_lines() == ["Stream is closed"], f"{video}: {svc.lines}")
            errors = svc.stderr().splitlines()
            check(len(errors) == 1 and cause in errors[0] and (video or "") in errors[0]
                  and "CAPTURE_SOURCE" in errors[0], f"{video}: standard error {errors}")


def camera_stall(env):
    """Frames that stop for seconds (a stalled camera; here the whole service
    is stopped) and then resume restart the heart-rate window instead of
    bridging the gap: no status 0 until the window is full again, and the raw
    samples recorded before the stall are kept."""
    with Service(env.service, env.run_dir(), env.pulse()) as svc:
        svc.wait_started()
        svc.start_scan()
        last = results_until(svc, lambda r: r.status == 0)[-1]
        svc.proc.send_signal(signal.SIGSTOP)
        time.sleep(3.0)  # the gap is at least this long, however the machine schedules
        svc.proc.send_signal(signal.SIGCONT)
        # Lines of frames before the stall may still be on their way.
        for _ in range(50):
            first = FrameResult(svc.next_line())
            if first.status != 0:
                break
            last = first
        else:
            raise TestFailure("the window bridged the stall: status 0 goes on after it")
        refilling = [first] + results_until(svc, lambda r: r.status == 0)[:-1]
        # The window needs 10 s of samples again, taken at 10 frames a second at
        # least (below that the status is 1).
        check(len(refilling) >= 100, f"status 0 again after {len(refilling)} frames")
        for r in refilling:
            check(r.status in (1, 2) and r.sample_count == last.sample_count,
                  f"while the window refills after {last.line!r}: {r.line!r}")
        check(svc.stop_scan() != [], "the recording was dropped")
        check(svc.shutdown() == 0, "exit status after /shutdown is not 0")


def parent_dies(env):
    """A service whose parent process dies (kill -9) ends in order, with
    status 0 and port 7777 freed, although its standard input stays open."""
    pr_set_child_subreaper = 36  # the orphan is handed to this test, which can wait for it
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(pr_set_child_subreaper, 1)
    read_end, write_end = os.pipe()
    stdin_read, stdin_write = os.pipe()  # held open here all along
    parent = subprocess.Popen(
        ["sh", "-c", f'"{env.service}" & echo $!; wait'], cwd=env.run_dir(),
        env=dict(os.environ, CAPTURE_SOURCE=env.pulse(), CAPTURE_LOOP="1"),
        stdin=stdin_read, stdout=write_end, stderr=write_end)
    os.close(write_end)
    os.close(stdin_read)
    service = None
    try:
        received = read_until(read_end, "ZEMQORD started", STARTUP_WAIT)
        service = next(int(line) for line in received.split(b"\n") if line.isdigit())
        parent.kill()
        parent.wait()
        deadline = time.monotonic() + LINE_WAIT
        while True:
            pid, status = os.waitpid(service, os.WNOHANG)
            if pid == service:
                break
            check(time.monotonic() < deadline, f"the service still runs {LINE_WAIT} s after its parent died")
            time.sleep(0.05)
        service = None
        check(os.waitstatus_to_exitcode(status) == 0, f"exit status {os.waitstatus_to_exitcode(status)}")
        check(not port_listening(), "port 7777 still listening")
        rest = b""
        while chunk := os.read(read_end, 65536):
            rest += chunk
        check(b"face-scan-service: the parent process ended" in rest, f"output {rest[-300:]!r}")
    finally:
        if service is not None:
            os.kill(service, signal.SIGKILL)
            os.waitpid(service, 0)
        os.close(read_end)
        os.close(stdin_write)


def output_order(env):
    """Standard output and standard error sent to one file (2>&1) keep the
    order in which the service wrote them: "Stream is closed", then the line
    that says why."""
    out = os.path.join(env.temp, "both.txt")
    for attempt in range(20):  # two relays put them in the wrong order about one run in three
        with open(out, "wb") as both:
            status = subprocess.run([env.service], cwd=env.run_dir(), stdout=both,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    env=dict(os.environ, CAPTURE_SOURCE=os.path.join(env.temp, "missing.avi"))).returncode
        with open(out) as both:
            lines = both.read().splitlines()
        check(status == 255, f"exit status {status}")
        check(len(lines) == 2 and lines[0] == "Stream is closed" and
              lines[1].startswith("face-scan-service: "), f"run {attempt}: {lines}")


def pulse_video_usage(env):
    """The pulse-video tool's usage line says what FACE is and where the
    photos are."""
    result = subprocess.run([env.pulse_video], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    check(result.returncode == 2, f"exit status {result.returncode}")
    check("face01" in result.stderr and "faces" in result.stderr and ".pts" in result.stderr,
          f"usage: {result.stderr!r}")


def run_script(env):
    """scripts/run.sh: --help is help; the stream is announced only once the
    service listens, never for a service that did not start; --demo plays a
    generated face video without a camera."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                          "run.sh")
    help_run = subprocess.run(["bash", script, "--help"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    check(help_run.returncode == 0 and help_run.stdout.startswith("usage:")
          and "--demo" in help_run.stdout, f"--help: {help_run.returncode} {help_run.stdout!r}")

    run_dir = os.path.join(env.temp, "run")  # run.sh fills nn_models/ here
    script_env = {"FACESCAN_BIN": os.path.dirname(env.service), "FACESCAN_RUN_DIR": run_dir,
                  "FACESCAN_SHARED_DIR": env.shared}
    announce = "run.sh: live stream at http://localhost:7777/"

    not_video = os.path.join(env.temp, "not_a_video.avi")
    with open(not_video, "w") as out:
        out.write("plain text")
    with Service("bash", env.temp, args=(script, not_video), extra_env=script_env) as svc:
        check(svc.proc.wait(timeout=120) == 255, f"exit status {svc.proc.returncode}, not 255")
        # Read to its end, which the announcer holds until it has given up.
        errors = svc.stderr()
        check(announce not in errors, f"announced a stream that never ran: {errors!r}")

    for args in ((env.pulse(),), ("--demo",)):
        with Service("bash", env.temp, args=(script, *args), extra_env=script_env) as svc:
            svc.expect("ZEMQORD started", STARTUP_WAIT)
            deadline = time.monotonic() + LINE_WAIT
            while announce not in svc.stderr_so_far():
                check(time.monotonic() < deadline,
                      f"{args}: no announcement: {svc.stderr_so_far()!r}")
                time.sleep(0.1)
            check(port_listening(), f"{args}: announced, but port 7777 is not listening")
            if args == ("--demo",):
                svc.start_scan()
                results = results_until(svc, lambda r: r.status in (0, 2))
                check(len(results) < 300, "the demo face was not accepted within 300 frames")
            check(svc.shutdown() == 0, f"{args}: exit status after /shutdown is not 0")
            check(svc.stderr().count(announce) == 1, f"{args}: {svc.stderr()!r}")


if __name__ == "__main__":
    main({
        "scan_protocol": scan_protocol,
        "shutdown_during_scan": shutdown_during_scan,
        "no_camera": no_camera,
        "stdin_edge_cases": stdin_edge_cases,
        "stdin_flags": stdin_flags,
        "small_frames": small_frames,
        "missing_model": missing_model,
        "camera_lost": camera_lost,
        "damaged_frame": damaged_frame,
        "opencv_writer_video": opencv_writer_video,
        "port_taken": port_taken,
        "heart_rate": heart_rate,
        "video_end": video_end,
        "arguments": arguments,
        "example_parent": example_parent,
        "browser_view": browser_view,
        "descriptor_flood": descriptor_flood,
        "server_failure": server_failure,


        "closed_descriptors": closed_descriptors,
        "stdout_not_read": stdout_not_read,
        "command_timing": command_timing,
        "damaged_models": damaged_models,
        "out_of_descriptors": out_of_descriptors,
        "camera_messages": camera_messages,
        "camera_stall": camera_stall,
        "parent_dies": parent_dies,
        "output_order": output_order,
        "pulse_video_usage": pulse_video_usage,
        "run_script": run_script,
    })
