// The LED server and the gpio-LED device layer. Only the LED server thread drives the
// per-LED operations, so a select request and the operation after it never interleave.
#pragma once

#include <cstdint>

// The device: open keeps the descriptor (-1 on failure); close releases it once.
int gpioled_open();
void gpioled_close();

// Every device function prints "Init API first!" and returns -3 while the device is not
// open; otherwise 0 or the device's error.
int gpioled_led_operation(int operation, int led); // select the LED, then the operation's request
int gpioled_write(int value);
int gpioled_read_a(int *value);
int gpioled_read_b(int *value);
int gpioled_command();
int gpioled_select(int led);
int gpioled_set_config(const void *record); // a null record prints "Set io err!!" and gives -2
int gpioled_led_write(int led, int value);
int gpioled_configure(const char *name, int led, uint8_t p1, uint8_t p2, uint8_t p3);

// Runs one command of a served connection: an LED below 6 gets the operation (0 to 4;
// other operations do nothing), a higher LED is logged.
void led_server_run_command(uint32_t operation, uint32_t led);

// Opens the device and starts the LED server thread on "/tmp/led.sck" (detached). The
// process exits with status 255 when the socket cannot be created.
void led_server_start();
void led_deinit();
