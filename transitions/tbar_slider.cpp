#include "transitions/tbar_slider.h"

#include <QSlider>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

namespace tavlo {

bool carriesTBarMarker(const QSlider *slider)
{
    const QStringList classes = slider->property("class").toString().split(QLatin1Char(' '));
    if (classes.contains(QStringLiteral("slider-tbar")))
        return true;
    return slider->property("themeID").toString() == QLatin1String("tBarSlider");
}

QSlider *findTBarSlider(const QWidget *root)
{
    QSlider *found = nullptr;
    for (QSlider *slider : root->findChildren<QSlider *>()) {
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
