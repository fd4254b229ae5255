// A monitor instance's session table: every read and change of it under its one lock.
#include "video/multiview_impl.h"

#include <QUuid>

#include <algorithm>

namespace tavlo {

using SessionTable = Multiview::Impl::SessionTable;
using Peer = Multiview::Impl::Peer;

// The table makes the key itself, a random UUID without braces, and returns it as the only handle
// `touch` and `remove` accept.
QString SessionTable::add(std::shared_ptr<Peer> peer)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::lock_guard<std::mutex> guard(lock);
    byId.emplace(id, std::move(peer));
    return id;
}

bool SessionTable::contains(const QString &id) const
{
    std::lock_guard<std::mutex> guard(lock);
    return byId.count(id) != 0;
}

int SessionTable::size() const
{
    std::lock_guard<std::mutex> guard(lock);
    return int(byId.size());
}

// Lookup, time stamp and optional removal share one lock hold, so of two callers removing the same
// id only one gets the peer; the other gets null, as for an unknown id.
std::shared_ptr<Peer> SessionTable::touch(const QString &id, int64_t nowMs, bool remove)
{
    std::lock_guard<std::mutex> guard(lock);
    const auto found = byId.find(id);
    if (found == byId.end())
        return nullptr;
    // This reference keeps the peer alive after the erase below.
    std::shared_ptr<Peer> peer = found->second;
    peer->lastSeenMs = nowMs;
    if (remove)
        byId.erase(found);
    return peer;
}

void SessionTable::remove(const QString &id)
{
    std::lock_guard<std::mutex> guard(lock);
    byId.erase(id);
}

// Matches by pointer, not id; peers that have already left the table are skipped.
void SessionTable::removeAll(const std::vector<std::shared_ptr<Peer>> &ended)
{
    std::lock_guard<std::mutex> guard(lock);
    for (auto session = byId.begin(); session != byId.end();) {
        if (std::find(ended.begin(), ended.end(), session->second) != ended.end())
            session = byId.erase(session);
        else
            ++session;
    }
}

// The swap leaves the table empty, so the caller can end the sessions without holding the lock.
std::map<QString, std::shared_ptr<Peer>> SessionTable::takeAll()
{
    std::map<QString, std::shared_ptr<Peer>> taken;
    std::lock_guard<std::mutex> guard(lock);
    taken.swap(byId);
    return taken;
}

std::vector<std::shared_ptr<Peer>> SessionTable::copy() const
{
    std::vector<std::shared_ptr<Peer>> sessions;
    std::lock_guard<std::mutex> guard(lock);
    sessions.reserve(byId.size());
    for (const auto &session : byId)
        sessions.push_back(session.second);
    return sessions;
}

std::shared_ptr<Peer> SessionTable::takeOldestUnanswered(int64_t nowMs, int64_t waitedMs)
{
    std::lock_guard<std::mutex> guard(lock);
    auto oldest = byId.end();
    int64_t oldestOfferMs = 0;
    for (auto session = byId.begin(); session != byId.end(); ++session) {
        const Peer &peer = *session->second;
        const int64_t offeredMs = peer.offerCompleteMs;
        // An `offerCompleteMs` of 0 means no complete offer yet. The wait must be exceeded: with
        // `waitedMs` 5000 and `nowMs` 12000, an offer from 7000 stays and one from 6999 qualifies.
        if (peer.answered || offeredMs == 0 || nowMs - offeredMs <= waitedMs)
            continue;
        // On equal times the first in id order wins.
        if (oldest == byId.end() || offeredMs < oldestOfferMs) {
            oldest = session;
            oldestOfferMs = offeredMs;
        }
    }
    if (oldest == byId.end())
        return nullptr;
    std::shared_ptr<Peer> taken = oldest->second;
    byId.erase(oldest);
    return taken;
}

// Takes the lock because `touch` writes this field under it.
int64_t SessionTable::lastSeenMs(const Peer &peer) const
{
    std::lock_guard<std::mutex> guard(lock);
    return peer.lastSeenMs;
}

} // namespace tavlo
