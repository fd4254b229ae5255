/*
 * Gives each source an NDI name for direct routing, puts the NDI parts into the state document,
 * and carries out the actions "outputs" and "provision". On a rebuild, follow() must come before
 * describeSource(): it fills the routes, one for each source in reading order, that
 * describeSource() looks up by index. describe() does not need the routes; it resolves the program
 * and preview names from the settings against the discovered senders. Both actions store names
 * through saveSettingsChange(), and a change in discovery schedules a refresh through the service.
 */
#include "ndi/ndi_feature.h"

#include "common/command_table.h"
#include "common/failure.h"
#include "ndi/monitor_filters.h"
#include "ndi/off_air_monitor.h"

#include <exception>
#include <utility>

namespace tavlo {

namespace {

// NDI names are text; a number or an object would be stored and then read back as "".
void requireTextIfPresent(const QJsonObject &request, const QString &key)
{
    // A missing key passes and so does an empty string; an explicit JSON null counts as present
    // and is refused.
    if (request.contains(key) && !request.value(key).isString())
        fail(QStringLiteral("Enter the NDI name as text"));
}

QString settingText(const QJsonObject &settings, const QString &key)
{
    return settings.value(key).toString();
}

} // namespace

NdiFeature::NdiFeature(QObject *parent, ServiceAccess access)
    : service(std::move(access)), ndi(parent)
{
    // A change of what NDI discovery sees is shown shortly, with any that follow at once.
    ndi.onChanged = [this] { service.scheduleRefresh(changeDebounceMs); };
}

// The handlers capture this object, so it has to live as long as the table may call them.
void NdiFeature::registerActions(CommandTable &table)
{
    table.addChange(QStringLiteral("outputs"), obsReady,
                    [this](const QJsonObject &request) { setOutputs(request); });
    table.addChange(QStringLiteral("provision"), obsReady,
                    [this](const QJsonObject &request) { provisionSource(request); });
}

void NdiFeature::collectionChanging()
{
    disableOffAirMonitor(); // its scene holds sources of the collection that goes
    // Otherwise a name used in the next collection could resolve to an address remembered from
    // this one.
    ndi.forgetResolved();
}

NdiFeature::MonitorRoute NdiFeature::followMonitorFilter(const SourceReading &source,
                                                         bool serverRouting)
{
    // The mapped name, an NDI input's own, or that of its monitor filter. A source whose filter
    // cannot be provisioned carries the reason; the rest of the document is built.
    MonitorRoute route;
    // In server routing the name stays empty and no filter is provisioned.
    if (!serverRouting) {
        route.ndiName = source.mapping.value(QStringLiteral("ndiName")).toString();
        // Any kind containing "ndi", in upper or lower case, counts as an NDI input.
        const bool ndiInput = source.kind.toLower().contains(QLatin1String("ndi"));
        if (route.ndiName.isEmpty() && ndiInput) {
            route.ndiName =
                source.inputSettings.value(QStringLiteral("ndi_source_name")).toString();
            if (route.ndiName.isEmpty())
                route.ndiName =
                    source.inputSettings.value(QStringLiteral("source_name")).toString();
        }
        // An NDI input with no sender chosen ends up with neither a name nor an error, because it
        // gets no monitor filter.
        if (route.ndiName.isEmpty() && !ndiInput) {
            // Catching here keeps one source's failure from ending the loop in follow(), so the
            // remaining sources still get their routes.
            try {
                route.ndiName = provisionMonitorFilter(service.obsRequest, source.name, source.id);
            } catch (const std::exception &error) {
                route.monitoringError = failureMessage(error);
            }
        }
    }
    // Runs in both routings: server routing disables the filter, direct routing enables it if its
    // output name fits. After a provisioning error the name is empty and fits nothing, so the
    // filter is left as it was.
    switchMonitorFilter(source.name, route.ndiName, !serverRouting);
    return route;
}

void NdiFeature::follow(const StateReadings &readings)
{
    // Rebuilt from scratch so that position i always belongs to source i of these readings.
    routes.clear();
    for (const SourceReading &reading : readings.sources)
        routes.push_back(followMonitorFilter(reading, readings.serverRouting));
    // Sources off air keep feeding their monitor filters only in direct routing. A rebuild that
    // OBS's exit interrupted (OBS 29 exits from its signal handler) must not switch the renderer
    // back on: its scene would hold sources that OBS is clearing.
    if (readings.serverRouting)
        disableOffAirMonitor();
    else if (service.running())
        enableOffAirMonitor();
}

void NdiFeature::describeSource(const StateReadings &, std::size_t index, QJsonObject &entry)
{
    // Until follow() has recorded a route for this index, the entry gets no NDI fields.
    if (index >= routes.size())
        return;
    const MonitorRoute &route = routes[index];
    if (!route.ndiName.isEmpty()) {
        // The resolved name can differ from the route's: "Cam" becomes "STUDIO (Cam)" when that is
        // the only sender ending so. A sender never seen keeps the plain name and has no URL.
        const QJsonObject sender = ndi.resolve(route.ndiName);
        entry.insert(QStringLiteral("ndiName"), sender.value(QStringLiteral("name")));
        if (sender.contains(QStringLiteral("url")))
            entry.insert(QStringLiteral("ndiURL"), sender.value(QStringLiteral("url")));
    }
    if (!route.monitoringError.isEmpty())
        entry.insert(QStringLiteral("monitoringError"), route.monitoringError);
}

void NdiFeature::describe(const StateReadings &readings, QJsonObject &document)
{
    const QString programName = settingText(readings.settings, QStringLiteral("programNDI"));
    const QString previewName = settingText(readings.settings, QStringLiteral("previewNDI"));
    const QJsonObject programNdi = ndi.resolve(programName);
    const QJsonObject previewNdi = ndi.resolve(previewName);
    QJsonArray senders = ndi.discovered();
    // Adds an output that has left discovery but whose address resolve() still remembers. One
    // without a URL is left out, and the contains check avoids duplicates, also when program and
    // preview are the same sender.
    for (const QJsonObject &output : {programNdi, previewNdi}) {
        if (output.contains(QStringLiteral("url")) && !senders.contains(output))
            senders.append(output);
    }
    document.insert(QStringLiteral("configuredProgramNDI"), programName);
    document.insert(QStringLiteral("configuredPreviewNDI"), previewName);
    document.insert(QStringLiteral("ndiSources"), senders);
    document.insert(QStringLiteral("ndiVersion"), ndi.statusText());
    // The configured names and the sender list are already in the document; only the resolved
    // program and preview names are held back in server routing.
    if (readings.serverRouting) {
        document.insert(QStringLiteral("routingStatus"),
                        QStringLiteral("All video previews come through OBS. Choose preview "
                                       "quality in Tavlo settings."));
        return;
    }
    // With no name configured, resolve() returns an empty object and the value is undefined;
    // QJsonObject then stores no key at all.
    document.insert(QStringLiteral("programNDI"), programNdi.value(QStringLiteral("name")));
    if (readings.studioMode)
        document.insert(QStringLiteral("previewNDI"), previewNdi.value(QStringLiteral("name")));
}

void NdiFeature::setOutputs(const QJsonObject &request)
{
    // Both names are checked before anything is saved, so a bad preview name cannot leave a new
    // program name behind.
    requireTextIfPresent(request, QStringLiteral("programNDI"));
    requireTextIfPresent(request, QStringLiteral("previewNDI"));
    saveSettingsChange(service, [&request](QJsonObject &next) {
        for (const QString &key : {QStringLiteral("programNDI"), QStringLiteral("previewNDI")}) {
            // A key the request lacks keeps its stored value, while an empty string overwrites it.
            if (request.contains(key))
                next.insert(key, request.value(key));
        }
    });
}

void NdiFeature::provisionSource(const QJsonObject &request)
{
    const QJsonObject source = findSource(service.state(), request);
    const QString id = source.value(QStringLiteral("id")).toString();
    // Provisioning comes before the settings change, so if it throws, no mapping is stored.
    const QString ndiName = provisionMonitorFilter(
        service.obsRequest, source.value(QStringLiteral("name")).toString(), id);
    const bool direct = !serverRoutingIn(service.settings());
    // The lambda refers to locals of this method, so it must run before the method returns.
    saveSettingsChange(service, [&](QJsonObject &next) {
        // toObject() returns a copy, so each edited object has to be inserted back into its parent
        // or the edit is lost.
        QJsonObject relayMappings = next.value(QStringLiteral("relayMappings")).toObject();
        relayMappings.insert(id, ndiName);
        next.insert(QStringLiteral("relayMappings"), relayMappings);
        if (!direct)
            return;
        QJsonObject mappings = next.value(QStringLiteral("mappings")).toObject();
        // Starting from the existing mapping keeps its other fields; a source without one starts
        // from an empty object.
        QJsonObject mapping = mappings.value(id).toObject();
        mapping.insert(QStringLiteral("ndiName"), ndiName);
        mappings.insert(id, mapping);
        next.insert(QStringLiteral("mappings"), mappings);
    });
}

} // namespace tavlo
