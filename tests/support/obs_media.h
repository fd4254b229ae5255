#pragma once

#include "video/multiview_impl.h"

#include <QString>

#include <cstdint>

struct obs_source;
typedef struct obs_source obs_source_t;

namespace tavlo::test {

// The software OpenGL driver keeps what it compiled for a view's colour conversion in its globals
// until it is unloaded at libobs's shutdown, which the leak checker then reports as lost. Keeps it
// mapped instead; call once libobs video runs.
void keepGraphicsDriverLoaded();

// OBS's software H.264 encoder (obs-x264) and its colour sources (image-source), opened in this
// process once; later calls report how the first went.
bool openObsMediaModules();

// The threads this process runs now: a stopped pipeline or closed session leaves none behind.
int threadCount();

// The monitor instance holding `session`: `main` or one of its sub-monitors; null when none does.
Multiview::Impl *instanceHolding(Multiview::Impl &main, const QString &session);

// A public colour source of OBS's own kind (colour as 0xAABBGGRR) at its size, removed and
// released at the end of the scope. Needs openObsMediaModules().
class ColourSource {
public:
    ColourSource(const char *name, uint32_t abgr, int width, int height);
    ~ColourSource();
    ColourSource(const ColourSource &) = delete;
    ColourSource &operator=(const ColourSource &) = delete;

    obs_source_t *get() const { return source; }
    QString name() const;
    // The id the state document gives it (its UUID, or its name on libobs 29).
    QString id() const;
    void resize(int width, int height);

private:
    obs_source_t *source = nullptr;
};

} // namespace tavlo::test
