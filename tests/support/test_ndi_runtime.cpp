// A stand-in for the NDI runtime, built as a shared library the plug-in finds and loads like the
// real one: the four functions it looks up, over a sender list the tests control. Tests in the
// same process set the list through an extra export; tests that run OBS name a file of
// "name<TAB>url" lines in TAVLO_TEST_NDI_SENDERS, read afresh at each query ("-" for a null
// url, a line without a tab for a null url as well). Built without the finder's creation it is a
// runtime that lacks a function.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#define TEST_NDI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct FindCreateSettings {
    bool showLocalSources;
    const char *groups;
    const char *extraIps;
};
struct SourceRecord {
    const char *ndiName;
    const char *urlAddress;
};

struct Sender {
    std::string name;
    std::string url;
    bool hasName = true;
    bool hasUrl = true;
};

struct Runtime {
    std::mutex mutex;
    bool initializeResult = true;
    bool fromTest = false; // the test set the list; the file is not read
    std::vector<Sender> senders;
    std::vector<SourceRecord> records; // points into `senders`, valid until the next query
    int liveFinders = 0;
    int queries = 0;
};

Runtime &runtime()
{
    static Runtime state;
    return state;
}

int finderToken;

void readSendersFile(Runtime &state)
{
    const char *path = std::getenv("TAVLO_TEST_NDI_SENDERS");
    state.senders.clear();
    if (!path)
        return;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty())
            continue;
        Sender sender;
        const size_t tab = line.find('\t');
        sender.name = line.substr(0, tab);
        if (tab == std::string::npos || line.substr(tab + 1) == "-")
            sender.hasUrl = false;
        else
            sender.url = line.substr(tab + 1);
        state.senders.push_back(sender);
    }
}

} // namespace

TEST_NDI_EXPORT bool NDIlib_initialize()
{
    return runtime().initializeResult;
}

#ifndef TAVLO_TEST_NDI_WITHOUT_FIND_CREATE
TEST_NDI_EXPORT void *NDIlib_find_create_v2(const FindCreateSettings *settings)
{
    // The plug-in asks for local senders too, in no groups.
    if (!settings || !settings->showLocalSources || settings->groups || settings->extraIps)
        return nullptr;
    std::lock_guard lock(runtime().mutex);
    ++runtime().liveFinders;
    return &finderToken;
}
#endif

TEST_NDI_EXPORT const SourceRecord *NDIlib_find_get_current_sources(void *finder,
                                                                    std::uint32_t *count)
{
    Runtime &state = runtime();
    std::lock_guard lock(state.mutex);
    ++state.queries;
    if (finder != &finderToken || !count)
        return nullptr;
    if (!state.fromTest)
        readSendersFile(state);
    state.records.clear();
    for (const Sender &sender : state.senders)
        state.records.push_back({sender.hasName ? sender.name.c_str() : nullptr,
                                 sender.hasUrl ? sender.url.c_str() : nullptr});
    *count = std::uint32_t(state.records.size());
    // Like the runtime: no senders seen yet is a null list.
    return state.records.empty() ? nullptr : state.records.data();
}

TEST_NDI_EXPORT void NDIlib_find_destroy(void *finder)
{
    std::lock_guard lock(runtime().mutex);
    if (finder == &finderToken)
        --runtime().liveFinders;
}

// Test-only exports ---------------------------------------------------------------------------

// Sets the senders every later query returns (a null name or url stays null); the file is no
// longer read.
TEST_NDI_EXPORT void tavlo_test_ndi_set_senders(const char *const *names, const char *const *urls,
                                                std::uint32_t count)
{
    Runtime &state = runtime();
    std::lock_guard lock(state.mutex);
    state.fromTest = true;
    state.senders.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        Sender sender;
        sender.hasName = names[i] != nullptr;
        if (names[i])
            sender.name = names[i];
        sender.hasUrl = urls[i] != nullptr;
        if (urls[i])
            sender.url = urls[i];
        state.senders.push_back(sender);
    }
}

TEST_NDI_EXPORT void tavlo_test_ndi_set_initialize_result(bool result)
{
    runtime().initializeResult = result;
}

TEST_NDI_EXPORT int tavlo_test_ndi_live_finders()
{
    std::lock_guard lock(runtime().mutex);
    return runtime().liveFinders;
}

TEST_NDI_EXPORT int tavlo_test_ndi_queries()
{
    std::lock_guard lock(runtime().mutex);
    return runtime().queries;
}
