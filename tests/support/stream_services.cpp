/*
 * Loads OBS's streaming modules and builds the services, requests and id checks that streaming
 * setup tests need. The modules must be open before a service of their kinds is made.
 */
#include "tests/support/stream_services.h"

#include <obs-module.h>

#include <QJsonDocument>
#include <QRegularExpression>

namespace tavlo::test {

namespace {

bool openModule(const char *path, const char *dataPath)
{
    obs_module_t *module = nullptr;
    // Opening only loads the library; initialising runs its load function, which registers its
    // kinds.
    return obs_open_module(&module, path, dataPath) == MODULE_SUCCESS && obs_init_module(module);
}

} // namespace

bool openStreamServiceModules()
{
    // The outputs first: OBS 30 offers only services whose protocol an output registered.
    static const bool opened = openModule(TAVLO_OBS_OUTPUTS_MODULE, nullptr) &&
                               openModule(TAVLO_RTMP_SERVICES_MODULE, TAVLO_RTMP_SERVICES_DATA);
    return opened;
}

OBSServiceAutoRelease makeService(const char *type, const QJsonObject &settings)
{
    OBSDataAutoRelease data =
        obs_data_create_from_json(QJsonDocument(settings).toJson().constData());
    // The returned wrapper owns the one reference and releases it when it goes out of scope.
    return obs_service_create(type, "default_service", data, nullptr);
}

QJsonObject setupRequest(const char *operation, const QJsonObject &fields)
{
    QJsonObject request = fields;
    // Inserted after the copy, so "action" or "operation" in the caller's fields is overwritten.
    request.insert(QStringLiteral("action"), QStringLiteral("streamingSetup"));
    request.insert(QStringLiteral("operation"), QString::fromUtf8(operation));
    return request;
}

bool isId(const QString &value)
{
    // Compiled once. Upper-case digits or surrounding braces make the match fail.
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return uuid.match(value).hasMatch();
}

} // namespace tavlo::test
