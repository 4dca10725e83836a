#!/usr/bin/env python3
"""Cost of the running face-scan service at 1280 x 720, 30 frames/s.

Usage: service_bench.py SERVICE PULSE_VIDEO SHARED_DIR [SECONDS]

Plays a pulse video as the camera and measures, from /proc, over SECONDS
(default 20) of steady running:
  - idle: streaming with no scan and no viewer: processor use of the whole
    process (in cores) and of the service thread;
  - scan: the same with a face scan running.
The service thread does the whole road of a frame (capture copy, colour swap,
mirror, oval, scan, JPEG encoding, publish); its CPU time per frame is the
per-frame cost. The 10 ms pause after each frame costs no CPU time. The file
decoder that stands in for the camera runs on a thread of its own and is
reported apart.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests", "service"))
from service_harness import FrameResult, Service, check  # noqa: E402
from service_harness import Environment  # noqa: E402

FPS = 30
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat_path):
    """User + system CPU seconds from a /proc stat file."""
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def thread_cpu(pid):
    """CPU seconds per thread id."""
    base = f"/proc/{pid}/task"
    return {int(tid): cpu_seconds(f"{base}/{tid}/stat") for tid in os.listdir(base)}


def measure(svc, seconds, count_frames=None):
    """Processor use over `seconds`; count_frames() returns frames seen so far,
    or None to assume the video's rate."""
    pid = svc.proc.pid
    before, t0 = thread_cpu(pid), time.monotonic()
    frames0 = count_frames() if count_frames else 0
    time.sleep(seconds)
    after, wall = thread_cpu(pid), time.monotonic() - t0
    frames = (count_frames() - frames0) if count_frames else FPS * wall
    used = {tid: after[tid] - before.get(tid, 0.0) for tid in after}
    main_thread = used.pop(pid)
    reader = max(used.values(), default=0.0)  # the file decoder is the busiest other thread
    return {
        "wall s": wall,
        "frames": frames,
        "frames/s": frames / wall,
        "process cores": (main_thread + sum(used.values())) / wall,
        "service thread cores": main_thread / wall,
        "service thread ms/frame": 1000.0 * main_thread / frames if frames else float("nan"),
        "video decoder cores": reader / wall,
    }


def report(name, figures):
    print(f"{name}:")
    for key, value in figures.items():
        print(f"  {key:26s} {value:10.3f}")


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(f"usage: {sys.argv[0]} SERVICE PULSE_VIDEO SHARED_DIR [SECONDS]")
    seconds = float(sys.argv[4]) if len(sys.argv) == 5 else 20.0
    env = Environment(sys.argv[:4] + ["bench"])
    try:
        video = env.pulse(bpm=72, seconds=30, fps=FPS, size="1280x720")
        with Service(env.service, env.run_dir(), video) as svc:
            svc.wait_started()
            time.sleep(2.0)
            report("streaming, no scan, no viewer", measure(svc, seconds))

            svc.start_scan()
            seen = []

            def collect():
                while True:
                    line = svc.line_or_none(timeout=0)
                    if line is None:
                        return len(seen)
                    seen.append(FrameResult(line))

            time.sleep(2.0)  # past the model load and the first detection
            collect()
            report("streaming with a face scan", measure(svc, seconds, collect))
            print(f"  last result line: {seen[-1].line}")
            check(svc.shutdown() == 0, "exit status after /shutdown is not 0")
    finally:
        env.cleanup()


if __name__ == "__main__":
    main()
