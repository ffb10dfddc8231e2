// Reads bits most significant first from a byte range; reading past the end sets a flag
// and yields zeros, so the parsers of codec headers never leave their input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes, std::size_t start_byte = 0)
        : bytes_(bytes), position_(start_byte * 8)
    {
    }

    bool ok() const { return ok_; }
    std::size_t bit_position() const { return position_; }

    // Up to 32 bits.
    std::uint32_t bits(int count)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value = value << 1 | bit();
        return value;
    }
    std::uint32_t bit()
    {
        if (position_ >= bytes_.size() * 8) {
            ok_ = false;
            return 0;
        }
        std::uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return value;
    }
    void skip(int count) { bits(count); }

    // Exp-Golomb: unsigned (ue) and signed (se). More than 31 leading zeros cannot be a
    // 32-bit value and counts as running out.
    std::uint32_t ue()
    {
        int zeros = 0;
        while (ok_ && bit() == 0)
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        if (!ok_)
            return 0;
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
    }
    std::int32_t se()
    {
        std::uint32_t code = ue();
        std::int64_t magnitude = (static_cast<std::int64_t>(code) + 1) / 2;
        return static_cast<std::int32_t>(code % 2 == 1 ? magnitude : -magnitude);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool ok_ = true;
};
