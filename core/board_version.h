// The versions the board reports about itself: the running firmware's build
// number and image date, and the boot loader's version.  The web's System
// page (the FirmwareBuild, FirmwareVersion and BootloaderVersion settings)
// and the on-screen System Information both print these, so the two always
// agree.  Safe from any thread: they read words set once at start-up.
#pragma once

#include <cstddef>

// The build number of the running firmware ("2014").
int board_firmware_build(void);
// The build time of the image the board runs (the header at the kernel
// region, or the alternate image's in safe boot) as "%04d %02d%02d %02d%02d",
// or "Firmware invalid" when the flash holds none.  Returns text.
const char *board_firmware_date(char *text, size_t size);
// The boot loader's version "major.minor.patch"; a boot loader that stores
// no version word is 1.0.0.  Returns text.
const char *board_bootloader_version(char *text, size_t size);
