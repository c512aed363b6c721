// Raw NOR flash access (/dev/mtd0) and the flash map.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#define FLASH_SIZE 0x1000000u
#define FLASH_ERASE_BLOCK 0x20000u
#define FLASH_BOOTLOADER_VERSION 0x000100u
#define FLASH_BOARD_INFO 0x01FFF0u
#define FLASH_SERIAL_NUMBER 0x01FFFCu
#define FLASH_SETTINGS 0x020000u
#define FLASH_SETTINGS_SIZE 0x040000u
#define FLASH_WIFI_ARCHIVE 0x060000u
#define FLASH_ACCESS_LOG0 0x820000u
#define FLASH_ACCESS_LOG1 0x840000u
#define FLASH_KERNEL 0x860000u
#define FLASH_CUSTOM_WEB 0xFE0000u
#define BOOTLOADER_NO_VERSION 0xE3A0C000u
#define SERIAL_NUMBER_MAX 999999u

int mtd_open(void);
void mtd_close(void);
// Positional reads and writes: safe from any thread on the shared descriptor.
ssize_t mtd_read(void *buffer, uint32_t offset, size_t length);
ssize_t mtd_write(const void *buffer, uint32_t offset, size_t length);
int mtd_erase_block(uint32_t offset, size_t length);
// Makes every earlier write and erase durable.  0, or a negative errno.
int mtd_sync(void);

// Board information (16 bytes at 0x1FFF0) into board; the serial number.
int flash_read_board_info(void);
uint32_t get_bootloader_version(void);
// NULL on success, else the refusal text.
const char *set_serial_number(uint32_t number);
