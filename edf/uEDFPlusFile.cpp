// The EDF+ file object of uEDFFile.h: opening and creating EDF+C and EDF+D files, the record
// onsets kept in the annotation list, the three ways of reading annotations and writing the
// TALs back.

#include "common/uMath.h"
#include "edf/uEDFFile.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace kestrel::edf {

namespace {

constexpr TExtended NaN = std::numeric_limits<TExtended>::quiet_NaN();

// The bytes of part of a record buffer as they stand in the file (little-endian samples of the
// file's sample width; a BDF buffer holds them as they are).
std::vector<std::uint8_t> SignalBytes(const TRecordBuffer& record, int sampleWidth,
                                      std::size_t offset, std::size_t samples) {
    if (sampleWidth != EDFSampleWidth) {
        const std::uint8_t* first = RecordByteData(record) + 3 * offset;
        return std::vector<std::uint8_t>(first, first + 3 * samples);
    }
    std::vector<std::uint8_t> bytes(2 * samples);
    for (std::size_t j = 0; j < samples; ++j) {
        const auto u = static_cast<std::uint16_t>(record[offset + j]);
        bytes[2 * j] = static_cast<std::uint8_t>(u & 0xFF);
        bytes[2 * j + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return bytes;
}

void StoreSignalBytes(TRecordBuffer& record, int sampleWidth, std::size_t offset,
                      const std::vector<std::uint8_t>& bytes) {
    if (sampleWidth != EDFSampleWidth) {
        std::copy(bytes.begin(), bytes.end(), RecordByteData(record) + 3 * offset);
        return;
    }
    for (std::size_t j = 0; 2 * j + 1 < bytes.size(); ++j) {
        const auto u = static_cast<std::uint16_t>(bytes[2 * j] | (bytes[2 * j + 1] << 8));
        record[offset + j] = static_cast<std::int16_t>(u);
    }
}

// The part of signal s inside a record of recordSize samples; false when it does not fit.
bool SignalPart(const TCustomEDFSignalInfo& s, std::size_t recordSize, std::size_t& offset,
                std::size_t& samples) {
    if (s.RecordOffset() < 0 || s.SamplesPerRecord() < 0)
        return false;
    offset = static_cast<std::size_t>(s.RecordOffset());
    samples = static_cast<std::size_t>(s.SamplesPerRecord());
    return offset <= recordSize && samples <= recordSize - offset;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The EDF+ file header of a file object: the time operations that need the file's annotation
// list (record onsets and the latest annotation end).

class TEDFPlusFileInfoOfFile final : public TEDFPlusFileInfo {
public:
    explicit TEDFPlusFileInfoOfFile(TCustomEDFPlusFile* file)
        : TEDFPlusFileInfo(file), m_File(file) {}

    void InvalidateDuration() { SetFieldValid(FileField::DataRecordDuration, false); }

    void SetDataRecordDuration(TExtended seconds) override {
        TEDFPlusFileInfo::SetDataRecordDuration(seconds);
        if (std::isfinite(seconds) && seconds >= 0)
            m_File->Annotations().SetRecordDuration(seconds);
    }

    void SetStartTimeStamp(const common::IHPDateTimePtr& stamp) override {
        auto& list = m_File->Annotations();
        const auto current = StartTimeStamp();
        if (stamp && current->Compare(*stamp, common::THPCompareOperator::Equal))
            return;
        TExtended fraction = 0;
        if (stamp) {
            const TExtended seconds = stamp->Seconds();
            const TExtended whole = std::floor(seconds);
            fraction = seconds - whole;
            SetStartDateTime(stamp->Day() + static_cast<double>(whole / common::SecondsPerDay));
            // The annotation onsets count from the header start, the whole seconds of the stamp,
            // as they do in the TALs; the fraction becomes the onset of record 0 below.
            list.SetStartTime(common::MakeHPDateTime(StartDateTime()));
        } else {
            SetStartDateTime(0);
        }
        if (list.BlockCount() == 0 && !list.AddBlock(0, 0))
            throw EEDFplusTAL("Unable to add TAL block 0");
        if (auto* block0 = list.Block(0))
            block0->SetOnset(fraction);
        // The sub-second part of the start is the onset of record 0.
        SetFirstRecordOnset(fraction);
    }

    double EndDateTime() const override { return EndTimeStamp()->AsDateTime(); }

    // The end of the data or of the latest annotation, whichever is later. An annotation may
    // end after the last data record (an event that goes on after the recording stopped) and may
    // stand in the TALs of any record, so the end takes every annotation of the file into
    // account whatever the read mode: the blocks not loaded yet are decoded now (opening does not
    // ask for the end, and the analysis uses RecordedEndTimeStamp, the end of the data, so only
    // those who want this end pay for it). Annotations after the last record therefore lengthen
    // EndTimeStamp and the files list's span, never the span of a signal.
    common::IHPDateTimePtr EndTimeStamp() const override {
        auto& list = m_File->Annotations();
        common::IHPDateTimePtr end = DataEndTimeStamp();
        m_File->LoadAllAnnotationBlocks();
        if (DataRecordDuration() > 0) {
            auto latest = list.LatestEnd();
            if (latest && latest->Compare(*end, common::THPCompareOperator::Greater))
                end = latest;
            return end;
        }
        auto latest = list.LatestEnd();
        return latest ? latest : StartTimeStamp();
    }

    // EndTimeStamp without looking at the annotations: the end of the last data record (a file
    // of zero-length records: the start of the annotation list, or StartTimeStamp without one).
    common::IHPDateTimePtr DataEndTimeStamp() const {
        const TExtended duration = DataRecordDuration();
        if (duration > 0)
            return Continuous() ? ContinuousEnd() : DiscontinuousEnd(duration);
        auto start = common::CloneHPDateTime(m_File->Annotations().StartTime());
        return start ? start : StartTimeStamp();
    }

    common::IHPDateTimePtr RecordedEndTimeStamp() const override {
        if (!AllFieldsValid())
            throw EDataFileFieldValue();
        return Continuous() ? ContinuousEnd() : DiscontinuousEnd(DataRecordDuration());
    }

private:
    // Start (with the onset of record 0) plus the records back to back.
    common::IHPDateTimePtr ContinuousEnd() const {
        if (!AllFieldsValid())
            throw EDataFileFieldValue();
        const TExtended seconds = static_cast<TExtended>(DataRecordCount()) * DataRecordDuration();
        return common::MakeHPDateTime(*StartTimeStamp(), common::CheckFinite(seconds, "end time"));
    }

    // The header start plus the onset of the last record's block plus one record duration. The
    // onsets of the time-keeping TALs count from the header start, so the onset of record 0 is
    // not added twice. Without a known onset the records count as back to back.
    common::IHPDateTimePtr DiscontinuousEnd(TExtended duration) const {
        const std::int32_t count = DataRecordCount();
        auto start = common::MakeHPDateTime(StartDateTime());
        if (count <= 0)
            return StartTimeStamp();
        TExtended onset = NaN;
        if (auto* block = m_File->Annotations().Block(count - 1))
            onset = block->Onset();
        if (!std::isfinite(onset)) {
            const TExtended first = std::isfinite(FirstRecordOnset()) ? FirstRecordOnset() : 0;
            onset = first + static_cast<TExtended>(count - 1) * duration;
        }
        return common::MakeHPDateTime(*start, common::CheckFinite(onset + duration, "end time"));
    }

    TCustomEDFPlusFile* m_File;
};

// ---------------------------------------------------------------------------------------------
// Construction

TCustomEDFPlusFile::TCustomEDFPlusFile() {
    m_Annotations.SetOnNeedBlock([this](TCustomEDFplusAnnotationList&, std::int32_t index,
                                        bool& success) { return NeedBlock(index, success); });
    InitFileInfo();
}

TCustomEDFPlusFile::~TCustomEDFPlusFile() {
    ShutDownQuietly();
}

void TCustomEDFPlusFile::ShutDownQuietly() noexcept {
    try {
        StopReadingAnnotations(true);
    } catch (...) {
    }
    m_OnAnnotationsRead = nullptr;
    m_OnReadingStopped = nullptr;
    if (IsOpen() && !ReadOnly())
        (void)WriteAnnotations();
    CloseQuietly();
}

std::unique_ptr<TCustomEDFFileInfo> TCustomEDFPlusFile::CreateFileInfo() {
    return std::make_unique<TEDFPlusFileInfoOfFile>(this);
}

std::unique_ptr<TCustomEDFSignalInfo> TCustomEDFPlusFile::CreateSignalInfo() {
    return std::make_unique<TEDFPlusSignalInfo>(this);
}

bool TCustomEDFPlusFile::AnnotationsComplete() {
    return !ReadingAnnotations() && m_Annotations.AllBlocksLoaded();
}

common::IHPDateTimePtr TCustomEDFPlusFile::DataEndTimeStamp() {
    if (const auto* info = dynamic_cast<const TEDFPlusFileInfoOfFile*>(&FileInfo()))
        return info->DataEndTimeStamp();
    return FileInfo().EndTimeStamp();
}

void TCustomEDFPlusFile::LoadAllAnnotationBlocks() {
    if (!IsOpen() || m_Annotations.AllBlocksLoaded())
        return;
    const std::int32_t count = m_Annotations.BlockCount();
    for (std::int32_t i = 0; i < count; ++i)
        if (!m_Annotations.StoredBlockAt(i))
            (void)m_Annotations.Block(i); // a record that cannot be read stays without block
}

void TCustomEDFPlusFile::RebuildAnnotationSignals() {
    m_AnnotationSignals.clear();
    for (int i = 0; i < SignalsCount(); ++i)
        if (Signals(i).IsAnnotationSignal())
            m_AnnotationSignals.push_back(i);
}

void TCustomEDFPlusFile::ReadSignalHeaders() {
    TCustomBaseEDFFile::ReadSignalHeaders();
    RebuildAnnotationSignals();
}

void TCustomEDFPlusFile::WriteHeader() {
    TCustomBaseEDFFile::WriteHeader();
    RebuildAnnotationSignals();
}

bool TCustomEDFPlusFile::CheckFile(bool result) {
    result = CheckEDFPlusFile(result);
    if (m_TALUnreadable) {
        MutableStatus().Include(TEDFFileProblem::talUnreadable);
        result = false;
    }
    if (m_FirstOnsetOutOfRange)
        MutableStatus().Include(TEDFFileProblem::firstOnsetOutOfRange);
    return result;
}

void TCustomEDFPlusFile::SetFirstRecordOnset(TExtended onset) {
    FileInfo().SetFirstRecordOnset(onset);
}

// ---------------------------------------------------------------------------------------------
// Creating and opening

void TCustomEDFPlusFile::CreateNew(int signalCount, bool overwrite) {
    if (IsOpen())
        throw EDataFileIsOpen();
    if (!InMemory()) {
        const std::string extension = std::filesystem::path(FileName()).extension().string();
        if (extension != ".edf" && extension != ".EDF")
            throw EEDFPlusFileNameExt();
    }
    if (signalCount < 0 || signalCount >= MaxSignalCount)
        throw EDataFile("Invalid signal count");
    StopReadingAnnotations(true);
    m_Annotations.Clear();
    m_Annotations.ResetStartTime();
    m_TALUnreadable = false;
    m_FirstOnsetOutOfRange = false;
    TCustomBaseEDFFile::CreateNew(signalCount + 1, overwrite);
    // New header parts keep their own (strict) rule whatever the file object's rule is.
    if (!FileInfo().StrictChecking())
        FileInfo().SetStrictChecking(true);
    for (int i = 0; i < SignalsCount(); ++i)
        if (!Signals(i).StrictChecking())
            Signals(i).SetStrictChecking(true);
    m_AnnotationSignals = {signalCount};
    auto& annotation = Signals(signalCount);
    annotation.SetSignalLabel(AnnotationSignalLabel);
    annotation.SetPhysicalMinimum(0);
    annotation.SetPhysicalMaximum(1);
    annotation.SetDigitalMinimum(-32768);
    annotation.SetDigitalMaximum(32767);
    annotation.SetSamplesPerRecord(10);
    FileInfo().SetContinuous(true);
    m_Annotations.SetRecordDuration(FileInfo().DataRecordDuration());
}

void TCustomEDFPlusFile::Open() {
    if (IsOpen())
        return;
    const bool wasCreating = IsCreating();
    if (!wasCreating) {
        m_Annotations.Clear();
        m_Annotations.ResetStartTime();
        m_TALUnreadable = false;
        m_FirstOnsetOutOfRange = false;
    }
    TCustomBaseEDFFile::Open();
    if (!IsOpen() || wasCreating)
        return;
    auto& info = FileInfo();
    bool valid = IsValid();

    // A file of zero-length records holds single samples (or annotations only) and must say
    // that its records stand apart.
    if (valid && info.DataRecordDuration() == 0) {
        bool ordinary = false;
        bool fits = true;
        for (int i = 0; i < SignalsCount(); ++i) {
            if (Signals(i).IsAnnotationSignal())
                continue;
            ordinary = true;
            if (Signals(i).SamplesPerRecord() > 1)
                fits = false;
        }
        if (!fits || (ordinary && info.Continuous())) {
            SetValidAtOpen(false);
            static_cast<TEDFPlusFileInfoOfFile&>(info).InvalidateDuration();
            valid = false;
        }
    }
    if (valid) {
        m_Annotations.Clear();
        m_Annotations.SetRecordDuration(info.DataRecordDuration());
        m_Annotations.ReserveBlocks(info.DataRecordCount());
        RebuildAnnotationSignals();
    }

    bool first = false;
    (void)NeedBlock(0, first);
    bool last = first;
    if (first && info.DataRecordCount() > 1)
        (void)NeedBlock(info.DataRecordCount() - 1, last);
    if (!(first && last)) {
        m_TALUnreadable = true;
        SetValidAtOpen(false);
        MutableStatus().Include(TEDFFileProblem::talUnreadable);
        return;
    }
    const auto* block0 = m_Annotations.StoredBlockAt(0);
    const TExtended onset = block0 ? block0->Onset() : NaN;
    if (!(onset >= 0 && onset < 1)) {
        m_FirstOnsetOutOfRange = true;
        MutableStatus().Include(TEDFFileProblem::firstOnsetOutOfRange);
    }
    try {
        SetFirstRecordOnset(onset);
    } catch (...) {
    }
    try {
        // The list counts from the header start in whole seconds, as the TAL onsets do (record
        // 0's onset carries the sub-second part of StartTimeStamp), so that an annotation's
        // TimeStamp is the header start plus its onset and BlockAtTime finds the record that
        // holds a time.
        m_Annotations.SetStartTime(common::MakeHPDateTime(info.StartDateTime()));
    } catch (const common::ERoot&) {
        // A start that cannot be a time stamp leaves the list without one.
    }
    if (m_AnnotationReadMode == TAnnotationReadMode::WhileOpening) {
        ReadAllAnnotations();
        if (m_OnAnnotationsRead)
            m_OnAnnotationsRead(*this);
    } else if (m_AnnotationReadMode == TAnnotationReadMode::Background) {
        StartReadingAnnotations();
    }
}

void TCustomEDFPlusFile::Close() {
    StopReadingAnnotations(false);
    TCustomBaseEDFFile::Close();
}

// ---------------------------------------------------------------------------------------------
// TAL blocks

bool TCustomEDFPlusFile::DecodeRecordTALs(std::int32_t index, const TRecordBuffer& record,
                                          bool onlyWhenMissing) {
    std::lock_guard lock(m_Annotations.BlockLock());
    // Another thread may have decoded the record meanwhile; decoding twice would add its
    // annotations twice.
    if (onlyWhenMissing && m_Annotations.StoredBlockAt(index))
        return true;
    if (!m_Annotations.AddBlock(index, NaN))
        return false;
    bool success = true;
    for (std::size_t k = 0; k < m_AnnotationSignals.size(); ++k) {
        std::size_t offset = 0, samples = 0;
        if (!SignalPart(Signals(m_AnnotationSignals[k]), static_cast<std::size_t>(RecordSize()),
                        offset, samples) ||
            static_cast<std::int64_t>(record.size()) != RecordBufferSize())
            return false;
        const auto bytes = SignalBytes(record, SampleWidth(), offset, samples);
        success = m_Annotations.DecodeRecord(index, bytes.data(), static_cast<std::int32_t>(k),
                                             bytes.size());
    }
    return success;
}

std::int32_t TCustomEDFPlusFile::NeedBlock(std::int32_t index, bool& success) {
    if (!IsOpen())
        return -1;
    const std::int32_t count = FileInfo().DataRecordCount();
    if (index < 0 || index >= count) {
        success = false;
        return count;
    }
    try {
        std::lock_guard lock(m_Annotations.BlockLock());
        if (static_cast<std::int64_t>(m_TALBuffer.size()) != RecordBufferSize())
            m_TALBuffer = NewRecordBuffer();
        if (m_TALBuffer.empty() || !ReadRecord(index, m_TALBuffer)) {
            success = false;
            return count;
        }
        success = DecodeRecordTALs(index, m_TALBuffer, false);
        return success ? index : count;
    } catch (...) {
        success = false;
        return count;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading all annotations

void TCustomEDFPlusFile::ReadingLoop(const TSimpleThread* thread) {
    m_AnnotationErrors.Clear();
    TExtended previousEnd = NaN;
    for (std::int32_t i = 0;; ++i) {
        if (thread && thread->Terminated())
            break;
        if (m_AnnotationErrors.HasErrors())
            break;
        try {
            if (i >= m_Annotations.BlockCount())
                break;
            TExtended onset = NaN;
            {
                std::lock_guard lock(m_Annotations.BlockLock());
                m_Annotations.ClearStatus();
                if (const auto* block = m_Annotations.Block(i))
                    onset = block->Onset();
            }
            // Records must follow each other in time: none may start before the previous one
            // has ended.
            if (std::isfinite(onset)) {
                if (std::isfinite(previousEnd) && onset < previousEnd &&
                    !TALValuesEqual(onset, previousEnd))
                    m_AnnotationErrors.Add("Data records are not ordered in time", 1000);
                previousEnd = onset + m_Annotations.RecordDuration();
            }
        } catch (const std::exception& e) {
            m_AnnotationErrors.Add(e.what(), 1);
            break;
        } catch (...) {
            m_AnnotationErrors.Add("Unknown exception", 1);
            break;
        }
    }
}

void TCustomEDFPlusFile::ReadAllAnnotations() {
    ReadingLoop(nullptr);
}

void TCustomEDFPlusFile::StartReadingAnnotations() {
    StopReadingAnnotations(false);
    auto thread = TSimpleThread::Create(
        [](void* userData, TSimpleThread& self, int) {
            static_cast<TCustomEDFPlusFile*>(userData)->ReadingLoop(&self);
        },
        this, 0);
    const TSimpleThread* raw = thread.get();
    thread->SetOnTerminate([this, raw] {
        if (m_Thread.get() == raw)
            ReaderEnded();
    });
    m_Thread = thread;
    m_ReadingAnnotations = true;
    thread->Start();
    if (m_OnReadingStarted)
        m_OnReadingStarted(*this);
}

void TCustomEDFPlusFile::ReaderEnded() {
    m_Thread.reset();
    m_ReadingAnnotations = false;
    if (m_OnAnnotationsRead)
        m_OnAnnotationsRead(*this);
}

void TCustomEDFPlusFile::StopReadingAnnotations(bool silent) {
    const TSimpleThreadPtr thread = m_Thread;
    if (!thread)
        return;
    if (silent)
        thread->ClearOnTerminate();
    thread->Terminate();
    thread->WaitFor();
    m_Thread.reset();
    m_ReadingAnnotations = false;
    if (m_OnReadingStopped)
        m_OnReadingStopped(*this, silent);
}

void TCustomEDFPlusFile::SetAnnotationReadMode(TAnnotationReadMode mode) {
    if (mode == m_AnnotationReadMode)
        return;
    if (m_AnnotationReadMode == TAnnotationReadMode::Background)
        StopReadingAnnotations(false);
    m_AnnotationReadMode = mode;
    if (!IsOpen())
        return;
    if (mode == TAnnotationReadMode::WhileOpening)
        ReadAllAnnotations();
    else if (mode == TAnnotationReadMode::Background)
        StartReadingAnnotations();
}

// ---------------------------------------------------------------------------------------------
// Records

void TCustomEDFPlusFile::LoadRecord(std::int64_t index) {
    CheckLoadIndex(index);
    TRecordBuffer& buffer = RecordBuffer();
    if (!ReadRecord(index, buffer))
        ThrowReadError();
    const auto record = static_cast<std::int32_t>(index);
    if (m_Annotations.BlockExists(record))
        return;
    // Fetched again: a buffered file may have replaced the array while reading.
    if (!DecodeRecordTALs(record, RecordBuffer(), true))
        throw EDataFileReadData(MsgReadAnnotations);
}

void TCustomEDFPlusFile::SaveRecord(std::int64_t index) {
    CheckSaveIndex(index);
    const auto record = static_cast<std::int32_t>(index);
    if (!m_Annotations.Block(record)) {
        auto& info = FileInfo();
        if (!info.Continuous())
            throw EDataFileNotContinuous();
        // Record i of a continuous file starts i durations after record 0.
        const TExtended first =
            index == 0 || !std::isfinite(info.FirstRecordOnset()) ? 0 : info.FirstRecordOnset();
        if (!m_Annotations.AddBlock(record, first + static_cast<TExtended>(index) *
                                                        info.DataRecordDuration()))
            throw EDataFileWriteData();
        if (index == 0)
            SetFirstRecordOnset(0);
    }
    if (!WriteRecord(index, RecordBuffer()))
        ThrowWriteError();
}

void TCustomEDFPlusFile::SaveRecord(std::int64_t index, TExtended onset) {
    CheckSaveIndex(index);
    if (!std::isfinite(onset) || std::fabs(onset) > MaxTALSeconds)
        throw EDataFile("Invalid datablock onset");
    auto& info = FileInfo();
    if (index == 0) {
        if (!(onset >= 0 && onset < 1))
            throw EDataFileInvalidBlock0Onset();
        SetFirstRecordOnset(onset);
    }
    if (info.Continuous()) {
        const TExtended first =
            std::isfinite(info.FirstRecordOnset()) ? info.FirstRecordOnset() : 0;
        const TExtended expected =
            static_cast<TExtended>(index) * info.DataRecordDuration() + first;
        // Exact, up to the rounding of a caller that computed the onset in double precision.
        if (onset != expected && !TALValuesEqual(onset, expected) &&
            static_cast<double>(onset) != static_cast<double>(expected))
            throw EDataFileContinuous();
    }
    if (!m_Annotations.AddBlock(static_cast<std::int32_t>(index), onset))
        throw EDataFileWriteData();
    if (!WriteRecord(index, RecordBuffer()))
        ThrowWriteError();
}

// ---------------------------------------------------------------------------------------------
// Writing the annotations

namespace {

// The message naming an annotation that is not in the file.
std::string AnnotationNotWrittenText(const TEDFPlusAnnotation& a) {
    return common::Format("Annotation \"%s\" at %s s does not fit into data record %d",
                          {a.Text(), common::FloatToGeneralText(a.Onset(), 15, '.'),
                           static_cast<std::int64_t>(a.RecordIndex())});
}

} // namespace

bool TCustomEDFPlusFile::WriteAnnotations() {
    auto& errors = ErrorMessages();
    errors.Clear();
    try {
        if (!IsOpen() || ReadOnly())
            return false;
        std::lock_guard lock(m_Annotations.BlockLock());
        bool allWritten = true;
        const std::int32_t blocks = m_Annotations.StoredBlocks();
        for (std::int32_t i = 0; i < blocks; ++i) {
            auto* block = m_Annotations.StoredBlockAt(i);
            if (!block || !block->Modified())
                continue;
            const std::int32_t count = FileInfo().DataRecordCount();
            auto notRewritten = [&] {
                errors.Add(common::Format("Data record %d could not be rewritten",
                                          {static_cast<std::int64_t>(i)}),
                           RecordNotRewritten);
                return false;
            };
            if (i > count)
                return notRewritten();
            if (i < count) {
                if (static_cast<std::int64_t>(m_TALBuffer.size()) != RecordBufferSize())
                    m_TALBuffer = NewRecordBuffer();
                if (m_TALBuffer.empty() || !ReadRecord(i, m_TALBuffer))
                    return notRewritten();
            } else {
                m_TALBuffer = NewRecordBuffer();
                if (m_TALBuffer.empty())
                    return notRewritten();
            }
            // Every annotation signal's TALs are encoded before the record is touched. When some
            // do not fit, the record still gets its time-keeping TAL (a new record must not lose
            // its onset) and the annotations that fit, those already in the file first; the
            // others are named in ErrorMessages. When even that would drop something the file
            // holds, the record stays as it is.
            bool fitted = true;
            bool keepsTheFile = true;
            std::vector<TEDFPlusAnnotation*> leftOut;
            std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> areas;
            for (std::size_t k = 0; k < m_AnnotationSignals.size(); ++k) {
                std::size_t offset = 0, samples = 0;
                if (!SignalPart(Signals(m_AnnotationSignals[k]),
                                static_cast<std::size_t>(RecordSize()), offset, samples))
                    return notRewritten();
                std::vector<std::uint8_t> bytes(static_cast<std::size_t>(SampleWidth()) * samples,
                                                0);
                std::vector<TEDFPlusAnnotation*> left;
                if (!m_Annotations.EncodeRecordFitting(
                        i, bytes.data(), static_cast<std::int32_t>(k), bytes.size(), left))
                    keepsTheFile = false;
                for (auto* a : left)
                    if (TCustomEDFplusAnnotationList::AnnotationStored(*a))
                        keepsTheFile = false;
                fitted = fitted && left.empty();
                leftOut.insert(leftOut.end(), left.begin(), left.end());
                areas.emplace_back(offset, std::move(bytes));
            }
            if (fitted && keepsTheFile) {
                for (const auto& [offset, bytes] : areas)
                    StoreSignalBytes(m_TALBuffer, SampleWidth(), offset, bytes);
                if (!WriteRecord(i, m_TALBuffer))
                    return notRewritten();
                block->SetModified(false);
                continue;
            }
            // The block stays modified; the other records are still written.
            allWritten = false;
            if (keepsTheFile) {
                for (const auto& [offset, bytes] : areas)
                    StoreSignalBytes(m_TALBuffer, SampleWidth(), offset, bytes);
                if (!WriteRecord(i, m_TALBuffer))
                    return notRewritten();
                for (const auto* a : leftOut)
                    errors.Add(AnnotationNotWrittenText(*a), AnnotationNotWritten);
                // What was written stands in the file now, so that a later write keeps it before
                // anything new; the annotations left out keep the block modified.
                for (std::int32_t j = 0; j < m_Annotations.AnnotationCount(); ++j) {
                    auto* a = m_Annotations.Annotation(j);
                    if (a && a->RecordIndex() == i && a->Modified() &&
                        std::find(leftOut.begin(), leftOut.end(), a) == leftOut.end())
                        a->SetModified(false);
                }
                continue;
            }
            // Without a known onset the record has no time-keeping TAL to write.
            const char* reason = std::isfinite(block->Onset())
                                     ? "its annotations do not fit into it"
                                     : "its onset is not known";
            errors.Add(common::Format("Data record %d was left as it was: %s",
                                      {static_cast<std::int64_t>(i), reason}),
                       RecordNotRewritten);
            for (std::int32_t j = 0; j < m_Annotations.AnnotationCount(); ++j) {
                const auto* a = m_Annotations.Annotation(j);
                if (a && a->RecordIndex() == i && a->Modified())
                    errors.Add(AnnotationNotWrittenText(*a), AnnotationNotWritten);
            }
        }
        return allWritten;
    } catch (...) {
        common::AddCurrentException(errors);
        return false;
    }
}

} // namespace kestrel::edf
