// The table of tablet actions, in the manner of obs-websocket's request map.
#include "common/command_table.h"

#include <utility>

namespace tavlo {

void CommandTable::add(const QString &action, unsigned guards, Handler handler)
{
    entries.push_back({action, guards, std::move(handler), {}});
}

void CommandTable::addChange(const QString &action, unsigned guards, Change change)
{
    entries.push_back({action, guards, {}, std::move(change)});
}

const CommandTable::Entry *CommandTable::find(const QString &action) const
{
    // An exact entry wins over a prefix entry ("videoRouting" over "video*").
    for (const Entry &entry : entries) {
        if (entry.action == action)
            return &entry;
    }
    for (const Entry &entry : entries) {
        if (entry.action.endsWith(QLatin1Char('*')) && action.startsWith(entry.action.chopped(1)))
            return &entry;
    }
    return nullptr;
}

} // namespace tavlo
