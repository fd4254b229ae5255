#pragma once

#include <QString>

#include <stdexcept>

namespace tavlo {

// Every failure in the plug-in is a standard exception carrying one user-facing sentence (UTF-8).
// The few places that catch them turn the message into an error reply, a status text or a
// state-document field.
[[noreturn]] inline void fail(const QString &message)
{
    throw std::runtime_error(message.toStdString());
}

inline QString failureMessage(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

} // namespace tavlo
