/*
 * Asks libobs which stream providers it offers and what it knows of one of them: its servers, the
 * page for its key and, for the selected service, the stored values. Both queries work on
 * temporary settings and properties: they set a value, announce it with obs_property_modified so
 * that OBS's own callbacks update the lists, and only then read the result. The key and the
 * password leave here only as flags that say whether one is stored.
 */
#include "streaming/provider_catalog.h"

#include "streaming/obs_setup.h"

#include <QJsonObject>

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <memory>

namespace tavlo::streaming {

namespace {

// unique_ptr skips the destroyer for a null pointer, so a service type libobs does not know gives
// an empty Properties that tests false.
struct PropertiesDestroyer {
    void operator()(obs_properties_t *properties) const { obs_properties_destroy(properties); }
};
using Properties = std::unique_ptr<obs_properties_t, PropertiesDestroyer>;

Properties serviceProperties(const char *type)
{
    return Properties(obs_get_service_properties(type));
}

QString text(const char *value)
{
    // A null pointer becomes an empty string, so item values can be passed in unchecked.
    return QString::fromUtf8(value);
}

// Where a provider's stream key is found when OBS's list names no page for it.
QString builtInDashboard(const QString &provider)
{
    // YouTube is matched by prefix, so an id such as "YouTube - RTMPS" fits too; the other ids
    // must match exactly.
    if (provider.startsWith(QLatin1String("YouTube")))
        return QStringLiteral("https://studio.youtube.com/");
    if (provider == QLatin1String("Twitch"))
        return QStringLiteral("https://dashboard.twitch.tv/settings/stream");
    if (provider == QLatin1String("Restream.io"))
        return QStringLiteral("https://restream.io/settings/streaming-setup");
    if (provider == QLatin1String("Dacast"))
        return QStringLiteral("https://app.dacast.com/");
    return QString();
}

} // namespace

QJsonArray providerList()
{
    QJsonArray providers;
    if (const Properties properties = serviceProperties("rtmp_common")) {
        // OBS lists its common services first; its "show all" switch reveals the rest.
        const OBSDataAutoRelease settings = obs_data_create();
        // The switch must be set before it is announced, and the list read after that; otherwise
        // only the common services would be returned.
        obs_data_set_bool(settings, "show_all", true);
        obs_property_modified(obs_properties_get(properties.get(), "show_all"), settings);
        obs_property_t *list = obs_properties_get(properties.get(), "service");
        const size_t count = list ? obs_property_list_item_count(list) : 0;
        for (size_t i = 0; i < count; ++i) {
            const QString id = text(obs_property_list_item_string(list, i));
            // An entry without a value gives the tablet nothing to send back as its choice.
            if (id.isEmpty())
                continue;
            providers.append(
                QJsonObject{{QStringLiteral("id"), id},
                            {QStringLiteral("name"), text(obs_property_list_item_name(list, i))}});
        }
    }
    // Custom servers have a service type of their own, so this entry is added even when the listed
    // services cannot be read.
    providers.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("Custom")},
                                 {QStringLiteral("name"), QStringLiteral("Custom server")}});
    // Creating the properties only tests whether this libobs has the WHIP service; they are
    // destroyed again right away.
    if (serviceProperties("whip_custom"))
        providers.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("WHIP")},
                                     {QStringLiteral("name"), QStringLiteral("WHIP")}});
    return providers;
}

bool offersProvider(const QJsonArray &providers, const QString &provider)
{
    for (const QJsonValue &entry : providers) {
        if (entry.toObject().value(QStringLiteral("id")).toString() == provider)
            return true;
    }
    return false;
}

// With `selected` set, the settings come from OBS's current service whatever `provider` says,
// while `provider` still picks the service type and key name. Callers must therefore set it only
// for the provider OBS currently uses.
ServiceReading readService(const QString &provider, bool selected)
{
    const OBSDataAutoRelease settings = obs_data_create();
    obs_service_t *current = selected ? obs_frontend_get_streaming_service() : nullptr;
    if (current) {
        const OBSDataAutoRelease stored = obs_service_get_settings(current);
        // Working on a copy keeps the property callbacks below from writing into the live
        // service's settings.
        obs_data_apply(settings, stored);
    } else {
        // Also reached when `selected` is set but OBS has no service; the stored values below then
        // read as empty.
        obs_data_set_string(settings, "service", provider.toUtf8().constData());
    }

    ServiceReading reading;
    if (const Properties properties = serviceProperties(serviceTypeFor(provider))) {
        // Announcing the provider lets OBS fill in its server list and links.
        obs_properties_apply_settings(properties.get(), settings);
        obs_property_modified(obs_properties_get(properties.get(), "service"), settings);
        obs_property_t *servers = obs_properties_get(properties.get(), "server");
        // A custom server is typed into a text field rather than picked from a list, so `servers`
        // then stays empty.
        if (servers && obs_property_get_type(servers) == OBS_PROPERTY_LIST) {
            const size_t count = obs_property_list_item_count(servers);
            for (size_t i = 0; i < count; ++i)
                reading.servers.append(QJsonObject{
                    {QStringLiteral("id"), text(obs_property_list_item_string(servers, i))},
                    {QStringLiteral("label"), text(obs_property_list_item_name(servers, i))}});
        }
    }

    // Read only now, because OBS puts the link into the settings while the provider is announced.
    reading.dashboard = text(obs_data_get_string(settings, "stream_key_link"));
    if (reading.dashboard.isEmpty())
        reading.dashboard = builtInDashboard(provider);
    // Another provider has no stored values to report, so these members are left untouched for it.
    if (selected) {
        // WHIP stores its secret under a different setting name; looking for "key" would report it
        // as missing.
        const char *keyName = provider == QLatin1String("WHIP") ? "bearer_token" : "key";
        reading.server = text(obs_data_get_string(settings, "server"));
        reading.hasKey = !text(obs_data_get_string(settings, keyName)).isEmpty();
        reading.useAuth = obs_data_get_bool(settings, "use_auth");
        reading.username = text(obs_data_get_string(settings, "username"));
        reading.hasPassword = !text(obs_data_get_string(settings, "password")).isEmpty();
    }
    return reading;
}

QString keyLabel(const QString &provider)
{
    if (provider == QLatin1String("Dacast"))
        return QStringLiteral("OBS encoder setup key");
    if (provider == QLatin1String("SHOWROOM"))
        return QStringLiteral("Access key");
    if (provider == QLatin1String("WHIP"))
        return QStringLiteral("Bearer token");
    // Providers without special wording, custom servers included, get the general label.
    return QStringLiteral("Stream key");
}

} // namespace tavlo::streaming
