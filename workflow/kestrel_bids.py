"""Helpers of the cohort workflow (workflow/Snakefile): the signal lists of a sample sheet, the
safe labels of results file names, and the reading of an EEG-BIDS dataset.

Nothing here runs a shell: programs are started with argument lists, and the values read from
sample sheets and BIDS files only ever become single arguments or parts of file names made of
letters, digits, '-' and '_'.
"""

import csv
import glob
import json
import os
import re
import subprocess


class SheetError(ValueError):
    """A sample sheet or a BIDS dataset that the workflow cannot take, with the reason."""


# ---- Signal lists and safe labels ------------------------------------------------------------

def safe_label(label, number):
    """The label as a part of a file name: ASCII letters and digits only, every other character
    dropped; "signal<number>" when nothing is left. The batch program's {label} template of the
    results file name follows the same rule."""
    kept = re.sub(r"[^A-Za-z0-9]", "", label or "")
    return kept or f"signal{number}"


def split_signal_list(text):
    """The entries of a signal column ("1,3", "C3-M2, C4-M1"), blanks around each removed;
    None when an entry is empty."""
    entries = [entry.strip() for entry in text.split(",")]
    return entries if all(entries) else None


def header_labels(kestrel_tool, path, cache):
    """The signal labels of a recording by number (index 0 = signal 1), read with
    `kestrel-tool info --json`, and None or the reason the header could not be read.

    cache maps a path to {"size", "mtime_ns", "labels"} and is updated here; an entry counts only
    while the file keeps its size and modification time."""
    try:
        st = os.stat(path)
    except OSError as e:
        return None, f"cannot read {path}: {e.strerror or e}"
    entry = cache.get(path)
    if entry and entry.get("size") == st.st_size and entry.get("mtime_ns") == st.st_mtime_ns:
        return entry["labels"], None
    try:
        done = subprocess.run([kestrel_tool, "info", "--json", "--lenient", path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        return None, f"cannot run {kestrel_tool}: {e.strerror or e}"
    try:
        document = json.loads(done.stdout.decode("utf-8", "replace"))
        info = document["files"][0]
    except (ValueError, KeyError, IndexError, TypeError):
        reason = done.stderr.decode("utf-8", "replace").strip().splitlines()
        return None, reason[-1] if reason else f"kestrel-tool info could not read {path}"
    if not info.get("opened"):
        return None, info.get("error") or f"cannot open {path}"
    labels = []
    for signal in info.get("signals", []):
        value = (signal.get("label") or {}).get("value")
        raw = (signal.get("label") or {}).get("raw") or ""
        labels.append((value if isinstance(value, str) else raw).strip())
    cache[path] = {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "labels": labels}
    return labels, None


def resolve_signals(entries, labels):
    """The listed signals as dictionaries: "entry" (what the batch program is given: the number
    when it is known, else the entry as written), "number" (1 = first; None when unknown),
    "label" (the header's label, or the entry as written when the header is unknown or does not
    hold it) and "safe" (its safe label). Labels are matched as kestrel matches them: without
    regard to case and surrounding blanks, and only when one signal has the label."""
    signals = []
    for position, entry in enumerate(entries, start=1):
        number = None
        label = entry
        if re.fullmatch(r"[0-9]+", entry):
            number = int(entry)
            if labels is not None and 1 <= number <= len(labels):
                label = labels[number - 1]
            else:
                label = ""
        elif labels is not None:
            found = [i for i, text in enumerate(labels, start=1)
                     if text.strip().casefold() == entry.strip().casefold()]
            if len(found) == 1:
                number = found[0]
                label = labels[number - 1]
        signals.append({"entry": str(number) if number else entry, "number": number,
                        "label": label, "safe": safe_label(label, number or position)})
    return signals


def label_collision(signals):
    """A text naming two signals whose safe labels are the same (without regard to case, as
    some file systems compare names), or None."""
    seen = {}
    for signal in signals:
        key = signal["safe"].casefold()
        if key in seen:
            first = seen[key]
            return (f"signals {first['label'] or first['entry']!r} and "
                    f"{signal['label'] or signal['entry']!r} would both write the results "
                    f"named {signal['safe']!r}")
        seen[key] = signal
    return None


def read_cache(path):
    try:
        with open(path, encoding="utf-8") as f:
            cache = json.load(f)
        return cache if isinstance(cache, dict) else {}
    except (OSError, ValueError):
        return {}


# ---- EEG-BIDS --------------------------------------------------------------------------------

BIDS_NAME = re.compile(r"[A-Za-z0-9]+-[A-Za-z0-9]+(_[A-Za-z0-9]+-[A-Za-z0-9]+)*")
PARAMETERS = ["f0", "b", "fc", "rate", "lp", "hp", "switches"]


# A number as the batch program reads it: digits with "." or "," as the decimal separator, an
# optional sign and exponent. A parameter cell must be one, so that no cell of a sheet or of the
# configuration can become a switch of the program ("/BMP") or a second argument.
NUMBER = re.compile(r"[+-]?([0-9]+([.,][0-9]*)?|[.,][0-9]+)([eE][+-]?[0-9]+)?")
NUMERIC_PARAMETERS = ["f0", "b", "fc", "rate", "lp", "hp"]


def parameter_problem(parameters):
    """The first numeric parameter that is given but is no number, as a message; None when all
    are fine (an empty value is left to the caller)."""
    for name in NUMERIC_PARAMETERS:
        value = (parameters.get(name) or "").strip()
        if value and not NUMBER.fullmatch(value):
            return f"{name} {value!r} is no number"
    return None


def read_tsv(path):
    """The rows of a BIDS TSV file as dictionaries (header line first), and its columns."""
    with open(path, newline="", encoding="utf-8-sig") as f:
        reader = csv.DictReader(f, delimiter="\t")
        rows = [{k: (v or "").strip() for k, v in row.items() if k} for row in reader]
        return rows, [c.strip() for c in (reader.fieldnames or [])]


def cutoff(text):
    """A channels.tsv cut-off frequency as the text given to the batch program, or "" for n/a,
    an empty cell or a value that is no positive number."""
    try:
        value = float(text)
    except (TypeError, ValueError):
        return ""
    return text.strip() if value > 0 and value == value and value != float("inf") else ""


def find_recordings(root):
    """Every sub-*/[ses-*/]eeg/*_eeg.edf|bdf of the dataset, sorted, as (path, base) with base
    the file name without "_eeg.EXT"."""
    found = []
    for pattern in ("sub-*/eeg/*_eeg.*", "sub-*/ses-*/eeg/*_eeg.*"):
        for path in glob.glob(os.path.join(glob.escape(root), pattern)):
            name = os.path.basename(path)
            stem, _, extension = name.rpartition(".")
            if extension.lower() in ("edf", "bdf") and stem.endswith("_eeg"):
                found.append((path, stem[: -len("_eeg")]))
    return sorted(found)


def entities(base):
    """The entities of a BIDS base name ("sub-01_ses-1_task-sleep") as an ordered dictionary."""
    return dict(part.split("-", 1) for part in base.split("_"))


def read_overrides(path):
    """The optional per-recording sheet of a BIDS study: a column "file" (the recording's BIDS
    file name, such as sub-01_ses-1_task-sleep_eeg.edf) and any of the parameter columns; an
    empty cell keeps the value of the configuration."""
    if not path:
        return {}
    with open(path, newline="", encoding="utf-8-sig") as f:
        lines = [line for line in f if line.strip() and not line.lstrip().startswith("#")]
    reader = csv.DictReader(lines, delimiter="\t")
    if "file" not in (reader.fieldnames or []):
        raise SheetError(f"{path}: no column 'file' (the BIDS file name of the recording)")
    unknown = [c for c in reader.fieldnames if c and c not in ["file"] + PARAMETERS]
    if unknown:
        raise SheetError(f"{path}: unknown columns: {', '.join(unknown)}")
    overrides = {}
    for number, row in enumerate(reader, start=2):
        name = (row.get("file") or "").strip()
        if not name or name in overrides:
            raise SheetError(f"{path}: row {number}: {'no' if not name else 'a repeated'} file name")
        overrides[name] = {k: (row.get(k) or "").strip() for k in PARAMETERS
                           if (row.get(k) or "").strip()}
        problem = parameter_problem(overrides[name])
        if problem:
            raise SheetError(f"{path}: row {number}: {problem}")
    return overrides


def select_channels(rows, names, types):
    """The channels of a channels.tsv to analyse, in order, and the problem (None when fine):
    by name (names: the config's channels, in their order) or by type (types: upper case),
    leaving out those whose status is "bad"."""
    if names:
        by_name = {row.get("name", ""): row for row in rows}
        missing = [name for name in names if name not in by_name]
        if missing:
            return [], f"no channel {', '.join(repr(n) for n in missing)} in channels.tsv"
        chosen = [by_name[name] for name in names]
    else:
        chosen = [row for row in rows if row.get("type", "").upper() in types]
    chosen = [row for row in chosen if row.get("status", "").lower() != "bad"]
    if not chosen:
        return [], "no channel to analyse in channels.tsv (after leaving out those marked bad)"
    return chosen, None


# The stage labels that tell a trial_type column of stages from one of other events: kestrel-tool
# names the stages itself (through its label rules) when it reads the hypnogram table; this only
# decides whether a recording's events hold stages at all.
# Bare numbers count only after "stage" ("Sleep stage 2"), as event codes are often numbers.
STAGE_KEYS = {"w", "wake", "awake", "n1", "n2", "n3", "n4", "s1", "s2", "s3", "s4", "r", "rem"}


def looks_like_stage(value):
    key = re.sub(r"[\s_\-]", "", value.lower())
    stripped = re.sub(r"^(sleepstage|stage)", "", key)
    return stripped in STAGE_KEYS or (stripped != key and stripped in {"0", "1", "2", "3", "4", "5"})


def stage_rows(events_path, stage_column):
    """The (onset, duration, stage) rows of a BIDS events.tsv, or None when it holds no stages.
    stage_column: the configured column; empty: the column "stage", else trial_type when one of
    its values is a stage label."""
    rows, columns = read_tsv(events_path)
    if "onset" not in columns:
        return None
    column = stage_column
    if not column:
        if "stage" in columns:
            column = "stage"
        elif "trial_type" in columns and any(looks_like_stage(r.get("trial_type", ""))
                                             for r in rows):
            column = "trial_type"
    if not column or column not in columns:
        return None
    table = []
    for row in rows:
        stage = row.get(column, "")
        if not stage or stage.lower() == "n/a":
            continue
        duration = row.get("duration", "")
        table.append((row["onset"], "NA" if duration.lower() in ("", "n/a") else duration, stage))
    return table or None


def hypnogram_text(table):
    """A stage table that kestrel-tool's --hypnogram reads: onset and duration in seconds from
    the start of the recording, the stage label as the events file has it."""
    lines = ["onset\tduration\tstage"]
    for onset, duration, stage in table:
        lines.append("\t".join(re.sub(r"[\t\r\n]", " ", v) for v in (onset, duration, stage)))
    return "\n".join(lines) + "\n"


def dataset_name(root):
    try:
        with open(os.path.join(root, "dataset_description.json"), encoding="utf-8") as f:
            name = json.load(f).get("Name")
        return name if isinstance(name, str) and name.strip() else os.path.basename(root)
    except (OSError, ValueError, AttributeError):
        return os.path.basename(os.path.abspath(root))
