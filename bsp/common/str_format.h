// Stand-in for the camera's file-name pattern expansion (common library).
//
// Pattern letters: %Y %m %d %H %M %S the local time of the given seconds (4 or 2 digits),
// %F = %Y%m%d, %E name, %T trigger type, %N id, %C file counter, %h host name,
// %A MAC address, %I IPv4 address, %P stream profile name, %O product model, %% a "%".
// Any other letter after "%" is copied as it stands (without the "%").
//
// Token values become file-system safe when expanded: \ / : * ? " < > | and control
// characters turn into "_", and a value that is "." or ".." becomes "_", so a value can
// never add a folder level or leave one.
#pragma once

#include <cstddef>
#include <ctime>

extern "C" {

// The variables record: fixed text fields, NUL-terminated and NUL-padded (a field that
// holds no NUL ends at the field's end).
struct StrFormatVars {
    char name[32];          // %E: event, recording or stream name
    char trigger[32];       // %T: trigger kind
    char host_name[64];     // %h
    char mac_address[64];   // %A
    char ip_address[64];    // %I
    char counter[32];       // %C: file counter as decimal text
    char id[4];             // %N: Eid, Aid or Rid as decimal text
    char profile_name[32];  // %P
    char model[32];         // %O
};
static_assert(sizeof(StrFormatVars) == 356);
static_assert(offsetof(StrFormatVars, counter) == 256 && offsetof(StrFormatVars, id) == 288 &&
              offsetof(StrFormatVars, profile_name) == 292 && offsetof(StrFormatVars, model) == 324);

// Writes `pattern` with its tokens expanded into out, always NUL-terminated within out_size
// (longer results are cut). `vars` may be null: its tokens then expand to nothing.
// Returns the length written, or -1 when pattern or out is missing or out_size < 1.
int str_format(const char *pattern, time_t seconds, const StrFormatVars *vars, char *out, int out_size);

// Copies `text` into a fixed field, cut to field_size - 1 bytes and NUL-padded.
void str_format_set_field(char *field, std::size_t field_size, const char *text);
}
