#include "tests/support/obs_test_environment.h"

#include "plugin/module_lifecycle.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/fake_obs_websocket.h"

#include <obs.h>
#include <openssl/crypto.h>
#include <util/base.h>
#include <util/bmem.h>

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxyFactory>
#include <QThread>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <vector>

namespace tavlo::test {

namespace {

// OpenSSL frees its process-wide state from an exit handler. A thread of GLib's pool that ends
// after that (GStreamer's idle streaming threads end some seconds after their last use) can no
// longer free its own OpenSSL state, and the leak checker reports it. The state is left to the
// process's end instead.
[[maybe_unused]] const bool openSslCleansUpAtExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1;

QMutex logMutex;
QStringList capturedLog;
QString configDirectory;

void captureLog(int level, const char *format, va_list args, void *)
{
    char text[4096];
    vsnprintf(text, sizeof(text), format, args);
    const QString line = QString::number(level) + QStringLiteral(": ") + QString::fromUtf8(text);
    if (qEnvironmentVariableIsSet("TAVLO_TEST_VERBOSE") || level <= LOG_WARNING)
        fprintf(stderr, "%s\n", line.toUtf8().constData());
    QMutexLocker lock(&logMutex);
    capturedLog.append(line);
}

// OBS's frontend runs libobs's UI tasks on its Qt main thread; the tests' application does too.
void runUiTask(obs_task_t task, void *param, bool wait)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    if (wait && QThread::currentThread() == application->thread()) {
        task(param);
        return;
    }
    QMetaObject::invokeMethod(
        application, [task, param] { task(param); },
        wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

// Mesa's driver, which libobs-opengl loads through EGL, keeps a block from its one-time set-up in a
// static pointer and is unloaded when libobs shuts its graphics down. The leak checker then finds
// the block unreferenced (Debian 12's Mesa 22.3.6-1+deb12u2 does so). Kept loaded until the
// process ends, the block stays reachable, and any real leak still shows.
void keepGraphicsDriversLoaded()
{
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *found) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "/dri/"))
                static_cast<std::vector<std::string> *>(found)->push_back(info->dlpi_name);
            return 0;
        },
        &drivers);
    // Opened after the walk: the walk holds the loader's lock.
    for (const std::string &driver : drivers)
        dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

} // namespace

ObsTestEnvironment::ObsTestEnvironment(int &argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    application = std::make_unique<QApplication>(argc, argv);
    // The tests' own sockets talk to this machine only. Looking up the system's proxy for them
    // starts a resolver thread that Qt never frees, which the leak checker then reports at random.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    base_set_log_handler(captureLog, nullptr);

    if (!configRoot.isValid())
        qFatal("cannot create a temporary configuration directory");
    const QByteArray configPath = configRoot.path().toUtf8();
    if (!obs_startup("en-US", configPath.constData(), nullptr))
        qFatal("obs_startup failed");
    obs_set_ui_task_handler(runUiTask);
    obs_audio_info audio{48000, SPEAKERS_STEREO};
    if (!obs_reset_audio(&audio))
        qFatal("obs_reset_audio failed");

    obs_module_t *module = nullptr;
    const int opened = obs_open_module(&module, TAVLO_STUB_MODULE_PATH, TAVLO_SOURCE_DATA_DIR);
    if (opened != MODULE_SUCCESS)
        qFatal("cannot open the stand-in module %s (%d)", TAVLO_STUB_MODULE_PATH, opened);
    setModuleHandle(module);
    configDirectory = QDir(configRoot.path()).filePath(QStringLiteral("tavlo"));
}

ObsTestEnvironment::~ObsTestEnvironment()
{
    if (obs_initialized())
        obs_shutdown();
    base_set_log_handler(nullptr, nullptr);
}

int ObsTestEnvironment::finish(int testResult)
{
    setModuleHandle(nullptr);
    fake_obs::FakeObsWebSocket::shutdown();
    fake_frontend::reset(); // the transitions it holds are libobs sources
    // Sources released last (scenes with their items) are destroyed on libobs' own thread; let it
    // finish before libobs goes.
    obs_wait_for_destroy_queue();
    keepGraphicsDriversLoaded();
    obs_shutdown();
    const long leaks = bnum_allocs();
    if (leaks != 0) {
        fprintf(stderr, "libobs reports %ld leaked allocations after shutdown\n", leaks);
        return testResult == 0 ? 1 : testResult;
    }
    return testResult;
}

bool ObsTestEnvironment::startVideo()
{
    static const bool started = [] {
        obs_video_info video{};
        video.graphics_module = "libobs-opengl";
        video.fps_num = 30;
        video.fps_den = 1;
        video.base_width = video.output_width = 64;
        video.base_height = video.output_height = 36;
        video.output_format = VIDEO_FORMAT_NV12;
        video.gpu_conversion = true;
        video.colorspace = VIDEO_CS_709;
        video.range = VIDEO_RANGE_PARTIAL;
        video.scale_type = OBS_SCALE_BICUBIC;
        return obs_reset_video(&video) == OBS_VIDEO_SUCCESS;
    }();
    return started;
}

QString ObsTestEnvironment::moduleConfigDirectory()
{
    return configDirectory;
}

QStringList ObsTestEnvironment::logLines()
{
    QMutexLocker lock(&logMutex);
    return capturedLog;
}

void ObsTestEnvironment::clearLog()
{
    QMutexLocker lock(&logMutex);
    capturedLog.clear();
}

} // namespace tavlo::test
