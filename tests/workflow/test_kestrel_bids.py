#!/usr/bin/env python3
"""The helpers of the cohort workflow (workflow/kestrel_bids.py): the safe labels of results
file names (the rule that kestrel's {label} template follows too), signal lists, the channels
of a channels.tsv and the stage columns of an events.tsv.

  test_kestrel_bids.py SOURCE_DIR
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(sys.argv.pop(1), "workflow"))
import kestrel_bids as kb  # noqa: E402


class SafeLabel(unittest.TestCase):
    def test_letters_and_digits_only(self):
        self.assertEqual(kb.safe_label("C3-M2", 1), "C3M2")
        self.assertEqual(kb.safe_label("EEG Fpz-Cz", 1), "EEGFpzCz")
        self.assertEqual(kb.safe_label("Fp1\u00e4/x_y.z", 1), "Fp1xyz")

    def test_nothing_left(self):
        self.assertEqual(kb.safe_label("-- _", 4), "signal4")
        self.assertEqual(kb.safe_label("", 2), "signal2")


class Signals(unittest.TestCase):
    def test_list(self):
        self.assertEqual(kb.split_signal_list("1, C4-M1"), ["1", "C4-M1"])
        self.assertIsNone(kb.split_signal_list("1,,3"))

    def test_resolve(self):
        labels = ["EEG C3-M2", "EEG C4-M1", "EOG"]
        signals = kb.resolve_signals(["3", " eeg c4-m1 ", "9"], labels)
        self.assertEqual([s["entry"] for s in signals], ["3", "2", "9"])
        self.assertEqual([s["safe"] for s in signals], ["EOG", "EEGC4M1", "signal9"])
        unknown = kb.resolve_signals(["C3-M2"], None)[0]
        self.assertEqual((unknown["entry"], unknown["safe"]), ("C3-M2", "C3M2"))

    def test_collision(self):
        signals = kb.resolve_signals(["1", "2"], ["C3-M2", "c3m2"])
        self.assertIn("'C3-M2' and 'c3m2' would both write", kb.label_collision(signals))
        self.assertIsNone(kb.label_collision(kb.resolve_signals(["1"], ["C3-M2"])))


class Bids(unittest.TestCase):
    def test_channels(self):
        rows = [{"name": "C3", "type": "EEG", "status": "good"},
                {"name": "C4", "type": "eeg", "status": "bad"},
                {"name": "E1", "type": "EOG"}]
        self.assertEqual([r["name"] for r in kb.select_channels(rows, [], ["EEG"])[0]], ["C3"])
        self.assertEqual([r["name"] for r in kb.select_channels(rows, ["E1", "C3"], [])[0]],
                         ["E1", "C3"])
        self.assertIn("'X'", kb.select_channels(rows, ["X"], [])[1])
        self.assertEqual(kb.select_channels(rows, ["C4"], [])[0], [])

    def test_cutoff(self):
        self.assertEqual(kb.cutoff("0.3"), "0.3")
        self.assertEqual(kb.cutoff("n/a"), "")
        self.assertEqual(kb.cutoff("-1"), "")

    def test_stage_rows(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.tsv")
            with open(path, "w") as f:
                f.write("onset\tduration\ttrial_type\n0\t30\tSleep stage W\n"
                        "30\tn/a\tarousal\n60\t30\tn/a\n")
            self.assertEqual(kb.stage_rows(path, ""),
                             [("0", "30", "Sleep stage W"), ("30", "NA", "arousal")])
            with open(path, "w") as f:
                f.write("onset\tduration\ttrial_type\n0\t1\tstimulus\n1\t1\t2\n")
            self.assertIsNone(kb.stage_rows(path, ""))
            self.assertEqual(len(kb.stage_rows(path, "trial_type")), 2)


if __name__ == "__main__":
    unittest.main()
