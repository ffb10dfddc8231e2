// Start-up and shutdown of tavrind's video half.
#pragma once

#include "video_context.h"

struct VideoPlatform;

// The entry of the tavrind program: main() forwards here with the platform it runs on.
int videod_main(int argc, char **argv, const VideoPlatform *platform);

int wait_stream_init();
// Brings the video input up, registers the platform's codecs, makes the view areas and
// opens the command socket. 0 or -1.
int Videod_Initial(VideoContext &video);
// Ends the encoder threads and takes down what Videod_Initial set up.
void Videod_Release(VideoContext &video);
// Writes the process id as "%d\n" with mode 0644. 0 or -1.
int videod_write_pid_file(const char *path);
