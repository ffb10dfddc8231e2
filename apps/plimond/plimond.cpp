/*
 * Defines the process-wide settings object, which starts with its header's defaults.
 */
#include "plimond.h"

ActionSettings g_action_settings;
