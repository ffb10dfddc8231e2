// Job files of the helper scripts: key=value lines in "/tmp" that hold a server's
// credentials, so they are created afresh for their owner only (mode 0600, never through
// a symbolic link, never over another job) and removed once the job's result or
// time-out has come.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// A job's text, line by line. A value holding CR, LF or another control character spoils
// the job (the script reads one value per line).
class JobText {
public:
    // key="value" with a backslash before " \ $ and `.
    JobText &quoted(const char *key, std::string_view value);
    // key=value as it stands.
    JobText &plain(const char *key, std::string_view value);
    // Text written as it stands (fixed lines, list openers).
    JobText &raw(std::string_view text);
    // A list entry: the value followed by `separator`, escaped as in quoted() when
    // `escape` is set.
    JobText &entry(std::string_view value, char separator, bool escape);

    bool valid() const { return valid_; }
    const std::string &text() const { return text_; }

private:
    void check(std::string_view value);
    std::string text_;
    bool valid_ = true;
};

// The backslash-escaped form of a value for a quoted line.
std::string job_escape(std::string_view value, std::string_view special = "\"\\$`");

// "/tmp/a<aid>_<YYYYmmddHHMMSS>" + suffix: the job file name of an action.
std::string action_create_server_filename(int aid, int server_type, std::time_t now);

// Creates the job file at camera path `name` (or, when taken, at the same name with
// "_<n>" put before the suffix "_ftp.txt"/"_smtp.txt"/"_other.txt") and writes `text`.
// The camera path of the file, or "" when it could not be created or written.
std::string action_job_create(const std::string &name, const std::string &text);

// Writes a server test's job file at a fixed camera path: the text cut to 512 bytes and
// padded with NUL bytes to 512. A file left at the path (or a link there) is replaced.
bool action_test_job_write(const char *name, const std::string &text);

// Remembers the job file of action (e, a) until its result or time-out.
void action_job_remember(int e, int a, const std::string &name);
// Removes every remembered job file of action (e, a).
void action_job_discard(int e, int a);
