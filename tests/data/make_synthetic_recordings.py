#!/usr/bin/env python3
"""Writes the two synthetic recordings of tests/data/corpus/ and their expected-value files.

    tests/data/make_synthetic_recordings.py [OUTPUT_FOLDER]   (default: tests/data/corpus)

They stand in for two kinds of real recordings that cannot be kept in the repository, with the
traits that make those kinds hard to read:

kestrel__nk_contiguous_edfplusd.edf
    A Nihon-Kohden-style EDF+ export: marked "EDF+D" although its 5 records of 1 s are
    contiguous (onsets 0 to 4); the TALs of records 0 and 1 lack the byte 0 between the
    time-keeping TAL and the next one ("+0.000000" 20 20 "+0.000000" 20 "Segment: REC START
    ALLE EEG" 20 0), so the second onset reads as an annotation text; asymmetric physical and
    digital ranges with many decimals; the patient field "0 X 01-JAN-2019 No_Name".

kestrel__bci_nonconforming_annotations.edf
    A BCI2000-style EDF+C export: 64 EEG signals at 128 Hz whose labels end in dots ("Fc5.")
    and a signal labelled "EDF Annotations" that is not an annotation signal by the header
    rules (dimension "-", prefiltering "HP:0Hz LP:0Hz N:0Hz", physical range -32768..32767).
    Its TALs hold annotations with durations, two of which overlap. The file therefore has no
    annotation signal: as EDF+ it is invalid, as EDF it has 65 sampled signals.

The expected values are computed here from what this script writes (the field texts, the
sample formulas and the TAL bytes), never by reading the files back with Kestrel. The
conventions are those of the copied corpus's expected files (see tests/data/MANIFEST.md):
physical = (digital - dmin) * gain + pmin with gain = (pmax - pmin) / (dmax - dmin), sums as
exactly rounded sums (math.fsum). Only the keys that the tests read are written, plus notes.
The output is deterministic: running the script again gives the same bytes.
"""

import hashlib
import json
import math
import os
import struct
import sys

FILE_WIDTHS = [8, 80, 80, 8, 8, 8, 44, 8, 8, 4]
FILE_KEYS = ["version", "patient_id", "recording_id", "start_date", "start_time",
             "header_bytes", "reserved", "record_count", "record_duration", "signal_count"]
SIGNAL_WIDTHS = [16, 80, 8, 8, 8, 8, 8, 80, 8, 32]
SIGNAL_KEYS = ["label", "transducer", "physical_dimension", "physical_min", "physical_max",
               "digital_min", "digital_max", "prefiltering", "samples_per_record", "reserved"]


def pad(text, width):
    assert len(text) <= width, text
    return text + " " * (width - len(text))


class Signal:
    def __init__(self, label, transducer, dimension, pmin, pmax, dmin, dmax, prefiltering,
                 samples, annotation=False):
        self.fields = [label, transducer, dimension, pmin, pmax, dmin, dmax, prefiltering,
                       str(samples), ""]
        self.samples = samples
        self.pmin, self.pmax = float(pmin), float(pmax)
        self.dmin, self.dmax = int(dmin), int(dmax)
        # Annotation signal by the header rules: the label, an empty dimension, an empty
        # prefiltering field and the full 16-bit digital range.
        self.annotation = annotation

    def gain(self):
        return (self.pmax - self.pmin) / (self.dmax - self.dmin)

    def physical(self, digital):
        return (digital - self.dmin) * self.gain() + self.pmin


def tal_bytes(text, samples):
    data = text.encode("latin-1")
    assert len(data) <= 2 * samples, text
    return data + b"\0" * (2 * samples - len(data))


def samples_of(data):
    return list(struct.unpack("<%dh" % (len(data) // 2), data))


def build(header, signals, records):
    """header: the ten file texts but header_bytes, record_count and signal_count; records: per
    record, per signal, a list of digital values or the raw bytes of an annotation signal."""
    ns = len(signals)
    texts = dict(header)
    texts["header_bytes"] = str(256 * (ns + 1))
    texts["record_count"] = str(len(records))
    texts["signal_count"] = str(ns)
    raw_file = {k: pad(texts[k], w) for k, w in zip(FILE_KEYS, FILE_WIDTHS)}
    out = bytearray("".join(raw_file[k] for k in FILE_KEYS).encode("latin-1"))
    raw_signals = [{} for _ in signals]
    for f, (key, width) in enumerate(zip(SIGNAL_KEYS, SIGNAL_WIDTHS)):
        for i, s in enumerate(signals):
            raw_signals[i][key] = pad(s.fields[f], width)
            out += raw_signals[i][key].encode("latin-1")
    for record in records:
        for s, values in zip(signals, record):
            if isinstance(values, bytes):
                assert len(values) == 2 * s.samples
                out += values
            else:
                assert len(values) == s.samples
                out += struct.pack("<%dh" % len(values), *values)
    return bytes(out), raw_file, raw_signals


def signal_entries(signals):
    entries = []
    for i, s in enumerate(signals):
        f = s.fields
        entries.append({
            "index": i, "label": f[0], "transducer": f[1], "physical_dimension": f[2],
            "physical_min": s.pmin, "physical_max": s.pmax, "digital_min": s.dmin,
            "digital_max": s.dmax, "prefiltering": f[7], "reserved": "",
            "samples_per_record": s.samples, "sampling_rate_hz": float(s.samples),
            "is_annotation_signal": s.annotation, "scaling_valid": True, "gain": s.gain()})
    return entries


def sample_entries(signals, records):
    entries = []
    for i, s in enumerate(signals):
        if s.annotation:
            continue
        digital = []
        for record in records:
            values = record[i]
            digital += samples_of(values) if isinstance(values, bytes) else values
        physical = [s.physical(d) for d in digital]
        entries.append({
            "signal": i, "label": s.fields[0], "count": len(digital), "scaled": True,
            "first20": physical[:20], "last5": physical[-5:],
            "sum": math.fsum(physical), "sumsq": math.fsum(v * v for v in physical),
            "digital_sum": sum(digital), "digital_sumsq": sum(d * d for d in digital),
            "digital_seen_min": min(digital), "digital_seen_max": max(digital),
            "digital_outside_range": sum(1 for d in digital if d < s.dmin or d > s.dmax)})
    return entries


def header_entry(header, ns, records, signals):
    return {
        "version": "0", "start_date": header["_iso_date"], "start_time": header["_iso_time"],
        "start_datetime": header["_iso_date"] + "T" + header["_iso_time"],
        "header_bytes": 256 * (ns + 1), "header_bytes_expected": 256 * (ns + 1),
        "reserved": header["reserved"], "record_count_header": len(records),
        "record_count_from_length": len(records), "trailing_bytes": 0,
        "record_duration": 1.0, "signal_count": ns,
        "record_size_samples": sum(s.samples for s in signals),
        "record_size_bytes": 2 * sum(s.samples for s in signals)}


def valid_reading():
    return {"all_fields_valid": True, "invalid_fields": [], "status": [], "is_valid": True}


def write(folder, name, data, expected):
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)
    expected = {"file": name, "size_bytes": len(data),
                "sha256": hashlib.sha256(data).hexdigest(), **expected}
    os.makedirs(os.path.join(folder, "expected"), exist_ok=True)
    with open(os.path.join(folder, "expected", name + ".json"), "w", encoding="utf-8") as out:
        json.dump(expected, out, indent=1, ensure_ascii=False)
        out.write("\n")


def nihon_kohden_like():
    # Ranges as such exports write them: asymmetric, and as many decimals as 8 characters hold.
    signals = [
        Signal("EEG Fp2-Ref", "", "uV", "-1191.40", "1172.753", "-12200", "12009", "", 200),
        Signal("EEG Fp1-Ref", "", "uV", "-824.414", "637.1093", "-8442", "6524", "", 200),
        Signal("EEG C4-Ref", "", "uV", "-311.718", "194.8242", "-3192", "1995", "", 200),
        Signal("EDF Annotations", "", "", "-1", "1", "-32768", "32767", "", 30, annotation=True),
    ]
    # Records 0 and 1: the time-keeping TAL runs straight into a second TAL (no byte 0), whose
    # onset the TAL decoding takes as a text of the first; the texts after it get the onset of
    # the time-keeping TAL. The other records hold a well-formed time-keeping TAL alone.
    tals = ["+0.000000\x14\x14+0.000000\x14Segment: REC START ALLE EEG\x14\0",
            "+1.000000\x14\x14+1.140000\x14A1+A2 OFF\x14\0"]
    tals += ["+%d.000000\x14\x14\0" % r for r in range(2, 5)]
    records = []
    for r, tal in enumerate(tals):
        record = []
        for i, s in enumerate(signals[:3]):
            span = s.dmax - s.dmin + 1
            record.append([s.dmin + (k * 7919 + r * 104729 + i * 31) % span
                           for k in range(s.samples)])
        record.append(tal_bytes(tal, signals[3].samples))
        records.append(record)
    header = {"version": "0", "patient_id": "0 X 01-JAN-2019 No_Name",
              "recording_id": "Startdate 03-APR-2019 X X NKC-EEG-1100C",
              "start_date": "03.04.19", "start_time": "16.00.16", "reserved": "EDF+D",
              "record_duration": "1.000000", "_iso_date": "2019-04-03", "_iso_time": "16:00:16"}
    data, raw_file, raw_signals = build(header, signals, records)
    h = header_entry(header, len(signals), records, signals)
    h.update({
        "patient_id": header["patient_id"], "recording_id": header["recording_id"],
        "patient_subfields": {"code": "0", "sex": "", "birth_date": "2019-01-01",
                              "name": "No Name", "additional": ""},
        "recording_subfields": {"startdate_token": True, "start_date": "2019-04-03",
                                "admin_code": "", "technician": "",
                                "equipment": "NKC-EEG-1100C", "additional": ""}})

    def annotation(record, onset, text):
        return {"onset_text": "+%.6f" % onset, "onset": onset, "duration_text": None,
                "duration": 0.0, "text": text, "signal_ordinal": 0, "record": record}

    annotations = [annotation(0, 0.0, "+0.000000"),
                   annotation(0, 0.0, "Segment: REC START ALLE EEG"),
                   annotation(1, 1.0, "+1.140000"), annotation(1, 1.0, "A1+A2 OFF")]
    expected = {
        "raw": {"file_header": raw_file, "signals": raw_signals},
        "header": h,
        "signals": signal_entries(signals),
        "validity": {"edfplus": valid_reading(), "edf_strict": valid_reading(),
                     "edf_nonstrict": valid_reading(), "opened_by_files_list_as": "EDF+"},
        "edfplus": {
            "reserved_kind": "D", "continuous_getter": False, "annotation_signals": [3],
            "decoded_from": "the annotation signal", "first_record_onset": 0.0,
            "first_record_onset_text": "+0.000000",
            "start_plus_first_onset": "2019-04-03T16:00:16",
            "record_onsets": {"count": 5, "regular": True,
                              "onsets": [0.0, 1.0, 2.0, 3.0, 4.0], "gaps": []},
            "tal_errors": [], "annotation_count": len(annotations),
            "annotations": annotations, "last_onset_plus_duration": 5.0},
        "first_record_onset_system": 0.0,
        "samples": sample_entries(signals, records),
        "notes": [
            "Marked EDF+D, yet every record onset equals onset(0) + k x 1 s: the data are "
            "contiguous, one stretch without gaps.",
            "The TALs of records 0 and 1 lack the byte 0 after the time-keeping TAL: the next "
            "TAL's onset ('+0.000000', '+1.140000') reads as an annotation text and the text "
            "after it gets the time-keeping onset. The TALs still end in byte 20, so no TAL "
            "error is raised.",
            "Patient field '0 X 01-JAN-2019 No_Name': code 0, sex unknown, birth date "
            "2019-01-01, name 'No Name'."],
    }
    return data, expected


BCI_LABELS = [
    "Fc5.", "Fc3.", "Fc1.", "Fcz.", "Fc2.", "Fc4.", "Fc6.", "C5..", "C3..", "C1..", "Cz..",
    "C2..", "C4..", "C6..", "Cp5.", "Cp3.", "Cp1.", "Cpz.", "Cp2.", "Cp4.", "Cp6.", "Fp1.",
    "Fpz.", "Fp2.", "Af7.", "Af3.", "Afz.", "Af4.", "Af8.", "F7..", "F5..", "F3..", "F1..",
    "Fz..", "F2..", "F4..", "F6..", "F8..", "Ft7.", "Ft8.", "T7..", "T8..", "T9..", "T10.",
    "Tp7.", "Tp8.", "P7..", "P5..", "P3..", "P1..", "Pz..", "P2..", "P4..", "P6..", "P8..",
    "Po7.", "Po3.", "Poz.", "Po4.", "Po8.", "O1..", "Oz..", "O2..", "Iz..",
]


def bci2000_like():
    assert len(BCI_LABELS) == 64
    prefiltering = "HP:0Hz LP:0Hz N:0Hz"
    signals = [Signal(label, "BCI2000", "uV", "-8092", "8092", "-8092", "8092", prefiltering, 128)
               for label in BCI_LABELS]
    # Labelled as an annotation signal, but with a dimension, a prefiltering text and a
    # physical range that an annotation signal must not have.
    signals.append(Signal("EDF Annotations", "", "-", "-32768", "32767", "-32768", "32767",
                          prefiltering, 64))
    # (record, onset text, duration text, text); T0 from 2.875 s lasts into the T2 at 3.25 s.
    events = [(0, "+0", "1.375", "T0"), (1, "+1.375", "1.5", "T1"),
              (2, "+2.875", "1.125", "T0"), (3, "+3.25", "0.75", "T2")]
    records = []
    for r in range(4):
        tal = "+%d\x14\x14\0" % r
        for record, onset, duration, text in events:
            if record == r:
                tal += "%s\x15%s\x14%s\x14\0" % (onset, duration, text)
        record = [[(i * 131 + r * 517 + k * 29) % 801 - 400 for k in range(128)]
                  for i in range(64)]
        record.append(tal_bytes(tal, 64))
        records.append(record)
    header = {"version": "0", "patient_id": "X X X X",
              "recording_id": "Startdate 12-AUG-2009 X X BCI2000",
              "start_date": "12.08.09", "start_time": "16.15.00", "reserved": "EDF+C",
              "record_duration": "1", "_iso_date": "2009-08-12", "_iso_time": "16:15:00"}
    data, raw_file, raw_signals = build(header, signals, records)
    h = header_entry(header, len(signals), records, signals)
    h.update({
        "patient_id": header["patient_id"], "recording_id": header["recording_id"],
        "patient_subfields": {"code": "", "sex": "", "birth_date": None, "name": "",
                              "additional": ""},
        "recording_subfields": {"startdate_token": True, "start_date": "2009-08-12",
                                "admin_code": "", "technician": "", "equipment": "BCI2000",
                                "additional": ""}})
    annotations = [{"onset_text": onset, "onset": float(onset), "duration_text": duration,
                    "duration": float(duration), "text": text, "signal_ordinal": 0,
                    "record": record} for record, onset, duration, text in events]
    expected = {
        "raw": {"file_header": raw_file, "signals": raw_signals},
        "header": h,
        "signals": signal_entries(signals),
        "validity": {
            "edfplus": {"all_fields_valid": True, "invalid_fields": [],
                        "status": ["noAnnotationSignal", "talUnreadable"], "is_valid": False},
            "edf_strict": valid_reading(), "edf_nonstrict": valid_reading(),
            "opened_by_files_list_as": "EDF (StrictChecking off)"},
        "edfplus": {
            "reserved_kind": "C", "continuous_getter": True, "annotation_signals": [64],
            "decoded_from": "the signal labelled 'EDF Annotations' that is not an annotation "
                            "signal (for information; none is read)",
            "first_record_onset": 0.0, "first_record_onset_text": "+0",
            "record_onsets": {"count": 4, "regular": True, "onsets": [0.0, 1.0, 2.0, 3.0],
                              "gaps": []},
            "tal_errors": [], "annotation_count": len(annotations),
            "annotations": annotations, "last_onset_plus_duration": 4.0},
        "first_record_onset_system": 0.0,
        "samples": sample_entries(signals, records),
        "notes": [
            "Signal 64 is labelled 'EDF Annotations' but has the dimension '-', a prefiltering "
            "text and the physical range -32768..32767, so it is not an annotation signal: the "
            "file has none and is invalid as EDF+ (noAnnotationSignal; talUnreadable because "
            "an invalid file has no records to read a TAL from).",
            "As EDF (strict or not) it is valid with 65 sampled signals; the files list opens "
            "it as EDF with StrictChecking off. Signal 64's samples are its TAL bytes read as "
            "16-bit values.",
            "The annotations listed are those its TALs hold, for information."],
    }
    return data, expected


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus")
    for name, make in [("kestrel__nk_contiguous_edfplusd.edf", nihon_kohden_like),
                       ("kestrel__bci_nonconforming_annotations.edf", bci2000_like)]:
        data, expected = make()
        write(folder, name, data, expected)
        print("%s: %d bytes, sha256 %s" % (name, len(data), hashlib.sha256(data).hexdigest()))


if __name__ == "__main__":
    main()
