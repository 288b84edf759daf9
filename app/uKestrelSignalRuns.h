#pragma once
// A batch run over several signals of one recording: SignalNr lists them ("1,3,5",
// "C3-M2,C4-M1") and OutFile names each one's results with {n} or {label} (uSignalList.h).
//
// What concerns the whole run is checked for all signals before any work: the list, the
// template and the names it gives, the roles of every file of every signal at once (results,
// logs, bitmaps, PDFs, lock files beside the recording and the F0 file) and the parameters
// that need no signal data; such a refusal goes to stderr (no results file has a log yet) and
// ends with exit code 2. Then every signal is analysed as a one-signal run of its own would
// analyse it, with its own results file, log, histogram and messages; a signal that fails on
// its own (an annotation signal, a rate its parameters do not suit) does not stop the others,
// and the exit code is 2 when any failed.

#include "app/uKestrelBatch.h"
#include "app/uKestrelMainLogic.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kestrel::app {

// The most signals analysed at once. The signals of a longer list are analysed in groups of
// this many, one group after the other, each from one reading of the recording: every signal
// of a reading is read in step with the others, so a group holds a thread and the blocks in
// flight of each of its signals, whatever the length of the list.
inline constexpr std::size_t SignalsReadTogether = 16;

// Whether a batch run's SignalNr lists signals (TKestrelMainLogic::IsSignalList; logic holds
// the run settings; a recording that cannot be read has no labels).
bool IsSignalListRun(const TKestrelMainLogic& logic, const TRunSettings& settings);

// Why the program cannot start without /Batch (args without the program name): SignalNr lists
// signals, and the window analyses one. Empty otherwise, also when SignalNr is the whole label
// of a signal of the recording.
std::string SignalListWithoutBatchProblem(const std::vector<std::string>& args);

// Runs a list of signals; logic holds the run settings read from args. Returns the exit code.
int RunSignalList(const std::vector<std::string>& args, const TProgramStreams& streams,
                  const std::function<bool()>& cancelRequested,
                  const THistogramHandlerFactory& histogramHandler, TKestrelMainLogic& logic,
                  const TRunSettings& settings);

} // namespace kestrel::app
