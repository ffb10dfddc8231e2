// Runs a command-line tool (ffprobe, ffmpeg) for korrel's file tests and keeps its output.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

struct ToolRun {
    int status;         // exit status; -1 when it did not exit normally
    std::string output; // standard output and error
};

inline ToolRun run(const std::string &command)
{
    ToolRun r{-1, {}};
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        r.output.append(buf, n);
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The file decodes with ffmpeg to its end without a single error. Frames keep the file's
// own time stamps (a camera's frames are not evenly spaced; a constant-rate output of the
// tool itself would complain of two frames inside one of its ticks).
inline bool plays(const std::string &file, std::string *why = nullptr)
{
    ToolRun r = run("ffmpeg -v error -xerror -i '" + file + "' -fps_mode passthrough -enc_time_base -1 -f null -");
    if (why)
        *why = r.output;
    return r.status == 0 && r.output.empty();
}
