// The recordings whose current file is still open, kept outside the process: when korrel
// ends without finishing them (killed, crashed), its next start puts each file where its
// recording names it and reports the recording's end to whoever asked for it. One small
// record per recording under "/tmp/korrel.rec", written when a file opens and removed
// when the recording ends.
#pragma once

#include <string>
#include <string_view>

struct RecordingJournalEntry {
    int rid;
    int sid;                 // stream profile index
    char unique_id[32];      // "" when the request gave none
    char socket[64];         // where the recording's reports go
    char storage_type[64];   // the storage's type name
    char mount[256];         // the storage's mount path
    char written[512];       // the file being written
    char final_path[512];    // where it belongs when finished (the written path without a temporary folder)
    char temp_folder[128];   // where it goes when it cannot be put in place
};

using RecordingJournalSend = void (*)(const char *socket, const char *text);

// Notes the recording's current file, replacing what was noted for it. 0, or -1 when it
// could not be kept (logged; the recording goes on).
int recording_journal_note(const RecordingJournalEntry &entry);
// Forgets the recording: it ended and was reported.
void recording_journal_forget(int rid);
// Finishes every recording noted by an earlier run: a file written in a temporary folder
// is committed as the sink commits it (moved into place, or removed when it holds no
// more than a header), and "MEDIA: RECORDING_RET,...,Return=Fail,Report=Stop,..." goes to
// the recording's socket. Each is then forgotten. The number of recordings finished.
int recording_journal_recover(RecordingJournalSend send);

// The record's text and its reading (false when it lacks a Rid or a value holds a line
// break); pure, for tests and fuzzers.
std::string recording_journal_format(const RecordingJournalEntry &entry);
bool recording_journal_parse(std::string_view text, RecordingJournalEntry &entry);
// The report of a recording ended by korrel's own end, for a file of `size` bytes at
// the relative path `relative` under the storage.
std::string recording_journal_report(const RecordingJournalEntry &entry, long long size, const char *relative);
