#!/usr/bin/env python3
"""Times `kestrel ... /Batch` on the first signal of a generated 24-hour recording against
`cat FILE > /dev/null`, alternately, and reports the median ratio, the peak resident memory of
kestrel and the time of each pass.

    bench/kestrel_batch_bench.py [--build build] [--runs 5] [--hours 24] [--channels 20]
                                 [--rate 256] [--keep]

The recording (about 885 MB for the defaults) is written by `kestrel-tool generate` into a
temporary folder that is removed afterwards (unless --keep). Both programs read the file from
the page cache after a first warm-up read, so the ratio compares the work of the analysis with
a plain copy of the file.
"""

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(command, **kwargs):
    start = time.perf_counter()
    result = subprocess.run(command, **kwargs)
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("KESTREL_BUILD_DIR", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--hours", default="24")
    parser.add_argument("--channels", default="20")
    parser.add_argument("--rate", default="256")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    kestrel = os.path.join(args.build, "app", "kestrel")
    tool = os.path.join(args.build, "tools", "kestrel-tool", "kestrel-tool")
    for program in (kestrel, tool):
        if not os.access(program, os.X_OK):
            sys.exit(f"missing {program}: build first (scripts/build)")

    folder = tempfile.mkdtemp(prefix="kestrel-bench-")
    try:
        recording = os.path.join(folder, "recording.edf")
        results = os.path.join(folder, "results.edf")
        print(f"generating {args.hours} h, {args.channels} channels at {args.rate} Hz ...",
              flush=True)
        seconds, _ = timed([tool, "generate", recording, "--hours", args.hours, "--channels",
                            args.channels, "--rate", args.rate], check=True)
        size = os.path.getsize(recording)
        print(f"  {size / 1e6:.1f} MB in {seconds:.1f} s")
        with open(os.devnull, "wb") as null:
            subprocess.run(["cat", recording], stdout=null, check=True)  # warm the page cache

        command = [kestrel, recording, "1", results, "1", "1.5", "1.8", "0.01666", "/LP:70",
                   "/HP:0.5", "/Batch"]
        ratios, runs, cats, passes, reference = [], [], [], [], None
        for run in range(args.runs):
            with open(os.devnull, "wb") as null:
                cat_seconds, _ = timed(["cat", recording], stdout=null, check=True)
            before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
            run_seconds, result = timed(command, capture_output=True, text=True)
            if result.returncode != 0:
                sys.exit(f"kestrel failed ({result.returncode}):\n{result.stderr}")
            with open(results, "rb") as f:
                data = f.read()
            if reference is None:
                reference = data
            elif data != reference:
                sys.exit("the results differ between runs")
            stamps = [(float(m.group(1)), m.group(2))
                      for m in re.finditer(r"\[\s*([0-9.]+) s\] (.*)", result.stderr)]
            passes.append([(stamps[i][1], stamps[i + 1][0] - stamps[i][0])
                           for i in range(len(stamps) - 1)])
            cats.append(cat_seconds)
            runs.append(run_seconds)
            ratios.append(run_seconds / cat_seconds)
            print(f"  run {run + 1}: kestrel {run_seconds:.3f} s, cat {cat_seconds:.3f} s, "
                  f"ratio {ratios[-1]:.2f}", flush=True)
        peak_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        print(f"median ratio kestrel / cat: {statistics.median(ratios):.2f} "
              f"(kestrel {statistics.median(runs):.3f} s, cat {statistics.median(cats):.3f} s)")
        print(f"peak resident memory (largest child process): {peak_kb / 1024:.1f} MiB")
        print("median time of each pass:")
        for i, (name, _) in enumerate(passes[0]):
            print(f"  {statistics.median(p[i][1] for p in passes):7.3f} s  {name}")
        print("results identical in every run")
    finally:
        if args.keep:
            print(f"kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
