#include "core/change_signals.h"

#include <QMetaObject>

#include <atomic>
#include <iterator>

#include <obs.hpp>

#include <vector>

namespace tavlo {

namespace {

const char *const sourceListSignals[] = {"source_create", "source_remove", "source_rename"};
const std::initializer_list<const char *> inputSignals = {"mute", "volume"};
const std::initializer_list<const char *> sceneSignals = {"item_add", "item_remove",
                                                          "item_visible"};

} // namespace

// What a connection hands to libobs: the watcher to notify, cleared when the registration goes.
struct ChangeSignals::Link {
    std::atomic<ChangeSignals *> owner;
};

namespace {

void deleteLink(void *link)
{
    delete static_cast<ChangeSignals::Link *>(link);
}

} // namespace

// One source's signals, connected for as long as the registration lives. It keeps only a weak
// reference: the source may go first, and then its signal handler (and these connections) go
// with it.
class ChangeSignals::Watch {
public:
    Watch(ChangeSignals *owner, obs_source_t *source,
          const std::initializer_list<const char *> &signalNames)
        : link(new Link{owner}), weak(obs_source_get_weak_source(source)), names(signalNames)
    {
        signal_handler_t *handler = obs_source_get_signal_handler(source);
        for (const char *name : names)
            signal_handler_connect(handler, name, onSourceSignal, link);
    }
    ~Watch()
    {
        OBSSourceAutoRelease source = obs_weak_source_get_source(weak);
        if (!source) {
            // Its last reference is gone, but libobs destroys a scene later on its destruction
            // thread, where removing the items still signals: the link outlives this watch, says
            // nobody listens, and is freed on that thread after the destruction queued before it.
            link->owner.store(nullptr);
            obs_queue_task(OBS_TASK_DESTROY, deleteLink, link, false);
            return;
        }
        signal_handler_t *handler = obs_source_get_signal_handler(source);
        // Waits for a callback running on another thread, so none runs on a freed link.
        for (const char *name : names)
            signal_handler_disconnect(handler, name, onSourceSignal, link);
        delete link;
    }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    // Still the live, named source it was connected to.
    bool watches(obs_source_t *source) const
    {
        return obs_weak_source_references_source(weak, source) && !obs_source_removed(source);
    }
    int connectionCount() const
    {
        OBSSourceAutoRelease source = obs_weak_source_get_source(weak);
        return source ? int(names.size()) : 0;
    }

private:
    Link *const link;
    OBSWeakSourceAutoRelease weak;
    const std::vector<const char *> names;
};

ChangeSignals::ChangeSignals(QObject *context, std::function<void()> onChange)
    : context(context), onChange(std::move(onChange))
{}

ChangeSignals::~ChangeSignals()
{
    stop();
}

void ChangeSignals::notify()
{
    // Queued to the context's thread; dropped if the context is gone by then.
    QMetaObject::invokeMethod(
        context, [this] { onChange(); }, Qt::QueuedConnection);
}

void ChangeSignals::onSourceSignal(void *data, calldata_t *)
{
    if (ChangeSignals *owner = static_cast<Link *>(data)->owner.load())
        owner->notify();
}

void ChangeSignals::onSourceListSignal(void *data, calldata_t *params)
{
    // Private sources (ours among them, and OBS's own helpers) are not in the state document.
    auto *source = static_cast<obs_source_t *>(calldata_ptr(params, "source"));
    if (source && obs_obj_is_private(source))
        return;
    static_cast<ChangeSignals *>(data)->notify();
}

void ChangeSignals::watchSourceList()
{
    if (watchingSourceList)
        return;
    signal_handler_t *handler = obs_get_signal_handler();
    for (const char *name : sourceListSignals)
        signal_handler_connect(handler, name, onSourceListSignal, this);
    watchingSourceList = true;
}

void ChangeSignals::followNames(Watches &watches, const QStringList &names,
                                const std::initializer_list<const char *> &signalNames)
{
    Watches next;
    for (const QString &name : names) {
        if (next.contains(name))
            continue;
        OBSSourceAutoRelease source = obs_get_source_by_name(name.toUtf8().constData());
        if (!source)
            continue; // not (or no longer) in OBS: the next rebuild looks again
        const std::shared_ptr<Watch> current = watches.value(name);
        next.insert(name, current && current->watches(source)
                              ? current
                              : std::make_shared<Watch>(this, source, signalNames));
    }
    // Registrations not carried over disconnect as the old set goes.
    watches.swap(next);
}

void ChangeSignals::follow(const QStringList &inputs, const QStringList &scenes)
{
    followNames(inputWatches, inputs, inputSignals);
    followNames(sceneWatches, scenes, sceneSignals);
}

void ChangeSignals::forgetSources()
{
    inputWatches.clear();
    sceneWatches.clear();
}

void ChangeSignals::stop()
{
    forgetSources();
    if (!watchingSourceList)
        return;
    signal_handler_t *handler = obs_get_signal_handler();
    if (handler) {
        for (const char *name : sourceListSignals)
            signal_handler_disconnect(handler, name, onSourceListSignal, this);
    }
    watchingSourceList = false;
}

int ChangeSignals::connectionCount() const
{
    int count = watchingSourceList ? int(std::size(sourceListSignals)) : 0;
    for (const Watches *watches : {&inputWatches, &sceneWatches}) {
        for (const auto &watch : *watches)
            count += watch->connectionCount();
    }
    return count;
}

} // namespace tavlo
