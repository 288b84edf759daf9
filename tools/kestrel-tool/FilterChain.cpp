// The chain of filters of kestrel-tool filter.

#include "tools/kestrel-tool/FilterChain.h"

#include "tools/kestrel-tool/ToolTexts.h"

#include <charconv>
#include <exception>

namespace kestrel::tool {

using namespace kestrel::filters;

namespace {

// Makes filter objects from words, reads numbers from a stream, runs them through the filters and
// formats the outcome. BuildFilterChain leaves each filter configured, checked and reset, so
// RunFilterChain can process at once; the chain owns the filters. Failures, including exceptions
// thrown by the filter code, come back as false with a message, and the output arguments then keep
// whatever was done before the failure.
std::string Digits21(TExtended value) {
    char buffer[96];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 21);
    return std::string(buffer, result.ptr);
}

// The name "B" with the values 1 and 0.5 gives the line "  B: 1 0.5".
std::string CoefficientsText(const char* name, const std::vector<TExtended>& values) {
    std::string line = std::string("  ") + name + ":";
    for (TExtended v : values)
        line += " " + Digits21(v);
    return line + "\n";
}

// The filter of one word, checked and reset; null, with the message in error, when it cannot
// be made.
std::unique_ptr<TCustomFilter> MakeFilter(const std::string& word, double fs, bool initFirst,
                                          std::string& error) {
    try {
        auto filter = ParseFilter(word);
        if (!filter) {
            error = "Invalid filter string: \"" + word + "\"";
            return nullptr;
        }
        // The frequency and the sample types are set before the check and the reset, because the
        // coefficients that Reset computes depend on the frequency.
        filter->SetSampleFrequency(fs);
        filter->SetInputType(TSampleType::Float64);
        filter->SetOutputType(TSampleType::Float64);
        // CheckSettings answers 0 when the settings are in range, otherwise the index that selects
        // the message.
        if (const std::int32_t index = filter->CheckSettings(); index != 0) {
            error = filter->SettingOutOfRangeMessage(index);
            return nullptr;
        }
        // Reset computes the coefficients; the steady-state start then waits for the first
        // sample.
        filter->Reset();
        if (initFirst)
            filter->SetInitFromFirstSample(true);
        return filter;
    } catch (const std::exception& e) {
        error = word + ": " + e.what();
        return nullptr;
    }
}

} // namespace

std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        // Without the cast, bytes of UTF-8 characters would be negative where char is signed and
        // would count as blanks.
        if (static_cast<unsigned char>(c) <= ' ') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

bool BuildFilterChain(const std::vector<std::string>& words, double fs, bool initFirst,
                      TFilterChain& chain, std::string& error) {
    // On failure the chain holds the filters of the words before the bad one.
    chain.clear();
    for (const std::string& word : words) {
        auto filter = MakeFilter(word, fs, initFirst, error);
        if (!filter)
            return false;
        chain.push_back(std::move(filter));
    }
    return true;
}

std::string DescribeFilterChain(const TFilterChain& chain) {
    std::string text;
    for (const auto& filter : chain) {
        text += filter->GetDescription() + "\n";
        if (const auto* iir = dynamic_cast<const TCustomIIRFilter*>(filter.get());
            iir && !iir->FeedForwardCoefficients().empty()) {
            text += CoefficientsText("B", iir->FeedForwardCoefficients());
            text += CoefficientsText("A", iir->FeedbackCoefficients());
        }
        // Tested before TLP05Filter, so that a filter matching both types shows both factors.
        if (const auto* ns = dynamic_cast<const TLP05NSFilter*>(filter.get()))
            text += "  RiseFactor: " + Digits(ns->RiseFactor()) +
                    "\n  FallFactor: " + Digits(ns->FallFactor()) + "\n";
        else if (const auto* lp05 = dynamic_cast<const TLP05Filter*>(filter.get()))
            text += "  RiseFactor: " + Digits(lp05->RiseFactor()) + "\n";
    }
    return text;
}

bool ReadFilterInput(std::istream& input, std::vector<double>& values, std::string& error) {
    std::string line;
    long lineNumber = 0;
    while (std::getline(input, line)) {
        // Blank lines are counted too, so the number in a message is the line's place in the
        // input.
        ++lineNumber;
        const std::vector<std::string> fields = SplitAtBlanks(line);
        if (fields.empty())
            continue;
        const std::string where = "kestrel-tool filter: line " + std::to_string(lineNumber);
        if (fields.size() > 1) {
            error = where + ": one number per line expected";
            return false;
        }
        try {
            // Appends: values is not cleared first, and numbers read before a bad line stay in it.
            values.push_back(detail::ReadFilterNumber(fields[0]));
        } catch (const std::exception& e) {
            error = where + ": " + e.what();
            return false;
        }
    }
    return true;
}

bool RunFilterChain(const TFilterChain& chain, std::vector<double>& values, std::string& error) {
    if (values.empty())
        return true;
    // An empty input has returned above, so last is not -1 here; 1000 values give 999.
    const auto last = static_cast<std::int32_t>(values.size()) - 1;
    for (const auto& filter : chain) {
        try {
            // Input and output are the same vector, so each filter works on the result of the one
            // before it. After a failure values is therefore partly filtered.
            filter->Process(values, values, 0, last, -1);
        } catch (const std::exception& e) {
            error = "Filter " + filter->GetDescription() + " is unstable. (" + e.what() + ")";
            return false;
        }
    }
    return true;
}

std::string FilterOutputText(const std::vector<double>& values) {
    std::string out;
    for (double v : values) {
        out += Digits(v);
        out += '\n';
    }
    return out;
}

} // namespace kestrel::tool
