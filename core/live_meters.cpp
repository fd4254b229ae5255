// Live audio levels: one volume meter per audio input and a tap on OBS's program mix, sent to
// every tablet ten times a second.
#include "core/live_meters.h"

#include "common/obs_compat.h"
#include "core/meter.h"

#include <QJsonArray>
#include <QSet>

#include <obs.hpp>

#include <algorithm>
#include <cmath>

namespace tavlo {

namespace {

// The largest absolute sample on a linear scale, where 1.0 is full scale: 0.2, -0.7 and 0.5 give
// 0.7. Values above 1.0 are not cut off, and a missing plane counts as silence.
float planePeak(const uint8_t *plane, uint32_t frames)
{
    if (!plane)
        return 0.0f;
    const auto *samples = reinterpret_cast<const float *>(plane);
    float peak = 0.0f;
    for (uint32_t i = 0; i < frames; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

} // namespace

LiveMeters::LiveMeters(QObject *parent, Broadcast broadcast)
    : QObject(parent), broadcast(std::move(broadcast))
{
    connect(&timer, &QTimer::timeout, this, [this] { publish(); });
}

LiveMeters::~LiveMeters()
{
    // The tap holds a raw pointer to this object, so it has to be disconnected before the members
    // its callback writes to are destroyed.
    stop();
}

void LiveMeters::start()
{
    // A second start() adds no second tap, and one that found no audio earlier tries again. The
    // timer runs even without a tap.
    if (!programAudio)
        connectProgramAudio();
    timer.start(intervalMs);
}

void LiveMeters::stop()
{
    timer.stop();
    disconnectProgramAudio();
    meters.clear(); // each Meter detaches its volume meter
}

void LiveMeters::forgetInputs()
{
    meters.clear();
}

void LiveMeters::onProgramAudio(void *data, size_t, audio_data *audio)
{
    auto *levels = static_cast<LiveMeters *>(data);
    // Each block overwrites the peaks of the one before, so publish() reads the latest block and
    // not the maximum since the last event.
    levels->programPeakLeft.store(planePeak(audio->data[0], audio->frames));
    levels->programPeakRight.store(planePeak(audio->data[1], audio->frames));
}

void LiveMeters::connectProgramAudio()
{
    // The pointer also serves as the connected flag: start() and disconnectProgramAudio() both go
    // by whether it is null.
    programAudio = obs_get_audio();
    if (!programAudio)
        return;
    audio_convert_info conversion{};
    // onProgramAudio depends on this format: planar gives one plane per channel, stereo gives
    // planes 0 and 1, and float is what planePeak casts to.
    conversion.samples_per_sec = 48000;
    conversion.format = AUDIO_FORMAT_FLOAT_PLANAR;
    conversion.speakers = SPEAKERS_STEREO;
    compat::disallowClipping(conversion);
    if (!audio_output_connect(programAudio, 0, &conversion, onProgramAudio, this))
        programAudio = nullptr;
}

void LiveMeters::disconnectProgramAudio()
{
    if (!programAudio)
        return;
    // libobs finds the tap by its callback and parameter within the mix, so these must match the
    // ones given on connecting.
    audio_output_disconnect(programAudio, 0, onProgramAudio, this);
    programAudio = nullptr;
}

void LiveMeters::meterInputs(const QJsonArray &audioInputs)
{
    QSet<QString> names;
    for (const QJsonValue &input : audioInputs)
        names.insert(input.toObject().value(QStringLiteral("name")).toString());

    // Inputs that stay keep their meter and its last levels. erase() returns the next entry, so
    // the iterator advances by itself only when the entry is kept.
    for (auto it = meters.begin(); it != meters.end();) {
        if (names.contains(it.key()))
            ++it;
        else
            it = meters.erase(it);
    }
    for (const QString &name : std::as_const(names)) {
        if (meters.contains(name))
            continue;
        // An input that cannot be metered now is tried again at the next rebuild.
        OBSSourceAutoRelease source = obs_get_source_by_name(name.toUtf8().constData());
        if (!source)
            continue;
        auto meter = std::make_shared<Meter>(name);
        // A meter that cannot attach is not stored and is destroyed here; its name stays absent
        // from the map, which is what lets a later call try it again.
        if (meter->attach(source))
            meters.insert(name, std::move(meter));
    }
}

void LiveMeters::publish()
{
    QJsonArray inputs;
    for (const auto &meter : std::as_const(meters))
        inputs.append(meter->element());
    // The program mix goes last, as an extra input under a reserved name, with one value per
    // channel: peaks of 0.5 and 0.25 are sent as [[0.5], [0.25]].
    inputs.append(QJsonObject{
        {QStringLiteral("inputName"), QStringLiteral("__tavlo_program")},
        {QStringLiteral("inputLevelsMul"), QJsonArray{QJsonArray{double(programPeakLeft.load())},
                                                      QJsonArray{double(programPeakRight.load())}}},
    });
    broadcast({{QStringLiteral("inputs"), inputs}});
}

} // namespace tavlo
