// What a sink is told of the file it writes next, and the list of files and folders a job
// created through its sink (a job that fails or is aborted removes these and nothing else).
#pragma once

#include "media_source.h"

#include <string>
#include <vector>

// The file a sink writes next.
struct SinkFileInfo {
    const char *sink_name;
    char format[32];
    char path[512];
    char temp_path[512];
    char temp_folder[128];
    int use_temp;
    StreamProfileInfo profile; // the session task's profile
};

// The files and folders a job created, final and temporary.
struct SinkCreated {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};
