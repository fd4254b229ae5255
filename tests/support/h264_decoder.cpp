#include "tests/support/h264_decoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

namespace tavlo::test {

namespace {

QImage imageOf(GstSample *sample)
{
    GstCaps *caps = gst_sample_get_caps(sample);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer)
        return {};
    const GstStructure *format = gst_caps_get_structure(caps, 0);
    int width = 0;
    int height = 0;
    if (!gst_structure_get_int(format, "width", &width) ||
        !gst_structure_get_int(format, "height", &height))
        return {};
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return {};
    // RGBx rows padded to 4 bytes, which RGBx already is.
    QImage image(map.data, width, height, width * 4, QImage::Format_RGBX8888);
    QImage copy = image.copy();
    gst_buffer_unmap(buffer, &map);
    return copy;
}

} // namespace

std::vector<QImage> decodeH264(const QByteArray &stream)
{
    gst_init(nullptr, nullptr);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=in caps=video/x-h264,stream-format=byte-stream ! h264parse ! avdec_h264 ! "
        "videoconvert ! video/x-raw,format=RGBx ! appsink name=out sync=false",
        &error);
    if (!pipeline) {
        g_clear_error(&error);
        return {};
    }
    GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, gsize(stream.size()), nullptr);
    gst_buffer_fill(buffer, 0, stream.constData(), gsize(stream.size()));
    gst_app_src_push_buffer(GST_APP_SRC(source), buffer); // takes the buffer
    gst_app_src_end_of_stream(GST_APP_SRC(source));

    std::vector<QImage> pictures;
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        QImage picture = imageOf(sample);
        gst_sample_unref(sample);
        if (!picture.isNull())
            pictures.push_back(std::move(picture));
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return pictures;
}

} // namespace tavlo::test
