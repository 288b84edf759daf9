#pragma once
// The records of the results file on their way through the passes: the file's record buffer,
// the copies of the records held in memory within a memory limit, and the records saved but
// not yet written while a pass defers its writes. Pass 1 appends the records, every later pass
// reads them back from here instead of the file; every record the passes save still reaches the
// file before the pass ends, so the file holds the same bytes after every pass whatever the
// limit.

#include "edf/uEDF.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::analysis::detail {

class TResultsStore {
public:
    using TBuffer = edf::TRecordBuffer;

    // Starts holding the records of file (not owned; it must stay open until Release), none
    // held yet.
    void Hold(edf::TEDFFile& file);
    // Drops every held record and ends the holding and the deferral: the passes read the file.
    void Forget();
    // Forget, and lets the file go.
    void Release();
    // How many bytes of records may be held (16 MiB, about a week of results, unless set); an
    // appended record beyond it ends the holding, and the passes of a longer night read its
    // records back from the file.
    void SetMemoryLimit(std::size_t bytes) { m_MemoryLimit = bytes; }

    // The file's record buffer and its number of records.
    TBuffer& Buffer() { return m_File->RecordBuffer(); }
    std::int64_t RecordCount() const { return m_File->FileInfo().DataRecordCount(); }

    // Loads record into the record buffer (from memory when held).
    void Load(std::int64_t record);
    // Load for a record the pass saves before it loads another: a held record is moved into the
    // record buffer instead of copied.
    void Take(std::int64_t record);
    // Saves the record buffer as record (record == RecordCount() appends it). While writes are
    // deferred a held record is written by Flush; otherwise at once. While deferred, saving a
    // held record also moves the record buffer's contents back into memory: the buffer must be
    // loaded (or taken) again before it is read.
    void Save(std::int64_t record);
    // Defers the writes of held records until Flush (within one pass over the records).
    void DeferWrites() { m_DeferWrites = true; }
    // Ends the deferral without writing: a failed pass leaves the records it saved unwritten.
    void EndDeferral() { m_DeferWrites = false; }
    // Ends the deferral and writes every record saved while it lasted.
    void Flush();

    // True when record is held in memory, in the record buffer's layout.
    bool Holds(std::int64_t record) const;

private:
    edf::TEDFFile* m_File = nullptr;
    std::vector<TBuffer> m_Records; // record r at r, while m_Held
    std::vector<bool> m_Dirty;      // saved but not yet written (deferred writes)
    bool m_Held = false;
    bool m_DeferWrites = false;
    std::size_t m_MemoryLimit = std::size_t{16} << 20;
};

} // namespace kestrel::analysis::detail
