#pragma once
// The checks of the files a kestrel-tool command reads and writes, with the messages it shows:
// every input must be a readable, non-empty regular file, and no output may be an input (however
// it is named), a folder, or something other than a regular file. Outputs are written under a
// temporary name and renamed over their target when complete (common::TPendingFile).

#include <string>
#include <vector>

namespace kestrel::tool {

// Why name cannot be read as an input: "Cannot open input f.edf: is not a regular file" (also
// "No such file or directory", "is a folder", "is empty", "the file name is empty", or another
// reason of the system); empty when it can be read.
std::string InputError(const std::string& name);

// Why output cannot be written: "Cannot write out.edf: it is the input out.edf" (the same file
// as one of inputs, also through another path, a symbolic or a hard link), "is a folder", "is not
// a regular file" (a FIFO or a device, which a rename would replace), or "the file name is
// empty"; empty otherwise. Whether its folder allows writing shows only when it is written.
std::string OutputError(const std::string& output, const std::vector<std::string>& inputs);

} // namespace kestrel::tool
