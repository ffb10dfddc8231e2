// Sensor bus devices. The sensor driver opens "/dev/ssp" (one SPI write of a register
// word per ioctl) and "/dev/hi_i2c" (one register read per ioctl). Those are not real
// device files on this machine: these wrappers hand out descriptors of a virtual
// sensor whose register file tests read back. Other paths go to the real calls.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
int mpp_dev_open(const char *path, int flags);
int mpp_dev_ioctl(int fd, unsigned long request, void *arg);
int mpp_dev_close(int fd);
}

// ioctl requests of the two devices.
inline constexpr unsigned long kSspWriteWord = 3; // arg: uint32_t word, bits 23-16 bank, 15-8 address, 7-0 data
inline constexpr unsigned long kI2cRead = 3;      // arg: I2cReadRequest

struct I2cReadRequest {
    uint32_t dev_addr;       // low byte: device address
    uint32_t reg_addr;
    uint32_t reg_addr_bytes;
    uint32_t data;           // filled by the device
    uint32_t data_bytes;
};
static_assert(sizeof(I2cReadRequest) == 5 * 4);

namespace mpp::sensor_bus {

// The virtual sensor's SPI register file: registers 0x000-0xFFF (bank << 8 | address).
uint8_t ssp_register(unsigned reg);
std::vector<uint32_t> ssp_writes(); // every word written, in order
void clear(); // forgets the writes, zeroes the SPI registers, I2C registers back to power-on
// Registers read over I2C: device address (low byte), register address -> byte.
void set_i2c_register(uint8_t dev_addr, uint16_t reg, uint8_t value);
// Makes opening a device path fail (as if the device node were missing).
void set_device_present(bool ssp_present, bool i2c_present);

} // namespace mpp::sensor_bus
