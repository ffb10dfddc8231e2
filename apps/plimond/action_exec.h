// The executors of the configured actions. Each answers its own failures with a result
// message; those whose outcome comes later from another process return true when the
// action now waits for that result.
#pragma once

#include "event_db.h"

// FTP upload and e-mail through the helper scripts (job files).
bool action_alarmOut_ftpc(int e, int a, FtpActionParam &p, const char *file_path);
bool action_alarmOut_smtp(int e, int a, SmtpActionParam &p, const char *file_path);
// Alarm output through the GPIO daemon, then the camera's event LED.
void action_alarmOut_hw(int e, int a, const HwActionParam &p);
// Copy of the FilePath folder's files to a storage (SD, USB, CIFS).
void action_alarmOut_storage(const EventEntry &event, int a, int type, const StorageActionParam &p,
                             const char *file_path, const char *mount_path);
// Recording through korrel; always waits (also when korrel cannot be reached).
bool action_alarmOut_media(int e, int a, const MediaActionParam &p);
// Object storage: not available here, answered as failed.
void action_alarmOut_oos(int e, int a, int type);

// An alarm output's configured duration in seconds; a count too large for the GPIO
// request (hours from the configuration) is held at the largest it can carry.
int action_duration_seconds(const HwActionParam &p);

// "Media.M<medium>.PostEventTime" in seconds; 0 when absent, -1 when the store cannot be read.
int action_get_post_event_time(int medium);
