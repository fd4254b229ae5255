#pragma once

#include <QString>

struct obs_source;
typedef struct obs_source obs_source_t;

namespace tavlo::test {

// What DistroAV and OBS's own plug-ins would register, played by the tests (registered once per
// process): a video input kind "tavlo_test_video" (320 x 180, draws nothing), one of a size given
// at creation ("tavlo_test_sized_video", settings "width" and "height"), DistroAV's NDI output
// filter kind "ndi_filter" with its string setting "ndi_filter_ndiname", which counts how often it
// renders, and a colour filter kind "color_filter_v2".
void registerMonitorTypes();

// A new public video input of that kind; release it with obs_source_release.
obs_source_t *createVideoSource(const QString &name);
// A new public video input that reports width x height (0 x 0: a camera without a frame yet);
// release it with obs_source_release.
obs_source_t *createSizedVideoSource(const QString &name, int width, int height);
// Adds a filter of `kind` named `name` to `source`, with `ndiName` as "ndi_filter_ndiname" for
// an NDI filter, enabled or not.
void addFilter(obs_source_t *source, const QString &kind, const QString &name,
               const QString &ndiName = {}, bool enabled = true);

// How often the source's filter named `filterName` has rendered (its video callback ran); -1
// when the source has no NDI filter of that name.
int ndiFilterRenders(obs_source_t *source, const QString &filterName);
// libobs's own view of a source's filter: -1 when it has none of that name, else 1 / 0.
int filterEnabled(obs_source_t *source, const QString &filterName);
QString filterKind(obs_source_t *source, const QString &filterName);
QString filterNdiName(obs_source_t *source, const QString &filterName);
int filterCount(obs_source_t *source);

} // namespace tavlo::test
