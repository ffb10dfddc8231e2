// The storage daemon stand-in's table and its answers (pure functions, tested alone).
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct StorageEntry {
    std::string type; // "SD", "USB", "CIFS", ...
    int id = 0;
    std::string exist = "yes";
    std::string mount = "/mnt/sd0";
    std::string full = "no";
    std::string action = "stop";
    std::string clean_size = "100";
};

struct StorageTable {
    std::vector<StorageEntry> entries;
    bool silent = false;
};

// Parses the table text; lines that do not start with a type word and an id are skipped.
StorageTable storage_table_parse(std::string_view text);
// Reads and parses the file (an absent file is an empty table).
StorageTable storage_table_read(const std::string &path);

// The answer text (without its NUL) to one request; sizes of a mounted storage come from
// statvfs of its mount path under the camera root.
std::string storage_answer(const StorageTable &table, std::string_view request);
