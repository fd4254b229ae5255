// Addresses are taken apart as text rather than rebuilt through QUrl, so that everything but a
// masked secret reaches OBS exactly as the user wrote it.
#include "streaming/server_address.h"

#include "common/failure.h"

#include <QStringList>
#include <QUrl>

namespace tavlo::streaming {

namespace {

const QString mask = QString::fromLatin1(addressMask);

// An address in the pieces that masking touches; joined again they give the address unchanged.
struct AddressParts {
    QString head; // the scheme and "://"
    bool hasUserInfo = false;
    QString userInfo; // before the "@" of the authority
    QString rest;     // host, port and path
    bool hasQuery = false;
    // The "name=value" pairs after "?", to the end: stream servers have no fragments, and SRT
    // stream ids begin with "#".
    QStringList query;

    QString joined() const
    {
        QString address = head;
        if (hasUserInfo)
            address += userInfo + QLatin1Char('@');
        address += rest;
        if (hasQuery)
            address += QLatin1Char('?') + query.join(QLatin1Char('&'));
        return address;
    }
};

AddressParts split(const QString &address)
{
    AddressParts parts;
    QString remaining = address;
    const int queryAt = remaining.indexOf(QLatin1Char('?'));
    if (queryAt >= 0) {
        parts.hasQuery = true;
        parts.query = remaining.mid(queryAt + 1).split(QLatin1Char('&'));
        remaining.truncate(queryAt);
    }
    const int schemeEnd = remaining.indexOf(QLatin1String("://"));
    if (schemeEnd >= 0) {
        parts.head = remaining.left(schemeEnd + 3);
        remaining = remaining.mid(schemeEnd + 3);
        const int pathAt = remaining.indexOf(QLatin1Char('/'));
        const int at =
            remaining.left(pathAt < 0 ? remaining.size() : pathAt).lastIndexOf(QLatin1Char('@'));
        if (at >= 0) {
            parts.hasUserInfo = true;
            parts.userInfo = remaining.left(at);
            remaining = remaining.mid(at + 1);
        }
    }
    parts.rest = remaining;
    return parts;
}

QString decoded(const QString &text)
{
    return QUrl::fromPercentEncoding(text.toUtf8());
}

QString parameterName(const QString &pair)
{
    return decoded(pair.section(QLatin1Char('='), 0, 0)).toLower();
}

// Names under which SRT, RIST and RTMP servers take passphrases, stream ids, keys and tokens.
bool isSecretParameter(const QString &pair)
{
    if (!pair.contains(QLatin1Char('=')))
        return false;
    const QString name = parameterName(pair);
    static const QStringList names = {
        QStringLiteral("passphrase"), QStringLiteral("streamid"), QStringLiteral("key"),
        QStringLiteral("token"),      QStringLiteral("secret"),   QStringLiteral("password"),
        QStringLiteral("pass"),       QStringLiteral("auth"),     QStringLiteral("pwd")};
    return names.contains(name) || name.contains(QLatin1String("token")) ||
           name.contains(QLatin1String("secret")) || name.contains(QLatin1String("pass")) ||
           name.endsWith(QLatin1String("key")) || name.startsWith(QLatin1String("auth"));
}

QString parameterValue(const QString &pair)
{
    return pair.section(QLatin1Char('='), 1);
}

QString withValue(const QString &pair, const QString &value)
{
    return pair.section(QLatin1Char('='), 0, 0) + QLatin1Char('=') + value;
}

int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("rtmp"))
        return 1935;
    if (scheme == QLatin1String("rtmps") || scheme == QLatin1String("https"))
        return 443;
    return -1;
}

} // namespace

QString maskedAddress(const QString &address)
{
    AddressParts parts = split(address);
    if (parts.hasUserInfo && !parts.userInfo.isEmpty())
        parts.userInfo = mask;
    for (QString &pair : parts.query) {
        if (isSecretParameter(pair) && !parameterValue(pair).isEmpty())
            pair = withValue(pair, mask);
    }
    return parts.joined();
}

QString restoredAddress(const QString &sent, const QString &stored)
{
    AddressParts parts = split(sent);
    if (!stored.isEmpty() && sameDestination(sent, stored)) {
        const AddressParts original = split(stored);
        if (parts.hasUserInfo && decoded(parts.userInfo) == mask && original.hasUserInfo)
            parts.userInfo = original.userInfo;
        for (QString &pair : parts.query) {
            if (!pair.contains(QLatin1Char('=')) || decoded(parameterValue(pair)) != mask)
                continue;
            for (const QString &storedPair : original.query) {
                if (storedPair.contains(QLatin1Char('=')) &&
                    parameterName(storedPair) == parameterName(pair)) {
                    pair = withValue(pair, parameterValue(storedPair));
                    break;
                }
            }
        }
    }
    const QString address = parts.joined();
    // A mask left over would be saved into OBS as if it were the secret.
    if (decoded(address).contains(mask))
        fail(QStringLiteral("Enter a valid streaming server address."));
    return address;
}

bool sameDestination(const QString &first, const QString &second)
{
    const QUrl one(first, QUrl::TolerantMode);
    const QUrl other(second, QUrl::TolerantMode);
    if (!one.isValid() || !other.isValid())
        return false;
    const QString scheme = one.scheme().toLower();
    return scheme == other.scheme().toLower() &&
           one.host(QUrl::FullyDecoded).toLower() == other.host(QUrl::FullyDecoded).toLower() &&
           one.port(defaultPort(scheme)) == other.port(defaultPort(scheme));
}

bool sameAddress(const QString &first, const QString &second)
{
    return decoded(first) == decoded(second);
}

} // namespace tavlo::streaming
