// The discovery responder's messages: names, the answer set it sends and the queries it answers.
#include "tests/support/obs_test_environment.h"
#include "transport/dns_message.h"

#include <QList>

using namespace tavlo::dns;

namespace {

// Bytes of a string literal, embedded zero bytes included.
template <int N> QByteArray raw(const char (&text)[N])
{
    // N counts the zero that ends every literal, so N - 1 drops that one and keeps a written one:
    // raw("\x00") is a single zero byte, the root name on the wire.
    return QByteArray(text, N - 1);
}

// Joins two bytes in network order, so 0x22 0x3d gives 8765. The casts to quint8 come first
// because char may be signed: a low byte of 0x84 would otherwise extend to 0xFF84 and overwrite
// the high byte in the OR. Callers check that index + 1 is inside the array.
quint16 uint16At(const QByteArray &bytes, int index)
{
    return static_cast<quint16>(static_cast<quint8>(bytes.at(index)) << 8 |
                                static_cast<quint8>(bytes.at(index + 1)));
}

// These three belong together: the eight characters before the first dash of the ID appear in both
// the host name and the instance name, and the expected values below depend on that.
const QString helperId = QStringLiteral("5f0c2a9e-7b1d-4c3a-9e2f-0a1b2c3d4e5f");
const QString hostName = QStringLiteral("tavlo-5f0c2a9e.local");
const QString instanceName = QStringLiteral("Tavlo STUDIO-PC 5f0c2a9e._quorvel._tcp.local");

// One record as read back from a message. rdataOffset counts from the start of the message,
// because readDnsName takes the whole message and a position, and compression pointers are
// relative to the message start. A name inside the RDATA therefore can't be read from the rdata
// copy alone.
struct Answer {
    QString owner;
    quint16 type = 0;
    quint16 recordClass = 0;
    quint32 ttl = 0;
    int rdataOffset = 0;
    QByteArray rdata;
};

// Reads the answers of a response back with the parser under test. True when there are exactly
// ANCOUNT well-formed records and nothing after them.
bool readAnswers(const QByteArray &message, QList<Answer> &answers)
{
    answers.clear();
    // The DNS header is 12 bytes. ANCOUNT sits at bytes 6 and 7, so this check must come before
    // the loop reads it.
    if (message.size() < 12)
        return false;
    int offset = 12;
    // Reading starts right behind the header with no step over questions, so this works for
    // messages whose question count is zero, as in the discovery message.
    for (int index = 0; index < uint16At(message, 6); ++index) {
        Answer answer;
        // Moves offset past the owner name. An empty result means the read failed, so a record
        // owned by the root name is refused too. The 10 bytes needed next are type (2), class (2),
        // TTL (4) and RDATA length (2).
        answer.owner = readDnsName(message, offset);
        if (answer.owner.isEmpty() || message.size() - offset < 10)
            return false;
        answer.type = uint16At(message, offset);
        answer.recordClass = uint16At(message, offset + 2);
        // The high half is widened to 32 bits before the shift: 0x0001 and 0x1170 give 0x00011170,
        // which is 70000.
        answer.ttl = quint32(uint16At(message, offset + 4)) << 16 | uint16At(message, offset + 6);
        const int length = uint16At(message, offset + 8);
        answer.rdataOffset = offset + 10;
        // Checked before mid(), which would return a shorter array without complaint if the length
        // ran past the end.
        if (message.size() - answer.rdataOffset < length)
            return false;
        answer.rdata = message.mid(answer.rdataOffset, length);
        offset = answer.rdataOffset + length;
        answers.append(answer);
    }
    // Bytes left over after the last counted record make the message count as malformed.
    return offset == message.size();
}

// The fixture shared by the tests that need a full record set. The names match what helperId and
// this machine name produce; a test that changes the machine name has to recompute instanceName as
// well.
ServiceRecords studioRecords(const QStringList &addresses)
{
    ServiceRecords records;
    records.helperId = helperId;
    records.machineHostName = QStringLiteral("STUDIO-PC.example.lan");
    records.hostName = hostName;
    records.instanceName = instanceName;
    records.port = 8765;
    records.addresses = addresses;
    return records;
}

// A query datagram: the given ID, no flags, then the questions as they are.
QByteArray query(quint16 id, const QList<QByteArray> &questions, int questionCount = -1)
{
    QByteArray datagram;
    appendUint16(datagram, id);
    appendUint16(datagram, 0);
    // A negative questionCount means the real number of questions. Passing a number makes the
    // header disagree with the body, as in query(0, {service}, 3), which announces three questions
    // and carries one.
    appendUint16(datagram,
                 static_cast<quint16>(questionCount < 0 ? questions.size() : questionCount));
    // The answer, authority and additional counts, all zero, complete the 12-byte header.
    appendUint16(datagram, 0);
    appendUint16(datagram, 0);
    appendUint16(datagram, 0);
    for (const QByteArray &question : questions)
        datagram.append(question);
    return datagram;
}

// Takes the name already in wire form, so a test can pass compression pointers or an upper-case
// name unchanged. Class 0x0001 is IN; in a question its top bit, as in 0x8001, asks for a unicast
// response.
QByteArray question(const QByteArray &wireName, quint16 type = typePtr, quint16 qclass = 0x0001)
{
    QByteArray bytes = wireName;
    appendUint16(bytes, type);
    appendUint16(bytes, qclass);
    return bytes;
}

QByteArray question(const char *name, quint16 type = typePtr, quint16 qclass = 0x0001)
{
    return question(encodeDnsName(QString::fromUtf8(name)), type, qclass);
}

} // namespace

// Checks the name builders, the encoder, the composed answer set, the name reader and the query
// matcher. Qt Test runs each private slot by itself and pairs a slot with the one of the same name
// ending in _data, running it once per row. The byte-for-byte message test pins the wire format
// without using the reader, and the read-back tests then lean on readDnsName, which has its own
// table of valid and malformed names. The query rows rely on encodeDnsName and appendUint16 to
// build their datagrams.
class DnsMessageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void names_data()
    {
        QTest::addColumn<QString>("machineHostName");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("instance");
        // The machine name is cut at its first dot, since a dot inside the instance label would
        // split it into two labels when encoded.
        QTest::newRow("domain dropped")
            << QStringLiteral("STUDIO-PC.example.lan") << hostName << instanceName;
        QTest::newRow("no domain") << QStringLiteral("studio") << hostName
                                   << QStringLiteral("Tavlo studio 5f0c2a9e._quorvel._tcp.local");
        // "a-very-long-computer-name-over" is exactly 30 characters, so "-thirty" is lost along
        // with the domain.
        QTest::newRow("cut to 30 characters")
            << QStringLiteral("a-very-long-computer-name-over-thirty.lan") << hostName
            << QStringLiteral("Tavlo a-very-long-computer-name-over 5f0c2a9e._quorvel._tcp.local");
        QTest::newRow("non-ASCII kept")
            << QStringLiteral("Régie.local") << hostName
            << QStringLiteral("Tavlo Régie 5f0c2a9e._quorvel._tcp.local");
    }
    void names()
    {
        QFETCH(QString, machineHostName);
        QFETCH(QString, host);
        QFETCH(QString, instance);
        QCOMPARE(mdnsHostName(helperId), host);
        QCOMPARE(mdnsInstanceName(machineHostName, helperId), instance);
    }

    void encodedNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("encoded");
        QTest::newRow("service type") << QStringLiteral("_quorvel._tcp.local")
                                      << raw("\x08"
                                             "_quorvel\x04_tcp\x05local\x00");
        // Spaces don't separate labels, dots do: "Tavlo pc 1" is one label of 10 bytes, hence the
        // length byte 0x0a.
        QTest::newRow("label with spaces kept whole")
            << QStringLiteral("Tavlo pc 1.local") << raw("\x0aTavlo pc 1\x05local\x00");
        // The literal is split after each length byte because a hex escape takes in all hex digits
        // that follow: "\x01a" would be read as one escape, not as 0x01 and the letter a.
        QTest::newRow("empty parts dropped") << QStringLiteral(".a..b.")
                                             << raw("\x01"
                                                    "a\x01"
                                                    "b\x00");
        QTest::newRow("empty name") << QString() << raw("\x00");
        // Four characters but five bytes, as é is c3 a9 in UTF-8. The length byte counts bytes.
        QTest::newRow("UTF-8 bytes counted") << QStringLiteral("café")
                                             << raw("\x05"
                                                    "caf\xc3\xa9\x00");
        QTest::newRow("63-byte label kept")
            << QString(63, QLatin1Char('x')) + QStringLiteral(".local")
            << raw("\x3f") + QByteArray(63, 'x') + raw("\x05local\x00");
        // 63 (0x3f) is the largest label length, because the top two bits of that byte are taken
        // for other uses; 70 would be 0x46 and set one of them. The label is cut and the rest of
        // the name still follows.
        QTest::newRow("70-byte label cut to 63")
            << QString(70, QLatin1Char('x')) + QStringLiteral(".local")
            << raw("\x3f") + QByteArray(63, 'x') + raw("\x05local\x00");
    }
    void encodedNames()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, encoded);
        QCOMPARE(encodeDnsName(name), encoded);
    }

    // One address, every byte written out.
    void wholeDiscoveryMessage()
    {
        ServiceRecords records;
        records.helperId = QStringLiteral("5f0c2a9e-1111");
        records.machineHostName = QStringLiteral("pc");
        records.hostName = QStringLiteral("tavlo-5f0c2a9e.local");
        records.instanceName = QStringLiteral("Tavlo pc 5f0c2a9e._quorvel._tcp.local");
        records.port = 8765;
        records.addresses = QStringList{QStringLiteral("192.168.1.20")};

        // The RDATA lengths below follow from these three. The service name is 1+8+1+4+1+5+1 = 21
        // bytes (0x15), the instance 1+17+21 = 39 (0x27) and the host 1+14+1+5+1 = 22, which with
        // the 6 bytes before it in the SRV record makes 28 (0x1c). The TXT strings take 17+8+10 =
        // 35 (0x23). Names are written in full, with no compression.
        const QByteArray service = raw("\x08_quorvel\x04_tcp\x05local\x00");
        const QByteArray instance = raw("\x11Tavlo pc 5f0c2a9e") + service;
        const QByteArray host = raw("\x0etavlo-5f0c2a9e\x05local\x00");
        // TTL 70000 = 0x00011170.
        const QByteArray expected =
            QByteArray::fromHex("beef 8400 0000 0005 0000 0000") +
            raw("\x09_services\x07_dns-sd\x04_udp\x05local\x00") +
            QByteArray::fromHex("000c 0001 00011170 0015") + service + service +
            QByteArray::fromHex("000c 0001 00011170 0027") + instance + instance +
            QByteArray::fromHex("0021 8001 00011170 001c 0000 0000 223d") + host + instance +
            QByteArray::fromHex("0010 8001 00011170 0023") + raw("\x10id=5f0c2a9e-1111") +
            raw("\x07name=pc") + raw("\x09version=1") + host +
            QByteArray::fromHex("0001 8001 00011170 0004 c0a80114");

        // The TTL needs more than 16 bits, so a lost high half would show here. In the expected
        // bytes, 8400 marks an authoritative response. The two PTR records have class 0001, since
        // several responders may share them; the others have 8001, whose top bit tells caches to
        // replace what they hold. Both sides are compared as spaced hex so that a failure is
        // readable.
        QCOMPARE(discoveryMessage(records, 70000, 0xBEEF).toHex(' '), expected.toHex(' '));
    }

    void answerSetReadsBack()
    {
        const QByteArray message =
            discoveryMessage(studioRecords({"192.168.1.20", "10.0.0.5"}), recordTtl, 0);
        // Two PTR records, one SRV and one TXT, plus one A record for each of the two addresses.
        QCOMPARE(uint16At(message, 6), quint16(6));

        QList<Answer> answers;
        QVERIFY(readAnswers(message, answers));
        QCOMPARE(answers.size(), 6);
        // readDnsName returns names in lower case, so the expected instance name has to be
        // lowered; hostName already is.
        const QString instance = instanceName.toLower();
        const QList<QPair<QString, quint16>> ownersAndTypes = {
            {QStringLiteral("_services._dns-sd._udp.local"), typePtr},
            {QStringLiteral("_quorvel._tcp.local"), typePtr},
            {instance, typeSrv},
            {instance, typeTxt},
            {hostName, typeA},
            {hostName, typeA}};
        for (int index = 0; index < answers.size(); ++index) {
            QCOMPARE(answers.at(index).owner, ownersAndTypes.at(index).first);
            QCOMPARE(answers.at(index).type, ownersAndTypes.at(index).second);
            QCOMPARE(answers.at(index).recordClass, quint16(index < 2 ? 0x0001 : 0x8001));
            QCOMPARE(answers.at(index).ttl, quint32(120));
        }

        // The names inside the RDATA read back as well.
        int offset = answers.at(0).rdataOffset;
        QCOMPARE(readDnsName(message, offset), QStringLiteral("_quorvel._tcp.local"));
        offset = answers.at(1).rdataOffset;
        QCOMPARE(readDnsName(message, offset), instance);
        // Priority 0, weight 0 and port 8765 (0x223d). The target host name starts after these 6
        // bytes, which is why the next read adds 6 to the offset.
        QCOMPARE(answers.at(2).rdata.left(6), QByteArray::fromHex("0000 0000 223d"));
        offset = answers.at(2).rdataOffset + 6;
        QCOMPARE(readDnsName(message, offset), hostName);

        // One A record per address, in the order given.
        QCOMPARE(answers.at(4).rdata, QByteArray::fromHex("c0a80114"));
        QCOMPARE(answers.at(5).rdata, QByteArray::fromHex("0a000005"));
    }

    void txtStrings_data()
    {
        QTest::addColumn<QString>("machineHostName");
        QTest::addColumn<QByteArray>("name");
        // The TXT string carries the machine name with its domain, unlike the instance name, which
        // drops it.
        QTest::newRow("full host name, domain kept")
            << QStringLiteral("STUDIO-PC.example.lan") << QByteArray("name=STUDIO-PC.example.lan");
        // A TXT string has a one-byte length, so it holds at most 255 bytes. "name=" takes 5 of
        // them and leaves 250 for the value.
        QTest::newRow("250 bytes, exactly 255 with the key")
            << QString(250, QLatin1Char('h')) << "name=" + QByteArray(250, 'h');
        QTest::newRow("300 bytes cut to 255")
            << QString(300, QLatin1Char('h')) << "name=" + QByteArray(250, 'h');
        // 150 characters of 2 bytes are 300 bytes; 125 of them fill the 250 exactly, so the cut
        // falls between two characters.
        QTest::newRow("300 bytes of two-byte characters cut to 255")
            << QString(150, QChar(0xE9)) << "name=" + QString(125, QChar(0xE9)).toUtf8();
    }
    void txtStrings()
    {
        QFETCH(QString, machineHostName);
        QFETCH(QByteArray, name);
        ServiceRecords records = studioRecords({"192.168.1.20"});
        records.machineHostName = machineHostName;
        // Recomputed because the owner of the SRV and TXT records has to match the machine name of
        // the row. mdnsInstanceName shortens it to 30 characters, so even the 300-character rows
        // give a usable label.
        records.instanceName = mdnsInstanceName(machineHostName, helperId);

        QList<Answer> answers;
        QVERIFY(readAnswers(discoveryMessage(records, recordTtl, 0), answers));
        QCOMPARE(answers.at(3).type, typeTxt);
        QList<QByteArray> strings;
        const QByteArray &txt = answers.at(3).rdata;
        // Each string is a length byte followed by that many bytes. The cast matters for the
        // full-length rows: as a signed char 255 is -1, the step would be 1 - 1 = 0 and the loop
        // would never end.
        for (int at = 0; at < txt.size(); at += 1 + static_cast<quint8>(txt.at(at)))
            strings.append(txt.mid(at + 1, static_cast<quint8>(txt.at(at))));
        const QList<QByteArray> expected = {"id=" + helperId.toUtf8(), name, "version=1"};
        QCOMPARE(strings, expected);
    }

    void readNames_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("end"); // where the offset is left; only checked on success

        // Expected by the rows where reading must fail: readDnsName reports failure by returning
        // an empty name.
        const QString empty;
        // The name takes 4+8+4+1 = 17 bytes. The 0xff behind it shows that reading stops at the
        // terminating zero.
        QTest::newRow("plain") << raw("\x03www\x07"
                                      "example\x03"
                                      "com\x00\xff")
                               << 0 << QStringLiteral("www.example.com") << 17;
        QTest::newRow("upper case lowered") << raw("\x03WwW\x03"
                                                   "COM\x00")
                                            << 0 << QStringLiteral("www.com") << 9;
        // Lower-casing works on characters, not just ASCII bytes: É (c3 89) comes back as é.
        QTest::newRow("UTF-8 label, lowered") << raw("\x05"
                                                     "CAF\xc3\x89\x00")
                                              << 0 << QStringLiteral("café") << 7;
        QTest::newRow("not at the start") << raw("\xff\xff\x01"
                                                 "a\x00")
                                          << 2 << QStringLiteral("a") << 5;
        // "foo.com" at 0, "bar" + pointer to "com" at 9: the offset stops after the pointer.
        QTest::newRow("compression pointer") << raw("\x03"
                                                    "foo\x03"
                                                    "com\x00\x03"
                                                    "bar\xc0\x04\xff")
                                             << 9 << QStringLiteral("bar.com") << 15;
        // "com" is at 0, "foo" with a pointer to 0 at 5, and "bar" with a pointer to 5 at 11. Both
        // pointers are followed, but the offset ends at 17, right after the first one met.
        QTest::newRow("pointer to pointer") << raw("\x03"
                                                   "com\x00\x03"
                                                   "foo\xc0\x00\x03"
                                                   "bar\xc0\x05")
                                            << 11 << QStringLiteral("bar.foo.com") << 17;
        // Pointers may lead forward as well, so direction doesn't protect against loops; the step
        // limit tested below does.
        QTest::newRow("forward pointer") << raw("\xc0\x04\xff\xff\x03"
                                                "abc\x00")
                                         << 0 << QStringLiteral("abc") << 2;
        // Offset 3 is the 0x01 inside the four-byte label. Read from there, the bytes are the
        // label "x" and a terminator. A pointer target doesn't have to be the start of an earlier
        // name.
        QTest::newRow("pointer into the middle of a label") << raw("\x04"
                                                                   "ab\x01x\x00\xc0\x03")
                                                            << 6 << QStringLiteral("x") << 8;
        // The pointer leads to offset 64 in a message of 4 bytes.
        QTest::newRow("pointer past the end") << raw("\x01"
                                                     "a\xc0\x40")
                                              << 0 << empty << 0;
        QTest::newRow("self-pointing pointer") << raw("\xc0\x00") << 0 << empty << 0;
        QTest::newRow("pointer loop of two") << raw("\xc0\x02\xc0\x00") << 0 << empty << 0;
        QTest::newRow("labels then a loop") << raw("\x01"
                                                   "a\x01"
                                                   "b\xc0\x00")
                                            << 0 << empty << 0;
        // Lengths 0x40 to 0xBF have top bits 01 or 10, which are neither a plain label (00) nor a
        // pointer (11). These three rows supply as many bytes as the length announces, so they
        // fail because of the length byte and not because the message is too short.
        QTest::newRow("label length 0x40")
            << raw("\x40") + QByteArray(64, 'a') + raw("\x00") << 0 << empty << 0;
        QTest::newRow("label length 0x80")
            << raw("\x80") + QByteArray(128, 'a') + raw("\x00") << 0 << empty << 0;
        QTest::newRow("label length 0xBF")
            << raw("\xbf") + QByteArray(191, 'a') + raw("\x00") << 0 << empty << 0;
        QTest::newRow("label length 63") << raw("\x3f") + QByteArray(63, 'a') + raw("\x00") << 0
                                         << QString(63, QLatin1Char('a')) << 65;
        QTest::newRow("truncated label") << raw("\x05"
                                                "ab")
                                         << 0 << empty << 0;
        QTest::newRow("label without terminator") << raw("\x03"
                                                         "abc")
                                                  << 0 << empty << 0;
        // Reading starts at the 0xc0, whose second byte is missing.
        QTest::newRow("pointer byte at the very end") << raw("\x01"
                                                             "a\x00\xc0")
                                                      << 3 << empty << 0;
        QTest::newRow("start at the end") << raw("\x00") << 1 << empty << 0;
        QTest::newRow("negative start") << raw("\x01"
                                               "a\x00")
                                        << -1 << empty << 0;
        QTest::newRow("empty message") << QByteArray() << 0 << empty << 0;

        // The step limit: 64 labels and pointers are read, the 65th step fails.
        QByteArray labels64;
        for (int index = 0; index < 64; ++index)
            labels64 += raw("\x01x");
        QStringList xs64;
        for (int index = 0; index < 64; ++index)
            xs64.append(QStringLiteral("x"));
        // The terminating zero isn't counted as a step. 64 labels of 2 bytes and the zero end at
        // 129.
        QTest::newRow("64 labels")
            << labels64 + raw("\x00") << 0 << xs64.join(QLatin1Char('.')) << 129;
        QTest::newRow("65 labels") << labels64 + raw("\x01x\x00") << 0 << empty << 0;
        // A zero byte at 0, then labels and a pointer back to it.
        QTest::newRow("63 labels and a pointer") << raw("\x00") + labels64.mid(2) + raw("\xc0\x00")
                                                 << 1 << xs64.mid(1).join(QLatin1Char('.')) << 129;
        // 64 labels use up the limit and the pointer is step 65. The row above has 63 labels and a
        // pointer, 64 steps in all, and still passes.
        QTest::newRow("64 labels and a pointer")
            << raw("\x00") + labels64 + raw("\xc0\x00") << 1 << empty << 0;
    }
    void readNames()
    {
        QFETCH(QByteArray, message);
        QFETCH(int, start);
        QFETCH(QString, name);
        QFETCH(int, end);
        int offset = start;
        QCOMPARE(readDnsName(message, offset), name);
        // On failure the final offset isn't part of what is tested, so callers shouldn't count on
        // it.
        if (!name.isEmpty())
            QCOMPARE(offset, end);
    }

    void queries_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<int>("senderPort");
        QTest::addColumn<bool>("matched");
        QTest::addColumn<bool>("unicast");
        QTest::addColumn<int>("id");

        const QByteArray service = question("_quorvel._tcp.local");
        const QByteArray other = question("_http._tcp.local");
        // Announces a label of 0x40 bytes, which is not a valid length, so the name can't be read
        // and the end of the question can't be found.
        const QByteArray malformed = raw("\x40"
                                         "abc");
        QTest::newRow("service PTR, multicast")
            << query(0, {service}) << 5353 << true << false << 0;
        QTest::newRow("service PTR in upper case")
            << query(0, {question("_QUORVEL._TCP.LOCAL")}) << 5353 << true << false << 0;
        QTest::newRow("service enumeration")
            << query(0, {question("_services._dns-sd._udp.local")}) << 5353 << true << false << 0;
        // The second question's "_tcp.local" points into the first one's name (offset 18).
        QTest::newRow("via a compression pointer")
            << query(0, {other, question(raw("\x08_quorvel\xc0\x12"))}) << 5353 << true << false
            << 0;
        // The class is read right after the pointer, so this also depends on the offset being left
        // at the correct place.
        QTest::newRow("via a compression pointer, unicast-response bit")
            << query(0, {other, question(raw("\x08_quorvel\xc0\x12"), typePtr, 0x8001)}) << 5353
            << true << true << 0;
        // A query sent from a port other than 5353 comes from a plain DNS resolver. It expects the
        // answer sent straight back with its own ID, so the verdict carries 0x1234.
        QTest::newRow("legacy unicast port")
            << query(0x1234, {service}) << 49152 << true << true << 0x1234;
        QTest::newRow("unicast-response bit")
            << query(0x4321, {question("_quorvel._tcp.local", typePtr, 0x8001)}) << 5353 << true
            << true << 0x4321;
        // The bit counts on a question that matches. Here it is set on the other name, so the
        // answer stays multicast.
        QTest::newRow("unicast-response bit on a question for another name")
            << query(0, {question("_http._tcp.local", typePtr, 0x8001), service}) << 5353 << true
            << false << 0;
        // Type 28 is AAAA. The host name matches for this type too, although the address records
        // in the answer set are of type A.
        QTest::newRow("host name, AAAA")
            << query(0, {question("tavlo-5f0c2a9e.local", 28)}) << 5353 << true << false << 0;
        QTest::newRow("host name in upper case")
            << query(0, {question("TAVLO-5F0C2A9E.LOCAL", typeA)}) << 5353 << true << false << 0;
        QTest::newRow("instance name in another case")
            << query(0, {question("tavlo studio-pc 5F0C2A9E._quorvel._tcp.local", typeSrv)}) << 5353
            << true << false << 0;
        QTest::newRow("another service type") << query(0, {other}) << 5353 << false << false << 0;
        // Ends in the service type and has the same ID part, but the whole instance name has to be
        // equal.
        QTest::newRow("another instance of the service")
            << query(0, {question("Tavlo other 5f0c2a9e._quorvel._tcp.local", typeSrv)}) << 5353
            << false << false << 0;
        // The service type must match as a complete name, not as a suffix.
        QTest::newRow("a name below the service type")
            << query(0, {question("x._quorvel._tcp.local")}) << 5353 << false << false << 0;

        QByteArray response = query(0, {service});
        // Byte 2 is the high byte of the flags. Its top bit marks a response, which must not be
        // answered even though the question in it matches.
        response[2] = char(0x84);
        QTest::newRow("response") << response << 5353 << false << false << 0;
        QTest::newRow("11 bytes") << query(0, {}, 1).left(11) << 5353 << false << false << 0;
        // The question count in the header decides: with a count of 0 the question that follows
        // isn't looked at.
        QTest::newRow("no questions") << query(0, {}, 0) + service << 5353 << false << false << 0;

        QList<QByteArray> many;
        for (int index = 0; index < 31; ++index)
            many.append(other);
        many.append(service);
        QTest::newRow("32 questions, the last matching")
            << query(0, many) << 5353 << true << false << 0;
        many.append(service);
        // Questions 32 and 33 both match here, so no match means that a datagram with more than 32
        // questions is refused as a whole, not read up to the limit.
        QTest::newRow("33 questions") << query(0, many) << 5353 << false << false << 0;

        // Questions are read in order, and a match found before the broken one stands.
        QTest::newRow("matching question, then a malformed one")
            << query(0, {service, malformed}) << 5353 << true << false << 0;
        // Once a name can't be read there is no telling where the next question starts, so reading
        // stops before the matching one.
        QTest::newRow("malformed question, then a matching one")
            << query(0, {malformed, service}) << 5353 << false << false << 0;
        QTest::newRow("fewer questions than counted")
            << query(0, {service}, 3) << 5353 << true << false << 0;
        // One byte of the class is missing. A name counts as a match only when its type and class
        // are complete.
        QTest::newRow("matching name cut off before its class")
            << query(0, {service.chopped(1)}) << 5353 << false << false << 0;
    }
    // DNS names compare without regard to ASCII case, also when this computer's own name has
    // capitals (a helper ID edited by hand).
    void ownNamesCompareWithoutCase_data()
    {
        QTest::addColumn<QString>("ownHost");
        QTest::addColumn<QString>("ownInstance");
        QTest::addColumn<QByteArray>("asked");
        // The name in the query arrives in lower case from readDnsName, so comparing it directly
        // with an own name such as "tavlo-5F0C2A9E.local" would fail; the own name needs the same
        // folding.
        QTest::newRow("host name with capitals, asked in lower case")
            << QStringLiteral("tavlo-5F0C2A9E.local") << instanceName
            << question("tavlo-5f0c2a9e.local", typeA);
        QTest::newRow("host name with capitals, asked in mixed case")
            << QStringLiteral("tavlo-5F0C2A9E.local") << instanceName
            << question("TAVLO-5f0c2A9E.Local", typeA);
        QTest::newRow("instance with capitals, asked in lower case")
            << hostName << QStringLiteral("Tavlo STUDIO-PC 5F0C2A9E._quorvel._tcp.local")
            << question("tavlo studio-pc 5f0c2a9e._quorvel._tcp.local", typeSrv);
    }
    void ownNamesCompareWithoutCase()
    {
        QFETCH(QString, ownHost);
        QFETCH(QString, ownInstance);
        QFETCH(QByteArray, asked);
        QVERIFY(examineQuery(query(0, {asked}), 5353, ownInstance, ownHost).matched);
    }

    void queries()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(int, senderPort);
        QFETCH(bool, matched);
        QFETCH(bool, unicast);
        QFETCH(int, id);
        const QueryVerdict verdict =
            examineQuery(datagram, static_cast<quint16>(senderPort), instanceName, hostName);
        QCOMPARE(verdict.matched, matched);
        // The unicast flag and ID tell how to answer, so they are compared only when there is
        // something to answer. Their columns in rows that don't match are fillers.
        if (matched) {
            QCOMPARE(verdict.unicast, unicast);
            QCOMPARE(int(verdict.id), id);
        }
    }
};

// The .moc include after this is needed because the Q_OBJECT class is declared in a .cpp; without
// it the meta-object code isn't compiled in and linking fails.
TAVLO_TEST_MAIN(DnsMessageTest)
#include "test_dns_message.moc"
