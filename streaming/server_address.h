#pragma once

#include <QString>

// Stream server addresses as tablets see them: the parts of an address that carry secrets (its
// user information, and query values such as an SRT passphrase or an RTMP token) stay in OBS and
// are shown masked; a masked address sent back is completed from the stored one.
namespace tavlo::streaming {

// What a hidden secret reads as.
inline constexpr char addressMask[] = "********";

// `address` with its user information and secret query values replaced by the mask; the rest
// stays as stored.
QString maskedAddress(const QString &address);

// `sent` with every masked part taken from `stored`, which is allowed only when both name the
// same destination. Fails with the message for the tablet when a mask is left over.
QString restoredAddress(const QString &sent, const QString &stored);

// Scheme, host and port are the same (a scheme's usual port counts as given): a stream key stored
// for one of them may go to the other.
bool sameDestination(const QString &first, const QString &second);

// The same address once percent-decoded.
bool sameAddress(const QString &first, const QString &second);

} // namespace tavlo::streaming
