#pragma once

#include "common/service_feature.h"

#include <QObject>

namespace tavlo {

// What goes to air and how it sounds, as a feature of the tablet service: Studio Mode, scene
// switches, the studio transitions ("auto" and "cut"), and the mute and volume of the audio
// inputs. Each action checks against the state document as last built. UI thread.
class ProgramActions : public QObject, public ServiceFeature {
public:
    ProgramActions(QObject *parent, ServiceAccess service);

    void registerActions(CommandTable &table) override;

private:
    void prepareStudioMode();
    void setStudioMode(const QJsonObject &request);
    void chooseScene(const QJsonObject &request);
    void chooseSource(const QJsonObject &request);
    void switchScene(const QString &sceneName, bool direct);
    void runAuto(const QJsonObject &request);
    void runCut();
    void restoreTransitionAfterCut(const QString &previous, const QString &cutName, int tries = 0);
    void setMute(const QJsonObject &request);
    void setVolume(const QJsonObject &request);

    const ServiceAccess service;
};

} // namespace tavlo
