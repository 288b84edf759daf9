#pragma once
// The signal list of a batch run over several signals of one recording, and the names of its
// results files.
//
// SignalNr may list signals separated by ",": "1,3,5" or "C3-M2,C4-M1". A whole number counts
// from 1, any other entry is a label (compared as a single label is). With more than one signal
// OutFile is a template that holds "{n}" (the signal's number) or "{label}" (its label made safe
// for a file name by FileSafeLabel), so that every signal gets results of its own.

#include <string>
#include <string_view>
#include <vector>

namespace kestrel::app {

// The entries of a signal list: text split at every ",", each entry without surrounding blanks
// (an empty entry stays, for the check to name it).
std::vector<std::string> SplitSignalList(std::string_view text);

// The label as a part of a file name: its ASCII letters and digits alone, every other character
// dropped ("EEG C3-M2" gives "EEGC3M2"); "signal<number>" when nothing is left. The workflow
// names the files of a night's channels by this same rule.
std::string FileSafeLabel(std::string_view label, int number);

// Why an OutFile template cannot name the results of several signals, one sentence; empty when
// it can: it must hold "{n}" or "{label}", and no other "{" or "}".
std::string OutputTemplateProblem(std::string_view outputTemplate);

// The template with every "{n}" replaced by number and every "{label}" by safeLabel.
std::string ExpandOutputTemplate(std::string_view outputTemplate, int number,
                                 std::string_view safeLabel);

} // namespace kestrel::app
