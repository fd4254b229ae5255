#include "tests/support/studio_sources.h"

#include "tests/support/monitor_sources.h"

#include <obs.h>

namespace tavlo::test {

StudioSources::StudioSources(const QStringList &sourceNames) : names(sourceNames)
{
    registerMonitorTypes();
    for (const QString &name : names)
        sources.push_back(createVideoSource(name));
}

StudioSources::~StudioSources()
{
    for (obs_source_t *source : sources) {
        obs_source_remove(source);
        obs_source_release(source);
    }
}

obs_source_t *StudioSources::operator[](const QString &name) const
{
    const int index = names.indexOf(name);
    return index < 0 ? nullptr : sources[size_t(index)];
}

} // namespace tavlo::test
