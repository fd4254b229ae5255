/*
 * Drives the controls that a test NDI runtime exports, looked up by name at each call, and
 * prepares the surroundings in which that runtime is found. Sender lists become parallel C arrays
 * for the length of one call, and the counters read numbers back. Environment changes last for a
 * scope: the constructor saves what the destructor restores.
 */
#include "tests/support/test_ndi_library.h"

#include <QFile>

namespace tavlo::test {

namespace {

using SetSenders = void (*)(const char *const *, const char *const *, std::uint32_t);
using SetInitializeResult = void (*)(bool);
using Counter = int (*)();

} // namespace

TestNdiLibrary::TestNdiLibrary(const QString &path) : library(path)
{
    // Keeps the library in memory once loaded, so its static state outlives this object.
    library.setLoadHints(QLibrary::PreventUnloadHint);
    library.load();
}

void TestNdiLibrary::setSenders(const std::vector<Sender> &senders)
{
    std::vector<QByteArray> texts;
    std::vector<const char *> names;
    std::vector<const char *> urls;
    // Two texts per sender. They own the bytes behind names and urls, so they have to live until
    // the call returns.
    texts.reserve(senders.size() * 2);
    for (const Sender &sender : senders) {
        texts.push_back(sender.first.value_or(QString()).toUtf8());
        names.push_back(sender.first ? texts.back().constData() : nullptr);
        texts.push_back(sender.second.value_or(QString()).toUtf8());
        urls.push_back(sender.second ? texts.back().constData() : nullptr);
    }
    const auto set = reinterpret_cast<SetSenders>(library.resolve("tavlo_test_ndi_set_senders"));
    if (set)
        set(names.data(), urls.data(), std::uint32_t(senders.size()));
}

void TestNdiLibrary::setInitializeResult(bool result)
{
    const auto set = reinterpret_cast<SetInitializeResult>(
        library.resolve("tavlo_test_ndi_set_initialize_result"));
    if (set)
        set(result);
}

int TestNdiLibrary::liveFinders()
{
    const auto count = reinterpret_cast<Counter>(library.resolve("tavlo_test_ndi_live_finders"));
    // -1 tells a missing library or export from a real count of 0.
    return count ? count() : -1;
}

int TestNdiLibrary::queries()
{
    const auto count = reinterpret_cast<Counter>(library.resolve("tavlo_test_ndi_queries"));
    return count ? count() : -1;
}

ScopedEnvironment::ScopedEnvironment(const char *variable, const QByteArray &value) : name(variable)
{
    // An unset variable leaves previous without a value, so the destructor unsets it instead of
    // storing an empty one.
    if (qEnvironmentVariableIsSet(variable))
        previous = qgetenv(variable);
    qputenv(variable, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (previous)
        qputenv(name.constData(), *previous);
    else
        qunsetenv(name.constData());
}

bool RuntimeDirectory::install(const QString &runtime)
{
    // QFile::copy does not overwrite, so a second install into the same directory returns false.
    return QFile::copy(runtime, libraryPath());
}

} // namespace tavlo::test
