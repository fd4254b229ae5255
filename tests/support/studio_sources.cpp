#include "tests/support/studio_sources.h"

#include "tests/support/monitor_sources.h"
#include "tests/support/test_client.h"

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
    // libobs 30 destroys a released source later, on a task thread of its own; the next scope
    // makes sources of the same names, which must not come out as "Cam A 2" and the like.
    for (int waited = 0; waited < 5000; waited += 10) {
        bool anyLeft = false;
        for (const QString &name : names) {
            obs_source_t *left = obs_get_source_by_name(name.toUtf8().constData());
            anyLeft = anyLeft || left;
            obs_source_release(left);
        }
        if (!anyLeft)
            return;
        spin(10);
    }
}

obs_source_t *StudioSources::operator[](const QString &name) const
{
    const int index = names.indexOf(name);
    return index < 0 ? nullptr : sources[size_t(index)];
}

} // namespace tavlo::test
