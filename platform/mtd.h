// The NOR flash device of the host: a 16 MiB file under the root standing for
// /dev/mtd0.  Erase sets whole 128 KiB blocks to 0xFF; a write can only clear
// bits (the stored byte becomes old AND new), as on NOR flash.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#define MTD_DEV_SIZE 0x1000000u
#define MTD_DEV_ERASE_SIZE 0x20000u

// Creates the erased flash file (all 0xFF) when missing.  0 or -1.
int mtd_dev_create(const std::string &path);
int mtd_dev_open(const std::string &path);
void mtd_dev_close(int fd);
ssize_t mtd_dev_pread(int fd, void *buf, size_t len, uint32_t offset);
// Programs bytes: old AND new.  Writes beyond the device are refused (-1, EINVAL).
ssize_t mtd_dev_pwrite(int fd, const void *buf, size_t len, uint32_t offset);
// Erases [start, start+len): both must be multiples of the erase size.
int mtd_dev_erase(int fd, uint32_t start, uint32_t len);
// Makes what was programmed and erased durable (fdatasync of the file); a
// board's MTD driver is synchronous and needs no such step.  0 or -1.
int mtd_dev_sync(int fd);
