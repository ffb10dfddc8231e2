/*
 * Hands the path on byte for byte, with no conversion.
 */
#include "utf8_path.h"

std::string record_utf8_path(const char *path) { return path; }
