// The checks of the files kestrel-tool reads and writes.

#include "tools/kestrel-tool/ToolFiles.h"

#include "common/udSafeFile.h"
#include "edf/uEDF.h"
#include "edf/uEDFHeaderInfo.h"

#include <filesystem>
#include <system_error>

namespace kestrel::tool {

std::string InputError(const std::string& name) {
    if (name.empty())
        return "Cannot open input: the file name is empty";
    const std::string problem = common::InputFileProblem(name);
    return problem.empty() ? std::string() : "Cannot open input " + name + ": " + problem;
}

std::string OutputError(const std::string& output, const std::vector<std::string>& inputs) {
    if (output.empty())
        return "Cannot write: the file name is empty";
    for (const auto& input : inputs)
        if (common::IsSameFile(output, input))
            return "Cannot write " + output + ": it is the input " + input;
    std::error_code error;
    const auto status = std::filesystem::status(output, error);
    if (std::filesystem::is_directory(status))
        return "Cannot write " + output + ": is a folder";
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return "Cannot write " + output + ": is not a regular file";
    return {};
}

namespace {

// The file's length in bytes, -1 when it cannot be found.
std::int64_t FileLength(const edf::TCustomBaseEDFFile& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file.FileName(), error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

// Bytes of one data record from the signal headers as read, -1 when a field does not say.
std::int64_t RecordBytesAsRead(const edf::TCustomBaseEDFFile& file) {
    std::int64_t samples = 0;
    for (int i = 0; i < file.SignalsCount(); ++i) {
        const auto& signal = file.Signals(i);
        if (!signal.FieldValid(edf::SignalField::SamplesPerRecord) || signal.SamplesPerRecord() < 0)
            return -1;
        samples += signal.SamplesPerRecord();
    }
    return file.SignalsCount() > 0 ? 2 * samples : -1;
}

} // namespace

std::string HeaderCutText(const edf::TCustomBaseEDFFile& file) {
    const std::int64_t length = FileLength(file);
    const auto& info = file.FileInfo();
    std::int64_t needed = edf::FileHeaderSize;
    if (info.FieldValid(edf::FileField::HeaderBytes) && info.HeaderBytes() > needed)
        needed = info.HeaderBytes();
    if (length < 0 || length >= needed)
        return {};
    return "header cut short after " + std::to_string(length) +
           (length < edf::FileHeaderSize ? std::string(" bytes")
                                         : " of " + std::to_string(needed) + " bytes");
}

std::string HeaderCutTextOf(const std::string& name) {
    try {
        edf::TEDFFile file;
        file.SetFileName(name);
        file.SetReadOnly(true);
        file.SetStrictChecking(false);
        file.Open();
        return HeaderCutText(file);
    } catch (const std::exception&) {
        return {};
    }
}

std::string MissingRecordsText(const edf::TCustomBaseEDFFile& file) {
    const auto& info = file.FileInfo();
    const std::int64_t length = FileLength(file);
    const std::int64_t recordBytes = RecordBytesAsRead(file);
    if (length < 0 || recordBytes <= 0 || !info.FieldValid(edf::FileField::HeaderBytes) ||
        length < info.HeaderBytes())
        return {};
    const std::int64_t dataBytes = length - info.HeaderBytes();
    const std::int64_t present = dataBytes / recordBytes;
    const std::int64_t cut = dataBytes % recordBytes;
    const std::int64_t claimed = file.HeaderRecordCount();
    std::string text;
    if (claimed > present)
        text = "holds " + std::to_string(present) + " of " + std::to_string(claimed) + " records";
    if (cut > 0)
        text += (text.empty() ? "ends in " : " and ") + std::to_string(cut) +
                " bytes of a record cut short";
    return text;
}

} // namespace kestrel::tool
