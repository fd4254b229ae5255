/*
 * Builds the JSON state document that stands until a rebuild from OBS replaces it, filling in only
 * what the settings and the routing choice already tell. The rebuild gets its routing text from
 * the same routingName, so both documents use the same two values.
 */
#include "core/state_document.h"

#include "core/settings_store.h"

#include <QJsonArray>

namespace tavlo {

QString routingName(bool serverRouting)
{
    return serverRouting ? QStringLiteral("server") : QStringLiteral("direct");
}

QJsonObject initialStateDocument(const QJsonObject &settings, bool serverRouting)
{
    // Lists start as empty arrays and the statistics as an empty object, so these keys hold the
    // same JSON types as after a rebuild.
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

} // namespace tavlo
