// The tablet protocol's actions, one entry each, in the manner of obs-websocket's request map.
// Handlers that reply themselves are the components' (video, T-bar, transitions, streaming
// setup); the others are the service core's own, answered {"ok": true} after a rebuild.
#include "core/command_table.h"

#include "core/bridge.h"

namespace tavlo {

// The service core's actions reply the same way: the change, then the rebuild that publishes it.
template <void (Bridge::*act)(const QJsonObject &)>
QJsonObject Bridge::okAfterRebuild(const QJsonObject &request)
{
    (this->*act)(request);
    refresh();
    return {{QStringLiteral("ok"), true}};
}

const CommandEntry &Bridge::findCommand(const QString &action)
{
    // Everything that reaches OBS needs the service running and no scene collection loading.
    constexpr unsigned obsReady = serviceRunning | collectionLoaded;
    using B = Bridge;
    static const CommandEntry table[] = {
        // Video sessions are answered even while a scene collection loads; "videoRouting" has an
        // entry of its own, and an exact entry wins over this one.
        {QLatin1String("video*"), serviceRunning, &B::answerVideo},
        {QLatin1String("tbar"), obsReady | setupIdleForTBar, &B::moveTBar},
        {QLatin1String("transitionSelect"), obsReady, &B::chooseTransition},
        {QLatin1String("streamingSetup"), obsReady | transitionIdleForSetup,
         &B::answerStreamingSetup},
        {QLatin1String("refresh"), obsReady, &B::okAfterRebuild<&B::rebuildOnly>},
        {QLatin1String("prepare"), obsReady, &B::okAfterRebuild<&B::prepareStudioMode>},
        {QLatin1String("studio"), obsReady | transitionIdle, &B::okAfterRebuild<&B::setStudioMode>},
        {QLatin1String("videoRouting"), obsReady, &B::okAfterRebuild<&B::setVideoRouting>},
        {QLatin1String("outputs"), obsReady, &B::okAfterRebuild<&B::setNdiOutputs>},
        {QLatin1String("scene"), obsReady | transitionIdle, &B::okAfterRebuild<&B::chooseScene>},
        {QLatin1String("select"), obsReady | transitionIdle, &B::okAfterRebuild<&B::chooseSource>},
        {QLatin1String("mute"), obsReady, &B::okAfterRebuild<&B::setMute>},
        {QLatin1String("volume"), obsReady, &B::okAfterRebuild<&B::setVolume>},
        // Starting an output also waits for the streaming setup, once it knows it would start.
        {QLatin1String("stream"), obsReady, &B::okAfterRebuild<&B::setStreamActive>},
        {QLatin1String("record"), obsReady, &B::okAfterRebuild<&B::setRecordActive>},
        {QLatin1String("auto"), obsReady | transitionIdle, &B::okAfterRebuild<&B::runAuto>},
        {QLatin1String("cut"), obsReady | transitionIdle, &B::okAfterRebuild<&B::runCut>},
        {QLatin1String("mapping"), obsReady, &B::okAfterRebuild<&B::mapSource>},
        {QLatin1String("cameraScene"), obsReady, &B::okAfterRebuild<&B::addCameraScene>},
        {QLatin1String("provision"), obsReady, &B::okAfterRebuild<&B::provisionSource>},
    };
    static const CommandEntry unknown{QLatin1String(), obsReady,
                                      &B::okAfterRebuild<&B::refuseUnknownAction>};

    for (const CommandEntry &entry : table) {
        if (entry.action == action)
            return entry;
    }
    for (const CommandEntry &entry : table) {
        if (entry.action.endsWith(QLatin1Char('*')) && action.startsWith(entry.action.chopped(1)))
            return entry;
    }
    return unknown;
}

} // namespace tavlo
