#pragma once

#include <QJsonObject>
#include <QString>

#include <obs.hpp>

namespace tavlo::test {

// OBS's outputs module and its stream services module with the providers file OBS ships, opened
// in this process once, as OBS opens them; later calls report how the first went.
bool openStreamServiceModules();

// A stream service of OBS's kind `type` ("rtmp_common", "rtmp_custom") with these settings, named
// as OBS names the profile's own.
OBSServiceAutoRelease makeService(const char *type, const QJsonObject &settings);

// A "streamingSetup" command for `operation`, with the tablet's other fields.
QJsonObject setupRequest(const char *operation, const QJsonObject &fields = {});

// Whether `value` is an id as the plug-in makes them (a lower-case UUID).
bool isId(const QString &value);

} // namespace tavlo::test
