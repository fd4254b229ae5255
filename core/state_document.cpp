#include "core/state_document.h"

#include "core/bridge.h"
#include "core/settings_store.h"

#include <QJsonArray>

namespace tavlo {

QString routingName(bool serverRouting)
{
    return serverRouting ? QStringLiteral("server") : QStringLiteral("direct");
}

QJsonObject initialStateDocument(const QJsonObject &settings, bool serverRouting)
{
    return {
        {QStringLiteral("obsConnected"), false},
        {QStringLiteral("studioMode"), false},
        {QStringLiteral("streaming"), false},
        {QStringLiteral("recording"), false},
        {QStringLiteral("configuredProgramNDI"),
         settingsString(settings, QStringLiteral("programNDI"))},
        {QStringLiteral("configuredPreviewNDI"),
         settingsString(settings, QStringLiteral("previewNDI"))},
        {QStringLiteral("sources"), QJsonArray()},
        {QStringLiteral("scenes"), QJsonArray()},
        {QStringLiteral("ndiSources"), QJsonArray()},
        {QStringLiteral("captureDevices"), QJsonArray()},
        {QStringLiteral("audioInputs"), QJsonArray()},
        {QStringLiteral("ndiVersion"), QString()},
        {QStringLiteral("stats"), QJsonObject()},
        {QStringLiteral("videoRouting"), routingName(serverRouting)},
        {QStringLiteral("hostKind"), QStringLiteral("obs-plugin")},
    };
}

void Bridge::refresh()
{
    if (!running || refreshing || sceneCollectionChanging)
        return;
    refreshing = true;
    // The rebuild from OBS lands with the obs-websocket bridge; until then tablets get the
    // current document on every trigger.
    publishState();
    refreshing = false;
}

void Bridge::publishState()
{
    transport.broadcast("state", state);
}

} // namespace tavlo
