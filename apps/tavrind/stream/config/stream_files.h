// The files the stream server publishes for the camera's other processes: the stream-
// profile files "/tmp/profile%d" (the video command of each profile, followed by the
// recording daemon), "/tmp/capture.cfg" (picture size per profile) and
// "/tmp/RtspConnectNum.txt" (streaming clients per profile, written under a lock file).
#pragma once

#include "stream_types.h"

#include <string>

inline constexpr int kProfileFileMax = 512;

// The video command text of a profile (at most 512 bytes, no newline).
std::string stream_profile_file_text(const StreamProfile &profile);
// Rewrites "/tmp/profile<number>" when its content differs from the profile's text and
// then has the ONVIF service told ("/etc/init.d/onvif.sh media", run by the status
// writer without waiting for it here). Returns the text's length.
int save_profile_file(int number, const StreamProfile *profile);
// Reads "/tmp/profile<number>" into buf (at least 513 bytes, NUL-terminated); the number
// of bytes read (at most 512), or -1 when the file cannot be opened.
int stream_config_read_profile_file(int number, char *buf);

// "<num>N</num>" and one "<sI>WxH</sI>" item per profile of the count (at most 255 bytes).
std::string stream_capture_info_text(const StreamInfo &info);
// Writes "/tmp/capture.cfg" from the profile table.
void Stream_SetCaptureInfo(const StreamInfo *info);

// The counts file text: the 11 per-profile counts each followed by ',', then the total.
std::string stream_connect_num_text(const int (&counts)[kStreamProfileMax]);
// Result of a counts write when another process holds the lock file.
inline constexpr int kConnectNumLocked = -2;
// Writes the counts file under the lock file "/tmp/RtspConNumLCK.lck", which stands between
// this process and others; a lock older than a few seconds was left by a writer that died
// and is taken over. 0, kConnectNumLocked when another writer holds the lock (nothing is
// written), or -1.
int stream_write_connect_num(const int (&counts)[kStreamProfileMax]);
// Writes the counts of the running profile threads, read after taking the in-process
// writer lock, so that no writer can put older counts over newer ones. Same results.
int Stream_WriteRtspConnectionFile();
// Called whenever a client joins or leaves a profile thread: asks the status writer to
// rewrite the counts file (stream_status_writer.h) and returns 0 at once.
int Stream_UpdateRtspConnectionFile();
