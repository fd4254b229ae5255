#pragma once

#include <QString>

#include <exception>
#include <utility>

namespace tavlo::test {

// The message the call failed with, or a null string when it did not fail.
template <typename Call> QString failureOf(Call &&call)
{
    try {
        std::forward<Call>(call)();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}

} // namespace tavlo::test
