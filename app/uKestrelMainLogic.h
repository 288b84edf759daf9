#pragma once
// The main window's fields, checks and start sequence, without any window: the Qt window and
// the unattended batch program both drive the run through this class.
//
// The fields are texts as a user would type them. The signal list is filled from the input
// file's header whenever the input file name changes. StartAnalysis validates the fields,
// resets the analysis, copies the fields into it through the controller, sets Overwrite and
// runs it (the controller reports a failure, in batch mode in the log file).

#include "app/uCommandLine.h"
#include "app/uKestrelController.h"
#include "common/udFileRoles.h"
#include "common/udRoot.h"
#include "edf/uEDF.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrel::app {

// Record-cache limit of the run's input files, in samples: below the size of any record, so
// that no record is copied into the cache. The run reads each record once, in order, and the
// file's read-ahead block already serves a record read a second time (EDF+ annotations).
inline constexpr std::int64_t InputRecordCacheLimit = 1;

// The files list refused the input file of a run.
class EKestrelInputFile : public common::ERoot {
public:
    using ERoot::ERoot;
};

// The field that receives the input focus after a failed check.
enum class TMainField {
    None,
    InputFileName,
    Signal,
    LowestLPFilter,
    HighestHPFilter,
    F0,
    B0,
    Fc,
    SmootherRate,
    OutputFileName
};

// How Start Analysis ended.
enum class TStartResult {
    ParameterError, // the field checks failed; nothing was run (Errors() holds the messages)
    RunFailed,      // the analysis ran and failed; the controller has reported it
    RunSucceeded,
};

class TKestrelMainLogic {
public:
    explicit TKestrelMainLogic(TCustomKestrelController& controller);
    ~TKestrelMainLogic();
    TKestrelMainLogic(const TKestrelMainLogic&) = delete;
    TKestrelMainLogic& operator=(const TKestrelMainLogic&) = delete;

    // ---- fields ----
    const std::string& InputFileName() const { return m_InputFileName; }
    // Rebuilds the signal list from the file's header: one entry "%d - %s (%gHz)" per signal
    // (number from 1, label, samples per record / record duration), the first selected. A name
    // that is no existing, valid EDF or EDF+ file leaves the list empty. Also takes the file's
    // patient identification into PatientText.
    void SetInputFileName(const std::string& name);
    const std::vector<std::string>& SignalEntries() const { return m_SignalEntries; }
    // Selected entry from 0, -1 for none.
    int SignalIndex() const { return m_SignalIndex; }
    // An index outside the list selects nothing.
    void SetSignalIndex(int index);
    // Selects the signal that text names: a whole number counts from 1 (0 and numbers beyond
    // the list select nothing); any other text is a label, compared with the header labels
    // without regard to ASCII case and surrounding blanks. A label that several signals share
    // selects nothing, and SignalChoiceProblem names their numbers. False when nothing is
    // selected.
    bool SelectSignal(const std::string& text);
    // Whether text lists signals rather than naming one: CouldListSignals, and no signal of
    // the recording has text as its whole label (compared as SelectSignal compares labels).
    // Every check of a list of signals asks this.
    bool IsSignalList(const std::string& text) const;
    // What a list of signals holds whatever the recording: a "," and not a whole number.
    static bool CouldListSignals(const std::string& text);
    // Why the last SelectSignal selected nothing when the reason is more than a missing
    // signal (the label "EEG" names signals 1 and 3 of in.edf, a list that needs /Batch);
    // empty otherwise.
    const std::string& SignalChoiceProblem() const { return m_SignalChoiceProblem; }
    // The signals a list of a batch run names (SplitSignalList), each entry selected as
    // SelectSignal selects one, into indices (from 0, in the list's order). False, with the
    // reasons in Errors() (which it does not clear) and the valid signals, when an entry is
    // empty or selects nothing; a label that holds a comma is named as one that cannot be
    // listed. The selection of the field stays as it was.
    bool SelectSignals(const std::string& text, std::vector<int>& indices);
    // The label of signal index (from 0); empty for an index outside the list.
    std::string SignalLabel(int index) const;
    // Whether signal index (from 0) is an annotation signal.
    bool IsAnnotationSignal(int index) const;
    // The signals that can be analysed, as the command line counts them: "the signals of
    // in.edf: 1 EEG Fpz-Cz, 2 EEG Pz-Oz" (annotation signals left out; at most
    // ListedSignalsLimit named, the rest counted).
    std::string SignalListText() const;
    static constexpr int ListedSignalsLimit = 16;
    const std::string& PatientText() const { return m_PatientText; }

    std::string LowestLPFilter, HighestHPFilter, F0, B0, Fc, SmootherRate, OutputFileName;
    // The file F0 was read from on the command line; empty when it was typed.
    std::string F0FileName;

    // The field a failed check put the focus on (the first failing one).
    TMainField FocusedField() const { return m_FocusedField; }
    // Messages of the command line and of the field checks.
    common::TErrorMessage& Errors() { return m_Errors; }
    // Why the input file cannot be read ("No such file or directory", "is a folder", "is
    // empty", "header cut short after 200 bytes", ...); empty when its signals are listed.
    const std::string& InputProblem() const { return m_InputProblem; }
    // The files of a run with their roles: the input file (the recording), the F0 file when
    // F0 was read from one, the results file, its log and lock file, and in batch mode the
    // histogram bitmap and PDF of their switches.
    common::TRunFiles RunFiles() const;
    // The problems of the run's files, one message each (common::TRunFiles::Problems: an
    // output that is a folder or no regular file, an output that is an input, two outputs
    // that are one file), and a companion of the results (log, bitmap, PDF) that is the
    // companion of another existing results file too ("The log file s.log belongs to the
    // results file s.edf"); empty when there are none. ValidateFields refuses the run on them.
    std::vector<std::string> OutputProblems() const;
    // Whether the log file of the results file may be written: it is no folder, no input,
    // not another output of the run, and no other results file's log, and the results name
    // leads to no device, FIFO or socket.
    bool LogFileIsSafe() const;
    // After a run: "Incomplete input: <input> holds 1800 of 3600 records" (and/or the bytes of
    // a last record cut short, as edf::MissingRecordsText says) when the input holds less than
    // its header says; "Input warning: <input> ends in 614400 bytes beyond its 3600 records,
    // which were not read" when it holds more; empty otherwise.
    std::string IncompleteInputText() const;

    // Gives the files list of a run's input the settings of the run's own list: EDF+ files
    // above 1 MiB read their annotations on demand, the record cache is bounded.
    static void ConfigureInputFilesList(edf::TEDFFilesList& list);

    // The open input files of a run (the controller's FilesList during a run). EDF+ files
    // above 1 MiB read their annotations on demand; each file's record cache is bounded, so
    // that the memory of a run does not grow with the recording.
    edf::TEDFFilesList& FilesList() { return m_FilesList; }

    // ---- operations ----
    // Puts the run settings of the command line into the fields: input file (which fills the
    // signal list), signal SignalNr - 1, results file, LP and HP (empty for not-a-number).
    void ApplyRunSettings(const TRunSettings& settings);
    // Preset 1 (Slow Wave), 2 (Alpha) or 3 (Spindles) through the controller; the parameter
    // fields follow the change notification; the focus goes to the first empty one.
    void ApplyQuickSettings(int preset);
    // Rewrites the four parameter fields from the controller (unless resetting).
    void RefreshParameterFields();
    // The checks of the fields in their order, one message each (code 0); false when any
    // failed. Ranges are left to the analysis.
    [[nodiscard]] bool ValidateFields();
    // Copies the fields into the analysis (one update): the files list with the input file,
    // the signal definition "%d:(%d)" (file index, signal index from 0), the filters and
    // parameters, the results file and the patient identification. Throws EKestrelInputFile
    // when the files list refuses the input file, and what opening it throws.
    void CopyFieldsToController();
    // The start sequence of a run. batch: no histogram window of the main window is
    // installed. Exceptions of the log-file writing reach the caller.
    TStartResult StartAnalysis(bool batch);

    // Called on every progress report of a run with the message and the percentage (0 to
    // 100, rounded half away from zero); returns true to ask the run to stop.
    using TProgressPresenter = std::function<bool(const std::string& message, int percent)>;
    void SetProgressPresenter(TProgressPresenter presenter) {
        m_ProgressPresenter = std::move(presenter);
    }
    // Replaces the selected input of the analysis right before a run (after the fields are
    // copied into it) by what the provider makes of it, such as an input fed by a reader that
    // serves several analyses; nullptr keeps the selected input.
    using TInputProvider = std::function<std::unique_ptr<analysis::TAnalysisInput>(
        analysis::TAnalysisInput& selected)>;
    void SetInputProvider(TInputProvider provider) { m_InputProvider = std::move(provider); }
    // The histogram handler of interactive runs (the window shows the histogram modally).
    void SetHistogramPresenter(analysis::TPiBHistogramEvent presenter) {
        m_HistogramPresenter = std::move(presenter);
    }

private:
    // What identifies the input's content: checked again right before the results are put
    // in place, so that a recording rewritten during the run gives no results.
    struct TInputState {
        bool Known = false;
        dev_t Device = 0;
        ino_t Inode = 0;
        off_t Size = 0;
        std::int64_t ModifiedNs = 0;
        std::int64_t Records = -1; // the header's count
    };
    static TInputState InputStateOf(const std::string& name);
    // Throws EKestrelInputFile when the input is not as it was at the start of the run.
    void CheckInputUnchanged() const;
    // The commit step of a run: the input checked, and in batch mode the note of an
    // incomplete input appended to the log, before the results are put in place.
    void BeforeCommit(bool batch);
    // The companions of the results that belong to another results file as well.
    std::vector<std::string> CompanionProblems() const;
    void OnControllerChange(void* sender);
    void ShowProgress(void* sender, const std::string& message, double percent);
    void Fail(TMainField field, const char* message, bool& ok);
    // Fails with message when text is no number; a text refused as ambiguous under the
    // user's locale gets the reason on the same line.
    void CheckNumber(TMainField field, const std::string& text, const char* message, bool& ok);

    TCustomKestrelController& m_Controller;
    common::TErrorMessage m_Errors;
    edf::TEDFFilesList m_FilesList;
    std::string m_InputFileName;
    std::vector<std::string> m_SignalEntries;
    // Per signal of the input: label, prefiltering field and whether it is an annotation
    // signal, for the messages of the checks.
    struct TSignalFacts {
        std::string Label;
        std::string Prefiltering;
        bool Annotation = false;
    };
    std::vector<TSignalFacts> m_Signals;
    std::string m_SignalChoiceProblem;
    int m_SignalIndex = -1;
    std::string m_PatientText;
    std::string m_InputProblem;
    TMainField m_FocusedField = TMainField::None;
    bool m_Resetting = false;
    TInputState m_InputAtStart;
    TProgressPresenter m_ProgressPresenter;
    TInputProvider m_InputProvider;
    analysis::TPiBHistogramEvent m_HistogramPresenter;
};

} // namespace kestrel::app
