// Buffered forward reader over a file descriptor, with seeking: what the demuxers read
// their files through. Reads are made 4096 bytes at a time; header fields are taken
// byte by byte from the buffer, packet data is copied in blocks.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct AbufContext {
    uint8_t *buffer;
    int32_t bufferSize;
    uint8_t *cur; // next byte to hand out
    uint8_t *end; // end of the valid bytes
    int32_t fd;
    ssize_t (*read)(int fd, void *buffer, size_t size);
    off_t (*seek)(int fd, off_t offset, int whence);
    int64_t pos; // file offset of `end`
    int32_t eof;
    int32_t maxPacketSize;
};

inline constexpr int kAbufSize = 4096;

// 0, or -12 when the buffer cannot be allocated. flags: 0 (read).
int abuf_fdopen(AbufContext *context, int fd, int flags);
// The next byte, or 0 at the end of the file.
int abuf_get_byte(AbufContext *context);
// Bytes copied: fewer than count only at the end of the file.
int abuf_get_buffer(AbufContext *context, uint8_t *destination, int count);
uint32_t abuf_get_le16(AbufContext *context);
uint32_t abuf_get_le32(AbufContext *context);
// The new position, or -22 for a whence other than SEEK_SET or SEEK_CUR.
int64_t abuf_seek(AbufContext *context, int64_t offset, int whence);
int64_t abuf_tell(AbufContext *context);
int64_t abuf_skip(AbufContext *context, int64_t count);
int abuf_eof(const AbufContext *context);
// Frees the buffer and zeroes the context.
void abuf_close(AbufContext *context);
