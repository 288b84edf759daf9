#include "analysis/uResultsStore.h"

#include <algorithm>

namespace kestrel::analysis::detail {

void TResultsStore::Hold(edf::TEDFFile& file) {
    Forget();
    m_File = &file;
    m_Held = true;
}

void TResultsStore::Forget() {
    m_Records.clear();
    m_Records.shrink_to_fit();
    m_Dirty.clear();
    m_Dirty.shrink_to_fit();
    m_Held = false;
    m_DeferWrites = false;
}

void TResultsStore::Release() {
    Forget();
    m_File = nullptr;
}

bool TResultsStore::Holds(std::int64_t record) const {
    return m_Held && record >= 0 && static_cast<std::size_t>(record) < m_Records.size() &&
           record < RecordCount() &&
           m_Records[static_cast<std::size_t>(record)].size() == m_File->RecordBuffer().size();
}

void TResultsStore::Load(std::int64_t record) {
    if (!Holds(record)) {
        m_File->LoadRecord(record); // the file's checks and errors
        return;
    }
    const auto& held = m_Records[static_cast<std::size_t>(record)];
    std::copy(held.begin(), held.end(), Buffer().begin());
}

void TResultsStore::Take(std::int64_t record) {
    if (!m_DeferWrites || !Holds(record)) {
        Load(record);
        return;
    }
    // The held copy leaves memory for the record buffer, until Save puts it back.
    Buffer().swap(m_Records[static_cast<std::size_t>(record)]);
}

void TResultsStore::Save(std::int64_t record) {
    const bool held = Holds(record);
    auto& buffer = Buffer();
    const std::size_t stored = m_Records.size();
    const bool append = record == RecordCount();
    if (!(m_DeferWrites && held))
        m_File->SaveRecord(record);
    if (held) {
        auto& slot = m_Records[static_cast<std::size_t>(record)];
        if (m_DeferWrites) {
            // Taken by Take (or loaded): the buffer goes back, the held record's old bytes
            // become the buffer, which the next Take or Load overwrites.
            buffer.swap(slot);
            m_Dirty[static_cast<std::size_t>(record)] = true;
        } else {
            std::copy(buffer.begin(), buffer.end(), slot.begin());
        }
    } else if (m_Held && append && static_cast<std::size_t>(record) == stored) {
        // An appended record (pass 1), written at once.
        if ((stored + 1) * buffer.size() * sizeof(std::int16_t) > m_MemoryLimit) {
            Forget(); // a very long recording: the passes read the file
        } else {
            m_Records.push_back(buffer);
            m_Dirty.push_back(false);
        }
    }
}

void TResultsStore::Flush() {
    m_DeferWrites = false;
    if (!m_Held)
        return;
    // Highest first, so that the record buffer ends up holding the lowest record written
    // (record 0), as after a pass that wrote every record at once. Each record is swapped into
    // the buffer for the write and back out.
    auto& buffer = Buffer();
    std::size_t last = m_Dirty.size();
    for (std::size_t r = m_Dirty.size(); r-- > 0;) {
        if (!m_Dirty[r])
            continue;
        buffer.swap(m_Records[r]);
        m_File->SaveRecord(static_cast<std::int64_t>(r));
        buffer.swap(m_Records[r]);
        m_Dirty[r] = false;
        last = r;
    }
    if (last < m_Records.size())
        std::copy(m_Records[last].begin(), m_Records[last].end(), buffer.begin());
}

} // namespace kestrel::analysis::detail
