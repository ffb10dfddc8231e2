#include "record_naming.h"

#include <cstdio>

namespace {

constexpr std::size_t kPathField = 4096;

template <typename... Arguments>
std::string format(const char *pattern, Arguments... arguments)
{
    char text[kPathField];
    std::snprintf(text, sizeof text, pattern, arguments...);
    return text;
}

} // namespace

std::optional<RecordName> make_record_name(const RecordNaming &naming, const SDK_SystemTime &now,
                                           std::uint32_t queuedMs)
{
    if (queuedMs > kMaxQueuedSpanMs)
        queuedMs = 0;
    // In milliseconds: the queued video seldom spans whole seconds, and a start rounded to
    // the second would leave up to a second of the file's frames before its start time.
    std::int64_t msOfDay = (now.wHour * 3600 + now.wMinute * 60 + now.wSecond) * std::int64_t{1000} +
                           now.wMilliseconds - std::int64_t{queuedMs};
    if (msOfDay < 0)
        msOfDay = 0;
    const int ofDay = static_cast<int>(msOfDay / 1000);
    RecordName name;
    name.start = now;
    name.start.wHour = static_cast<std::uint16_t>(ofDay / 3600);
    name.start.wMinute = static_cast<std::uint16_t>(ofDay / 60 % 60);
    name.start.wSecond = static_cast<std::uint16_t>(ofDay % 60);
    name.start.wMilliseconds = static_cast<std::uint16_t>(msOfDay % 1000);
    const SDK_SystemTime &s = name.start;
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
        name.path = format("%s%c%s%04d-%02d-%02d-%05d.avi", root, sep, naming.prefix.c_str(), s.wYear, s.wMonth,
                           s.wDay, ofDay);
    }
    if (name.path.size() >= sizeof(SDK_RecordFileInfo::File))
        return std::nullopt;
    return name;
}
