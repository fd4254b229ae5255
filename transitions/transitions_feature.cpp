/*
 * Connects the tablet service's command table and state document to the transition control.
 * Requests pass through moveTBar or choose into the control's command(), while changes it reports
 * come back through onChanged. Each path then hands the "transition" section to the service, with
 * a different update mode.
 */
#include "transitions/transitions_feature.h"

#include "common/command_table.h"

#include <utility>

namespace tavlo {

TransitionsFeature::TransitionsFeature(QObject *parent, ServiceAccess access)
    : service(std::move(access)), transitions(parent)
{
    transitions.onChanged = [this] {
        if (service.running())
            service.updateSection(QStringLiteral("transition"), transitions.status(),
                                  SectionUpdate::PublishIfNew);
    };
}

void TransitionsFeature::registerActions(CommandTable &table)
{
    table.add(QStringLiteral("tbar"), obsReady | setupIdleForTBar,
              [this](const QJsonObject &request) { return moveTBar(request); });
    table.add(QStringLiteral("transitionSelect"), obsReady,
              [this](const QJsonObject &request) { return choose(request); });
}

void TransitionsFeature::describe(const StateReadings &, QJsonObject &document)
{
    document.insert(QStringLiteral("transition"), transitions.status());
}

QJsonObject TransitionsFeature::moveTBar(const QJsonObject &request)
{
    // The control's own change reports tell the tablets; the document keeps up for the next one
    // sent.
    const QJsonObject reply = transitions.command(request);
    service.updateSection(QStringLiteral("transition"), transitions.status(), SectionUpdate::Store);
    return reply;
}

QJsonObject TransitionsFeature::choose(const QJsonObject &request)
{
    QJsonObject selection = request;
    // Overwrites any "phase" the request brought, so a transitionSelect carrying "begin" still
    // selects and cannot open a T-bar session.
    selection.insert(QStringLiteral("phase"), QStringLiteral("select"));
    const QJsonObject reply = transitions.command(selection);
    // The reply to a selection is itself the control's full status, so no second reading is
    // needed.
    service.updateSection(QStringLiteral("transition"), reply, SectionUpdate::Publish);
    return reply;
}

} // namespace tavlo
