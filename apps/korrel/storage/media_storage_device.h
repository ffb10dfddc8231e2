// Operations of local storages (USB and SD) and of every other kind.
#pragma once

#include "media_storage_manager.h"

#include <string>

// The operation table of a storage kind.
const media_storage_ops *media_storage_ops_of(int kind);

// True when the mount table text (as "/proc/mounts") has `mount_point` as a mount point
// field (octal escapes such as "\040" undone).
bool mount_table_has(const std::string &mounts, const std::string &mount_point);
