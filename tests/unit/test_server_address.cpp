// Stream server addresses as tablets see them: which parts are secrets and are masked, how a
// masked address sent back is completed from the stored one, and when two addresses name the
// same destination, so that a stored stream key may follow.
#include "common/failure.h"
#include "streaming/server_address.h"
#include "tests/support/obs_test_environment.h"

#include <exception>

using namespace tavlo::streaming;

namespace {

const QString invalid = QStringLiteral("Enter a valid streaming server address.");

// The restored address, or the failure's message.
QString restoreOrMessage(const QString &sent, const QString &stored)
{
    try {
        return restoredAddress(sent, stored);
    } catch (const std::exception &error) {
        return tavlo::failureMessage(error);
    }
}

} // namespace

class ServerAddressTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void masking_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("SRT with a passphrase and a stream id")
            << "srt://srt.example.net:9000?streamid=#!::r=live/"
               "cam,m=publish&passphrase=hunter2-long"
               "&latency=200000"
            << "srt://srt.example.net:9000?streamid=********&passphrase=********&latency=200000";
        QTest::newRow("RIST with a secret, user name and password")
            << "rist://rist.example.net:5000?secret=s3cr3t&username=ops&password=pw-1&aes-type=128"
            << "rist://rist.example.net:5000?secret=********&username=ops&password=********"
               "&aes-type=128";
        QTest::newRow("RTMP with a token")
            << "rtmp://live.example.net/app?token=abc123&Auth=x9&streamKey=k1&keyframes=2"
            << "rtmp://live.example.net/app?token=********&Auth=********&streamKey=********"
               "&keyframes=2";
        QTest::newRow("names in another letter case, percent-encoded")
            << "srt://h.example:1?PassPhrase=a&%70ass=b&TOKEN=c"
            << "srt://h.example:1?PassPhrase=********&%70ass=********&TOKEN=********";
        QTest::newRow("user information") << "rtmp://ops:pw-2@live.example.net:1935/app?x=1"
                                          << "rtmp://********@live.example.net:1935/app?x=1";
        QTest::newRow("an at sign in the path is no user information")
            << "rtmp://live.example.net/app@2"
            << "rtmp://live.example.net/app@2";
        QTest::newRow("no secret") << "rtmp://live.example.net/app/stream?mode=low#x"
                                   << "rtmp://live.example.net/app/stream?mode=low#x";
        QTest::newRow("a secret name without a value") << "srt://h.example:1?passphrase&streamid="
                                                       << "srt://h.example:1?passphrase&streamid=";
        QTest::newRow("nothing stored") << ""
                                        << "";
        QTest::newRow("not an address") << "Primary"
                                        << "Primary";
    }
    void masking()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QCOMPARE(maskedAddress(stored), shown);
        // What the tablet was shown comes back as it was stored.
        QCOMPARE(restoredAddress(shown, stored), stored);
    }

    void restoring_data()
    {
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("result"); // the address saved, or the failure
        const QString srt =
            QStringLiteral("srt://srt.example.net:9000?streamid=live&passphrase=p1");
        QTest::newRow("the masked form, percent-encoded")
            << "srt://srt.example.net:9000?streamid=%2A%2A%2A%2A%2A%2A%2A%2A&passphrase=********"
            << srt << srt;
        QTest::newRow("one secret replaced, one kept")
            << "srt://srt.example.net:9000?streamid=other&passphrase=********" << srt
            << "srt://srt.example.net:9000?streamid=other&passphrase=p1";
        QTest::newRow("another path on the same host")
            << "rtmp://********@live.example.net/other?token=********"
            << "rtmp://ops:pw@live.example.net/app?token=t1"
            << "rtmp://ops:pw@live.example.net/other?token=t1";
        QTest::newRow("the host in another letter case")
            << "SRT://SRT.Example.NET:9000?streamid=********&passphrase=********" << srt
            << "SRT://SRT.Example.NET:9000?streamid=live&passphrase=p1";
        QTest::newRow("a changed host")
            << "srt://elsewhere.example.net:9000?streamid=********&passphrase=********" << srt
            << invalid;
        QTest::newRow("a changed port")
            << "srt://srt.example.net:9001?streamid=live&passphrase=********" << srt << invalid;
        QTest::newRow("a changed scheme") << "rtmps://********@live.example.net/app"
                                          << "rtmp://ops:pw@live.example.net/app" << invalid;
        QTest::newRow("a mask for a secret never stored")
            << "srt://srt.example.net:9000?streamid=live&passphrase=p1&key=********" << srt
            << invalid;
        QTest::newRow("masked user information with none stored")
            << "rtmp://********@live.example.net/app"
            << "rtmp://live.example.net/app" << invalid;
        QTest::newRow("a mask and nothing stored")
            << "srt://srt.example.net:9000?passphrase=********"
            << "" << invalid;
        QTest::newRow("a mask in the path") << "rtmp://live.example.net/********"
                                            << "rtmp://live.example.net/app" << invalid;
        QTest::newRow("no mask, another host") << "rtmp://b.example/app?token=t2"
                                               << "rtmp://a.example/app?token=t1"
                                               << "rtmp://b.example/app?token=t2";
    }
    void restoring()
    {
        QFETCH(QString, sent);
        QFETCH(QString, stored);
        QFETCH(QString, result);
        QCOMPARE(restoreOrMessage(sent, stored), result);
    }

    void destinations_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("same");
        QTest::newRow("another path and query") << "rtmp://a.example/app"
                                                << "rtmp://a.example/x?y=1" << true;
        QTest::newRow("RTMP's usual port written out") << "rtmp://a.example/app"
                                                       << "rtmp://a.example:1935/app" << true;
        QTest::newRow("RTMPS's usual port written out") << "rtmps://a.example/app"
                                                        << "rtmps://a.example:443/app" << true;
        QTest::newRow("a percent-encoded host") << "rtmp://%61.example/app"
                                                << "rtmp://a.example/app" << true;
        QTest::newRow("another user") << "rtmp://u1@a.example/app"
                                      << "rtmp://u2@a.example/app" << true;
        QTest::newRow("another host") << "rtmp://a.example/app"
                                      << "rtmp://b.example/app" << false;
        QTest::newRow("a host that only starts alike")
            << "rtmp://a.example/app"
            << "rtmp://a.example.attacker.net/app" << false;
        QTest::newRow("another port") << "srt://a.example:9000"
                                      << "srt://a.example:9001" << false;
        QTest::newRow("a port where none was") << "srt://a.example"
                                               << "srt://a.example:9000" << false;
        QTest::newRow("another scheme") << "rtmp://a.example/app"
                                        << "rtmps://a.example/app" << false;
        QTest::newRow("nothing stored") << "rtmp://a.example/app"
                                        << "" << false;
    }
    void destinations()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, same);
        QCOMPARE(sameDestination(first, second), same);
        QCOMPARE(sameDestination(second, first), same);
    }

    void addressesAreComparedDecoded()
    {
        QVERIFY(sameAddress(QStringLiteral("rtmp://a.example/live%20now"),
                            QStringLiteral("rtmp://a.example/live now")));
        QVERIFY(sameAddress(QStringLiteral("srt://a.example:1?streamid=%23%21"),
                            QStringLiteral("srt://a.example:1?streamid=#!")));
        QVERIFY(!sameAddress(QStringLiteral("rtmp://a.example/live"),
                             QStringLiteral("rtmp://a.example/live2")));
    }
};

TAVLO_TEST_MAIN(ServerAddressTest)
#include "test_server_address.moc"
