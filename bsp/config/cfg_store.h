// Parsed contents of one configuration file: an ordered map from full dotted key to value.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace cfg {

class KeyValueTable {
public:
    // Parses `text`; malformed lines are reported on standard error as
    // "<origin>:<line>: ..." and skipped.
    void parse(std::string_view text, std::string_view origin);

    const std::string *value(const std::string &key) const;
    // True when `key` has a value or some key continues it with a '.'.
    bool has_node(const std::string &key) const;
    std::size_t size() const { return values_.size(); }

private:
    std::map<std::string, std::string, std::less<>> values_;
};

// Reads a whole file; false when it cannot be opened.
bool read_file(const char *path, std::string &out);

} // namespace cfg
