#include "videod.h"

int main(int argc, char **argv) { return videod_main(argc, argv); }
