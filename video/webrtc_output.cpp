// The output type the monitoring encoder feeds: video only, already encoded, H.264.
#include "video/webrtc_output.h"

#include <obs-module.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tavlo {

namespace {

struct OutputData {
    explicit OutputData(obs_output_t *output) : obsOutput(output) {}

    // A handler with the number of its calls in progress.
    struct Slot {
        explicit Slot(PacketHandler handler) : handler(std::move(handler)) {}
        PacketHandler handler;
        int calls = 0; // under handlerLock
    };

    obs_output_t *obsOutput;
    // Set and cleared on the UI thread, called on OBS's output thread. The call happens outside
    // the lock (the handler takes locks of its own); a clear waits, asleep, for the calls of the
    // old handler in progress to end.
    std::mutex handlerLock;
    std::condition_variable callEnded;
    std::shared_ptr<Slot> current = std::make_shared<Slot>(PacketHandler{});
    // libobs may stop, start and destroy the output from different threads, and the monitor joins
    // from the UI thread: the thread ending data capture is started and taken under `stopLock`,
    // and joined outside it.
    std::mutex stopLock;
    std::thread stopThread;

    void joinStop()
    {
        std::thread ending;
        {
            std::lock_guard<std::mutex> lock(stopLock);
            ending.swap(stopThread);
        }
        if (ending.joinable())
            ending.join();
    }

    // Ends data capture on a thread of its own once any earlier one is over.
    void stopAsync()
    {
        std::unique_lock<std::mutex> lock(stopLock);
        while (stopThread.joinable()) {
            std::thread earlier;
            earlier.swap(stopThread);
            lock.unlock();
            earlier.join();
            lock.lock();
        }
        obs_output_t *output = obsOutput;
        stopThread = std::thread([output] { obs_output_end_data_capture(output); });
    }

    void setHandler(PacketHandler handler)
    {
        std::unique_lock<std::mutex> lock(handlerLock);
        const std::shared_ptr<Slot> old = current;
        current = std::make_shared<Slot>(std::move(handler));
        // A packet already handed to the old handler finishes before the caller goes on. A call
        // that starts after the swap finds the new handler.
        callEnded.wait(lock, [&] { return old->calls == 0; });
    }

    void deliver(encoder_packet *packet)
    {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard<std::mutex> lock(handlerLock);
            slot = current;
            ++slot->calls;
        }
        if (slot->handler)
            slot->handler(packet);
        {
            std::lock_guard<std::mutex> lock(handlerLock);
            --slot->calls;
        }
        callEnded.notify_all();
    }
};

const char *outputName(void *)
{
    return "Tavlo compressed monitoring";
}

void *createOutput(obs_data_t *, obs_output_t *output)
{
    return new OutputData(output);
}

void destroyOutput(void *data)
{
    auto *output = static_cast<OutputData *>(data);
    output->joinStop();
    output->setHandler({});
    delete output;
}

bool startOutput(void *data)
{
    auto *output = static_cast<OutputData *>(data);
    output->joinStop();
    if (!obs_output_can_begin_data_capture(output->obsOutput, 0) ||
        !obs_output_initialize_encoders(output->obsOutput, 0))
        return false;
    return obs_output_begin_data_capture(output->obsOutput, 0);
}

void stopOutput(void *data, uint64_t)
{
    // Ending data capture waits for libobs's own threads; OBS calls stop where that must not
    // block.
    static_cast<OutputData *>(data)->stopAsync();
}

void receivePacket(void *data, encoder_packet *packet)
{
    static_cast<OutputData *>(data)->deliver(packet);
}

OutputData *dataOf(obs_output_t *output)
{
    return output ? static_cast<OutputData *>(obs_obj_get_data(output)) : nullptr;
}

} // namespace

void registerWebRtcOutput()
{
    obs_output_info info{};
    info.id = "tavlo_webrtc_output";
    info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
    info.encoded_video_codecs = "h264";
    info.get_name = outputName;
    info.create = createOutput;
    info.destroy = destroyOutput;
    info.start = startOutput;
    info.stop = stopOutput;
    info.encoded_packet = receivePacket;
    obs_register_output(&info);
}

void setPacketHandler(obs_output_t *output, PacketHandler handler)
{
    if (OutputData *data = dataOf(output))
        data->setHandler(std::move(handler));
}

void joinStopThread(obs_output_t *output)
{
    if (OutputData *data = dataOf(output))
        data->joinStop();
}

} // namespace tavlo
