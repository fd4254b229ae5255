#pragma once

#include <obs.hpp>

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

struct encoder_packet;

namespace tavlo {

class OutputLoad;

// One picture's encoding: a view of its own size over the picture's private scene, an H.264
// encoder fed by the view, and the plug-in's output, which hands each packet on. Built, changed
// and torn down on the video worker thread only, so OBS's UI thread never waits for an encoder;
// the state may be read from any thread.
class EncoderPipeline {
public:
    enum class State { Starting, Running, Failed, Stopped };

    // Each encoded packet on OBS's output thread, with the time base of its timestamps (one frame
    // of the view's rate).
    using Delivery =
        std::function<void(encoder_packet *packet, int32_t timebaseNum, int32_t timebaseDen)>;

    struct Picture {
        int width = 0;
        int height = 0;
        int maxFps = 15;
        int bitrateKbps = 3000;
    };

    EncoderPipeline(OBSSource scene, Picture picture, std::shared_ptr<OutputLoad> load);
    ~EncoderPipeline();
    EncoderPipeline(const EncoderPipeline &) = delete;
    EncoderPipeline &operator=(const EncoderPipeline &) = delete;

    // Worker thread -------------------------------------------------------------------------------
    // Builds and starts everything; a failure tears down what was built and leaves the state
    // Failed with the message. Does nothing once stopped.
    void start(Delivery delivery);
    // Tears everything down; no packet is delivered once this returns. Safe in every state.
    void stop();
    // Gives the running encoder a new bitrate.
    void setBitrate(int kbps);

    // Any thread ----------------------------------------------------------------------------------
    State state() const { return current; }
    bool running() const { return current == State::Running; }
    // The start's failure message; empty unless Failed.
    QString failure() const;
    // The running encoder and output, for the worker thread and for tests once the worker is idle.
    obs_encoder_t *encoder() const { return encoderHandle.Get(); }
    obs_output_t *output() const { return outputHandle.Get(); }

private:
    void build(Delivery delivery);
    void tearDown();

    OBSSource scene; // until the tear-down; the worker thread's
    const Picture picture;
    const std::shared_ptr<OutputLoad> load;

    // Worker thread's.
    obs_view_t *view = nullptr; // libobs counts no references to views: destroyed by the tear-down
    OBSEncoderAutoRelease encoderHandle;
    OBSOutputAutoRelease outputHandle;
    bool hardwareEncoder = false; // `encoderHandle` holds one of `load`'s hardware sessions

    std::atomic<State> current{State::Starting};
    mutable std::mutex failureLock;
    QString failureText; // under failureLock
};

} // namespace tavlo
