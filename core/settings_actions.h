#pragma once

#include "common/service_feature.h"

namespace tavlo {

// The actions that change Tavlo's settings from a tablet, as a feature of the tablet service:
// the video routing, and per source its mapping and its camera scene. UI thread.
class SettingsActions : public ServiceFeature {
public:
    explicit SettingsActions(ServiceAccess service);

    void registerActions(CommandTable &table) override;

private:
    void setVideoRouting(const QJsonObject &request);
    void mapSource(const QJsonObject &request);
    void createCameraScene(const QJsonObject &source);

    const ServiceAccess service;
};

} // namespace tavlo
