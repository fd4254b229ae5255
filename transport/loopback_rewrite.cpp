/*
 * Walks a JSON value recursively and returns a rewritten copy, leaving the caller's value as it
 * was.
 */
#include "transport/loopback_rewrite.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace tavlo {

namespace {

const QRegularExpression &loopbackHost()
{
    // The lookahead requires the colon without consuming it, so "localhost:5961" keeps ":5961"
    // behind the new address. The anchor limits the match to the start of the string, so a value
    // with a scheme in front is unchanged.
    static const QRegularExpression expression(
        QStringLiteral(R"(^(?:127(?:\.[0-9]{1,3}){3}|localhost|\[::1\])(?=:))"),
        QRegularExpression::CaseInsensitiveOption);
    return expression;
}

bool isUrlKey(const QString &key)
{
    return key == QLatin1String("url") || key == QLatin1String("ndiURL");
}

} // namespace

QJsonValue rewriteLoopbackUrls(const QJsonValue &value, const QString &address)
{
    if (value.isArray()) {
        QJsonArray rewritten;
        for (const QJsonValue &element : value.toArray())
            rewritten.append(rewriteLoopbackUrls(element, address));
        return rewritten;
    }
    if (value.isObject()) {
        QJsonObject rewritten = value.toObject();
        for (auto it = rewritten.begin(); it != rewritten.end(); ++it) {
            const QJsonValue member = it.value();
            if (isUrlKey(it.key()) && member.isString())
                it.value() = member.toString().replace(loopbackHost(), address);
            else if (member.isArray() || member.isObject())
                it.value() = rewriteLoopbackUrls(member, address);
        }
        return rewritten;
    }
    // Strings directly inside an array arrive here without their key, so they stay as they are
    // even under "url".
    return value;
}

} // namespace tavlo
