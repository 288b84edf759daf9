#pragma once
// The chain of filters of kestrel-tool filter: built from the words of its filter text
// (BuildFilterChain), run over the numbers read from the input, or described with its
// coefficients. Each failure is a message as the command shows it, on a line of its own.

#include "filters/uFilter.h"

#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace kestrel::tool {

using TFilterChain = std::vector<std::unique_ptr<filters::TCustomFilter>>;

// The words of text, split at blanks and control characters.
std::vector<std::string> SplitAtBlanks(const std::string& text);

// One filter per word at the sample frequency fs, each starting from the zero state, or from
// the steady state of its first sample when initFirst. False, with the message in error, at
// the first word that is no filter or whose settings are out of range.
bool BuildFilterChain(const std::vector<std::string>& words, double fs, bool initFirst,
                      TFilterChain& chain, std::string& error);

// Each filter's description and, where it has them, its coefficients (21 significant digits).
std::string DescribeFilterChain(const TFilterChain& chain);

// The numbers of input, one per line (blank lines are skipped). False, with the message in
// error ("kestrel-tool filter: line N: ..."), at the first line that holds no single number.
bool ReadFilterInput(std::istream& input, std::vector<double>& values, std::string& error);

// Runs values through the chain in place. False, with the message in error, when a filter is
// unstable.
bool RunFilterChain(const TFilterChain& chain, std::vector<double>& values, std::string& error);

// One value per line, 17 significant digits.
std::string FilterOutputText(const std::vector<double>& values);

} // namespace kestrel::tool
