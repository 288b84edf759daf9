#!/usr/bin/env python3
"""Golden results: runs the batch program and kestrel-tool over the committed tables and
compares each output's SHA-256 with the digest stored there.

  golden.py results NAME  one row of results.tsv: the analysis of one input with one set of
                          parameters under the row's locale
  golden.py tool NAME     one row of tools.tsv: a kestrel-tool command whose output scripts read
  golden.py compare NAME FILE
                          FILE against the digest of row NAME of tools.tsv (for outputs that
                          another test makes, such as the workflow's stages.tsv)
  golden.py all           every row of both tables
  golden.py list          the tests, one "results NAME" or "tool NAME" per line (for CMake)

  --update                rewrites the digests and the expected files from what the programs
                          write now: only for a deliberate change of the results, named in
                          its commit and its issue

Common options: --kestrel PATH --tool PATH --work DIR (the folder for inputs and outputs).

The inputs are checked against inputs.tsv before they are used, so that a change of the
generator (or of a stored recording) is reported as such and not as a change of the analysis.
On a mismatch the expected and the found file are written beside each other in the work folder,
and the first difference is named: for an EDF file its byte, header field or signal and second,
for a text its line.
"""

import argparse
import functools
import hashlib
import lzma
import os
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
EXPECTED_DIR = SOURCE / "tests" / "data" / "golden"


class GoldenError(Exception):
    pass


def read_table(name):
    """The rows of a tab-separated table with a header line, as dictionaries keyed by column."""
    lines = (HERE / name).read_text(encoding="utf-8").splitlines()
    header = lines[0].split("\t")
    rows = {}
    for number, line in enumerate(lines[1:], start=2):
        if not line or line.startswith("#"):
            continue
        cells = line.split("\t")
        if len(cells) != len(header):
            raise GoldenError(f"{name}:{number}: {len(cells)} columns, the header has {len(header)}")
        rows[cells[0]] = dict(zip(header, cells))
    return rows


def write_table(name, rows):
    path = HERE / name
    lines = path.read_text(encoding="utf-8").splitlines()
    header = lines[0].split("\t")
    out = [lines[0]]
    for line in lines[1:]:
        if not line or line.startswith("#"):
            out.append(line)
            continue
        key = line.split("\t")[0]
        out.append("\t".join(rows[key][column] for column in header))
    path.write_text("\n".join(out) + "\n", encoding="utf-8")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def program_environment(locale):
    """The outer environment with every locale variable replaced by the row's own locale."""
    env = {k: v for k, v in os.environ.items() if not (k.startswith("LC_") or k == "LANG")}
    env["LC_ALL"] = locale
    env["QT_QPA_PLATFORM"] = "offscreen"
    return env


@functools.lru_cache(maxsize=None)
def check_locale(locale):
    if locale in ("C", "POSIX", "C.UTF-8"):
        return
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    wanted = locale.lower().replace("utf-8", "utf8")
    if wanted not in (name.lower().replace("utf-8", "utf8") for name in listed):
        raise GoldenError(f"the locale {locale} is not installed (scripts/bootstrap installs it)")


# ---------------------------------------------------------------------------------------------
# EDF layout: used to make the derived inputs and to name where two EDF files differ.

FILE_FIELDS = [("version", 8), ("patient", 80), ("recording", 80), ("start date", 8),
               ("start time", 8), ("header bytes", 8), ("reserved", 44), ("record count", 8),
               ("record duration", 8), ("signal count", 4)]
SIGNAL_FIELDS = [("label", 16), ("transducer", 80), ("physical dimension", 8),
                 ("physical minimum", 8), ("physical maximum", 8), ("digital minimum", 8),
                 ("digital maximum", 8), ("prefiltering", 80), ("samples per record", 8),
                 ("reserved", 32)]


class EdfLayout:
    def __init__(self, data):
        if len(data) < 256:
            raise GoldenError("shorter than an EDF file header")
        self.header_bytes = int(data[184:192].decode("ascii").strip())
        self.record_duration = float(data[244:252].decode("ascii").strip())
        self.signal_count = int(data[252:256].decode("ascii").strip())
        self.sample_width = 3 if data[0:1] == b"\xff" else 2
        self.labels = self.field(data, 0)
        self.samples = [int(text) for text in self.field(data, 8)]
        self.record_bytes = sum(self.samples) * self.sample_width

    def field(self, data, index):
        """The values of signal header field `index` of every signal, stripped."""
        offset = 256 + sum(width for _, width in SIGNAL_FIELDS[:index]) * self.signal_count
        width = SIGNAL_FIELDS[index][1]
        return [data[offset + i * width: offset + (i + 1) * width].decode("latin-1").strip()
                for i in range(self.signal_count)]

    def describe(self, offset):
        """Where byte `offset` lies: a header field, or a signal's sample and its second."""
        if offset < 256:
            start = 0
            for name, width in FILE_FIELDS:
                if offset < start + width:
                    return f"the file header's {name} field"
                start += width
        if offset < self.header_bytes:
            start = 256
            for name, width in SIGNAL_FIELDS:
                block = width * self.signal_count
                if offset < start + block:
                    signal = (offset - start) // width
                    return f"the {name} field of signal {signal + 1} ({self.labels[signal]})"
                start += block
            return "the header"
        record, within = divmod(offset - self.header_bytes, self.record_bytes)
        for signal, count in enumerate(self.samples):
            size = count * self.sample_width
            if within < size:
                sample = within // self.sample_width
                second = record * self.record_duration + sample * self.record_duration / count
                return (f"signal {signal + 1} ({self.labels[signal]}), record {record}, "
                        f"second {second:g}")
            within -= size
        return "after the last record"


def set_field(header, offset, width, text):
    header[offset:offset + width] = text.ljust(width).encode("ascii")


def signal_field_offset(signal_count, index, signal):
    return 256 + sum(w for _, w in SIGNAL_FIELDS[:index]) * signal_count + \
        signal * SIGNAL_FIELDS[index][1]


def derive_half_second(source):
    """The recording with records of 0.5 s: each 1-s record split into its two halves."""
    layout = EdfLayout(source)
    if layout.record_duration != 1 or any(n % 2 for n in layout.samples):
        raise GoldenError("half-second: needs 1-s records with even sample counts")
    header = bytearray(source[:layout.header_bytes])
    records = (len(source) - layout.header_bytes) // layout.record_bytes
    set_field(header, 236, 8, str(records * 2))
    set_field(header, 244, 8, "0.5")
    for signal, count in enumerate(layout.samples):
        set_field(header, signal_field_offset(layout.signal_count, 8, signal), 8, str(count // 2))
    body = bytearray()
    for record in range(records):
        start = layout.header_bytes + record * layout.record_bytes
        blocks, position = [], start
        for count in layout.samples:
            blocks.append(source[position:position + count * layout.sample_width])
            position += count * layout.sample_width
        for half in (0, 1):
            for block in blocks:
                size = len(block) // 2
                body += block[half * size:(half + 1) * size]
    return bytes(header) + bytes(body)


# Records left out of the EDF+D input: gaps of 1 s, 30 s and 5 minutes.
EDF_PLUS_D_GAPS = [(900, 901), (1500, 1530), (2400, 2700)]
ANNOTATION_SAMPLES = 30


def derive_edf_plus_d(source):
    """The recording as EDF+D with the records of EDF_PLUS_D_GAPS left out: an annotation
    signal is added whose time-keeping TALs give each kept record's onset."""
    layout = EdfLayout(source)
    if layout.record_duration != 1 or layout.sample_width != 2:
        raise GoldenError("EDF+D: needs an EDF file of 1-s records")
    ns = layout.signal_count
    old_signal_header = source[256:layout.header_bytes]
    records = (len(source) - layout.header_bytes) // layout.record_bytes
    kept = [r for r in range(records) if not any(a <= r < b for a, b in EDF_PLUS_D_GAPS)]

    header = bytearray(source[:256])
    set_field(header, 184, 8, str(256 * (ns + 2)))
    set_field(header, 192, 44, "EDF+D")
    set_field(header, 236, 8, str(len(kept)))
    set_field(header, 252, 4, str(ns + 1))
    annotation_values = ["EDF Annotations", "", "", "-1", "1", "-32768", "32767", "",
                         str(ANNOTATION_SAMPLES), ""]
    signal_header = bytearray()
    position = 0
    for index, (_, width) in enumerate(SIGNAL_FIELDS):
        signal_header += old_signal_header[position:position + width * ns]
        signal_header += annotation_values[index].ljust(width).encode("ascii")
        position += width * ns
    body = bytearray()
    for record in kept:
        start = layout.header_bytes + record * layout.record_bytes
        body += source[start:start + layout.record_bytes]
        tal = f"+{record}\x14\x14\x00".encode("ascii")
        body += tal.ljust(ANNOTATION_SAMPLES * 2, b"\x00")
    return bytes(header) + bytes(signal_header) + bytes(body)


DERIVATIONS = {"half-second": derive_half_second, "edf-plus-d": derive_edf_plus_d}


# ---------------------------------------------------------------------------------------------

class Run:
    def __init__(self, args):
        self.kestrel = str(Path(args.kestrel).resolve()) if args.kestrel else None
        self.tool = str(Path(args.tool).resolve()) if args.tool else None
        self.work = Path(args.work)
        self.update = args.update
        self.inputs = read_table("inputs.tsv")
        self.results = read_table("results.tsv")
        self.tools = read_table("tools.tsv")
        self.made = set()

    def make_input(self, name):
        """Makes input `name` in the work folder by its recipe and checks its digest."""
        if name in self.made:
            return
        row = self.inputs[name]
        recipe = row["recipe"].split()
        target = self.work / name
        if recipe[0] == "copy":
            shutil.copyfile(SOURCE / recipe[1], target)
        elif recipe[0] == "generate":
            args = recipe[1:]
            self.execute([self.tool, "generate", name] + args, "C", f"generating {name}")
        elif recipe[0] == "made-with":
            self.make_input(recipe[1])
        elif recipe[0] in DERIVATIONS:
            self.make_input(recipe[1])
            target.write_bytes(DERIVATIONS[recipe[0]]((self.work / recipe[1]).read_bytes()))
        else:
            raise GoldenError(f"inputs.tsv: {name}: unknown recipe {recipe[0]}")
        found = sha256(target.read_bytes())
        if self.update:
            row["sha256"] = found
        elif found != row["sha256"]:
            raise GoldenError(
                f"the input {name} ({row['recipe']}) is not the committed input: sha256 {found}, "
                f"expected {row['sha256']}. The generator or a stored recording changed, not "
                f"necessarily the analysis: check that change first")
        self.made.add(name)

    def execute(self, command, locale, what, exit_status=0):
        check_locale(locale)
        try:
            done = subprocess.run(command, cwd=self.work, env=program_environment(locale),
                                  capture_output=True)
        except OSError as e:
            raise GoldenError(f"{what}: cannot run {command[0]}: {e.strerror}")
        if done.returncode != exit_status:
            raise GoldenError(f"{what}: exit status {done.returncode}, expected {exit_status}"
                              f"\n  command: "
                              f"{' '.join(command)}\n  "
                              + done.stderr.decode("utf-8", "replace").strip())
        return done

    def make_results(self, name):
        if name in self.made:
            return
        row = self.results[name]
        self.make_input(row["input"])
        out = f"{name}.edf"
        (self.work / out).unlink(missing_ok=True)
        command = [self.kestrel, row["input"], row["signal"], out] + row["arguments"].split() + \
            ["/Batch"]
        self.execute(command, row["locale"], f"results row {name}")
        self.made.add(name)

    def prepare_tool_operands(self, words):
        for word in words:
            if word in self.inputs:
                self.make_input(word)
            elif word.endswith(".edf") and word[:-4] in self.results:
                self.make_results(word[:-4])

    def check(self, row, data, expected_name, binary):
        """Compares `data` with the row's digest; on a mismatch writes expected and found."""
        found = sha256(data)
        expected_path = EXPECTED_DIR / expected_name
        if self.update:
            row["sha256"] = found
            expected_path.parent.mkdir(parents=True, exist_ok=True)
            expected_path.write_bytes(lzma.compress(data, preset=9 | lzma.PRESET_EXTREME)
                                      if expected_path.suffix == ".xz" else data)
            return
        if found == row["sha256"]:
            return
        stored = expected_path.read_bytes() if expected_path.exists() else None
        if stored is not None and expected_path.suffix == ".xz":
            stored = lzma.decompress(stored)
        base = Path(expected_name).name
        base = base[:-3] if base.endswith(".xz") else base
        stem, dot, extension = base.rpartition(".")
        found_path = self.work / f"{stem}.found.{extension}"
        found_path.write_bytes(data)
        lines = [f"{row['name']}: sha256 {found}, expected {row['sha256']}",
                 f"  found:    {found_path}"]
        if stored is None:
            lines.append(f"  the expected file {expected_path} is missing")
        elif sha256(stored) != row["sha256"]:
            lines.append(f"  the expected file {expected_path} does not match the table's digest")
        else:
            expected_copy = self.work / f"{stem}.expected.{extension}"
            expected_copy.write_bytes(stored)
            lines.append(f"  expected: {expected_copy}")
            lines.append("  " + first_difference(stored, data, binary))
        raise GoldenError("\n".join(lines))

    def run_results(self, name):
        row = self.results[name]
        self.make_results(name)
        self.check(row, (self.work / f"{name}.edf").read_bytes(), f"results/{name}.edf.xz", True)

    def run_tool(self, name):
        row = self.tools[name]
        words = row["command"].split()
        self.prepare_tool_operands(words)
        done = self.execute([self.tool] + words, row["locale"], f"tool row {name}",
                            exit_status=int(row["exit"]))
        self.check(row, done.stdout, f"tools/{row['expected']}", False)

    def compare(self, name, path):
        row = self.tools[name]
        self.check(row, Path(path).read_bytes(), f"tools/{row['expected']}", False)


def first_difference(expected, found, binary):
    limit = min(len(expected), len(found))
    offset = next((i for i in range(limit) if expected[i] != found[i]), limit)
    if binary:
        if offset == limit:
            return f"the files agree up to byte {limit}; lengths {len(expected)} and {len(found)}"
        try:
            where = EdfLayout(expected).describe(offset)
        except (GoldenError, ValueError, ZeroDivisionError):
            where = "a file that is not EDF"
        return (f"first difference at byte {offset} (0x{expected[offset]:02x} expected, "
                f"0x{found[offset]:02x} found): {where}")
    line = expected[:offset].count(b"\n") + 1
    expected_lines = expected.split(b"\n")
    found_lines = found.split(b"\n")
    show = lambda lines: lines[line - 1].decode("utf-8", "replace") if line <= len(lines) else "(none)"
    return (f"first difference in line {line}\n    expected: {show(expected_lines)}\n"
            f"    found:    {show(found_lines)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["results", "tool", "compare", "all", "list"])
    parser.add_argument("operands", nargs="*")
    parser.add_argument("--kestrel")
    parser.add_argument("--tool")
    parser.add_argument("--work")
    parser.add_argument("--update", action="store_true")
    args = parser.parse_args()
    if args.command == "list":
        print("\n".join([f"results {name}" for name in read_table("results.tsv")] +
                        [f"tool {name}" for name, row in read_table("tools.tsv").items()
                         if row["command"] != "-"]))
        return 0
    if not args.work:
        parser.error("--work is required")
    work = Path(args.work)
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    try:
        run = Run(args)
        if args.command == "results":
            run.run_results(args.operands[0])
        elif args.command == "tool":
            run.run_tool(args.operands[0])
        elif args.command == "compare":
            run.compare(args.operands[0], args.operands[1])
        else:
            for name in run.results:
                run.run_results(name)
            for name, row in run.tools.items():
                if row["command"] != "-":
                    run.run_tool(name)
        if args.update:
            write_table("inputs.tsv", run.inputs)
            write_table("results.tsv", run.results)
            write_table("tools.tsv", run.tools)
    except GoldenError as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
