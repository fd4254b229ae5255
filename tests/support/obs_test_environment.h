#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/virtual_display.h"

#include <memory>

namespace tavlo::test {

// What every unit-test executable runs in: a Qt application (offscreen), real libobs started with
// a throwaway module configuration directory and audio, and the plug-in's module handle taken
// from a stand-in module named "tavlo". At the end libobs is shut down and must report no leaks.
class ObsTestEnvironment {
public:
    ObsTestEnvironment(int &argc, char **argv);
    ~ObsTestEnvironment();

    // Shuts libobs down; the test result, or failure when libobs reports leaked allocations.
    int finish(int testResult);

    // Where libobs puts the plug-in's configuration (settings.json).
    static QString moduleConfigDirectory();

    // Starts libobs video (OpenGL on the environment's X display, 64 x 36 at 30 fps) once; later
    // calls do nothing. Since libobs 30 the program audio mix is taken from the main video mix,
    // so a test that listens to the program mix needs video running.
    static bool startVideo();

    // Log lines libobs received since the last clear, as "<level>: <text>".
    static QStringList logLines();
    static void clearLog();

private:
    VirtualDisplay display;
    std::unique_ptr<QApplication> application;
    QTemporaryDir configRoot;
};

} // namespace tavlo::test

#define TAVLO_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        tavlo::test::ObsTestEnvironment environment(argc, argv);                                   \
        int result = 0;                                                                            \
        {                                                                                          \
            TestClass tests;                                                                       \
            result = QTest::qExec(&tests, argc, argv);                                             \
        }                                                                                          \
        return environment.finish(result);                                                         \
    }
