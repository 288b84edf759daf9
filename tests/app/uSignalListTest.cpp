// The signal list of a batch run and the results names of its template.

#include "app/uSignalList.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::app;

// Blanks go at an entry's ends alone, so "EEG Fpz-Cz" keeps its inner one, and an empty entry
// keeps its place: "1,,2" gives three entries, not two.
TEST(SignalListTest, EntriesAreSplitAtCommasWithoutTheirBlanks) {
    const struct {
        const char* Text;
        std::vector<std::string> Entries;
    } rows[] = {
        {"1,3,5", {"1", "3", "5"}},
        {"C3-M2, C4-M1 ", {"C3-M2", "C4-M1"}},
        {"1,,2", {"1", "", "2"}},
        {"EEG Fpz-Cz,2", {"EEG Fpz-Cz", "2"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SplitSignalList(row.Text), row.Entries) << row.Text;
}

// The rule the workflow copies: ASCII letters and digits alone, else "signal<n>".
TEST(SignalListTest, LabelsKeepTheirAsciiLettersAndDigits) {
    // The two bytes \xc3\xa4 are one UTF-8 letter outside ASCII, so "C\xc3\xa4/2 {n}" shrinks to
    // "C2n". When no character is left the number makes the name: " - " with 5 gives "signal5".
    const struct {
        const char* Label;
        int Number;
        const char* Safe;
    } rows[] = {
        {"EEG C3-M2", 1, "EEGC3M2"},
        {"EEG Fpz-Cz", 2, "EEGFpzCz"},
        {"../../etc/passwd", 3, "etcpasswd"},
        {"C\xc3\xa4/2 {n}", 4, "C2n"},
        {" - ", 5, "signal5"},
        {"", 12, "signal12"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(FileSafeLabel(row.Label, row.Number), row.Safe) << row.Label;
}

// An accepted template holds {n} or {label} at least once. Names are case-sensitive, so {N} is
// refused, as are an unknown {x} and a brace without its partner, even beside a valid {n}.
TEST(SignalListTest, TemplatesNameEverySignalByNumberOrLabel) {
    const struct {
        const char* Template;
        bool Accepted;
        const char* Expanded; // for number 3 and label "C3M2"
    } rows[] = {
        {"/r/{n}.edf", true, "/r/3.edf"},
        {"/r/night-{label}-{n}.edf", true, "/r/night-C3M2-3.edf"},
        {"/r/{label}/mc.edf", true, "/r/C3M2/mc.edf"},
        {"/r/out.edf", false, ""},
        {"/r/{N}.edf", false, ""},
        {"/r/{n}{x}.edf", false, ""},
        {"/r/{n}}.edf", false, ""},
        {"/r/{label.edf", false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Template);
        // An empty text means accepted; otherwise the text is streamed to show the reason.
        EXPECT_EQ(OutputTemplateProblem(row.Template).empty(), row.Accepted)
            << OutputTemplateProblem(row.Template);
        if (row.Accepted) {
            EXPECT_EQ(ExpandOutputTemplate(row.Template, 3, "C3M2"), row.Expanded);
        }
    }
}
