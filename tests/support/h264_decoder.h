#pragma once

#include <QByteArray>
#include <QImage>

#include <vector>

namespace tavlo::test {

// Decodes an H.264 byte stream (access units with start codes, as the monitors send them) with
// GStreamer's parser and libav decoder (gst-launch-1.0): every picture, in order, as RGB.
// Empty when the stream does not decode.
std::vector<QImage> decodeH264(const QByteArray &stream);

} // namespace tavlo::test
