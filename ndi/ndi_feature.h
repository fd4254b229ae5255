#pragma once

#include "common/service_feature.h"
#include "ndi/ndi_discovery.h"

#include <vector>

namespace tavlo {

// NDI as a feature of the tablet service. In direct routing each source reaches tablets under an
// NDI name (mapped, its own as an NDI input, or its monitor filter's, which this provisions and
// switches with the routing) and the off-air renderer keeps sources off air feeding their
// filters. It adds the NDI parts of the state document and the actions "outputs" and
// "provision". UI thread.
class NdiFeature : public ServiceFeature {
public:
    static constexpr int changeDebounceMs = 100;

    NdiFeature(QObject *parent, ServiceAccess service);

    NdiDiscovery &discovery() { return ndi; }
    const NdiDiscovery &discovery() const { return ndi; }
    QString statusText() const { return ndi.statusText(); }

    void registerActions(CommandTable &table) override;
    void start() override { ndi.start(); }
    void stop() override { ndi.stop(); }
    void collectionChanging() override;
    void follow(const StateReadings &readings) override;
    void describe(const StateReadings &readings, QJsonObject &document) override;
    void describeSource(const StateReadings &readings, std::size_t index,
                        QJsonObject &entry) override;

private:
    // How a source reaches tablets in direct routing: its NDI name, or why it has none.
    struct MonitorRoute {
        QString ndiName;
        QString monitoringError;
    };
    MonitorRoute followMonitorFilter(const SourceReading &source, bool serverRouting);

    void setOutputs(const QJsonObject &request);
    void provisionSource(const QJsonObject &request);

    const ServiceAccess service;
    NdiDiscovery ndi;
    std::vector<MonitorRoute> routes; // the last rebuild's, by source
};

} // namespace tavlo
