// Compiled as a file of video/: the service core stands above video/, out of its reach.
#include "core/bridge.h"
