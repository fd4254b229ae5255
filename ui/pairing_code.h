#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QUrl>

class QLabel;

namespace tavlo {

// What a tablet needs to pair with this computer: the addresses it can reach the service at, and
// the same together with the installation's helper ID and the computer's name in a QR code.

// "http://<address>:<port>" for each IPv4 address, in the given order.
QStringList connectionAddresses(const QStringList &ipv4Addresses, int port);

// tavlo://connect?address=...&id=...&name=... ; toEncoded(QUrl::FullyEncoded) is what the code
// holds (non-ASCII letters as percent-encoded UTF-8).
QUrl pairingUrl(const QString &connectionAddress, const QString &helperId, const QString &hostName);

// The text drawn as a QR code: 4 pixels a module, a white quiet zone of 16 pixels, opaque black
// modules. Fails (a standard exception) when the text fits no QR version or the image cannot be
// made.
QImage pairingCodeImage(const QByteArray &text);

// Draws the URL's code into the label, fixed at the image's size. An empty URL means the computer
// has no address a tablet could use; a code that cannot be made leaves the address list as the
// way to connect. Each says so in the label instead.
void showPairingCode(QLabel *label, const QUrl &url);

} // namespace tavlo
