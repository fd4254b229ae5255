#pragma once

#include "common/service_feature.h"
#include "video/multiview.h"

namespace tavlo {

// Video monitoring as a feature of the tablet service: every "video…" action, the monitors kept
// up with each rebuild's sources, and the state document's "video". UI thread.
class VideoFeature : public ServiceFeature {
public:
    VideoFeature(QObject *parent, ServiceAccess service);

    Multiview &monitors() { return multiview; }

    void registerActions(CommandTable &table) override;
    // Every video session ends before the tablets lose their connections.
    void stop() override { multiview.stop(); }
    // The monitors' private scenes hold sources OBS is about to clear.
    void stopAtExit() override { multiview.stop(); }
    void collectionChanging() override { multiview.stop(); }
    void follow(const StateReadings &readings) override;
    void describe(const StateReadings &, QJsonObject &document) override;

private:
    const ServiceAccess service;
    Multiview multiview;
};

} // namespace tavlo
