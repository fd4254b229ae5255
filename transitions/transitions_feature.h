#pragma once

#include "common/service_feature.h"
#include "transitions/transition_control.h"

namespace tavlo {

// The studio transitions as a feature of the tablet service: the T-bar session and the choice of
// transition ("tbar", "transitionSelect"), and the state document's "transition". UI thread.
class TransitionsFeature : public ServiceFeature {
public:
    TransitionsFeature(QObject *parent, ServiceAccess service);

    TransitionControl &control() { return transitions; }
    // A transition runs or a T-bar session is open.
    bool busy() const { return transitions.busy(); }

    void registerActions(CommandTable &table) override;
    void start() override { transitions.start(); }
    // A T-bar session is rolled back while OBS is still there.
    void stop() override { transitions.stop(); }
    void stopAtExit() override { transitions.stopAtExit(); }
    void collectionChanging() override { transitions.stop(); }
    void collectionChanged() override { transitions.start(); }
    void describe(const StateReadings &, QJsonObject &document) override;

private:
    QJsonObject moveTBar(const QJsonObject &request);
    QJsonObject choose(const QJsonObject &request);

    const ServiceAccess service;
    TransitionControl transitions;
};

} // namespace tavlo
