/*
 * Decodes a stream by writing it to a temporary file, running a gst-launch-1.0 pipeline over it
 * and cutting the raw output into pictures. The picture size is read from the pipeline's log,
 * because the raw file carries none. The temporary directory and both files go away on return.
 */
#include "tests/support/h264_decoder.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace tavlo::test {

// GStreamer runs in a child process: what it keeps for the rest of a process stays out of the
// tests' leak check.
std::vector<QImage> decodeH264(const QByteArray &stream)
{
    QTemporaryDir directory;
    const QString input = directory.filePath(QStringLiteral("stream.h264"));
    const QString output = directory.filePath(QStringLiteral("pictures.rgbx"));
    QFile file(input);
    if (!directory.isValid() || !file.open(QIODevice::WriteOnly) || file.write(stream) < 0)
        return {};
    // Closing flushes what is still buffered; the child process has to find the whole stream on
    // disk.
    file.close();

    QProcess decoder;
    decoder.start(QStringLiteral("gst-launch-1.0"),
                  {QStringLiteral("-v"), QStringLiteral("filesrc"),
                   QStringLiteral("location=") + input, QStringLiteral("!"),
                   QStringLiteral("h264parse"), QStringLiteral("!"), QStringLiteral("avdec_h264"),
                   QStringLiteral("!"), QStringLiteral("videoconvert"), QStringLiteral("!"),
                   QStringLiteral("video/x-raw,format=RGBx"), QStringLiteral("!"),
                   QStringLiteral("filesink"), QStringLiteral("location=") + output});
    // Waits up to 60 seconds; a program that can't be started also ends here with an empty result.
    if (!decoder.waitForFinished(60000) || decoder.exitCode() != 0)
        return {};

    // The size comes from the caps the file sink negotiated, which gst-launch prints.
    const QString log = QString::fromUtf8(decoder.readAllStandardOutput());
    const QRegularExpression caps(QStringLiteral(
        R"(GstFileSink:[^\n]*caps = video/x-raw,[^\n]*width=\(int\)(\d+), height=\(int\)(\d+))"));
    const QRegularExpressionMatch match = caps.match(log);
    QFile pictures(output);
    if (!match.hasMatch() || !pictures.open(QIODevice::ReadOnly))
        return {};
    const int width = match.captured(1).toInt();
    const int height = match.captured(2).toInt();
    // RGBx takes four bytes a pixel: 320 x 180 gives 230400 bytes, so a 691200-byte file holds
    // three pictures. A size of zero would never advance the loop, hence its check, and an
    // incomplete picture at the end is dropped.
    const qint64 pictureBytes = qint64(width) * height * 4;
    const QByteArray bytes = pictures.readAll();
    std::vector<QImage> decoded;
    for (qint64 offset = 0; pictureBytes > 0 && offset + pictureBytes <= bytes.size();
         offset += pictureBytes) {
        // This QImage only points into `bytes`, so copy() is needed for the picture to outlive the
        // buffer.
        decoded.push_back(QImage(reinterpret_cast<const uchar *>(bytes.constData() + offset), width,
                                 height, width * 4, QImage::Format_RGBX8888)
                              .copy());
    }
    return decoded;
}

} // namespace tavlo::test
