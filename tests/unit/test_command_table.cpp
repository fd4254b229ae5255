// The table of tablet actions: an exact entry wins over a prefix entry whatever order they were
// added in, a prefix entry takes every action that begins with its text, and an action nobody
// added has no entry.
#include "common/command_table.h"

#include <QTest>

using namespace tavlo;

namespace {

// Each entry answers with its own name, so a lookup shows which entry it found.
void addNamed(CommandTable &table, const QString &action, unsigned guards)
{
    table.add(action, guards, [action](const QJsonObject &) {
        return QJsonObject{{"entry", action}};
    });
}

} // namespace

class CommandTableTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lookup_data()
    {
        QTest::addColumn<bool>("prefixFirst");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("entry"); // empty: no entry
        QTest::addColumn<unsigned>("guards");

        for (const bool prefixFirst : {true, false}) {
            const QByteArray order = prefixFirst ? "prefix added first: " : "exact added first: ";
            QTest::newRow(order + "exact action") << prefixFirst << "videoRouting"
                                                  << "videoRouting" << unsigned(obsReady);
            QTest::newRow(order + "prefix action") << prefixFirst << "videoOpen"
                                                   << "video*" << unsigned(serviceRunning);
            QTest::newRow(order + "the prefix itself") << prefixFirst << "video"
                                                       << "video*" << unsigned(serviceRunning);
            QTest::newRow(order + "exact match only")
                << prefixFirst << "scene"
                << "scene" << unsigned(obsReady | transitionIdle);
            QTest::newRow(order + "longer than an exact entry") << prefixFirst << "scenes"
                                                                << "" << 0u;
            QTest::newRow(order + "case differs") << prefixFirst << "Scene"
                                                  << "" << 0u;
            QTest::newRow(order + "the prefix's text with its star")
                << prefixFirst << "video*"
                << "video*" << unsigned(serviceRunning);
            QTest::newRow(order + "empty action") << prefixFirst << ""
                                                  << "" << 0u;
        }
    }

    void lookup()
    {
        QFETCH(bool, prefixFirst);
        QFETCH(QString, action);
        QFETCH(QString, entry);
        QFETCH(unsigned, guards);

        CommandTable table;
        if (prefixFirst)
            addNamed(table, QStringLiteral("video*"), serviceRunning);
        addNamed(table, QStringLiteral("videoRouting"), obsReady);
        table.addChange(QStringLiteral("scene"), obsReady | transitionIdle,
                        [](const QJsonObject &) {});
        if (!prefixFirst)
            addNamed(table, QStringLiteral("video*"), serviceRunning);

        const CommandTable::Entry *found = table.find(action);
        if (entry.isEmpty()) {
            QVERIFY(!found);
            return;
        }
        QVERIFY(found);
        QCOMPARE(found->action, entry);
        QCOMPARE(found->guards, guards);
        // An entry either answers itself or is a change the service answers after its rebuild.
        QCOMPARE(bool(found->handler), !bool(found->change));
        if (found->handler)
            QCOMPARE(found->handler({}).value("entry").toString(), entry);
    }
};

QTEST_GUILESS_MAIN(CommandTableTest)
#include "test_command_table.moc"
