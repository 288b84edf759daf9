// Test program of the windows: runs the tests on Qt's offscreen platform. Started with
// --kestrel-window as its first argument it is the desktop program instead (with the rest of
// the arguments as its command line), so that tests can run the whole program in a child
// process with an environment of their own.

#include "app/uFrmKestrelMain.h"

#include <cstring>
#include <string>

#include <QApplication>
#include <gtest/gtest.h>

namespace kestrel::testing {
int MakeScreenshots(const std::string& folder);
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--kestrel-window") == 0) {
        argv[1] = argv[0];
        return kestrel::app::RunKestrelProgram(argc - 1, argv + 1, [] { return false; });
    }
    if (argc > 2 && std::strcmp(argv[1], "--kestrel-screenshots") == 0) {
        QApplication application(argc, argv);
        return kestrel::testing::MakeScreenshots(argv[2]);
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
