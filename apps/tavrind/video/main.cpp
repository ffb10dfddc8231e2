/*
 * Runs videod_main on the Hi3518A platform and returns its result.
 */
#include "hi3518a_platform.h"
#include "videod.h"

int main(int argc, char **argv) { return videod_main(argc, argv, &kHi3518aPlatform); }
