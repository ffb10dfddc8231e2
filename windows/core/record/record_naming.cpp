/*
 * Turns the current local time and the span of video already queued into a recording file's start
 * time and path. make_record_name moves the time back through record_time_before, then formats the
 * result in one of three layouts. The time helpers count milliseconds since midnight and leave the
 * date fields alone, so no calendar arithmetic is needed.
 */
#include "record_naming.h"

#include <algorithm>
#include <cstdio>

namespace {

// Longer than the application's path field, so a text that snprintf cuts here is still too long
// and make_record_name refuses it.
constexpr std::size_t kPathField = 4096;

template <typename... Arguments>
std::string format(const char *pattern, Arguments... arguments)
{
    char text[kPathField];
    std::snprintf(text, sizeof text, pattern, arguments...);
    return text;
}

std::int64_t ms_of_day(const SDK_SystemTime &t)
{
    return (t.wHour * 3600 + t.wMinute * 60 + t.wSecond) * std::int64_t{1000} + t.wMilliseconds;
}

} // namespace

SDK_SystemTime record_time_before(const SDK_SystemTime &t, std::int64_t ms)
{
    std::int64_t msOfDay = std::max<std::int64_t>(ms_of_day(t) - ms, 0);
    // 10:00:07.042 less 7100 ms is 35999942 ms, which splits into 09:59:59 and 942 ms.
    const int ofDay = static_cast<int>(msOfDay / 1000);
    SDK_SystemTime out = t;
    out.wHour = static_cast<std::uint16_t>(ofDay / 3600);
    out.wMinute = static_cast<std::uint16_t>(ofDay / 60 % 60);
    out.wSecond = static_cast<std::uint16_t>(ofDay % 60);
    out.wMilliseconds = static_cast<std::uint16_t>(msOfDay % 1000);
    return out;
}

std::int64_t record_ms_between(const SDK_SystemTime &from, const SDK_SystemTime &to)
{
    std::int64_t ms = ms_of_day(to) - ms_of_day(from);
    // The dates are not compared, so a negative difference is read as one midnight crossed:
    // 23:59:59.500 to 00:00:01.000 gives -86398500 + 86400000 = 1500.
    return ms < 0 ? ms + 86400000 : ms;
}

std::optional<RecordName> make_record_name(const RecordNaming &naming, const SDK_SystemTime &now,
                                           std::uint32_t queuedMs)
{
    if (queuedMs > kMaxQueuedSpanMs)
        queuedMs = 0;
    // In milliseconds: the queued video seldom spans whole seconds, and a start rounded to
    // the second would leave up to a second of the file's frames before its start time.
    RecordName name;
    name.start = record_time_before(now, queuedMs);
    const SDK_SystemTime &s = name.start;
    const int ofDay = s.wHour * 3600 + s.wMinute * 60 + s.wSecond;
    const char sep = kRecordPathSeparator;
    const char *root = naming.folder.c_str();
    if (naming.folderMode) {
        name.folder = format("%s%cRecordFolder_%s_%s%c%04d-%02d%c%02d%c", root, sep, naming.first.c_str(),
                             naming.second.c_str(), sep, s.wYear, s.wMonth, sep, s.wDay, sep);
        name.path = name.folder + format("%04d-%02d-%02d-%02d-%02d-%02d.avi", s.wYear, s.wMonth, s.wDay, s.wHour,
                                         s.wMinute, s.wSecond);
    } else if (naming.withMilliseconds) {
        name.path = format("%s%c%s%04d-%02d-%02d-%02d-%02d-%02d-%.4d.avi", root, sep, naming.prefix.c_str(), s.wYear,
                           s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond, s.wMilliseconds);
    } else {
        // This layout carries the second of the day instead of a clock time: 10:00:04 becomes
        // 36004.
        name.path = format("%s%c%s%04d-%02d-%02d-%05d.avi", root, sep, naming.prefix.c_str(), s.wYear, s.wMonth,
                           s.wDay, ofDay);
    }
    // Equality is refused too, because the field must also hold the NUL.
    if (name.path.size() >= sizeof(SDK_RecordFileInfo::File))
        return std::nullopt;
    return name;
}
