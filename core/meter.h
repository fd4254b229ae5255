#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <mutex>

struct obs_source;
typedef struct obs_source obs_source_t;
struct obs_volmeter;
typedef struct obs_volmeter obs_volmeter_t;

namespace tavlo {

// The live level of one audio input: a libobs volume meter attached to the input's source, whose
// callback (on OBS's audio thread) stores the last peak of two channels as linear levels.
// Destroying a Meter removes the callback first, so no callback runs on a freed Meter.
class Meter {
public:
    explicit Meter(const QString &inputName);
    ~Meter();
    Meter(const Meter &) = delete;
    Meter &operator=(const Meter &) = delete;

    // Creates the volume meter and attaches it to the source; false when libobs refuses.
    bool attach(obs_source_t *source);

    // {"inputName", "inputLevelsMul": the last levels, [] before the first callback}.
    QJsonObject element() const;

    const QString &inputName() const { return name; }

    // Two channels, each the linear level three times, from peaks in dBFS; silence (not a
    // finite number) is 0.
    static QJsonArray levelsFromPeaks(float left, float right);

private:
    static void onVolumeLevels(void *data, const float magnitude[], const float peak[],
                               const float inputPeak[]);

    QString name;
    obs_volmeter_t *volmeter = nullptr;
    mutable std::mutex lock;
    QJsonArray levels; // guarded by lock
};

} // namespace tavlo
