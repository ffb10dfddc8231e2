/*
 * Wraps the big-endian stores as linkable functions that return the buffer's start.
 */
#include "byte_order.h"

extern "C" unsigned char *copy_16bits(unsigned char *buf, unsigned int value)
{
    store_be16(buf, static_cast<uint16_t>(value));
    return buf;
}

unsigned char *copy_32bits(unsigned char *buf, uint32_t value)
{
    store_be32(buf, value);
    return buf;
}
