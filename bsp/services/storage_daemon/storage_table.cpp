/*
 * Turns the text of the storage table into entries and builds the text reply to one request from
 * them. A caller reads or parses a table first and passes it with the request to storage_answer,
 * which picks the reply by the operation found in the request and leaves the status case to a
 * helper that looks up the entry by id. Nothing is kept between calls, so a reply depends only on
 * the table, the request and, for status, the file system mounted at that moment.
 */
#include "storage_table.h"

#include "camera_root.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/statvfs.h>

namespace {

// Splits at the first '=', so a value may itself contain '='. Words without '=' and unknown keys
// change nothing, and a repeated key keeps its last value.
void set_item(StorageEntry &e, std::string_view item)
{
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos)
        return;
    std::string_view key = item.substr(0, eq);
    std::string value(item.substr(eq + 1));
    if (key == "Exist")
        e.exist = value;
    else if (key == "Mount")
        e.mount = value;
    else if (key == "Full")
        e.full = value;
    else if (key == "Action")
        e.action = value;
    else if (key == "CleanSize")
        e.clean_size = value;
}

// The value of "Key=" in a request ("ID=1" after a blank or a comma), or "".
std::string request_item(std::string_view request, std::string_view key)
{
    std::string needle = std::string(key) + "=";
    for (std::size_t at = request.find(needle); at != std::string_view::npos; at = request.find(needle, at + 1)) {
        // The key must open the request or follow a blank or comma; otherwise "ID=" would also
        // match the end of a longer key such as "GRID=5".
        if (at != 0 && request[at - 1] != ' ' && request[at - 1] != ',')
            continue;
        std::string_view value = request.substr(at + needle.size());
        return std::string(value.substr(0, value.find_first_of(", \r\n")));
    }
    return {};
}

bool local_kind(const std::string &type)
{
    return strcasecmp(type.c_str(), "SD") == 0 || strcasecmp(type.c_str(), "USB") == 0;
}

std::string status_answer(const StorageTable &table, std::string_view request)
{
    std::string id_text = request_item(request, "ID");
    // Without an ID the search uses -1, and atoi turns text that is not a number into 0.
    int id = id_text.empty() ? -1 : std::atoi(id_text.c_str());
    // Only the id selects the entry; the Type in the request is not compared, and of two entries
    // with the same id the first answers.
    for (const StorageEntry &e : table.entries) {
        if (e.id != id)
            continue;
        unsigned long long total = 0, used = 0, free = 0;
        struct statvfs fs{};
        // When statvfs fails, for example because the mount folder does not exist, the three sizes
        // stay 0 and the reply is still sent.
        if (statvfs(camera_path(e.mount).c_str(), &fs) == 0) {
            // Sizes are in KiB: 262144 blocks of 4096 bytes give 1048576. Free counts the blocks
            // open to ordinary users, while used is derived from all free blocks, so used plus
            // free can be less than total.
            total = fs.f_blocks * fs.f_frsize / 1024;
            free = fs.f_bavail * fs.f_frsize / 1024;
            used = total - fs.f_bfree * fs.f_frsize / 1024;
        }
        char text[1024];
        std::snprintf(text, sizeof text,
                      "STORAGE: GETSTATUS_RET,Exist=%s,Cause=Normal,StorageType=%d,Mount=%s,Directory=/,Full=%s,"
                      "Action=%s,TotalSize=%u,UsedSize=%u,FreeSize=%u,RemainSize=50,CleanSize=%s",
                      e.exist.c_str(), local_kind(e.type) ? 1 : 0, e.mount.c_str(), e.full.c_str(),
                      e.action.c_str(), static_cast<unsigned>(total), static_cast<unsigned>(used),
                      static_cast<unsigned>(free), e.clean_size.c_str());
        return text;
    }
    return "STORAGE: GETSTATUS_RET,Exist=no,Cause=umount";
}

} // namespace

StorageTable storage_table_parse(std::string_view text)
{
    StorageTable table;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        // Extraction skips leading blanks, so an indented '#' also starts a comment.
        if (!(words >> first) || first[0] == '#')
            continue;
        if (first == "Silent=yes") {
            table.silent = true;
            continue;
        }
        StorageEntry entry;
        entry.type = first;
        // The id must be numeric: "SD x" adds no entry.
        if (!(words >> entry.id))
            continue;
        for (std::string item; words >> item;)
            set_item(entry, item);
        table.entries.push_back(entry);
    }
    return table;
}

StorageTable storage_table_read(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    // If the file cannot be opened nothing is inserted and the parser gets empty text.
    text << file.rdbuf();
    return storage_table_parse(text.str());
}

std::string storage_answer(const StorageTable &table, std::string_view request)
{
    if (request.find("STORAGE: GETLIST_OP") != std::string_view::npos) {
        std::string list;
        for (const StorageEntry &e : table.entries)
            list += (list.empty() ? "" : "+") + e.type + " " + std::to_string(e.id);
        return "STORAGE: GETLIST_RET,List=" + list;
    }
    if (request.find("STORAGE: GETSTATUS_OP") != std::string_view::npos)
        return status_answer(table, request);
    if (request.find("STORAGE: GETSERVERINFO_OP") != std::string_view::npos)
        return "STORAGE: GETSERVERINFO_RET,Type=none";
    return "STORAGE: UNKNOWN_RET,Return=Fail";
}
