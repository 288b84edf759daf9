#!/usr/bin/env python3
"""Shows that the golden test catches a one-byte change and names where it is: runs golden.py
with a program wrapped so that one byte of its output is flipped, and checks the report.

  selftest.py --kestrel PATH --tool PATH --work DIR
"""

import argparse
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Run as the wrapper (FLIP_PROGRAM set): the real program, then one byte of its output flipped,
# in the file named by argument FLIP_ARGUMENT or, without it, in the standard output.
if "FLIP_PROGRAM" in os.environ:
    done = subprocess.run([os.environ["FLIP_PROGRAM"]] + sys.argv[1:], stdout=subprocess.PIPE)
    offset = int(os.environ["FLIP_OFFSET"])
    output = done.stdout
    if "FLIP_ARGUMENT" in os.environ:
        path = Path(sys.argv[int(os.environ["FLIP_ARGUMENT"])])
        data = bytearray(path.read_bytes())
        data[offset] ^= 0x01
        path.write_bytes(data)
    else:
        output = bytearray(output)
        output[offset] ^= 0x01
    sys.stdout.buffer.write(output)
    sys.exit(done.returncode)


def run_golden(args, work, kind, name, wrapped, argument, offset, wanted):
    env = dict(os.environ, FLIP_PROGRAM=getattr(args, wrapped), FLIP_OFFSET=str(offset))
    if argument is not None:
        env["FLIP_ARGUMENT"] = str(argument)
    programs = {"kestrel": args.kestrel, "tool": args.tool}
    programs[wrapped] = str(HERE / "selftest.py")
    done = subprocess.run([sys.executable, str(HERE / "golden.py"), kind, name,
                           "--kestrel", programs["kestrel"], "--tool", programs["tool"],
                           "--work", str(work)], env=env, capture_output=True, text=True)
    report = done.stderr
    problems = []
    if done.returncode == 0:
        problems.append("golden.py passed")
    problems += [f"no '{text}' in the report" for text in wanted if text not in report]
    return problems, report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrel", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    args.kestrel = str(Path(args.kestrel).resolve())
    args.tool = str(Path(args.tool).resolve())
    work = Path(args.work)
    # A results file: 14 signals, records of 1800 s with one 2-byte sample per signal and second.
    header, record = 256 * 15, 14 * 1800 * 2
    cases = [
        # (what, kind, row, wrapped program, argument holding the file, offset, report texts)
        ("a sample of SS in second 1900", "results", "n256-sw", "kestrel", 3,
         header + record + 1800 * 2 + 100 * 2, ["signal 2 (SS uV**2/x), record 1, second 1900",
                                 "n256-sw.expected.edf", "n256-sw.found.edf"]),
        ("the label of signal 12", "results", "n256-sw", "kestrel", 3, 256 + 11 * 16,
         ["the label field of signal 12 (Gain)"]),
        ("the file header's recording field", "results", "example-sw", "kestrel", 3, 100,
         ["the file header's recording field"]),
        ("a line of info --json", "tool", "info-example", "tool", None, 60,
         ["first difference in line", "info-example.found.json"]),
        ("the generated input", "results", "n256-sw", "tool", 2, 5000,
         ["the input night256.edf", "is not the committed input"]),
    ]
    failed = 0
    for number, (what, kind, row, wrapped, argument, offset, wanted) in enumerate(cases):
        problems, report = run_golden(args, work / f"case-{number}", kind, row, wrapped, argument,
                                      offset, wanted)
        if problems:
            failed += 1
            print(f"FAIL: one byte changed in {what}: " + "; ".join(problems), file=sys.stderr)
            print("  report: " + report.replace("\n", "\n  "), file=sys.stderr)
        else:
            print(f"ok: one byte changed in {what}:\n  " + report.strip().replace("\n", "\n  "))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
