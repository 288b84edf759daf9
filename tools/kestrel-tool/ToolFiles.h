#pragma once
// The checks of the files a kestrel-tool command reads and writes, with the messages it shows,
// and its writing to standard output.
//
// Every input must be a readable, non-empty regular file. A command that writes files states
// each of its inputs and outputs in a common::TRunFiles before it does any work and refuses
// the run on the first problem found there (an output that is an input however it is named, a
// folder, something other than a regular file, or two outputs that are one file). Outputs are
// written under a temporary name and renamed over their target when complete
// (common::TPendingFile). Standard output is checked once, when the command has returned
// (main.cpp): a command exits 0 only when everything it was asked to write was written.

#include <string>
#include <string_view>

namespace kestrel::common {
class TRunFiles;
}

namespace kestrel::tool {

// Why name cannot be read as an input: "Cannot open input f.edf: is not a regular file" (also
// "No such file or directory", "is a folder", "is empty", "the file name is empty", or another
// reason of the system); empty when it can be read.
std::string InputError(const std::string& name);

// The exit code of a command whose files stand in one another's way: prints every problem of
// files as "kestrel-tool <command>: <problem>" on standard error and answers 2; answers 0,
// printing nothing, when there is none.
int RefuseRunFiles(const char* command, const common::TRunFiles& files);

} // namespace kestrel::tool
