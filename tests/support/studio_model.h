#pragma once

#include "core/bridge.h"
#include "tests/support/fake_obs_websocket.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace tavlo::test {

// A small studio in the stand-in obs-websocket, used by the tests of the state document and the
// commands. In OBS's scene list, top to bottom:
//   "Main"         Cam A, Slides, Music, the group "Talent" (Cam B, and Hidden disabled), the
//                  nested scene "Inset"
//   "Cam A Only"   Cam A (alone: Cam A's scene)
//   "Slides Wide"  Slides (alone)
//   "Slides Tight" Slides (alone: Slides is alone in two scenes, so it has no scene)
//   "Inset"        NDI Cam, and Hidden in a disabled item
//   "Loop A"       Cam A and the nested scene "Loop B"
//   "Loop B"       Slides and the nested scene "Loop A"
// Inputs: Cam A and Cam B (v4l2_input), Slides (image_source), Music (ffmpeg_source with audio),
// Mic (pulse_input_capture, audio), Desktop (wasapi_output_capture, audio), NDI Cam (ndi_source
// with "ndi_source_name" "STUDIO (Cam 1)"), Hidden (color_source_v3).
// Transitions: Fade (current), Cut, Swipe. Program "Main", Studio Mode off.
void buildStudio(fake_obs::FakeObsWebSocket &obs);

// The stand-in obs-websocket with the studio above, and a running service object talking to it
// (its transport listens on 4456 inside the test's network namespace). The service starts from
// the given settings file content (defaults for what it lacks).
class ServiceFixture {
public:
    explicit ServiceFixture(const QJsonObject &settings = {});
    ~ServiceFixture();

    fake_obs::FakeObsWebSocket &obs() { return fake_obs::FakeObsWebSocket::instance(); }
    Bridge &bridge() { return *service; }
    const QJsonObject &state() const { return service->stateDocument(); }

    // Runs a command as the transport would: the reply, or the failure message in "error".
    QJsonObject run(const QJsonObject &command);
    // The message a command fails with; a null string when it succeeded.
    QString failure(const QJsonObject &command);

    // The settings file as it is on disk now.
    QJsonObject settingsOnDisk() const;

    // The source entry named `name` in the state document (empty when absent).
    QJsonObject source(const QString &name) const;

private:
    std::unique_ptr<Bridge> service;
};

} // namespace tavlo::test
