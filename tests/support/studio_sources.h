#pragma once

#include <QString>
#include <QStringList>

#include <vector>

struct obs_source;
typedef struct obs_source obs_source_t;

namespace tavlo::test {

// libobs video sources named like inputs of the stand-in obs-websocket's model, so that what the
// plug-in changes through obs-websocket (filters) and what it changes through libobs directly meet
// on the same objects. Removed from libobs and released at the end of the scope.
class StudioSources {
public:
    explicit StudioSources(const QStringList &names);
    ~StudioSources();
    StudioSources(const StudioSources &) = delete;
    StudioSources &operator=(const StudioSources &) = delete;

    // The source of that name (the scope's reference); null when it has none.
    obs_source_t *operator[](const QString &name) const;

private:
    QStringList names;
    std::vector<obs_source_t *> sources;
};

} // namespace tavlo::test
