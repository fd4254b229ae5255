#pragma once
// How a feature of the tablet service (meters, video, NDI, transitions, streaming setup, the
// actions on OBS and on the settings) meets the service core: the core owns the lifecycle, the
// settings file and the state document; each feature adds its actions to the command table, its
// part to each new document, and reacts to the service's start and stop and to OBS switching
// scene collections. Everything here runs on OBS's UI thread.

#include "common/obs_request.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <functional>
#include <vector>

namespace tavlo {

class CommandTable;

// One video input as a rebuild read it from OBS.
struct SourceReading {
    QString name;
    QString id; // its UUID, or its name on OBS 29
    QString kind;
    QJsonValue kindValue; // as obs-websocket gave it, for the document
    QJsonObject inputSettings;
    QJsonObject mapping; // the user's NDI name and scene for it, from the settings
};

// What one rebuild read from OBS and the settings. Nothing had been changed in OBS for it.
struct StateReadings {
    QJsonObject settings;
    bool serverRouting = false;
    bool studioMode = false;
    std::vector<SourceReading> sources; // the video inputs, in the document's order
    QJsonArray audioInputs;             // the document's "audioInputs"
};

// How a feature's new status section reaches the document.
enum class SectionUpdate {
    Store,        // kept for the next document sent
    Publish,      // sent now
    PublishIfNew, // sent now unless the tablets have it already
};

// What the service core lends its features.
struct ServiceAccess {
    // The service serves: false before start and from OBS's exit on.
    std::function<bool()> running;
    std::function<const QJsonObject &()> settings;
    // Writes the settings file and adopts `next`, or fails with the message.
    std::function<void(const QJsonObject &next)> saveSettings;
    // The state document as last built; commands check against it, not a fresh query.
    std::function<const QJsonObject &()> state;
    std::function<void(const QString &key, const QJsonObject &section, SectionUpdate)>
        updateSection;
    // A rebuild after `delayMs`, with whatever else asks for one meanwhile.
    std::function<void(int delayMs)> scheduleRefresh;
    ObsRequest obsRequest;
};

class ServiceFeature {
public:
    virtual ~ServiceFeature() = default;

    virtual void registerActions(CommandTable &) {}
    virtual void start() {}
    // The service stops (at unload, or from the event loop after OBS's exit).
    virtual void stop() {}
    // OBS exits: what would reach OBS's frontend or hold sources it is clearing ends now.
    virtual void stopAtExit() {}
    // OBS is about to unload the scene collection: nothing may keep its sources.
    virtual void collectionChanging() {}
    // The new scene collection is there (only while the service runs).
    virtual void collectionChanged() {}
    // After a rebuild's reads, before its document is put together: what follows from them in
    // OBS (features that change OBS in response do it here, in the order they were added).
    virtual void follow(const StateReadings &) {}
    // The feature's part of the new document, and of each source's entry in its "sources".
    virtual void describe(const StateReadings &, QJsonObject &) {}
    virtual void describeSource(const StateReadings &, std::size_t, QJsonObject &) {}
};

// Shared by the actions that name a source or change the settings.
// The settings route video through OBS ("videoRouting" "server") rather than direct over NDI.
bool serverRoutingIn(const QJsonObject &settings);
// The "sourceID" command's entry of the document's "sources", or a failure "Unknown source".
QJsonObject findSource(const QJsonObject &state, const QJsonObject &request);
// Copies the current settings, changes the copy and saves it.
void saveSettingsChange(const ServiceAccess &service,
                        const std::function<void(QJsonObject &)> &change);
// The same for the mapping of the source `sourceId` under "mappings".
void saveMappingChange(const ServiceAccess &service, const QString &sourceId,
                       const std::function<void(QJsonObject &)> &change);

} // namespace tavlo
