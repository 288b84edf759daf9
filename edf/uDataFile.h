#pragma once
// Exception family of the EDF library's file objects. Every class derives from EDataFile and
// carries only its message; each has a default constructor with its usual message and inherits
// the message constructors for the classes that have more than one.

#include "common/udRoot.h"

#include <string>
#include <utility>

namespace kestrel::edf {

inline constexpr const char* MsgNoFilename = "No filename";
inline constexpr const char* MsgBusyCreating = "Busy creating new file";
inline constexpr const char* MsgAlreadyOpen = "Data file is already open";
inline constexpr const char* MsgReadOnly = "File is opened read-only";
inline constexpr const char* MsgNotContinuous =
    "Data file is not continuous. Specify datablock Offset.";
inline constexpr const char* MsgContinuous =
    "Data file is continuous. Invalid datablock Offset specified.";
inline constexpr const char* MsgInvalidBlock0Onset =
    "Invalid datablock 0 onset (should be 0 <= t < 1)";
inline constexpr const char* MsgFileNameExt = "Invalid filename extension. Should be .edf or .EDF";
inline constexpr const char* MsgReadData = "Error reading file data";
inline constexpr const char* MsgReadAnnotations = "Error while reading Annotations";
inline constexpr const char* MsgWriteData = "Error writing file data";
inline constexpr const char* MsgDataExists = "Data file already contains data";
inline constexpr const char* MsgFieldValue = "Invalid field value(s)";
inline constexpr const char* MsgHeaderInvalid = "Invalid or incomplete file header";

// Base of the family; raised itself by CreateNew of a file without a name ("No filename").
class EDataFile : public common::ERoot {
public:
    using ERoot::ERoot;
    EDataFile() : ERoot(MsgNoFilename) {}

    // For a failed transfer: the file and why it failed ("No space left on device"), so that a
    // caller can tell the user; both empty when not known.
    const std::string& FileName() const { return m_FileName; }
    const std::string& Reason() const { return m_Reason; }

protected:
    EDataFile(const std::string& message, std::string fileName, std::string reason)
        : ERoot(reason.empty() ? message : message + ": " + reason),
          m_FileName(std::move(fileName)), m_Reason(std::move(reason)) {}

private:
    std::string m_FileName;
    std::string m_Reason;
};

// Setting ReadOnly, or CreateNew, while a new file is being created.
class EDataFileIsCreating : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileIsCreating() : EDataFile(MsgBusyCreating) {}
};
// CreateNew while open; FileName set while open or creating; ReadOnly set while open.
class EDataFileIsOpen : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileIsOpen() : EDataFile(MsgAlreadyOpen) {}
};
// SaveRecord on a read-only file.
class EDataFileReadOnly : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileReadOnly() : EDataFile(MsgReadOnly) {}
};
// EDF+ SaveRecord without onset on a discontinuous file.
class EDataFileNotContinuous : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileNotContinuous() : EDataFile(MsgNotContinuous) {}
};
// EDF+ SaveRecord with an onset that does not fit a continuous file.
class EDataFileContinuous : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileContinuous() : EDataFile(MsgContinuous) {}
};
// EDF+ SaveRecord of record 0 with an onset outside [0, 1).
class EDataFileInvalidBlock0Onset : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileInvalidBlock0Onset() : EDataFile(MsgInvalidBlock0Onset) {}
};
// EDF+ CreateNew with an extension other than .edf.
class EEDFPlusFileNameExt : public EDataFile {
public:
    using EDataFile::EDataFile;
    EEDFPlusFileNameExt() : EDataFile(MsgFileNameExt) {}
};
// LoadRecord outside the file or a failed read; SaveRecord with a bad index. EDF+ also raises it
// with MsgReadAnnotations.
class EDataFileReadData : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileReadData() : EDataFile(MsgReadData) {}
    EDataFileReadData(std::string fileName, std::string reason)
        : EDataFile(MsgReadData, std::move(fileName), std::move(reason)) {}
};
// SaveRecord whose write fails.
class EDataFileWriteData : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileWriteData() : EDataFile(MsgWriteData) {}
    EDataFileWriteData(std::string fileName, std::string reason)
        : EDataFile(MsgWriteData, std::move(fileName), std::move(reason)) {}
};
// CreateNew on an existing file without overwrite.
class EDataFileExists : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileExists() : EDataFile(MsgDataExists) {}
};
// Changing the data layout (signal count, header bytes, samples per record) of a header whose
// file holds data.
class EDataFileDataExists : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileDataExists() : EDataFile(MsgDataExists) {}
};
// End date-time of a header with an invalid field.
class EDataFileFieldValue : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileFieldValue() : EDataFile(MsgFieldValue) {}
};
// LoadRecord or SaveRecord on a file that is not open.
class EDataFileHeaderInvalid : public EDataFile {
public:
    using EDataFile::EDataFile;
    EDataFileHeaderInvalid() : EDataFile(MsgHeaderInvalid) {}
};

} // namespace kestrel::edf
