// The output type the monitoring encoder feeds: video only, already encoded, H.264.
#include "monitoring/webrtc_output.h"

#include <obs-module.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tavlo {

namespace {

struct OutputData {
    explicit OutputData(obs_output_t *output) : obsOutput(output) {}

    obs_output_t *obsOutput;
    // Set and cleared on the UI thread, called on OBS's output thread. The call happens outside
    // the lock (the handler takes locks of its own); a clear waits for calls in progress to end.
    std::mutex handlerLock;
    PacketHandler packetHandler;
    std::atomic<int> callsInProgress{0};
    std::thread stopThread;

    void joinStop()
    {
        if (stopThread.joinable())
            stopThread.join();
    }

    void setHandler(PacketHandler handler)
    {
        {
            std::lock_guard<std::mutex> lock(handlerLock);
            packetHandler.swap(handler);
        }
        if (handler) {
            // A packet already handed to the old handler finishes before the caller goes on. A
            // call that starts after the swap finds the new handler.
            while (callsInProgress.load() != 0)
                std::this_thread::yield();
        }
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
    auto *output = static_cast<OutputData *>(data);
    output->joinStop();
    // Ending data capture waits for libobs's own threads; OBS calls stop where that must not
    // block.
    obs_output_t *obsOutput = output->obsOutput;
    output->stopThread = std::thread([obsOutput] { obs_output_end_data_capture(obsOutput); });
}

void receivePacket(void *data, encoder_packet *packet)
{
    auto *output = static_cast<OutputData *>(data);
    ++output->callsInProgress;
    PacketHandler handler;
    {
        std::lock_guard<std::mutex> lock(output->handlerLock);
        handler = output->packetHandler;
    }
    if (handler)
        handler(packet);
    --output->callsInProgress;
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
