#pragma once
// The header texts of the results file: the file's identification, the signals' labels,
// transducer and prefiltering texts with the log-float declaration, and the texts every later
// pass adds for the signals it produces. Each writer fills the header fields of its signals and
// writes the header; the analysis reports what they throw.

#include "analysis/uAnalysisInput.h"
#include "analysis/uCustomMCAnalysis.h"
#include "edf/uEDF.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::analysis::detail {

// text for a strict EDF header field: leading blanks removed and every character outside
// printable ASCII replaced by "_".
std::string HeaderSafeText(std::string_view text);

// The file's header and the fields of every signal, with the SU and SS texts of pass 1, for
// input analysed at computationFrequency Hz.
void WriteResultsHeaderTexts(edf::TEDFFile& file, const TCustomMCAnalysis& analysis,
                             const TAnalysisInput& input, double computationFrequency);
// The texts of SU+, SU-, SS+ and SS- (passes 4, 6 and 7).
void WriteSmoothedSignalTexts(edf::TEDFFile& file, const TCustomMCAnalysis& analysis,
                              double computationFrequency);
// The texts of SSP, SS0, Gain, GainJump and GainEvent (pass 5), physicalPiB being the piB in
// physical units.
void WriteGainSignalTexts(edf::TEDFFile& file, const TCustomMCAnalysis& analysis,
                          double computationFrequency, double physicalPiB, double mcGain,
                          std::int32_t mcEventSamples);
// The texts of the three artefact signals (pass 3).
void WriteArtifactSignalTexts(edf::TEDFFile& file, const TCustomMCAnalysis& analysis,
                              double physicalPiB);

} // namespace kestrel::analysis::detail
