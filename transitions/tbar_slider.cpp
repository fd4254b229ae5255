#include "transitions/tbar_slider.h"

#include <QSlider>
#include <QString>
#include <QVariant>
#include <QWidget>

namespace tavlo {

namespace {

// Whether `token` is one of the pieces of `classes` split at single spaces (exactly, case and
// all), without building the pieces: this runs for every slider ten times a second.
bool hasToken(const QString &classes, QLatin1String token)
{
    for (int from = 0; (from = classes.indexOf(token, from)) >= 0; from += token.size()) {
        const int end = from + token.size();
        const bool startsPiece = from == 0 || classes.at(from - 1) == QLatin1Char(' ');
        const bool endsPiece = end == classes.size() || classes.at(end) == QLatin1Char(' ');
        if (startsPiece && endsPiece)
            return true;
    }
    return false;
}

// Every slider below `widget`, depth first. Only widgets can hold a slider, so the walk skips
// everything else OBS hangs on its window (actions, layouts, timers).
void collectSliders(const QWidget *widget, QList<QSlider *> &sliders)
{
    for (QObject *child : widget->children()) {
        if (!child->isWidgetType())
            continue;
        if (auto *slider = qobject_cast<QSlider *>(child))
            sliders.append(slider);
        collectSliders(static_cast<QWidget *>(child), sliders);
    }
}

} // namespace

bool carriesTBarMarker(const QSlider *slider)
{
    if (hasToken(slider->property("class").toString(), QLatin1String("slider-tbar")))
        return true;
    return slider->property("themeID").toString() == QLatin1String("tBarSlider");
}

QSlider *findTBarSlider(const QWidget *root)
{
    QList<QSlider *> sliders;
    collectSliders(root, sliders);
    QSlider *found = nullptr;
    for (QSlider *slider : std::as_const(sliders)) {
        if (!carriesTBarMarker(slider))
            continue;
        if (found)
            return nullptr; // two T-bars: which one OBS drives is anybody's guess
        found = slider;
    }
    if (found && (found->minimum() != 0 || found->maximum() != 1023))
        return nullptr;
    return found;
}

} // namespace tavlo
