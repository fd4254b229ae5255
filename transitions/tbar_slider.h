#pragma once

class QSlider;
class QWidget;

namespace tavlo {

// Whether OBS marks this slider as its T-bar: the style token "slider-tbar" in its "class"
// property (newer OBS), or the theme id "tBarSlider" (OBS 29 and 30, which have no "class").
bool carriesTBarMarker(const QSlider *slider);

// OBS's T-bar among every slider below `root`: the one marked slider, and only when its range is
// 0..1023. A marked slider with another range, or a second marked slider, means there is no T-bar
// that can safely be driven.
QSlider *findTBarSlider(const QWidget *root);

} // namespace tavlo
