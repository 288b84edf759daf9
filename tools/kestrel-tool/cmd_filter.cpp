// kestrel-tool filter: runs the numbers of standard input through a chain of filters given as
// filter texts, or describes the filters of the chain with their coefficients.

#include "common/udSafeFile.h"
#include "filters/uFilter.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"
#include "tools/kestrel-tool/ToolTexts.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using kestrel::tool::Digits;
using namespace kestrel::filters;

void PrintFilterUsage(std::FILE* out) {
    std::fprintf(
        out, "Usage: kestrel-tool filter --fs HZ [--init-first] [--describe] \"FILTER TEXT...\"\n"
             "\n"
             "Reads one number per line from standard input, runs the numbers through the\n"
             "chain of filters and prints one output per line (17 significant digits).\n"
             "The filter text is split at blanks; each word is a filter such as LP(1/30),\n"
             "HP(1/0.5), SE(1.875/2/0.5/1) or MEDIAN(1). Numbers use \".\" as decimal\n"
             "separator.\n"
             "\n"
             "  --fs HZ        sample frequency in Hz (required)\n"
             "  --init-first   start every filter from the steady state of its first sample\n"
             "                 (otherwise from the zero state)\n"
             "  --describe     print each filter's description and coefficients B and A\n"
             "                 (21 significant digits) instead of filtering\n"
             "\n"
             "Exit codes: 0 success, 1 usage error (an unknown option or a malformed --fs),\n"
             "2 no --fs or no filter text given (or an empty one), bad filter text, settings\n"
             "out of range, bad input value or an unstable filter.\n");
}

std::string Digits21(kestrel::TExtended value) {
    char buffer[96];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 21);
    return std::string(buffer, result.ptr);
}

std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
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

void PrintCoefficients(const char* name, const std::vector<kestrel::TExtended>& values) {
    std::string line = std::string("  ") + name + ":";
    for (kestrel::TExtended v : values)
        line += " " + Digits21(v);
    std::printf("%s\n", line.c_str());
}

int RunFilter(int argc, char** argv) {
    if (kestrel::tool::WantsHelp(argc, argv)) {
        PrintFilterUsage(stdout);
        return 0;
    }
    using namespace kestrel::tool;
    static constexpr TOptionEntry FilterOptions[] = {
        {"--fs", nullptr, true}, {"--init-first", nullptr, false}, {"--describe", nullptr, false}};
    const TArguments arguments = ReadArguments(argc, argv, FilterOptions, TOptionSyntax::DoubleDash,
                                               TValueJoin::SeparateOrJoined);
    if (arguments.Problem == TArgumentProblem::MissingValue) {
        std::fprintf(stderr, "kestrel-tool filter: --fs needs a value\n");
        return 2;
    }
    if (arguments.Problem == TArgumentProblem::UnknownOption) {
        std::fprintf(stderr, "kestrel-tool filter: unknown option %s\n",
                     arguments.ProblemArgument.c_str());
        PrintFilterUsage(stderr);
        return 1;
    }
    const auto fsValues = arguments.Values("--fs");
    const std::string fsText = fsValues.empty() ? std::string() : fsValues.back();
    const bool initFirst = arguments.Has("--init-first");
    const bool describe = arguments.Has("--describe");
    std::string filterText;
    for (const auto& word : arguments.Positional)
        filterText += " " + word;
    if (fsText.empty()) {
        std::fprintf(stderr, "kestrel-tool filter: --fs HZ is required\n");
        PrintFilterUsage(stderr);
        return 2;
    }
    double fs = 0;
    try {
        fs = detail::ReadFilterNumber(fsText);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-tool filter: --fs: %s\n", e.what());
        return 1;
    }
    const std::vector<std::string> words = SplitAtBlanks(filterText);
    if (words.empty()) {
        std::fprintf(stderr, "kestrel-tool filter: no filter text given\n");
        PrintFilterUsage(stderr);
        return 2;
    }

    // Build the chain; every failure here is the user's filter text or settings.
    std::vector<std::unique_ptr<TCustomFilter>> chain;
    for (const std::string& word : words) {
        try {
            auto filter = ParseFilter(word);
            if (!filter) {
                std::fprintf(stderr, "Invalid filter string: \"%s\"\n", word.c_str());
                return 2;
            }
            filter->SetSampleFrequency(fs);
            filter->SetInputType(TSampleType::Float64);
            filter->SetOutputType(TSampleType::Float64);
            if (const std::int32_t index = filter->CheckSettings(); index != 0) {
                std::fprintf(stderr, "%s\n", filter->SettingOutOfRangeMessage(index).c_str());
                return 2;
            }
            // Reset computes the coefficients; the steady-state start then waits for the
            // first sample.
            filter->Reset();
            if (initFirst)
                filter->SetInitFromFirstSample(true);
            chain.push_back(std::move(filter));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", word.c_str(), e.what());
            return 2;
        }
    }

    if (describe) {
        for (const auto& filter : chain) {
            std::printf("%s\n", filter->GetDescription().c_str());
            if (const auto* iir = dynamic_cast<const TCustomIIRFilter*>(filter.get());
                iir && !iir->FeedForwardCoefficients().empty()) {
                PrintCoefficients("B", iir->FeedForwardCoefficients());
                PrintCoefficients("A", iir->FeedbackCoefficients());
            }
            if (const auto* ns = dynamic_cast<const TLP05NSFilter*>(filter.get())) {
                std::printf("  RiseFactor: %s\n  FallFactor: %s\n",
                            Digits(ns->RiseFactor()).c_str(), Digits(ns->FallFactor()).c_str());
            } else if (const auto* lp05 = dynamic_cast<const TLP05Filter*>(filter.get())) {
                std::printf("  RiseFactor: %s\n", Digits(lp05->RiseFactor()).c_str());
            }
        }
        return 0;
    }

    std::vector<double> values;
    std::string line;
    long lineNumber = 0;
    while (std::getline(std::cin, line)) {
        ++lineNumber;
        const std::vector<std::string> fields = SplitAtBlanks(line);
        if (fields.empty())
            continue;
        if (fields.size() > 1) {
            std::fprintf(stderr, "kestrel-tool filter: line %ld: one number per line expected\n",
                         lineNumber);
            return 2;
        }
        try {
            values.push_back(detail::ReadFilterNumber(fields[0]));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kestrel-tool filter: line %ld: %s\n", lineNumber, e.what());
            return 2;
        }
    }
    if (!values.empty()) {
        const auto last = static_cast<std::int32_t>(values.size()) - 1;
        for (const auto& filter : chain) {
            try {
                filter->Process(values, values, 0, last, -1);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Filter %s is unstable. (%s)\n",
                             filter->GetDescription().c_str(), e.what());
                return 2;
            }
        }
    }
    std::string out;
    for (double v : values) {
        out += Digits(v);
        out += '\n';
    }
    (void)kestrel::common::WriteStandardOutput(out); // a failure shows in main
    return 0;
}

} // namespace

static const kestrel::tool::TCommandRegistrar registrar{
    "filter", "Run numbers from standard input through a filter chain", RunFilter};
