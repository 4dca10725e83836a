#!/usr/bin/env python3
"""The running face-scan service beside an ffmpeg pipeline, both at once.

Usage: service_bench.py SERVICE PULSE_VIDEO SHARED_DIR [SECONDS [SERVICE ...]]

Further SERVICE binaries (another build, say the one before a change) are
measured in the same run, one after the other, after the first.

Two 1280 x 720, 30 frames/s MJPEG videos, each served as MJPEG over HTTP to
one viewer on this machine by both processes running side by side:
  - "pattern": ffmpeg's testsrc pattern coded 4:4:4 (no face in it);
  - "face": a pulse video of a face (pulse-video), coded 4:2:0.
The two processes:
  - the service (capture layer playing the file, oval, JPEG quality 90,
    publish), idle and then with a face scan running (on the pattern video a
    scan with no face in view);
  - ffmpeg decoding the file in real time (-re), re-encoding it as MJPEG and
    serving it (-f mpjpeg -listen 1), its bit rate set so that its parts carry
    the service's bytes per part (checked: within 5 %), so neither does less
    coding work by writing smaller pictures.
The peer runs during both of the service's windows and is measured in the
same window as the idle service, so a busy machine weighs on both alike.
For each, over SECONDS (default 20) of steady running, from /proc and from the
viewer's side:
  - CPU ms per published part: user + system time of the whole process
    (every thread: file decoding included) per part the viewer received;
  - published parts/s as the viewer receives them;
  - minor page faults per published part;
  - latency, capture to viewer, absolute: each frame of the video carries its
    index as a row of black and white blocks at the top, so the viewer knows
    which frame k it got and when. Frame k is due k / 30 s after the video's
    start, an instant neither process reports. For the service it is taken as
    the last time the service opened the video file before its first frame
    (seen through inotify), just before its capture layer starts the video's
    clock; for ffmpeg as the viewer's connection, which its -listen waits for
    before its -re clock starts. Either marker comes before the clock starts,
    so the figures can only be high, by what each does between the two. Frames after the video's first loop are left out
    (the reopening shifts their due time). The quickest frame's latency (the
    floor: one frame's decoding, coding and sending) is given beside them.
The scan's start is measured too, STARTS times, each start replacing the
scan before it: the longest gap between two parts the viewer receives from
the start command until 2 s after it (the picture freezes while the engine
loads its models and meets the first frame).
The summary gives per service: idle CPU per part against ffmpeg's on both
videos (target at most 0.8), parts/s idle and scanning with and without a
face (target 30), the CPU of a scan with no face against one with a face,
per part (target at most 1.5) and per second (the two differ when the scans
publish at different rates), the latency, and the freeze at a scan's start
(target at most 0.7 s).
"""

import ctypes
import os
import re
import select
import struct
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
BYTES_MATCHED = 0.05  # largest difference in bytes per part between the two
BYTES_AIMED = 0.03    # a window further off than this is measured again
STARTS = 3            # scan starts measured per video

# The frame index: 16 bits, least significant first, as 40 x 40 blocks along
# the top-left edge of the video (the top-right edge once the service mirrors).
BITS, BLOCK = 16, 40


def stamp_frame_indices(source_args, dst, pixel_format):
    """An MJPEG video of the source (ffmpeg input arguments) with each frame's
    index drawn into it, its chroma as `pixel_format` gives it."""
    boxes = [f"drawbox=x=0:y=0:w={BITS * BLOCK}:h={BLOCK}:color=black:t=fill"]
    boxes += [f"drawbox=x={BLOCK * b}:y=0:w={BLOCK}:h={BLOCK}:color=white:t=fill:"
              f"enable='mod(floor(n/{1 << b})\\,2)'" for b in range(BITS)]
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *source_args,
                    "-vf", ",".join(boxes), "-pix_fmt", pixel_format,
                    "-c:v", "mjpeg", "-q:v", "2", dst], check=True)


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


class OpenWatch:
    """The monotonic times at which any process opens a file (inotify)."""

    IN_OPEN = 0x20
    EVENT = struct.Struct("iIII")  # watch, mask, cookie, name length

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        check(self.fd >= 0, f"inotify: {os.strerror(ctypes.get_errno())}")
        check(libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_OPEN) >= 0,
              f"inotify on {path}: {os.strerror(ctypes.get_errno())}")
        self.opens = []
        self.stopping = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stopping:
            if not select.select([self.fd], [], [], 0.1)[0]:
                continue
            data = os.read(self.fd, 4096)
            now = time.monotonic()
            offset = 0
            while offset < len(data):
                _, mask, _, length = self.EVENT.unpack_from(data, offset)
                offset += self.EVENT.size + length
                if mask & self.IN_OPEN:
                    self.opens.append(now)

    def last_open_before(self, instant):
        """The last open seen before `instant`; stops watching."""
        self.stopping = True
        self.thread.join()
        os.close(self.fd)
        opens = [t for t in self.opens if t <= instant]
        check(opens, "the video was not seen opened")
        return opens[-1]


def process_stat(pid):
    """(CPU seconds of every thread, minor page faults) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK, int(fields[7])


def main_thread_cpu(pid):
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def measure(processes, seconds):
    """Figures over the same `seconds` for each (pid, viewer) of `processes`
    (by name); also each one's window of parts, for the latency."""
    before = {name: (process_stat(pid), main_thread_cpu(pid), viewer.count())
              for name, (pid, viewer) in processes.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    figures, windows = {}, {}
    for name, (pid, viewer) in processes.items():
        (cpu0, faults0), main0, first = before[name]
        (cpu1, faults1), main1, last = process_stat(pid), main_thread_cpu(pid), viewer.count()
        parts = max(last - first, 1)
        figures[name] = {
            "published parts/s": parts / wall,
            "CPU ms/part, process": 1000.0 * (cpu1 - cpu0) / parts,
            "CPU ms/part, main thread": 1000.0 * (main1 - main0) / parts,
            "process cores": (cpu1 - cpu0) / wall,
            "minor faults/part": (faults1 - faults0) / parts,
            "JPEG kB/part": sum(len(p[1]) for p in viewer.parts[first:last]) / parts / 1000.0,
        }
        windows[name] = (first, last)
    return figures, windows


def lags(viewer, window, mirrored, scratch, origin):
    """Seconds each frame of the window arrived after it was due: frame k at
    `origin` (monotonic time of the video's start) + k / 30 s. Read from the
    viewer's first part on, so that frames after a loop of the video, whose
    due time the reopening shifts, are known and left out."""
    parts = viewer.parts[:window[1]]
    with open(scratch, "wb") as f:
        for _, jpeg in parts:
            f.write(jpeg)
    indices = frame_indices(scratch, len(parts), mirrored)
    result, previous = [], -1
    for position, ((arrived, _), index) in enumerate(zip(parts, indices)):
        if index < previous:
            break
        previous = index
        if position >= window[0]:
            result.append(arrived - origin - index / FPS)
    return result


def latency_figures(window_lags):
    """Latency p50, p99 and the quickest frame's, in ms."""
    latency = sorted(1000.0 * lag for lag in window_lags)
    if not latency:
        return float("nan"), float("nan"), float("nan")
    return (statistics.median(latency), latency[min(len(latency) - 1, int(0.99 * len(latency)))],
            latency[0])


def longest_gap(viewer, since, until):
    """The longest time in s between two parts the viewer received, the later
    of them arriving between `since` and `until` (monotonic times)."""
    arrivals = [arrived for arrived, _ in viewer.parts]
    gaps = [later - earlier for earlier, later in zip(arrivals, arrivals[1:])
            if since < later <= until]
    return max(gaps, default=float("nan"))


def report(name, figures, latency):
    print(f"  {name}:")
    for key, value in figures.items():
        print(f"    {key:28s} {value:9.2f}")
    print(f"    {'latency ms p50 / p99 / min':28s} {latency[0]:9.1f} / {latency[1]:.1f} / "
          f"{latency[2]:.1f}")


class Peer:
    """ffmpeg decoding the video in real time, coding MJPEG at `bits_per_s`
    and serving it to one viewer."""

    def __init__(self, video, bits_per_s):
        self.started = None  # when the viewer got in: ffmpeg's -re clock starts then
        self.proc = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", video,
             "-c:v", "mjpeg", "-b:v", str(int(bits_per_s)), "-f", "mpjpeg", "-listen", "1",
             f"http://127.0.0.1:{PEER_PORT}/"], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.viewer = Viewer(PEER_PORT, "/")
                self.started = time.monotonic()
                break
            except OSError:
                check(time.monotonic() < deadline, "ffmpeg does not listen")
                time.sleep(0.05)

    def close(self):
        self.viewer.close()
        self.proc.kill()
        self.proc.wait()


def peer_bit_rate(video, part_bytes, scratch):
    """The ffmpeg bit rate whose parts carry `part_bytes` on this video: its
    rate control is asked for that, and corrected once by what it gave on the
    first 4 s."""
    rate = part_bytes * 8 * FPS
    for _ in range(2):
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", video,
                        "-t", "4", "-c:v", "mjpeg", "-b:v", str(int(rate)), "-f", "mjpeg",
                        scratch], check=True)
        given = os.path.getsize(scratch) / (4 * FPS)
        rate *= part_bytes / given
    return rate


def scan_statuses(results):
    counts = {}
    for r in results:
        counts[r.status] = counts.get(r.status, 0) + 1
    return ", ".join(f"{status}: {count}" for status, count in sorted(counts.items()))


def run_side_by_side(env, binary, video, seconds, scratch):
    """The service and the peer on one video: idle, both measured at once,
    then a scan. Returns the figures the summary needs."""
    deadline = time.monotonic() + 120
    while port_listening():  # another run on this machine holds the port
        check(time.monotonic() < deadline, f"port {PORT} stays taken")
        time.sleep(1.0)
    opened = OpenWatch(video)
    with Service(binary, env.run_dir(), video) as svc:
        svc.wait_started()
        started = opened.last_open_before(time.monotonic())
        viewer = Viewer(PORT, "/")
        time.sleep(2.0)
        sample = viewer.parts[-30:]
        part_bytes = sum(len(p[1]) for p in sample) / max(len(sample), 1)
        rate = peer_bit_rate(video, part_bytes, scratch)
        peer = Peer(video, rate)
        try:
            # The parts of a window can differ in bytes from those the rate
            # was set on: the window is measured again at a corrected rate.
            for attempt in range(3):
                time.sleep(2.0)
                idle, idle_windows = measure(
                    {"service": (svc.proc.pid, viewer), "ffmpeg": (peer.proc.pid, peer.viewer)},
                    seconds)
                size = "JPEG kB/part"
                matched = idle["ffmpeg"][size] / idle["service"][size]
                if abs(matched - 1) <= BYTES_AIMED or attempt == 2:
                    break
                peer.close()
                rate /= matched
                peer = Peer(video, rate)

            freezes = []
            for _ in range(STARTS):
                start_command = time.monotonic()
                svc.start_scan()
                time.sleep(max(0.0, start_command + 2.0 - time.monotonic()))
                freezes.append(longest_gap(viewer, start_command, start_command + 2.0))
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
            time.sleep(1.0)  # past the first detection
            scanned = len(seen)
            scan, scan_windows = measure({"service": (svc.proc.pid, viewer)}, seconds)
            statuses = scan_statuses(seen[scanned:])
        finally:
            peer.close()
        viewer.close()
        check(svc.shutdown() == 0, "exit status after /shutdown is not 0")
    idle_latency = latency_figures(lags(viewer, idle_windows["service"], True, scratch, started))
    scan_latency = latency_figures(lags(viewer, scan_windows["service"], True, scratch, started))
    peer_latency = latency_figures(
        lags(peer.viewer, idle_windows["ffmpeg"], False, scratch, peer.started))
    report("service, streaming, no scan", idle["service"], idle_latency)
    report("ffmpeg in the same window: decode, MJPEG, serve", idle["ffmpeg"], peer_latency)
    report("service, streaming with a face scan", scan["service"], scan_latency)
    print(f"    frame statuses in the window  {statuses}")
    print(f"    {'freeze at the starts, ms':28s} "
          f"{' '.join(f'{1000.0 * f:.0f}' for f in freezes)}")
    key, size = "CPU ms/part, process", "JPEG kB/part"
    bytes_ratio = idle["ffmpeg"][size] / idle["service"][size]
    print(f"  idle service / ffmpeg, {key}: {idle['service'][key] / idle['ffmpeg'][key]:.2f} "
          f"(bytes per part ffmpeg / service {bytes_ratio:.3f}"
          f"{'' if abs(bytes_ratio - 1) <= BYTES_MATCHED else ', NOT MATCHED within 5 %'})")
    return {"idle ratio": idle["service"][key] / idle["ffmpeg"][key],
            "bytes ratio": bytes_ratio,
            "idle parts/s": idle["service"]["published parts/s"],
            "scan parts/s": scan["service"]["published parts/s"],
            "scan CPU ms/part": scan["service"][key],
            "scan cores": scan["service"]["process cores"],
            "idle latency": idle_latency, "scan latency": scan_latency,
            "peer latency": peer_latency, "freezes": freezes}


def summary(binary, pattern, face):
    print(f"{binary}:")
    print(f"  idle CPU per part / ffmpeg's (target <= 0.8): pattern 4:4:4 "
          f"{pattern['idle ratio']:.2f}, face 4:2:0 {face['idle ratio']:.2f}")
    print(f"  bytes per part ffmpeg / service: pattern {pattern['bytes ratio']:.3f}, "
          f"face {face['bytes ratio']:.3f}")
    print(f"  published parts/s (target 30): idle pattern {pattern['idle parts/s']:.1f}, "
          f"idle face {face['idle parts/s']:.1f}, scanning a face {face['scan parts/s']:.1f}, "
          f"scanning with no face {pattern['scan parts/s']:.1f}")
    print(f"  scan CPU ms per part: with a face {face['scan CPU ms/part']:.1f}, "
          f"with no face {pattern['scan CPU ms/part']:.1f}, no face / face "
          f"{pattern['scan CPU ms/part'] / face['scan CPU ms/part']:.2f} (target <= 1.5)")
    print(f"  scan CPU per second (cores): with a face {face['scan cores']:.2f}, "
          f"with no face {pattern['scan cores']:.2f}, no face / face "
          f"{pattern['scan cores'] / face['scan cores']:.2f}")
    print("  latency ms, capture to viewer, absolute (p50 / p99 / quickest frame):")
    for name, figures in (("pattern", pattern), ("face", face)):
        print(f"    {name}: idle {'{:.1f} / {:.1f} / {:.1f}'.format(*figures['idle latency'])}, "
              f"scanning {'{:.1f} / {:.1f} / {:.1f}'.format(*figures['scan latency'])}, "
              f"ffmpeg {'{:.1f} / {:.1f} / {:.1f}'.format(*figures['peer latency'])}")
    print(f"  freeze at a scan's start, ms, least / median / most of {STARTS} (target <= 700): "
          + ", ".join(f"{name} {1000.0 * min(f):.0f} / {1000.0 * statistics.median(f):.0f} / "
                      f"{1000.0 * max(f):.0f}"
                      for name, f in (("pattern", pattern["freezes"]), ("face", face["freezes"]))))


def main():
    if len(sys.argv) < 4:
        sys.exit(f"usage: {sys.argv[0]} SERVICE PULSE_VIDEO SHARED_DIR [SECONDS [SERVICE ...]]")
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0
    services = [os.path.abspath(p) for p in [sys.argv[1]] + sys.argv[5:]]
    check(shutil.which("ffmpeg") is not None, "ffmpeg is needed as the measuring peer")
    env = Environment(sys.argv[:4] + ["bench"])
    try:
        # Long enough that neither process loops the video while measured.
        length = int(2 * seconds + 25)
        size = f"{WIDTH}x{HEIGHT}"
        videos = {
            "pattern": (["-f", "lavfi", "-i", f"testsrc=size={size}:rate={FPS}:duration={length}"],
                        "yuvj444p"),
            "face": (["-i", env.pulse(bpm=72, seconds=length, fps=FPS, size=size, face=FACE)],
                     "yuvj420p"),
        }
        for name, (source, pixel_format) in videos.items():
            stamp_frame_indices(source, os.path.join(env.temp, f"{name}.avi"), pixel_format)
        scratch = os.path.join(env.temp, "received.mjpeg")
        print(f"{size} at {FPS} frames/s, {seconds:g} s per figure, one viewer each; "
              f"load average before: {os.getloadavg()[0]:.1f}")
        results = {}
        for binary in services:
            for name in videos:
                print(f"{binary}, {name} video:")
                results[(binary, name)] = run_side_by_side(
                    env, binary, os.path.join(env.temp, f"{name}.avi"), seconds, scratch)
        print("summary")
        for binary in services:
            summary(binary, results[(binary, "pattern")], results[(binary, "face")])
    finally:
        env.cleanup()


if __name__ == "__main__":
    main()
