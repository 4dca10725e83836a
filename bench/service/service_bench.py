#!/usr/bin/env python3
"""The running face-scan service beside an ffmpeg pipeline, in one run.

Usage: service_bench.py SERVICE PULSE_VIDEO SHARED_DIR [SECONDS [SERVICE ...]]

Further SERVICE binaries (another build, say the one before a change) are
measured in the same run, one after the other, after the first.

Both play the same 1280 x 720, 30 frames/s video of a face and serve it as
MJPEG over HTTP to one viewer on this machine:
  - the service (capture layer playing the file, oval, JPEG quality 90,
    publish), idle and then with a face scan running;
  - ffmpeg decoding the file in real time (-re), re-encoding it as MJPEG
    (-q:v 2, about quality 90) and serving it (-f mpjpeg -listen 1).
For each, over SECONDS (default 20) of steady running, from /proc and from the
viewer's side:
  - CPU ms per published frame: user + system time of the whole process
    (every thread: file decoding included) per frame the viewer received;
  - published frames/s as the viewer receives them;
  - minor page faults per published frame;
  - latency, capture to viewer: each frame of the video carries its index as a
    row of black and white blocks at the top, so the viewer knows which frame
    k it got and when. Frame k is due k / 30 s after the video's start, an
    instant neither process reports; it is taken from the quickest frame of
    the run, so the figures are the latency above that frame's (which is one
    frame's decoding and encoding, a few ms).
"""

import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests", "service"))
from service_harness import FrameResult, Service, check  # noqa: E402
from service_harness import Environment, PORT, port_listening  # noqa: E402

FPS = 30
WIDTH, HEIGHT = 1280, 720
FACE = "face03"
PEER_PORT = 7778
TICK = os.sysconf("SC_CLK_TCK")

# The frame index: 16 bits, least significant first, as 40 x 40 blocks along
# the top-left edge of the video (the top-right edge once the service mirrors).
BITS, BLOCK = 16, 40


def stamp_frame_indices(src, dst):
    """Copy of the video with each frame's index drawn into it."""
    boxes = [f"drawbox=x=0:y=0:w={BITS * BLOCK}:h={BLOCK}:color=black:t=fill"]
    boxes += [f"drawbox=x={BLOCK * b}:y=0:w={BLOCK}:h={BLOCK}:color=white:t=fill:"
              f"enable='mod(floor(n/{1 << b})\\,2)'" for b in range(BITS)]
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", src,
                    "-vf", ",".join(boxes), "-c:v", "mjpeg", "-q:v", "2", dst], check=True)


def frame_indices(jpeg_path, count, mirrored):
    """The index drawn into each of the `count` JPEGs in the file."""
    result = subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "mjpeg", "-i", jpeg_path,
         "-vf", f"crop={WIDTH}:{BLOCK}:0:0", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        stdout=subprocess.PIPE, check=True)
    band = WIDTH * BLOCK
    check(len(result.stdout) == band * count,
          f"decoded {len(result.stdout) // band} frames of {count}")
    row = BLOCK // 2 * WIDTH
    indices = []
    for f in range(count):
        pixels = result.stdout[f * band + row:f * band + row + WIDTH]
        centres = [BLOCK * b + BLOCK // 2 for b in range(BITS)]
        if mirrored:
            centres = [WIDTH - 1 - x for x in centres]
        threshold = 64 if mirrored else 128  # the service dims the band to half
        indices.append(sum((pixels[x] > threshold) << b for b, x in enumerate(centres)))
    return indices


class Viewer:
    """Reads a multipart JPEG stream, keeping each part and when it arrived."""

    LENGTH = re.compile(rb"content-length:\s*(\d+)\r\n", re.IGNORECASE)

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        self.parts = []  # (monotonic time of the last byte, JPEG bytes)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        raw, data = b"", b""
        chunked = None  # known once the response header is in
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    return
                raw += chunk
                if chunked is None:
                    end = raw.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    chunked = b"transfer-encoding: chunked" in raw[:end].lower()
                    raw = raw[end + 4:]
                if chunked:  # ffmpeg's server sends its stream in chunks
                    while True:
                        size_end = raw.find(b"\r\n")
                        if size_end < 0:
                            break
                        size = int(raw[:size_end].split(b";")[0], 16)
                        if len(raw) < size_end + 2 + size + 2:
                            break
                        data += raw[size_end + 2:size_end + 2 + size]
                        raw = raw[size_end + 2 + size + 2:]
                else:
                    data, raw = data + raw, b""
                while True:
                    length = self.LENGTH.search(data)
                    if length is None:
                        break
                    start = data.find(b"\r\n\r\n", length.start())
                    if start < 0:
                        break
                    start += 4
                    end = start + int(length.group(1))
                    if len(data) < end:
                        break
                    self.parts.append((time.monotonic(), data[start:end]))
                    data = data[end:]
        except OSError:
            return

    def count(self):
        return len(self.parts)

    def close(self):
        self.sock.close()


def process_stat(pid):
    """(CPU seconds of every thread, minor page faults) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK, int(fields[7])


def main_thread_cpu(pid):
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def measure(pid, viewer, seconds):
    """Figures over `seconds`; keeps the window's parts for the latency."""
    cpu0, faults0 = process_stat(pid)
    main0, first, t0 = main_thread_cpu(pid), viewer.count(), time.monotonic()
    time.sleep(seconds)
    cpu1, faults1 = process_stat(pid)
    main1, last, wall = main_thread_cpu(pid), viewer.count(), time.monotonic() - t0
    frames = max(last - first, 1)
    return {
        "published frames/s": frames / wall,
        "CPU ms/frame, process": 1000.0 * (cpu1 - cpu0) / frames,
        "CPU ms/frame, main thread": 1000.0 * (main1 - main0) / frames,
        "process cores": (cpu1 - cpu0) / wall,
        "minor faults/frame": (faults1 - faults0) / frames,
        "JPEG kB": sum(len(p[1]) for p in viewer.parts[first:last]) / frames / 1000.0,
    }, (first, last)


def lags(viewer, window, mirrored, scratch):
    """Seconds each frame of the window arrived after its place on the video's
    timeline (origin unknown); frames after a loop of the video are left out."""
    parts = viewer.parts[window[0]:window[1]]
    with open(scratch, "wb") as f:
        for _, jpeg in parts:
            f.write(jpeg)
    indices = frame_indices(scratch, len(parts), mirrored)
    result, previous = [], -1
    for (arrived, _), index in zip(parts, indices):
        if index < previous:
            break
        previous = index
        result.append(arrived - index / FPS)
    return result


def report(name, figures, window_lags, origin):
    print(f"{name}:")
    if window_lags is None:
        for key, value in figures.items():
            print(f"  {key:28s} {value}")
        return
    for key, value in figures.items():
        print(f"  {key:28s} {value:9.2f}")
    latency = sorted(1000.0 * (lag - origin) for lag in window_lags)
    if latency:
        p99 = latency[min(len(latency) - 1, int(0.99 * len(latency)))]
        print(f"  {'latency ms p50 / p99':28s} {statistics.median(latency):9.1f} / {p99:.1f}")


def run_service(env, binary, video, seconds, scratch):
    deadline = time.monotonic() + 120
    while port_listening():  # another run on this machine holds the port
        check(time.monotonic() < deadline, f"port {PORT} stays taken")
        time.sleep(1.0)
    with Service(binary, env.run_dir(), video) as svc:
        svc.wait_started()
        viewer = Viewer(PORT, "/")
        time.sleep(2.0)
        idle, idle_window = measure(svc.proc.pid, viewer, seconds)

        svc.start_scan()
        seen = []

        def drain():
            while True:
                line = svc.line_or_none(timeout=0.5)
                if line is None:
                    if svc.proc.poll() is not None:
                        return
                    continue
                if line.startswith("ZEMQORD frameProcRes"):
                    seen.append(FrameResult(line))

        threading.Thread(target=drain, daemon=True).start()
        time.sleep(3.0)  # past the model load and the first detection
        scan, scan_window = measure(svc.proc.pid, viewer, seconds)
        measured = sum(1 for r in seen if r.status == 0)
        viewer.close()
        check(svc.shutdown() == 0, "exit status after /shutdown is not 0")
    idle_lags = lags(viewer, idle_window, True, scratch)
    scan_lags = lags(viewer, scan_window, True, scratch)
    origin = min(idle_lags + scan_lags)
    report(f"{binary}, streaming, no scan", idle, idle_lags, origin)
    report(f"{binary}, streaming with a face scan", scan, scan_lags, origin)
    print(f"  result lines {len(seen)}, of them measured (status 0) {measured}")
    return idle


def run_ffmpeg(video, seconds, scratch):
    peer = subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", video,
         "-c:v", "mjpeg", "-q:v", "2", "-f", "mpjpeg", "-listen", "1",
         f"http://127.0.0.1:{PEER_PORT}/"], stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                viewer = Viewer(PEER_PORT, "/")
                break
            except OSError:
                check(time.monotonic() < deadline, "ffmpeg does not listen")
                time.sleep(0.05)
        time.sleep(2.0)
        figures, window = measure(peer.pid, viewer, seconds)
        viewer.close()
    finally:
        peer.kill()
        peer.wait()
    window_lags = lags(viewer, window, False, scratch)
    report("ffmpeg: decode, MJPEG -q:v 2, serve", figures, window_lags, min(window_lags))
    return figures


def main():
    if len(sys.argv) < 4:
        sys.exit(f"usage: {sys.argv[0]} SERVICE PULSE_VIDEO SHARED_DIR [SECONDS [SERVICE ...]]")
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0
    services = [os.path.abspath(p) for p in [sys.argv[1]] + sys.argv[5:]]
    check(shutil.which("ffmpeg") is not None, "ffmpeg is needed as the measuring peer")
    env = Environment(sys.argv[:4] + ["bench"])
    try:
        # Long enough that neither process loops the video while measured.
        length = int(2 * seconds + 20)
        video = os.path.join(env.temp, "stamped.avi")
        stamp_frame_indices(env.pulse(bpm=72, seconds=length, fps=FPS,
                                      size=f"{WIDTH}x{HEIGHT}", face=FACE), video)
        scratch = os.path.join(env.temp, "received.mjpeg")
        print(f"{WIDTH}x{HEIGHT} at {FPS} frames/s, {FACE}, {seconds:g} s per figure, "
              f"one viewer; load average before: {os.getloadavg()[0]:.1f}")
        peer = run_ffmpeg(video, seconds, scratch)
        key = "CPU ms/frame, process"
        ratios = {}
        for binary in services:
            idle = run_service(env, binary, video, seconds, scratch)
            ratios[binary] = f"{idle[key] / peer[key]:.2f}"
        report(f"idle service / ffmpeg, {key}", ratios, None, None)
    finally:
        env.cleanup()


if __name__ == "__main__":
    main()
