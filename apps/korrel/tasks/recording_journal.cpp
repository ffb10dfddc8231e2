/*
 * Turns an entry into lines of Key=value, keeps them as one file per Rid, and reads them back at
 * the next start. Noting writes a record only if its text survives parsing unchanged, and swaps it
 * in by rename. Since forgetting deletes the record, whatever recovery finds is taken as a
 * recording that was cut off: its file is committed first, then reported, and the record deleted
 * last. All state lies in the folder; nothing here takes a lock.
 */
#include "recording_journal.h"

#include "korrel_log.h"
#include "media_sink.h"
#include "file_naming.h"

#include "camera_root.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char *kFolder = "/tmp/korrel.rec";
// As the FFmpeg sink commits: a file of no more than this holds no frame and is not kept.
constexpr std::uintmax_t kCommitMinSize = 1024;

// The name must start with R and hold no dot, as recovery picks records by that: Rid 7 gives "R7".
std::string record_path(int rid) { return camera_path(kFolder) + "/R" + std::to_string(rid); }

// Cuts a value that does not fit and always terminates it: a field of 32 keeps at most 31
// characters.
template <std::size_t N> void set_text(char (&field)[N], std::string_view value)
{
    std::size_t n = std::min(value.size(), N - 1);
    std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

// Takes the text only as a whole number that fits an int: "12x", "" and "3000000000" fail and
// leave `out` as it was.
bool parse_int(std::string_view text, int &out)
{
    std::string digits(text);
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

// Puts a file killed while written where its recording names it, as a close would have.
void commit_left_file(const RecordingJournalEntry &e)
{
    std::error_code error;
    std::string written = camera_path(e.written);
    // Nothing to commit when the written file is absent; the caller still reports the recording.
    if (!fs::is_regular_file(written, error))
        return;
    std::uintmax_t size = fs::file_size(written, error);
    // A file of 1024 bytes is removed, one of 1025 is kept.
    if (error || size <= kCommitMinSize) {
        MEDIA_LOG("Rid=%d: removed %s, it holds no frame", e.rid, e.written);
        fs::remove(written, error);
        return;
    }
    // Equal paths mean the file was written where it belongs, so there is nothing to move.
    if (std::strcmp(e.written, e.final_path) != 0)
        media_sink_move(nullptr, e.written, e.final_path, e.temp_folder);
}

} // namespace

std::string recording_journal_format(const RecordingJournalEntry &e)
{
    std::ostringstream out;
    out << "Rid=" << e.rid << "\nSid=" << e.sid << "\nUniqueID=" << e.unique_id << "\nSocket=" << e.socket
        << "\nStorageType=" << e.storage_type << "\nMount=" << e.mount << "\nWritten=" << e.written
        << "\nFinalPath=" << e.final_path << "\nTempFolder=" << e.temp_folder << "\n";
    return out.str();
}

// Clears the entry first, so absent keys read as 0 or "". Lines without '=' and unknown keys are
// skipped, and empty text fails for want of a Rid.
bool recording_journal_parse(std::string_view text, RecordingJournalEntry &e)
{
    e = RecordingJournalEntry{};
    bool has_rid = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Only the first '=' splits, so a value such as a path may hold more of them.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "Rid")
            has_rid = parse_int(value, e.rid);
        else if (key == "Sid")
            parse_int(value, e.sid);
        else if (key == "UniqueID")
            set_text(e.unique_id, value);
        else if (key == "Socket")
            set_text(e.socket, value);
        else if (key == "StorageType")
            set_text(e.storage_type, value);
        else if (key == "Mount")
            set_text(e.mount, value);
        else if (key == "Written")
            set_text(e.written, value);
        else if (key == "FinalPath")
            set_text(e.final_path, value);
        else if (key == "TempFolder")
            set_text(e.temp_folder, value);
    }
    return has_rid && e.rid >= 0;
}

std::string recording_journal_report(const RecordingJournalEntry &e, long long size, const char *relative)
{
    char text[1536];
    int used = e.unique_id[0] ? std::snprintf(text, sizeof text, "MEDIA: RECORDING_RET,UniqueID=%s,Rid=%d,Return=Fail",
                                              e.unique_id, e.rid)
                              : std::snprintf(text, sizeof text, "MEDIA: RECORDING_RET,Rid=%d,Return=Fail", e.rid);
    std::snprintf(text + used, sizeof text - used, ",Report=Stop,FilePath=%s,StorageType=%s,FileSize=%lld,MapPath=%s",
                  e.final_path, e.storage_type, size, relative);
    return text;
}

int recording_journal_note(const RecordingJournalEntry &e)
{
    // A line break in a value would forge a line: with Rid 5 and the UniqueID "a", break, "Rid=9",
    // parsing yields Rid 9 and the texts differ. A negative Rid is refused here too.
    std::string text = recording_journal_format(e);
    RecordingJournalEntry check{};
    if (!recording_journal_parse(text, check) || recording_journal_format(check) != text) {
        MEDIA_LOG("Rid=%d: its file is not noted for a restart (a value holds a line break)", e.rid);
        return -1;
    }
    std::error_code error;
    fs::create_directories(camera_path(kFolder), error);
    std::string path = record_path(e.rid), next = path + ".new";
    {
        // The inner block closes the stream before the rename. A failed write leaves the previous
        // record untouched.
        std::ofstream out(next, std::ios::trunc);
        out << text;
        if (!out.flush()) {
            MEDIA_LOG("Rid=%d: can not write %s", e.rid, next.c_str());
            return -1;
        }
    }
    fs::rename(next, path, error); // whole, or the previous record stays
    if (error) {
        MEDIA_LOG("Rid=%d: can not write %s: %s", e.rid, path.c_str(), error.message().c_str());
        return -1;
    }
    return 0;
}

void recording_journal_forget(int rid)
{
    std::error_code error;
    fs::remove(record_path(rid), error);
}

// Call it before this run notes a recording: every record in the folder is treated as ended and
// removed. A missing folder gives 0.
int recording_journal_recover(RecordingJournalSend send)
{
    std::error_code error;
    int finished = 0;
    for (const auto &item : fs::directory_iterator(camera_path(kFolder), error)) {
        std::string name = item.path().filename().string();
        RecordingJournalEntry e{};
        std::string text;
        if (name[0] == 'R' && name.find('.') == std::string::npos) { // not a record cut short (".new")
            std::ifstream in(item.path());
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (recording_journal_parse(text, e) && e.final_path[0]) {
            commit_left_file(e);
            char relative[256] = "";
            int64_t size = 0;
            finished_file_info(e.final_path, e.mount, relative, sizeof relative, &size, nullptr, 0);
            std::string report = recording_journal_report(e, static_cast<long long>(size), relative);
            MEDIA_LOG("Rid=%d ended with korrel's last run: %s", e.rid, report.c_str());
            if (e.socket[0])
                send(e.socket, report.c_str());
            ++finished;
        }
        // Removed only after the report, so a crash in between repeats the report at the next
        // start instead of losing it. Unreadable records and ".new" leftovers go as well, without
        // being counted.
        std::error_code ignored;
        fs::remove(item.path(), ignored);
    }
    return finished;
}
