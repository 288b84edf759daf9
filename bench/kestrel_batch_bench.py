#!/usr/bin/env python3
"""Times `kestrel ... /Batch` on the first signal of a generated 24-hour recording against
`cat FILE > /dev/null`, in whole processes run alternately, and prints one table: kestrel, cat,
their ratio, every pair, each pass, the start and end of the program, the peak resident memory
and the load average; then a cold-read row, the signals row (six signals in one run against six
one-signal runs one after another) and the cohort row (nights per minute).

    bench/kestrel_batch_bench.py [--build build] [--runs 9] [--hours 24] [--channels 20]
                                 [--rate 256] [--cpus LIST] [--compare KESTREL] [--folder DIR]
                                 [--no-cold] [--no-signals] [--signals 1,4,7,10,13,16]
                                 [--no-cohort] [--cohort-nights 20] [--cohort-hours 8] [--keep]

The recording (about 885 MB for the defaults) is written by `kestrel-tool generate` into a
temporary folder that is removed afterwards (unless --keep; --folder reuses or keeps the
recordings in DIR). Both programs read the file from the page cache after a first warm-up
read, so the ratio compares the work of the analysis with a plain copy of the file. Medians
are given with every pair, since a loaded machine makes both times noisy: read the load
average before comparing figures from two machines.

The state of the page cache changes what cat takes: for the same 885 MB night in the cache,
0.04 s to 0.2 s on the machines measured here (right after the file was written, for
instance). The bench drops the recording from the cache and reads it back once before the
pairs, so that every run starts from the same state; cat's times are printed beside kestrel's.

--cpus runs both programs under `taskset -c LIST` (for instance 0,1 for a 2-core machine).
--compare KESTREL times a second kestrel binary (an older build) in the same alternation and
checks that its results are byte-identical.

The cold row drops the recording's pages from the page cache before each run with
posix_fadvise(POSIX_FADV_DONTNEED), which needs no privileges; the row says when the cache
could not be dropped (a cold cat no slower than a warm one). The cohort row runs the workflow
(workflow/Snakefile, profile workflow/profiles/local) on --cohort-nights generated nights of
--cohort-hours each, with all cores, and reports nights per minute.

The signals row runs `kestrel` once with the list --signals (results named with {n}) and the
same signals in one-signal runs one after another, alternately, and reports the wall and CPU
times (user + system, from the rusage of the child) of both, their ratios, the peak resident
memory of the list run and the load average; it checks that every results file of the list is
byte-identical to its one-signal run's.
"""

import argparse
import filecmp
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"  # the time package; without it the peak memory is not reported

PASS_NAMES = [
    ("Computing SU and SS...", "pass 1 (SU/SS)"),
    ("Detecting piB from SS and SU signals...", "pass 2 (piB)"),
    ("Computing artifact traces...", "pass 3 (artefacts)"),
    ("Smoothing SS and SU...", "pass 4 (smoothing)"),
    ("Detecting MC events...", "pass 5 (MC events)"),
    ("Resmoothing SU and SS rejecting MC events...", "pass 6 (resmoothing)"),
    ("Computing SSP, SS0 and MC...", "pass 7 (final)"),
]


def run_process(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, usage_of=None):
    """Runs command; answers (seconds, exit code, its rusage's peak resident KiB, stderr). That
    peak includes the Python process the child was forked from: see peak_memory. usage_of, a
    list, receives the child's CPU seconds (user + system)."""
    err = subprocess.PIPE if stderr == subprocess.PIPE else stderr
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=stdout, stderr=err, text=True)
    captured = process.stderr.read() if err == subprocess.PIPE else ""
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if usage_of is not None:
        usage_of.append(usage.ru_utime + usage.ru_stime)
    return seconds, process.returncode, usage.ru_maxrss, captured


def peak_memory(command):
    """The peak resident memory of command in MiB, from GNU time in a run of its own: the
    rusage of a child of this program also counts the pages of the Python process it was forked
    from before it started the program (about 25 MiB)."""
    if not os.access(GNU_TIME, os.X_OK):
        return "n/a"
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run([GNU_TIME, "-f", "%M", "-o", out.name] + command,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return f"{int(out.read().split()[-1]) / 1024:.1f}"
        except (IndexError, ValueError):
            return "n/a"


def load_average():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def drop_from_cache(path):
    with open(path, "rb") as f:
        os.fsync(f.fileno())
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)


def resident_fraction(path):
    """The part of the file in the page cache, from util-linux fincore; None without it."""
    if not shutil.which("fincore"):
        return None
    result = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path],
                            capture_output=True, text=True)
    try:
        return int(result.stdout.split()[0]) / max(1, os.path.getsize(path))
    except (IndexError, ValueError):
        return None


def generate(tool, path, hours, channels, rate, seed=1):
    if os.path.exists(path):
        return
    subprocess.run([tool, "generate", path, "--hours", str(hours), "--channels", str(channels),
                    "--rate", str(rate), "--seed", str(seed)], check=True,
                   stdout=subprocess.DEVNULL)


def pass_times(stderr_text, wall):
    """The seconds of each pass, and of the program's start and end, from the progress stamps."""
    stamps = [(float(m.group(1)), m.group(2))
              for m in re.finditer(r"\[\s*([0-9.]+) s\] (.*)", stderr_text)]
    times = {}
    for i in range(len(stamps) - 1):
        times[stamps[i][1]] = stamps[i + 1][0] - stamps[i][0]
    if stamps and stamps[-1][1] == "End":
        # Before the first stamp (loading, command line, reading the header) and after the
        # last one (freeing everything, exit), plus "Reading EDF inputfile..." up to pass 1.
        times["start and end"] = wall - stamps[-1][0] + times.get("Reading EDF inputfile...", 0)
    return times


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("KESTREL_BUILD_DIR", "build"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--hours", default="24")
    parser.add_argument("--channels", default="20")
    parser.add_argument("--rate", default="256")
    parser.add_argument("--cpus", help="run both programs under taskset -c CPUS")
    parser.add_argument("--compare", help="a second kestrel binary timed in the same pairs")
    parser.add_argument("--folder", help="keep and reuse the recordings in this folder")
    parser.add_argument("--no-cold", action="store_true")
    parser.add_argument("--no-signals", action="store_true")
    parser.add_argument("--signals", default="1,4,7,10,13,16")
    parser.add_argument("--no-cohort", action="store_true")
    parser.add_argument("--cohort-nights", type=int, default=20)
    parser.add_argument("--cohort-hours", default="8")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    kestrel = os.path.abspath(os.path.join(args.build, "app", "kestrel"))
    tool = os.path.abspath(os.path.join(args.build, "tools", "kestrel-tool", "kestrel-tool"))
    for program in (kestrel, tool) + ((args.compare,) if args.compare else ()):
        if not os.access(program, os.X_OK):
            sys.exit(f"missing {program}: build first (scripts/build)")
    binaries = [("kestrel", kestrel)]
    if args.compare:
        binaries.append(("compared", os.path.abspath(args.compare)))
    prefix = ["taskset", "-c", args.cpus] if args.cpus else []

    folder = os.path.abspath(args.folder) if args.folder else tempfile.mkdtemp(
        prefix="kestrel-bench-")
    os.makedirs(folder, exist_ok=True)
    try:
        recording = os.path.join(folder,
                                 f"night-{args.hours}h-{args.channels}ch-{args.rate}Hz.edf")
        print(f"recording: {args.hours} h, {args.channels} channels at {args.rate} Hz", flush=True)
        generate(tool, recording, args.hours, args.channels, args.rate)
        drop_from_cache(recording)
        size = os.path.getsize(recording)
        print(f"  {recording}: {size / 1e6:.1f} MB, dropped from the page cache and read back")
        cat = prefix + ["cat", recording]
        run_process(cat)  # warm the page cache

        def analysis(binary, results):
            return prefix + [binary, recording, "1", results, "1", "1.5", "1.8", "0.01666",
                             "/LP:70", "/HP:0.5", "/Batch"]

        load_before = load_average()
        cats, walls, passes, reference = [], {}, {}, {}
        print(f"pairs (load average {load_before}{', cpus ' + args.cpus if args.cpus else ''}):")
        for run in range(args.runs):
            with open(os.devnull, "wb") as null:
                cat_seconds, _, _, _ = run_process(cat, stdout=null)
            cats.append(cat_seconds)
            line = f"  {run + 1:2d}: cat {cat_seconds:.3f} s"
            for name, binary in binaries:
                results = os.path.join(folder, f"results-{name}.edf")
                seconds, code, _, err = run_process(analysis(binary, results),
                                                       stderr=subprocess.PIPE)
                if code != 0:
                    sys.exit(f"{name} failed ({code}):\n{err}")
                with open(results, "rb") as f:
                    data = f.read()
                if reference.setdefault(name, data) != data:
                    sys.exit(f"the results of {name} differ between runs")
                walls.setdefault(name, []).append(seconds)
                passes.setdefault(name, []).append(pass_times(err, seconds))
                line += f", {name} {seconds:.3f} s ({seconds / cat_seconds:.2f})"
            print(line, flush=True)
        load_after = load_average()
        if args.compare and reference["kestrel"] != reference["compared"]:
            sys.exit("the results of the two binaries differ")

        cat_median = median(cats)
        names = [name for name, _ in binaries]
        width = 26
        print()
        print(f"median of {args.runs} pairs, load average {load_before} before, "
              f"{load_after} after{', cpus ' + args.cpus if args.cpus else ''}")
        print("|" + " " * width + "|" + "|".join(f" {n:>9} " for n in names) + "|")
        print("|" + "-" * width + "|" + "|".join("-" * 11 for _ in names) + "|")

        def row(label, values):
            print(f"| {label:<{width - 1}}|" + "|".join(f" {v:>9} " for v in values) + "|")

        row("kestrel (s)", [f"{median(walls[n]):.3f}" for n in names])
        row("cat (s)", [f"{cat_median:.3f}" for _ in names])
        row("ratio kestrel / cat", [f"{median(walls[n]) / cat_median:.2f}" for n in names])
        row("median of the ratios",
            [f"{median([w / c for w, c in zip(walls[n], cats)]):.2f}" for n in names])
        for key, label in PASS_NAMES:
            row(label + " (s)", [f"{median([p.get(key, 0) for p in passes[n]]):.3f}"
                                 for n in names])
        row("start and end (s)", [f"{median([p.get('start and end', 0) for p in passes[n]]):.3f}"
                                  for n in names])
        peak_results = os.path.join(folder, "results-peak.edf")
        row("peak memory (MiB)", [peak_memory(analysis(b, peak_results)) for _, b in binaries])
        print("results identical in every run" + (" and for both binaries" if args.compare
                                                  else ""))

        if not args.no_cold:
            print()
            cold_cats, warm_cats, cold_runs, resident = [], [], [], []
            for _ in range(3):
                drop_from_cache(recording)
                resident.append(resident_fraction(recording))
                with open(os.devnull, "wb") as null:
                    cold_cats.append(run_process(cat, stdout=null)[0])
                    warm_cats.append(run_process(cat, stdout=null)[0])
                drop_from_cache(recording)
                cold_runs.append(run_process(
                    analysis(kestrel, os.path.join(folder, "results-cold.edf")))[0])
            run_process(cat)
            fractions = [f for f in resident if f is not None]
            if fractions:
                dropped = max(fractions) < 0.05
                how = f"{max(fractions) * 100:.0f} % of the file left in the page cache"
            else:
                dropped = median(cold_cats) > 1.5 * median(warm_cats)
                how = "cold cat against the warm cat right after it"
            print(f"cold read (3 pairs, load average {load_average()}): kestrel "
                  f"{median(cold_runs):.3f} s, cat {median(cold_cats):.3f} s (warm right after: "
                  f"{median(warm_cats):.3f} s), ratio {median(cold_runs) / median(cold_cats):.2f}"
                  f"  [{how}"
                  + ("]" if dropped else "; the page cache could not be dropped here]"))

        if not args.no_signals:
            print()
            signals(args, folder, kestrel, recording, prefix)

        if not args.no_cohort:
            print()
            cohort(args, folder, kestrel, tool, prefix)
    finally:
        if args.keep or args.folder:
            print(f"kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


def signals(args, folder, kestrel, recording, prefix):
    """The signals row: one run over the list against one-signal runs one after another."""
    numbers = args.signals.split(",")
    parameters = ["1", "1.5", "1.8", "0.01666", "/LP:70", "/HP:0.5", "/Batch"]
    listed = os.path.join(folder, "list-{n}.edf")
    list_command = prefix + [kestrel, recording, args.signals, listed] + parameters
    list_walls, list_cpus, one_walls, one_cpus = [], [], [], []
    load = load_average()
    runs = max(3, args.runs // 3)
    print(f"signals {args.signals} (load average {load}"
          f"{', cpus ' + args.cpus if args.cpus else ''}):")
    for run in range(runs):
        cpu = []
        seconds, code, _, err = run_process(list_command, stderr=subprocess.PIPE, usage_of=cpu)
        if code != 0:
            sys.exit(f"the list run failed ({code}):\n{err}")
        list_walls.append(seconds)
        list_cpus.append(cpu[0])
        cpu, wall = [], 0.0
        for n in numbers:
            single = os.path.join(folder, f"single-{n}.edf")
            seconds, code, _, err = run_process(
                prefix + [kestrel, recording, n, single] + parameters, stderr=subprocess.PIPE,
                usage_of=cpu)
            if code != 0:
                sys.exit(f"the one-signal run of {n} failed ({code}):\n{err}")
            wall += seconds
            if not filecmp.cmp(single, listed.replace("{n}", n), shallow=False):
                sys.exit(f"the results of signal {n} differ between the list and its own run")
        one_walls.append(wall)
        one_cpus.append(sum(cpu))
        print(f"  {run + 1:2d}: list {list_walls[-1]:.3f} s wall {list_cpus[-1]:.3f} s CPU, "
              f"{len(numbers)} runs {wall:.3f} s wall {sum(cpu):.3f} s CPU", flush=True)
    peak = peak_memory(list_command)
    lw, lc, ow, oc = (median(v) for v in (list_walls, list_cpus, one_walls, one_cpus))
    print(f"signals row, median of {runs} (load average {load} before, {load_average()} after"
          f"{', cpus ' + args.cpus if args.cpus else ''}): list {lw:.3f} s wall, {lc:.3f} s CPU; "
          f"{len(numbers)} one-signal runs {ow:.3f} s wall, {oc:.3f} s CPU; ratios wall "
          f"{lw / ow:.2f}, CPU {lc / oc:.2f}; peak memory of the list run {peak} MiB; results "
          f"identical")


def cohort(args, folder, kestrel, tool, prefix):
    """The cohort case: the workflow's local profile over generated nights, on all cores, with
    the nights in the page cache."""
    snakemake = shutil.which("snakemake")
    if not snakemake:
        print("cohort: snakemake not found, row skipped")
        return
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    nights = os.path.join(folder, "cohort")
    os.makedirs(nights, exist_ok=True)
    print(f"cohort: generating {args.cohort_nights} nights of {args.cohort_hours} h ...",
          flush=True)
    sheet = os.path.join(nights, "samples.tsv")
    with open(sheet, "w") as f:
        f.write("id\tedf\tsignal\tf0\tb\tfc\trate\tlp\thp\n")
        for n in range(args.cohort_nights):
            name = f"night{n + 1:02d}"
            path = os.path.join(nights, f"{name}.edf")
            generate(tool, path, args.cohort_hours, args.channels, args.rate, seed=n + 1)
            f.write(f"{name}\t{path}\t1\t1\t1.5\t1.8\t0.01666\t70\t0.5\n")
            # Read once, so that the row times the analyses and not the disk (the cold row
            # above covers the disk); nights kept in --folder may have left the page cache.
            run_process(prefix + ["cat", path])
    results = os.path.join(nights, "results")
    shutil.rmtree(results, ignore_errors=True)
    cores = len(os.sched_getaffinity(0))
    command = prefix + [snakemake, "-s", os.path.join(root, "workflow", "Snakefile"),
                        "--profile", os.path.join(root, "workflow", "profiles", "local"),
                        "--cores", str(cores), "--quiet", "--directory", nights,
                        "--config", f"samples={sheet}",
                        f"outdir={results}", f"kestrel={kestrel}", f"kestrel_tool={tool}"]
    load = load_average()
    seconds, code, _, err = run_process(command, stderr=subprocess.PIPE)
    if code != 0:
        print(f"cohort: the workflow failed ({code}):\n{err[-2000:]}")
        return
    print(f"cohort ({args.cohort_nights} nights of {args.cohort_hours} h, {cores} cores, load "
          f"average {load}): {seconds:.1f} s, {args.cohort_nights / seconds * 60:.1f} nights "
          f"per minute")


if __name__ == "__main__":
    main()
