#pragma once

#include <QByteArray>
#include <QImage>

#include <vector>

namespace tavlo::test {

// Decodes an H.264 byte stream (access units with start codes, as the monitors send them) with
// GStreamer's parser and libav decoder, in this process: every picture, in order, as RGB.
// Empty when the stream does not decode.
std::vector<QImage> decodeH264(const QByteArray &stream);

} // namespace tavlo::test
