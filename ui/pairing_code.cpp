#include "ui/pairing_code.h"

#include "common/failure.h"

#include <QLabel>
#include <QPixmap>
#include <QUrlQuery>
#include <QWidget>

#include <qrcodegen/qrcodegen.hpp>

#include <exception>

namespace tavlo {

namespace {

constexpr int modulePixels = 4;
constexpr int quietZonePixels = 16;

} // namespace

QStringList connectionAddresses(const QStringList &ipv4Addresses, int port)
{
    QStringList addresses;
    for (const QString &address : ipv4Addresses)
        addresses.append(QStringLiteral("http://%1:%2").arg(address).arg(port));
    return addresses;
}

QUrl pairingUrl(const QString &connectionAddress, const QString &helperId, const QString &hostName)
{
    QUrl url(QStringLiteral("tavlo://connect"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("address"), connectionAddress);
    query.addQueryItem(QStringLiteral("id"), helperId);
    query.addQueryItem(QStringLiteral("name"), hostName);
    url.setQuery(query);
    return url;
}

QImage pairingCodeImage(const QByteArray &text)
{
    const qrcodegen::QrCode code =
        qrcodegen::QrCode::encodeText(text.constData(), qrcodegen::QrCode::Ecc::MEDIUM);
    const int size = code.getSize();
    // The quiet zone counts on both sides: a code of 21 modules gives 4 * 21 + 2 * 16 = 116
    // pixels.
    const int side = modulePixels * size + 2 * quietZonePixels;
    QImage image(side, side, QImage::Format_RGB32);
    if (image.isNull())
        fail(QStringLiteral("Cannot draw the pairing code."));
    image.fill(Qt::white);
    const QRgb dark = qRgba(0, 0, 0, 255);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (!code.getModule(x, y))
                continue;
            for (int row = 0; row < modulePixels; ++row) {
                // RGB32 keeps one 32-bit QRgb a pixel, so a scan line can be written as a QRgb
                // array. Module (1, 0) fills columns 20 to 23 of rows 16 to 19.
                auto *line = reinterpret_cast<QRgb *>(
                    image.scanLine(quietZonePixels + modulePixels * y + row));
                for (int column = 0; column < modulePixels; ++column)
                    line[quietZonePixels + modulePixels * x + column] = dark;
            }
        }
    }
    return image;
}

void showPairingCode(QLabel *label, const QUrl &url)
{
    // An earlier code fixed the label's size; text needs it free again.
    label->clear();
    label->setMinimumSize(0, 0);
    label->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (url.isEmpty()) {
        label->setText(QStringLiteral("Connect this computer to the local network."));
        return;
    }
    try {
        const QImage image = pairingCodeImage(url.toEncoded(QUrl::FullyEncoded));
        label->setPixmap(QPixmap::fromImage(image));
        // Sets minimum and maximum alike, so the layout can neither clip nor stretch the code.
        label->setFixedSize(image.size());
    } catch (const std::exception &) {
        // Too long for any QR version, or no memory: the address list still works.
        label->setText(QStringLiteral("Use the tablet address above to connect."));
    }
}

} // namespace tavlo
