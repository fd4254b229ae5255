/*
 * Turns the service's details into one DNS answer message and decides whether a received datagram
 * asks for them. On the way out, discoveryMessage writes a header and then appends each record
 * through appendDnsRecord, with names encoded by encodeDnsName and numbers written high byte
 * first. On the way in, examineQuery checks the header and walks the questions, with readDnsName
 * advancing a shared offset from one to the next. Nothing is kept between calls: results depend
 * only on the arguments.
 */
#include "transport/dns_message.h"

#include <QHostAddress>

namespace tavlo::dns {

const char *const serviceType = "_quorvel._tcp.local";
const char *const serviceEnumeration = "_services._dns-sd._udp.local";

namespace {

constexpr int headerBytes = 12;
constexpr int maxLabelBytes = 63;
constexpr int maxCharacterStringBytes = 255;
constexpr int instanceHostCharacters = 30;
constexpr int idCharacters = 8;
constexpr quint16 classIn = 0x0001;
constexpr quint16 cacheFlushBit = 0x8000;
constexpr quint16 unicastResponseBit = 0x8000;
constexpr quint16 responseFlags = 0x8400; // QR and AA
constexpr quint8 responseBit = 0x80;      // QR, in the first flags byte
constexpr quint8 pointerTag = 0xC0;

// The cast matters because char may be signed: a pointer byte such as 0xC0 would otherwise compare
// as negative. There is no bounds check here, so callers must first make sure the index is inside
// the message.
quint8 byteAt(const QByteArray &bytes, int index)
{
    return static_cast<quint8>(bytes.at(index));
}

quint16 uint16At(const QByteArray &bytes, int index)
{
    return static_cast<quint16>(byteAt(bytes, index) << 8 | byteAt(bytes, index + 1));
}

// A character-string: one length byte, then at most 255 bytes of UTF-8.
void appendCharacterString(QByteArray &bytes, const QString &text)
{
    const QByteArray utf8 = text.toUtf8().left(maxCharacterStringBytes);
    bytes.append(static_cast<char>(utf8.size()));
    bytes.append(utf8);
}

} // namespace

QString mdnsHostName(const QString &helperId)
{
    return QStringLiteral("tavlo-") + helperId.left(idCharacters) + QStringLiteral(".local");
}

QString mdnsInstanceName(const QString &machineHostName, const QString &helperId)
{
    // Dropping everything from the first dot keeps the host part inside one label, since
    // encodeDnsName splits at dots: "studio.lan" contributes "studio".
    const int dot = machineHostName.indexOf(QLatin1Char('.'));
    const QString shortName =
        (dot < 0 ? machineHostName : machineHostName.left(dot)).left(instanceHostCharacters);
    return QStringLiteral("Tavlo ") + shortName + QLatin1Char(' ') + helperId.left(idCharacters) +
           QLatin1Char('.') + QLatin1String(serviceType);
}

void appendUint16(QByteArray &bytes, quint16 value)
{
    bytes.append(static_cast<char>(value >> 8));
    bytes.append(static_cast<char>(value & 0xFF));
}

void appendUint32(QByteArray &bytes, quint32 value)
{
    appendUint16(bytes, static_cast<quint16>(value >> 16));
    appendUint16(bytes, static_cast<quint16>(value & 0xFFFF));
}

QByteArray encodeDnsName(const QString &name)
{
    QByteArray encoded;
    const QStringList labels = name.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (const QString &label : labels) {
        // The 63-byte cut keeps the top two bits of the length byte clear, so a label can't be
        // read back as a pointer. "a.local" becomes 1, "a", 5, "local", 0.
        const QByteArray utf8 = label.toUtf8().left(maxLabelBytes);
        encoded.append(static_cast<char>(utf8.size()));
        encoded.append(utf8);
    }
    encoded.append('\0');
    return encoded;
}

void appendDnsRecord(QByteArray &message, const QString &owner, quint16 type, quint32 ttl,
                     const QByteArray &rdata, bool cacheFlush)
{
    message.append(encodeDnsName(owner));
    appendUint16(message, type);
    appendUint16(message, cacheFlush ? (classIn | cacheFlushBit) : classIn);
    appendUint32(message, ttl);
    appendUint16(message, static_cast<quint16>(rdata.size()));
    message.append(rdata);
}

// An empty result can also be the root name, a lone zero byte. After a failure `offset` may be
// unmoved or already past a pointer, so a caller must stop reading there.
QString readDnsName(const QByteArray &message, int &offset)
{
    const int size = message.size();
    int pos = offset;
    bool followedPointer = false;
    QStringList labels;
    // Each pass either ends the name or takes one step (a label or a pointer), so a hostile name
    // costs at most maxNameSteps labels of 63 bytes.
    for (int steps = 0;; ++steps) {
        if (pos < 0 || pos >= size)
            return {};
        const quint8 length = byteAt(message, pos);
        if (length == 0) {
            if (!followedPointer)
                offset = pos + 1;
            return labels.join(QLatin1Char('.')).toLower();
        }
        // Tested after the terminator, so a name of exactly 64 steps still succeeds. This cap is
        // also what ends a pointer that leads back to itself.
        if (steps == maxNameSteps)
            return {};
        if (length >= pointerTag) {
            if (pos + 1 >= size)
                return {};
            if (!followedPointer)
                offset = pos + 2;
            followedPointer = true;
            // The low six bits and the next byte form a position from the start of the message:
            // 0xC0 0x0C gives 12, the first byte after the header.
            pos = (length & 0x3F) * 256 + byteAt(message, pos + 1);
            continue;
        }
        if (length > maxLabelBytes)
            return {};
        if (pos + 1 + length > size)
            return {};
        labels.append(QString::fromUtf8(message.constData() + pos + 1, length));
        pos += 1 + length;
    }
}

QByteArray discoveryMessage(const ServiceRecords &records, quint32 ttl, quint16 id)
{
    QByteArray message;
    appendUint16(message, id);
    appendUint16(message, responseFlags);
    appendUint16(message, 0); // questions
    // Must match the records appended below: two PTR, one SRV and one TXT, plus the addresses, so
    // two addresses give 6.
    appendUint16(message, static_cast<quint16>(4 + records.addresses.size()));
    appendUint16(message, 0); // authority
    appendUint16(message, 0); // additional

    // Both PTR records leave the cache-flush bit off because other responders may answer for the
    // same names; the records under this machine's own names set it.
    appendDnsRecord(message, QLatin1String(serviceEnumeration), typePtr, ttl,
                    encodeDnsName(QLatin1String(serviceType)), false);
    appendDnsRecord(message, QLatin1String(serviceType), typePtr, ttl,
                    encodeDnsName(records.instanceName), false);

    QByteArray srv;
    appendUint16(srv, 0); // priority
    appendUint16(srv, 0); // weight
    appendUint16(srv, records.port);
    srv.append(encodeDnsName(records.hostName));
    appendDnsRecord(message, records.instanceName, typeSrv, ttl, srv, true);

    QByteArray txt;
    appendCharacterString(txt, QStringLiteral("id=") + records.helperId);
    appendCharacterString(txt, QStringLiteral("name=") + records.machineHostName);
    appendCharacterString(txt, QStringLiteral("version=1"));
    appendDnsRecord(message, records.instanceName, typeTxt, ttl, txt, true);

    for (const QString &address : records.addresses) {
        QByteArray a;
        appendUint32(a, QHostAddress(address).toIPv4Address());
        appendDnsRecord(message, records.hostName, typeA, ttl, a, true);
    }
    return message;
}

QueryVerdict examineQuery(const QByteArray &datagram, quint16 senderPort,
                          const QString &instanceName, const QString &hostName)
{
    QueryVerdict verdict;
    if (datagram.size() < headerBytes || (byteAt(datagram, 2) & responseBit) != 0)
        return verdict;
    const int questions = uint16At(datagram, 4);
    if (questions == 0 || questions > maxQuestions)
        return verdict;

    bool unicast = senderPort != mdnsPort;
    bool matched = false;
    // DNS names compare without regard to case: the query's name arrives lower-cased.
    const QString instance = instanceName.toLower();
    const QString host = hostName.toLower();
    int offset = headerBytes;
    for (int question = 0; question < questions; ++question) {
        const QString name = readDnsName(datagram, offset);
        // Four bytes must remain for the type and class. Stopping here keeps any match from
        // earlier questions.
        if (name.isEmpty() || datagram.size() - offset < 4)
            break;
        const quint16 questionClass = uint16At(datagram, offset + 2);
        offset += 4;
        if (name == QLatin1String(serviceType) || name == QLatin1String(serviceEnumeration) ||
            name == instance || name == host) {
            matched = true;
            // Only a matching question's bit counts, and one is enough to make the whole reply
            // unicast. The question's type is not looked at.
            if ((questionClass & unicastResponseBit) != 0)
                unicast = true;
        }
    }

    verdict.matched = matched;
    verdict.unicast = unicast;
    verdict.id = uint16At(datagram, 0);
    return verdict;
}

} // namespace tavlo::dns
