// "saveService": a new stream destination for OBS. Every check a request can fail is made here,
// before anything in OBS changes; saving itself goes through OBS's own settings window
// (save_service_task.cpp).
#include "streaming/streaming.h"

#include "common/failure.h"
#include "streaming/obs_setup.h"
#include "streaming/server_address.h"

#include <QStringList>
#include <QUrl>

namespace tavlo {

using namespace streaming;

namespace {

// Both limits count UTF-16 units, as QString::size does; a server of exactly 4096 still passes.
constexpr int serverLimit = 4096;
constexpr int keyLimit = 8192;

// QUrl lowercases the scheme while parsing, so "RTMP" matches the lowercase entry in `schemes`. A
// text without a host is refused.
bool isValidAddress(const QString &server, const QStringList &schemes)
{
    const QUrl url(server, QUrl::TolerantMode);
    return url.isValid() && !url.host().isEmpty() && schemes.contains(url.scheme());
}

} // namespace

// Checks run from the cheapest facts to the address comparison, and a failed one ends the request.
// What passes either returns ok at once, because OBS already holds these values, or starts
// saveServiceTask with the completed address.
QJsonObject Streaming::saveService(const QJsonObject &request)
{
    checkRevision(request);
    requireDestinationChange();
    const QString provider = request.value(QStringLiteral("provider")).toString();
    const QJsonObject details = providerDetails(provider);
    if (details.value(QStringLiteral("accountConfigured")).toBool())
        fail(QStringLiteral("This OBS profile uses a connected account. Use that account or choose "
                            "a different OBS profile; do not replace its stream key here."));

    const QJsonValue serverValue = request.value(QStringLiteral("server"));
    const QString server = serverValue.toString();
    if (!serverValue.isString() || server.trimmed().isEmpty())
        fail(QStringLiteral("Choose the streaming server."));

    const bool selected = details.value(QStringLiteral("selected")).toBool();
    // Leaving "key" out means keeping the stored one: the task fills OBS's key field only when the
    // request contains it.
    const bool keyGiven = request.contains(QStringLiteral("key"));
    const QString key = request.value(QStringLiteral("key")).toString();
    if ((!selected || !details.value(QStringLiteral("hasKey")).toBool()) && key.trimmed().isEmpty())
        fail(QStringLiteral("Paste the stream key before saving this provider."));
    if (server.size() > serverLimit || key.size() > keyLimit)
        fail(QStringLiteral("The streaming connection details are too long."));

    // A listed provider's server is not parsed as an address; saveServiceTask looks it up among
    // the provider's servers instead.
    const bool custom = provider == QLatin1String("Custom");
    const bool whip = provider == QLatin1String("WHIP");
    if ((custom && !isValidAddress(server, {QStringLiteral("rtmp"), QStringLiteral("rtmps"),
                                            QStringLiteral("srt"), QStringLiteral("rist")})) ||
        (whip && !isValidAddress(server, {QStringLiteral("https")})))
        fail(QStringLiteral("Enter a valid streaming server address."));

    const bool useAuth = request.value(QStringLiteral("useAuth")).toBool();
    const QString username = request.value(QStringLiteral("username")).toString();
    const bool passwordGiven = request.contains(QStringLiteral("password"));
    const QString password = request.value(QStringLiteral("password")).toString();
    const QString serverLogin = QStringLiteral("Enter the server username and password.");
    // The password may be left out only when the selected service already has one.
    if (custom && useAuth &&
        (username.trimmed().isEmpty() ||
         !(passwordGiven || (selected && details.value(QStringLiteral("hasPassword")).toBool()))))
        fail(serverLogin);

    // An address comes back with its secrets masked, as the tablet was shown it; the stored
    // secrets fill the masks in, and they stay with the destination they were given for.
    QJsonObject accepted = request;
    // This result stands for listed providers; Custom and WHIP replace it below, since the server
    // they were shown may carry masks.
    bool sameServer =
        selected && server.trimmed() == details.value(QStringLiteral("server")).toString();
    if (custom || whip) {
        const QString stored = selected ? storedServer() : QString();
        const QString address = restoredAddress(server.trimmed(), stored);
        // Scheme, host and port make the destination, not the path. Going from rtmp without a port
        // to port 1935 keeps it, while 1936 changes it, and then the key and any login password
        // must be typed again. An empty stored server counts as a change too.
        if (selected && !sameDestination(address, stored)) {
            if (key.trimmed().isEmpty())
                fail(QStringLiteral("Paste the stream key before saving this provider."));
            if (custom && useAuth && password.isEmpty())
                fail(serverLogin);
        }
        // Percent-encoding is ignored here, so "%41" and "A" compare as equal.
        sameServer = selected && sameAddress(address, stored);
        accepted.insert(QStringLiteral("server"), address);
    }

    // The stored secrets are compared in place and never copied out.
    const char *keyName = whip ? "bearer_token" : "key";
    // A key or password that was left out counts as unchanged. The login fields matter for Custom
    // alone.
    const bool unchanged =
        sameServer && (!keyGiven || serviceSettingEquals(keyName, key)) &&
        (!custom || (useAuth == details.value(QStringLiteral("useAuth")).toBool() &&
                     username == details.value(QStringLiteral("username")).toString() &&
                     (!passwordGiven || serviceSettingEquals("password", password))));
    if (unchanged)
        return {{QStringLiteral("ok"), true}};
    // The request is captured by value, so the task does not depend on this call's locals. It
    // checks the revision and the destination rule again before touching OBS.
    return beginOperation([this, accepted] { saveServiceTask(accepted); });
}

} // namespace tavlo
