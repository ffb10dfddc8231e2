// Socket, tag-item and text helpers used throughout tavrind.
//
// The socket-option setters, the Unix-socket openers and copy_16bits are C symbols
// exported from the program's dynamic symbol table, so that shared libraries loaded
// by tavrind bind these names to the program's own copies.
//
// Socket helpers: a descriptor of 0 or less is invalid (-1, no system call); a failing
// system call gives the negated errno; success gives 0.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

int set_nodelay(int fd);
int set_nonblocking(int fd);
int set_send_timeout(int fd, long seconds, long microseconds);
int set_receive_timeout(int fd, long seconds, long microseconds);
int set_send_buffer_size(int fd, int bytes);
int set_receive_buffer_size(int fd, int bytes);

// Listening AF_UNIX stream socket at `path` (a stale file there is removed first),
// backlog 1, 0.5 s send and receive time-outs. -1 on failure or when the path does
// not fit a socket address (longer than 107 bytes: never cut).
int unix_socket_open(const char *path);
// Connected AF_UNIX stream socket (2 s send time-out, 32000-byte send buffer), or -1.
int unix_socket_connect(const char *path);

// Stores the low 16 bits of value big-endian; returns buf.
unsigned char *copy_16bits(unsigned char *buf, unsigned int value);

} // extern "C"

// Stores value big-endian in four bytes; returns buf.
unsigned char *copy_32bits(unsigned char *buf, uint32_t value);

// Tag items: copies the text between "<name>" and "</name>" (or, only when "<name>" does
// not occur at all, between "[name]" and "[/name]") into dest, cut to dest_size - 1 bytes
// and NUL-terminated. 0 found, -1 not found (dest untouched).
int get_tag_value(const char *text, const char *name, char *dest, std::size_t dest_size);

// Case-insensitive opening tag "<name" followed by a blank or '>' (attributes allowed),
// value up to the first "</name>" (case-insensitive) of the text lying after the value's
// start. Returns a malloc'ed copy (free() it), or nullptr when absent or empty.
char *dup_tag_value(const char *text, const char *name);

// Word and URL scanners over a cursor that they advance. They never read past the
// text's NUL and never store more than size - 1 characters plus a NUL.
void skip_blanks(const char **cursor);
void copy_word(char *buf, int size, const char **cursor);
void copy_word_until(char *buf, int size, const char *separators, const char **cursor);
int match_prefix_nocase(const char *text, const char *prefix, const char **rest);
void copy_string_bounded(char *dest, int size, const char *src);
void split_url(char *scheme, int scheme_size, char *host, int host_size, int *port, char *path,
               int path_size, const char *url);
