#pragma once

#include <QLibrary>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tavlo::test {

// One copy of the stand-in NDI runtime (tests/support/test_ndi_runtime.cpp) as the plug-in would
// load it from `path`, with the exports only tests use. Every file is a runtime of its own.
class TestNdiLibrary {
public:
    explicit TestNdiLibrary(const QString &path);
    bool isLoaded() const { return library.isLoaded(); }

    // A sender with std::nullopt for a null name or url.
    using Sender = std::pair<std::optional<QString>, std::optional<QString>>;
    void setSenders(const std::vector<Sender> &senders);
    void setInitializeResult(bool result);
    int liveFinders();
    int queries();

private:
    QLibrary library;
};

// Sets an environment variable for one scope, putting back what was there.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char *name, const QByteArray &value);
    ~ScopedEnvironment();

private:
    QByteArray name;
    std::optional<QByteArray> previous;
};

// A fresh directory holding a copy of a stand-in runtime (complete by default) as libndi.so.6,
// or nothing until install() is called.
class RuntimeDirectory {
public:
    QString path() const { return directory.path(); }
    QString libraryPath() const { return directory.filePath(QStringLiteral("libndi.so.6")); }
    bool install(const QString &runtime = QStringLiteral(TAVLO_TEST_NDI_RUNTIME));

private:
    QTemporaryDir directory;
};

} // namespace tavlo::test
