#include "app/uKestrelController.h"

#include "common/uLocale.h"
#include "common/udFileRoles.h"
#include "common/udSafeFile.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace kestrel::app {

namespace detail {

namespace {

bool IsExistingFile(const std::string& name) {
    if (name.empty())
        return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(name, ec);
}

// Whether the file is missing, empty or ends with a line break.
bool EndsWithLineBreak(const std::string& name) {
    std::ifstream in(name, std::ios::binary | std::ios::ate);
    if (!in || in.tellg() <= 0)
        return true;
    in.seekg(-1, std::ios::end);
    const int last = in.get();
    return last == '\n' || last == '\r';
}

} // namespace
} // namespace detail

TCustomKestrelController::TCustomKestrelController() {
    m_Analysis.OnProgress().Subscribe(this, &TCustomKestrelController::RelayProgress);
    m_Analysis.OnChange().Subscribe(this, &TCustomKestrelController::RelayChange);
}

TCustomKestrelController::~TCustomKestrelController() {
    m_Analysis.OnProgress().Unsubscribe(this, &TCustomKestrelController::RelayProgress);
    m_Analysis.OnChange().Unsubscribe(this, &TCustomKestrelController::RelayChange);
}

void TCustomKestrelController::RelayChange(void* sender) {
    m_OnChange.FireWithSender(sender);
}

void TCustomKestrelController::RelayProgress(void*, const std::string& message, double percent) {
    m_OnProgress.SetMessage(message);
    m_OnProgress.SetPercent(percent);
    m_OnProgress.Fire();
}

void TCustomKestrelController::ApplyQuickSettings(int preset) {
    if (preset < 1 || preset > 3)
        throw EKestrelController("Invalid quick settings preset");
    m_Analysis.ApplyQuickSettings(static_cast<analysis::TQuickSetting>(preset));
}

void TCustomKestrelController::Reset() {
    m_Analysis.BeginUpdate();
    try {
        m_Analysis.Reset();
    } catch (...) {
        m_Analysis.EndUpdate();
        throw;
    }
    m_Analysis.EndUpdate();
}

bool TCustomKestrelController::Execute(const common::IHPDateTime* start,
                                       const common::IHPDateTime* end) {
    const std::string outputFileName = m_Analysis.OutputFileName();
    DiscardPendingOutputs();
    bool ok = false;
    if (detail::IsExistingFile(outputFileName) && !m_Analysis.Overwrite()) {
        m_Analysis.Errors().Clear();
        m_Analysis.Errors().Add("Outputfile already exists.");
    } else {
        if ((m_PrintPiB || m_SaveBMP) && !m_Analysis.OnHistogram() && m_HistogramHandler)
            m_Analysis.SetOnHistogram(m_HistogramHandler);
        // Everything of a successful run is put in place together, right before the results.
        m_Analysis.SetBeforeCommit([this] {
            if (m_BeforeCommit)
                m_BeforeCommit();
            CommitPendingOutputs();
        });
        try {
            ok = m_Analysis.Run(start, end);
        } catch (...) {
            m_Analysis.SetBeforeCommit(nullptr);
            throw;
        }
        m_Analysis.SetBeforeCommit(nullptr);
    }
    // What the histogram handler wrote took its place in the commit step of a successful run;
    // whatever is left belongs to a failed one.
    DiscardPendingOutputs();
    if (ok)
        return true;
    const std::string text = m_Analysis.Errors().Text();
    if (m_Batch)
        AppendToLogFile(LogFileName(outputFileName), text);
    else
        Present("Analysis error:\r\n\r\n" + text, "Error");
    return false;
}

void TCustomKestrelController::CommitPendingOutputs() {
    for (auto& file : m_PendingOutputs)
        file->Commit();
    m_PendingOutputs.clear();
}

void TCustomKestrelController::Present(const std::string& text, const std::string& caption) {
    if (m_ErrorPresenter) {
        m_ErrorPresenter(text, caption);
        return;
    }
    std::fprintf(stderr, "%s:\n%s\n", caption.c_str(), text.c_str());
}

std::string TCustomKestrelController::LogFileName(const std::string& outputFileName) {
    return common::CompanionFileName(outputFileName, ".log");
}

std::string TCustomKestrelController::BitmapFileName(const std::string& outputFileName) {
    return common::CompanionFileName(outputFileName, ".bmp");
}

std::string TCustomKestrelController::PdfFileName(const std::string& outputFileName) {
    return common::CompanionFileName(outputFileName, ".pdf");
}

void TCustomKestrelController::AppendToLogFile(const std::string& logFileName,
                                               const std::string& text) {
    // The entry is appended in one write, so that runs sharing a log never lose one another's
    // entries. Its line breaks become CR LF; one more ends the entry. An earlier entry cut off
    // without its line break gets one first.
    std::string entry;
    if (!detail::EndsWithLineBreak(logFileName))
        entry = "\r\n";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            entry += "\r\n";
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            entry += c;
        }
    }
    entry += "\r\n";
    try {
        common::AppendToFile(logFileName, entry);
    } catch (const common::ESafeFile& e) {
        throw EKestrelController(e.what());
    }
}

std::string TCustomKestrelController::ShowValue(double value) {
    if (std::isnan(value))
        return "";
    if (std::isinf(value))
        return value > 0 ? "INF" : "-INF";
    // The user's decimal separator, because the fields are read back with the user's locale in
    // mind: under a "," locale "1,125" reads as 1.125, while "1.125" counts as grouped
    // thousands and is refused. Any other separator (one that is no single ASCII character is
    // held as a blank) gives ".", so that a number never shows with a blank in it.
    char decimal = '.';
    char thousands = ',';
    common::UserNumberSeparators(decimal, thousands);
    if (decimal != '.' && decimal != ',')
        decimal = '.';
    return common::FloatToGeneralText(value, 18, decimal);
}

TKestrelGUIController& Controller() {
    static TKestrelGUIController controller;
    return controller;
}

} // namespace kestrel::app
