/*
 * Cuts a TCP connection by loading a table of its own into nftables through the nft command, and
 * deletes that table on destruction. The table's name is fixed, so keep one object alive at a
 * time: destroying either of two would remove the rules of both.
 */
#include "tests/support/packet_filter.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tavlo::test {

namespace {

const char *const table = "tavlo_blackhole";

bool runNft(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess nft;
    nft.start(QStringLiteral("nft"), arguments);
    if (!nft.waitForStarted(5000))
        return false;
    nft.write(input);
    // With "-f -" nft reads its rules up to end of file; left open, the channel would keep it
    // waiting until the 5 s run out.
    nft.closeWriteChannel();
    return nft.waitForFinished(5000) && nft.exitStatus() == QProcess::NormalExit &&
           nft.exitCode() == 0;
}

} // namespace

// With ports 4456 and 50000, the first rule drops 4456 to 50000 and the second 50000 to 4456.
BlackHole::BlackHole(quint16 serverPort, quint16 clientPort)
{
    // Dropped on input, after the sender has let them go: the sender sees no error, only silence.
    const QString rules = QStringLiteral("table inet %1 {\n"
                                         "  chain input {\n"
                                         "    type filter hook input priority 0; policy accept;\n"
                                         "    tcp sport %2 tcp dport %3 drop\n"
                                         "    tcp sport %3 tcp dport %2 drop\n"
                                         "  }\n"
                                         "}\n")
                              .arg(QLatin1String(table))
                              .arg(serverPort)
                              .arg(clientPort);
    active = runNft({QStringLiteral("-f"), QStringLiteral("-")}, rules.toUtf8());
}

BlackHole::~BlackHole()
{
    if (active)
        runNft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"),
                QLatin1String(table)});
}

} // namespace tavlo::test
