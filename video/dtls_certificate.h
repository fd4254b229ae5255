#pragma once

#include <QByteArray>

namespace tavlo {

// The certificate and private key (PEM, certificate first) that every video session of this
// process presents in its DTLS handshake: a self-signed ECDSA P-256 certificate, made on first
// use. Tablets trust it through the fingerprint in the offer, never through a CA. Empty when it
// cannot be made (the session then keeps the WebRTC library's own certificate).
//
// ECDSA because WebRTC peers may offer only ECDSA cipher suites (newer aiortc does); an RSA
// certificate then leaves the handshake without a shared cipher. Browsers use ECDSA too.
const QByteArray &dtlsCertificatePem();

// The SHA-256 fingerprint of a PEM certificate as an SDP "fingerprint" value
// ("AB:CD:..."), or empty for text that holds no certificate.
QByteArray certificateFingerprint(const QByteArray &pem);

} // namespace tavlo
