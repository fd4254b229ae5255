#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The DNS-SD messages of the discovery responder, built and parsed without sockets so they can be
// tested and fuzzed on their own. The responder always sends one fixed answer set (service
// enumeration, service pointer, SRV, TXT and one A record per IPv4 address) and answers the
// queries that ask for its names.
namespace tavlo::dns {

constexpr quint16 mdnsPort = 5353;
constexpr quint32 recordTtl = 120;
constexpr int maxQuestions = 32;
constexpr int maxNameSteps = 64;

extern const char *const serviceType;        // "_quorvel._tcp.local"
extern const char *const serviceEnumeration; // "_services._dns-sd._udp.local"

// Record types and classes used by the answer set.
constexpr quint16 typeA = 1;
constexpr quint16 typePtr = 12;
constexpr quint16 typeTxt = 16;
constexpr quint16 typeSrv = 33;

// "tavlo-" + the first 8 characters of the helper ID + ".local".
QString mdnsHostName(const QString &helperId);
// "Tavlo " + the computer's host name up to its first '.', cut to 30 characters, + " " + the
// first 8 characters of the helper ID + "._quorvel._tcp.local". The first label has spaces.
QString mdnsInstanceName(const QString &machineHostName, const QString &helperId);

void appendUint16(QByteArray &bytes, quint16 value);
void appendUint32(QByteArray &bytes, quint32 value);

// Labels of the dotted name (empty parts dropped), each cut to 63 bytes of UTF-8, then a zero
// byte. Never compressed.
QByteArray encodeDnsName(const QString &name);

// One resource record: owner name, TYPE, CLASS (0x0001, or 0x8001 with the cache-flush bit),
// TTL, RDLENGTH, RDATA.
void appendDnsRecord(QByteArray &message, const QString &owner, quint16 type, quint32 ttl,
                     const QByteArray &rdata, bool cacheFlush);

// A possibly compressed name at `offset`, lower-cased with its labels joined by '.'. On success
// `offset` moves past the name (past the first pointer when one was followed). Any error (past
// the end, a label length from 0x40 to 0xBF, more than 64 labels and pointers) returns an empty
// string.
QString readDnsName(const QByteArray &message, int &offset);

struct ServiceRecords {
    QString hostName;        // mdnsHostName
    QString instanceName;    // mdnsInstanceName
    QString helperId;        // for the TXT "id="
    QString machineHostName; // the full host name, for the TXT "name="
    quint16 port = 0;        // the HTTP port, for the SRV record
    QStringList addresses;   // IPv4 addresses as dotted text, one A record each, in order
};

// The whole answer set: header (the given ID, flags 0x8400, no questions, 4 + address count
// answers), then the enumeration PTR, the service PTR, SRV, TXT ("id=", "name=", "version=1",
// each cut to 255 bytes) and the A records, every one with the given TTL.
QByteArray discoveryMessage(const ServiceRecords &records, quint32 ttl, quint16 id);

// What a received datagram asks of the responder.
struct QueryVerdict {
    bool matched = false; // at least one question names the service, enumeration, instance or host
    bool unicast = false; // answer to the sender (legacy port, or the unicast-response bit)
    quint16 id = 0;       // the query's ID, for a unicast answer
};

// Examines one datagram: responses, datagrams shorter than 12 bytes and those with 0 or more
// than 32 questions are ignored; questions are read until the first malformed one.
QueryVerdict examineQuery(const QByteArray &datagram, quint16 senderPort,
                          const QString &instanceName, const QString &hostName);

} // namespace tavlo::dns
