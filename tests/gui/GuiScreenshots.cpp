// Screenshots of the three windows for the documentation, made from a synthetic recording:
//
//     xvfb-run -a tests/gui/kestrel_gui_tests --kestrel-screenshots docs
//
// writes main-window.png, progress-window.png and histogram-window.png into the folder.

#include "GuiTestSupport.h"
#include "app/uFrmKestrelMain.h"
#include "app/uFrmPiBHistogram.h"
#include "app/uWindowToolkit.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

namespace kestrel::testing {

namespace {
bool Save(QWidget& window, const std::string& folder, const char* name) {
    app::ProcessMessages();
    const std::string file = (std::filesystem::path(folder) / name).string();
    const bool ok = window.grab().save(QString::fromStdString(file), "PNG");
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "cannot write", file.c_str());
    return ok;
}
} // namespace

int MakeScreenshots(const std::string& folder) {
    const std::filesystem::path work = std::filesystem::temp_directory_path() / "kestrel-night";
    std::filesystem::create_directories(work);
    const std::string input = (work / "night1.edf").string();
    WriteBytes(input, BuildRecording({"EEG Fpz-Cz", "EEG Pz-Oz", "EOG horizontal"}, 256, 900));

    // Messages go to stderr instead of boxes that nobody closes.
    app::SetMessageBoxHook(
        [](app::TMessageKind, const std::string& text, const std::string& caption) {
            std::fprintf(stderr, "%s:\n%s\n", caption.c_str(), text.c_str());
        });
    app::TCustomKestrelController controller;
    app::TFrmKestrelMain window(controller);
    window.show();
    // Its first activation reads the (empty) command line.
    app::ProcessMessages();
    window.EdtInputFileName()->setText(QString::fromStdString(input));
    window.EdtLowestLPFilter()->setText("70");
    window.EdtHighestHPFilter()->setText("0.5");
    window.BtnSlowWave()->click();
    window.EdtOutputFileName()->setText(QString::fromStdString((work / "night1-mc.edf").string()));
    bool ok = Save(window, folder, "main-window.png");

    // The progress window once, about halfway through the run.
    struct TGrabber {
        app::TFrmKestrelMain* Window;
        std::string Folder;
        bool Done = false;
        bool Ok = true;
        void Report(void*, const std::string&, double percent) {
            app::TFrmProgressBar* progress = Window->ProgressWindow();
            if (Done || progress == nullptr || percent < 40)
                return;
            Done = true;
            Ok = Save(*progress, Folder, "progress-window.png");
        }
    } grabber{&window, folder};
    controller.OnProgress().Subscribe(&grabber, &TGrabber::Report);
    // The histogram window as the run reports it (instead of the modal window).
    bool histogramOk = false;
    controller.Analysis().SetOnHistogram([&](void*, const analysis::THistogramInfo& info) {
        app::TFrmShowSSSUhistogramPiB histogram;
        histogram.ShowHistogramInfo(info);
        histogram.show();
        histogramOk = Save(histogram, folder, "histogram-window.png");
    });
    controller.SetBatch(true); // keeps the handler above in place
    window.BtnStartAnalysis()->click();
    controller.OnProgress().UnsubscribeAll(&grabber);
    std::filesystem::remove_all(work);
    app::SetMessageBoxHook(nullptr);
    return ok && grabber.Ok && grabber.Done && histogramOk ? 0 : 1;
}

} // namespace kestrel::testing
