// Compiled as a file of video/: the rooms video/ uses are in reach.
#include "common/failure.h"
#include "video/multiview.h"
