#pragma once

#include <QByteArray>
#include <QString>

// What OBS's frontend says about the streaming setup: the current profile and the provider of the
// current stream service. Provider ids are what OBS shows: a listed service's name, "Custom" for
// a custom server, "WHIP" for WHIP.
namespace tavlo::streaming {

QString currentProfileName();
// The provider of OBS's stream service; empty when OBS has none.
QString currentServiceName();
// The libobs service type that serves a provider.
const char *serviceTypeFor(const QString &provider);
// The profile name and the provider, on two lines: what a change of setup is noticed by.
QString setupKey();
// The setup key followed by the stream service's settings as JSON. Compared only, never shown:
// it holds the stream key.
QByteArray setupFingerprint();
// The current stream service's setting `name` is `value`. Secrets are compared here, in place.
bool serviceSettingEquals(const char *name, const QString &value);
// The current stream service's server as stored, secrets included: for comparing and completing
// what a tablet sends, never for showing.
QString storedServer();
// A fresh identifier for tablets: a UUID without braces.
QString newId();

} // namespace tavlo::streaming
