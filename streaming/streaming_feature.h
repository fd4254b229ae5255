#pragma once

#include "common/service_feature.h"
#include "streaming/streaming.h"

namespace tavlo {

// The streaming setup as a feature of the tablet service, with OBS's two outputs, whose start
// waits for it: the actions "streamingSetup", "stream" and "record", and the state document's
// "streamingSetup". UI thread.
class StreamingFeature : public ServiceFeature {
public:
    StreamingFeature(QObject *parent, ServiceAccess service);

    Streaming &setup() { return streaming; }
    // A streaming-setup operation runs.
    bool busy();

    void registerActions(CommandTable &table) override;
    void start() override { streaming.start(); }
    void stop() override { streaming.stop(); }
    // Its poll would reach a frontend that is going away.
    void stopAtExit() override { streaming.stop(); }
    void describe(const StateReadings &, QJsonObject &document) override;

private:
    void setOutputActive(bool stream, const QJsonObject &request);

    const ServiceAccess service;
    Streaming streaming;
};

} // namespace tavlo
