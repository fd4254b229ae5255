/*
 * Turns the live OBS profile and stream service into provider names, comparison keys and single
 * settings. Nothing is cached, so a call sees OBS as it is at that moment. The readers of service
 * settings borrow the service, return early or skip it when there is none, and hold a settings
 * reference just for the read. setupKey joins the two names, and setupFingerprint extends that
 * key.
 */
#include "streaming/obs_setup.h"

#include <QUuid>

#include <obs-frontend-api.h>
#include <obs.hpp>
#include <util/util.hpp>

namespace tavlo::streaming {

QString currentProfileName()
{
    // The frontend hands over an allocated string; BPtr frees it once fromUtf8 has copied it.
    const BPtr<char> name = obs_frontend_get_current_profile();
    return QString::fromUtf8(name.Get());
}

QString currentServiceName()
{
    // The frontend keeps its reference; only the settings are ours to release.
    obs_service_t *service = obs_frontend_get_streaming_service();
    if (!service)
        return QString();
    const OBSDataAutoRelease settings = obs_service_get_settings(service);
    const QString name = QString::fromUtf8(obs_data_get_string(settings, "service"));
    if (!name.isEmpty())
        return name;
    // With no "service" name stored, the service type has to tell WHIP from a custom server.
    return qstrcmp(obs_service_get_type(service), "whip_custom") == 0 ? QStringLiteral("WHIP")
                                                                      : QStringLiteral("Custom");
}

const char *serviceTypeFor(const QString &provider)
{
    if (provider == QLatin1String("Custom"))
        return "rtmp_custom";
    if (provider == QLatin1String("WHIP"))
        return "whip_custom";
    return "rtmp_common";
}

QString setupKey()
{
    return currentProfileName() + QLatin1Char('\n') + currentServiceName();
}

QByteArray setupFingerprint()
{
    QByteArray fingerprint = setupKey().toUtf8();
    if (obs_service_t *service = obs_frontend_get_streaming_service()) {
        const OBSDataAutoRelease settings = obs_service_get_settings(service);
        // The JSON text belongs to settings, so it is copied before the release.
        fingerprint.append(obs_data_get_json(settings));
    }
    return fingerprint;
}

bool serviceSettingEquals(const char *name, const QString &value)
{
    obs_service_t *service = obs_frontend_get_streaming_service();
    if (!service)
        return false;
    const OBSDataAutoRelease settings = obs_service_get_settings(service);
    // An absent setting reads as "", so it equals an empty value.
    return QString::fromUtf8(obs_data_get_string(settings, name)) == value;
}

QString storedServer()
{
    obs_service_t *service = obs_frontend_get_streaming_service();
    if (!service)
        return QString();
    const OBSDataAutoRelease settings = obs_service_get_settings(service);
    return QString::fromUtf8(obs_data_get_string(settings, "server"));
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace tavlo::streaming
