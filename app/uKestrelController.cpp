#include "app/uKestrelController.h"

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

std::string ChangeFileExt(const std::string& name, const std::string& ext) {
    const std::size_t slash = name.find_last_of('/');
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return name.substr(0, dot) + ext;
    return name + ext;
}

namespace {

bool IsExistingFile(const std::string& name) {
    if (name.empty())
        return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(name, ec);
}

// Splits text into lines at CR LF, LF or CR; a final line break adds no empty line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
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
    bool ok = false;
    if (detail::IsExistingFile(outputFileName) && !m_Analysis.Overwrite()) {
        m_Analysis.Errors().Clear();
        m_Analysis.Errors().Add("Outputfile already exists.");
    } else {
        if ((m_PrintPiB || m_SaveBMP) && !m_Analysis.OnHistogram() && m_HistogramHandler)
            m_Analysis.SetOnHistogram(m_HistogramHandler);
        ok = m_Analysis.Run(start, end);
    }
    if (ok)
        return true;
    const std::string text = m_Analysis.Errors().Text();
    if (m_Batch)
        AppendToLogFile(LogFileName(outputFileName), m_LogPrefix + text);
    else
        Present("Analysis error:\r\n\r\n" + text, "Error");
    return false;
}

void TCustomKestrelController::Present(const std::string& text, const std::string& caption) {
    if (m_ErrorPresenter) {
        m_ErrorPresenter(text, caption);
        return;
    }
    std::fprintf(stderr, "%s:\n%s\n", caption.c_str(), text.c_str());
}

std::string TCustomKestrelController::LogFileName(const std::string& outputFileName) {
    return detail::ChangeFileExt(outputFileName, ".log");
}

std::string TCustomKestrelController::BitmapFileName(const std::string& outputFileName) {
    return detail::ChangeFileExt(outputFileName, ".bmp");
}

void TCustomKestrelController::AppendToLogFile(const std::string& logFileName,
                                               const std::string& text) {
    std::vector<std::string> lines;
    if (detail::IsExistingFile(logFileName)) {
        std::ifstream in(logFileName, std::ios::binary);
        if (!in)
            throw EKestrelController("Cannot open log file " + logFileName);
        const std::string contents{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
        if (in.bad())
            throw EKestrelController("Cannot read log file " + logFileName);
        lines = detail::SplitLines(contents);
    }
    lines.push_back(text);
    std::string output;
    for (const auto& line : lines) {
        output += line;
        output += "\r\n";
    }
    std::ofstream out(logFileName, std::ios::binary | std::ios::trunc);
    if (!out)
        throw EKestrelController("Cannot create log file " + logFileName);
    out.write(output.data(), static_cast<std::streamsize>(output.size()));
    out.close();
    if (!out)
        throw EKestrelController("Cannot write log file " + logFileName);
}

std::string TCustomKestrelController::ShowValue(double value) {
    if (std::isnan(value))
        return "";
    if (std::isinf(value))
        return value > 0 ? "INF" : "-INF";
    return common::FloatToGeneralText(value, 18);
}

TKestrelGUIController& Controller() {
    static TKestrelGUIController controller;
    return controller;
}

} // namespace kestrel::app
