#pragma once
// The checks of the files a kestrel-tool command reads and writes, with the messages it shows:
// every input must be a readable, non-empty regular file, and no output may be an input (however
// it is named), a folder, or something other than a regular file. Outputs are written under a
// temporary name and renamed over their target when complete (common::TPendingFile).

#include "edf/uEDFFile.h"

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

// The header of an open file that ends before its header does: "header cut short after 200
// bytes" (shorter than the fixed part), "header cut short after 300 of 768 bytes"; empty
// otherwise. Such a file cannot be read.
std::string HeaderCutText(const edf::TCustomBaseEDFFile& file);
// The same for the file of that name, opened read-only under lenient rules, for a reader that
// refused it; empty also when it cannot be opened at all.
std::string HeaderCutTextOf(const std::string& name);

// What an open file holds less than its header says, from its length and the header as read
// (also when the file was found invalid): "holds 19 of 48 records", "holds 19 of 48
// records and 100 bytes of a record cut short", "ends in 100 bytes of a record cut short"; empty
// when its data records are complete (or the header gives no record count and no record is cut).
std::string MissingRecordsText(const edf::TCustomBaseEDFFile& file);

} // namespace kestrel::tool
