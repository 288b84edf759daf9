#pragma once
// Where the cohort tools (summary, plot) look for the recording a results file was made from:
// the input file name its header names, beside the results file and in the folders given
// with --search.

#include <string>
#include <vector>

namespace kestrel::tool {

// The paths at which inputFile (the file name from the results header) exists as a regular
// file, in the order they are to be tried: the folder of resultsFile first, then each of
// searchDirs as given. Empty when inputFile is empty or found nowhere; a folder that cannot
// be read is passed over. Whether a candidate is the right recording (holds the signal) is
// for the caller to check.
std::vector<std::string> RecordingCandidates(const std::string& resultsFile,
                                             const std::string& inputFile,
                                             const std::vector<std::string>& searchDirs);

} // namespace kestrel::tool
