#pragma once
// Plain EDF file objects. TCustomEDFFile gives the EDF header parts (TEDFFileInfo,
// TEDFSignalInfo), the EDF validity rules and the separators that the header parts follow;
// TEDFFile adds the record array through which LoadRecord and SaveRecord work.
//
// Writing a new file:
//     TEDFFile file;
//     file.SetFileName(name);
//     file.CreateNew(signalCount, /*overwrite=*/true);
//     ... set FileInfo() and Signals(i) values ...
//     file.WriteHeader();             // the file becomes open when its header is valid
//     for each record i: fill file.RecordBuffer(), file.SaveRecord(i);
//     // destroying (or Close) writes the final record count into the header.
//
// Reading:
//     TEDFFile file;
//     file.SetFileName(name);
//     file.SetReadOnly(true);
//     file.Open();                    // stream exceptions pass out
//     if (!file.IsValid()) ... file.Status() says why ...
//     for i in 0..DataRecordCount-1: file.LoadRecord(i); use file.RecordBuffer()
//     (signal k's samples start at Signals(k).RecordOffset()).

#include "edf/uEDFFile.h"

namespace kestrel::edf {

class TCustomEDFFile : public TCustomBaseEDFFile {
public:
    TCustomEDFFile();
    ~TCustomEDFFile() override;

    // Also stored in the file header and every signal header present now, which are re-parsed
    // with it (the validity found at opening is not recomputed). '\0' means no thousands
    // separator.
    void SetDecimalSeparator(char separator) override;
    void SetThousandSeparator(char separator) override;

protected:
    std::unique_ptr<TCustomEDFFileInfo> CreateFileInfo() override;
    std::unique_ptr<TCustomEDFSignalInfo> CreateSignalInfo() override;
    bool CheckFile(bool result) override;

private:
    void ApplySeparators();
};

class TEDFFile : public TCustomEDFFile {
public:
    TEDFFile();
    ~TEDFFile() override;

    // The object's own record array of RecordSize samples, handed out by reference: fill it
    // before SaveRecord, read it after LoadRecord. Renewed (zero-filled) whenever the record
    // layout is recomputed; empty while the file is not valid.
    TRecordBuffer& RecordBuffer() override;
    void ComputeRecordLayout() override;

private:
    TRecordBuffer m_RecordBuffer;
};

} // namespace kestrel::edf
