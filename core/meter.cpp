/*
 * Converts the decibel peaks that libobs reports into linear levels and keeps only the newest
 * pair. attach() starts the callbacks, each callback replaces the stored array, and element()
 * copies it under the same mutex, so a reader gets one complete reading.
 */
#include "core/meter.h"

#include <obs.h>

#include <cmath>

namespace tavlo {

Meter::Meter(const QString &inputName) : name(inputName) {}

Meter::~Meter()
{
    if (volmeter) {
        obs_volmeter_remove_callback(volmeter, onVolumeLevels, this);
        obs_volmeter_destroy(volmeter);
    }
}

bool Meter::attach(obs_source_t *source)
{
    volmeter = obs_volmeter_create(OBS_FADER_LOG);
    if (!volmeter || !obs_volmeter_attach_source(volmeter, source))
        return false;
    obs_volmeter_add_callback(volmeter, onVolumeLevels, this);
    return true;
}

QJsonObject Meter::element() const
{
    QJsonArray copy;
    {
        std::lock_guard<std::mutex> guard(lock);
        copy = levels;
    }
    return {{QStringLiteral("inputName"), name}, {QStringLiteral("inputLevelsMul"), copy}};
}

QJsonArray Meter::levelsFromPeaks(float left, float right)
{
    const auto linear = [](float peak) {
        // Decibels to amplitude: a peak of 0 gives 1.0 and -20 gives 10^-1 = 0.1.
        return std::isfinite(peak) ? std::pow(10.0, double(peak) / 20.0) : 0.0;
    };
    const double l = linear(left);
    const double r = linear(right);
    return {QJsonArray{l, l, l}, QJsonArray{r, r, r}};
}

void Meter::onVolumeLevels(void *data, const float *, const float *peak, const float *)
{
    auto *meter = static_cast<Meter *>(data);
    QJsonArray next = levelsFromPeaks(peak[0], peak[1]);
    std::lock_guard<std::mutex> guard(meter->lock);
    // The guard is destroyed before next, so the old array is let go after the mutex is unlocked.
    meter->levels.swap(next);
}

} // namespace tavlo
