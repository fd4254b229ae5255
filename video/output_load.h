#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>

namespace tavlo {

// What the monitoring may still take from OBS without starving OBS's own stream and recording:
// hardware encoder sessions (consumer GPUs have few) and render time. Shared by the main monitor
// and its sub-monitors; UI thread, except the hardware encoder count, which the video worker
// thread takes and gives back.
class OutputLoad {
public:
    static constexpr int maxHardwareEncoders = 2;
    static constexpr int windowSeconds = 5;
    static constexpr double maxDroppedShare = 0.02;

    // libobs's frame counters: rendering (frames lagged of frames rendered) and OBS's encoding
    // (frames skipped of frames output).
    struct Counters {
        uint64_t lagged = 0;
        uint64_t rendered = 0;
        uint64_t skipped = 0;
        uint64_t output = 0;
    };
    static Counters readObs();

    // Tests and the benchmark replace these (this machine renders in software).
    std::function<Counters()> counters = &OutputLoad::readObs;
    bool refusesWhileDropping = true;

    // Reads the counters; once a second, from the maintenance pass.
    void sample();
    // More than 2 % of the last five seconds' frames were lagged in rendering or skipped in
    // encoding.
    bool dropping() const;
    // Fails with the message while dropping, unless refusals are switched off.
    void checkRoomForAPicture() const;

    // Takes one of the hardware encoder sessions; false when every one is taken.
    bool takeHardwareEncoder()
    {
        int inUse = hardwareEncoders;
        while (inUse < maxHardwareEncoders) {
            if (hardwareEncoders.compare_exchange_weak(inUse, inUse + 1))
                return true;
        }
        return false;
    }
    void releaseHardwareEncoder() { --hardwareEncoders; }
    int hardwareEncodersInUse() const { return hardwareEncoders; }

private:
    std::deque<Counters> window; // the oldest first, at most windowSeconds + 1
    std::atomic<int> hardwareEncoders{0};
};

} // namespace tavlo
