// Where the monitoring encoder with its view and output plugs into the monitors. This version has
// none: starting it fails with one plain sentence, so a "videoOpen" that passes every check leaves
// no session behind.
#include "monitoring/multiview_impl.h"

#include "common/failure.h"

namespace tavlo {

const char *const Multiview::Impl::unavailableMessage =
    "Video previews through OBS are not available in this version of Tavlo";

void Multiview::Impl::startEncoding()
{
    fail(QString::fromUtf8(unavailableMessage));
}

} // namespace tavlo
