/*
 * Serves single bytes, little-endian integers and blocks from a file descriptor through one buffer
 * that refill loads. The state kept between calls is the unread span from cur to end, and pos, the
 * file offset of end, so the reader's own position is pos - (end - cur). abuf_fdopen must come
 * first and abuf_close last. A read that brings nothing sets eof, which stays set until abuf_seek
 * clears it.
 */
#include "stream_abuf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void refill(AbufContext *c)
{
    // Unread bytes must be used up first, since a new read overwrites the buffer from its start.
    if (c->cur < c->end || c->eof)
        return;
    ssize_t n = c->read(c->fd, c->buffer, static_cast<size_t>(c->bufferSize));
    if (n > 0) {
        c->pos += n;
        c->cur = c->buffer;
        c->end = c->buffer + n;
    } else {
        c->eof = 1;
    }
}

} // namespace

int abuf_fdopen(AbufContext *context, int fd, int flags)
{
    (void)flags;
    std::memset(context, 0, sizeof *context);
    context->buffer = static_cast<uint8_t *>(std::malloc(kAbufSize));
    if (context->buffer == nullptr)
        return -12;
    context->bufferSize = kAbufSize;
    context->maxPacketSize = kAbufSize;
    context->cur = context->end = context->buffer;
    context->fd = fd;
    context->read = ::read;
    context->seek = ::lseek;
    return 0;
}

int abuf_get_byte(AbufContext *context)
{
    refill(context);
    if (context->cur >= context->end)
        return 0;
    return *context->cur++;
}

int abuf_get_buffer(AbufContext *context, uint8_t *destination, int count)
{
    int copied = 0;
    // With 100 bytes buffered and 10000 wanted, the 100 are copied first, the other 9900 are asked
    // for directly, and once fewer than 4096 are missing the rest goes through refill.
    while (copied < count) {
        if (context->cur < context->end) {
            int n = static_cast<int>(std::min<std::ptrdiff_t>(context->end - context->cur, count - copied));
            std::memcpy(destination + copied, context->cur, static_cast<size_t>(n));
            context->cur += n;
            copied += n;
            continue;
        }
        if (context->eof)
            break;
        if (count - copied >= context->bufferSize) {
            // A large block goes straight into the destination, not through the buffer.
            ssize_t n = context->read(context->fd, destination + copied, static_cast<size_t>(count - copied));
            if (n <= 0) {
                context->eof = 1;
                break;
            }
            context->pos += n;
            copied += static_cast<int>(n);
            continue;
        }
        refill(context);
    }
    return copied;
}

uint32_t abuf_get_le16(AbufContext *context)
{
    // Kept in a local because C++ leaves the evaluation order of the operands of | open, and the
    // low byte must be taken first.
    uint32_t low = static_cast<uint32_t>(abuf_get_byte(context));
    return low | static_cast<uint32_t>(abuf_get_byte(context)) << 8;
}

uint32_t abuf_get_le32(AbufContext *context)
{
    uint32_t low = abuf_get_le16(context);
    return low | abuf_get_le16(context) << 16;
}

int64_t abuf_seek(AbufContext *context, int64_t offset, int whence)
{
    int64_t current = context->pos - (context->end - context->cur);
    int64_t target;
    if (whence == SEEK_SET) {
        target = offset;
    } else if (whence == SEEK_CUR) {
        // abuf_tell ends here, so asking for the position leaves eof as it is.
        if (offset == 0)
            return current;
        target = current + offset;
    } else {
        return -22;
    }
    int64_t buffered_start = context->pos - (context->end - context->buffer);
    if (target >= buffered_start && target <= context->pos) {
        context->cur = context->buffer + (target - buffered_start);
    } else {
        context->cur = context->end = context->buffer;
        // Offsets are 64-bit throughout: recordings may pass 2 GiB.
        context->seek(context->fd, static_cast<off_t>(target), SEEK_SET);
        context->pos = target;
    }
    context->eof = 0;
    return target;
}

int64_t abuf_tell(AbufContext *context) { return abuf_seek(context, 0, SEEK_CUR); }

int64_t abuf_skip(AbufContext *context, int64_t count) { return abuf_seek(context, count, SEEK_CUR); }

int abuf_eof(const AbufContext *context) { return context->eof; }

// The descriptor stays open for its owner. Zeroing leaves a null buffer, so a second close frees
// nothing.
void abuf_close(AbufContext *context)
{
    std::free(context->buffer);
    std::memset(context, 0, sizeof *context);
}
