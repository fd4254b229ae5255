#pragma once

#include "common/service_feature.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

struct audio_data;
struct audio_output;
typedef struct audio_output audio_t;

namespace tavlo {

class Meter;

// The tablets' audio levels: a volume meter on every audio input the state document lists and a
// tap on OBS's program mix, sent as one "meters" event ten times a second while started. UI
// thread, but for the tap's callback on OBS's audio thread, which only stores two peaks.
class LiveMeters : public QObject, public ServiceFeature {
public:
    static constexpr int intervalMs = 100;
    // Sends one "meters" event to every tablet.
    using Broadcast = std::function<void(const QJsonObject &meters)>;

    LiveMeters(QObject *parent, Broadcast broadcast);
    ~LiveMeters() override;

    // Taps the program mix and starts sending.
    void start() override;
    // Stops sending, lets go of the tap and detaches every volume meter.
    void stop() override;
    // Meters exactly the inputs named in the state document's "audioInputs"; an input that cannot
    // be metered now is tried again at the next call.
    void meterInputs(const QJsonArray &audioInputs);
    void follow(const StateReadings &readings) override { meterInputs(readings.audioInputs); }
    // Detaches every volume meter (the scene collection goes).
    void forgetInputs();
    void collectionChanging() override { forgetInputs(); }
    // Sends every level now.
    void publish();
    QStringList meteredInputs() const { return meters.keys(); }

private:
    static void onProgramAudio(void *data, size_t mix, audio_data *audio);
    void connectProgramAudio();
    void disconnectProgramAudio();

    const Broadcast broadcast;
    QTimer timer;
    QMap<QString, std::shared_ptr<Meter>> meters; // by input name, in UTF-16 order
    audio_t *programAudio = nullptr;
    std::atomic<float> programPeakLeft{0.0f}; // written on OBS's audio thread
    std::atomic<float> programPeakRight{0.0f};
};

} // namespace tavlo
