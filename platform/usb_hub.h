// The board's USB hub on the PC: its usbfs device node and the control
// transfers that usb_hub_port_power sends it.
//
// The node "/dev/usbdev1.2" is a file under the root holding the hub's
// 18-byte device descriptor (class 9, USB 2.00), made when it is first
// opened.  Control transfers to it are answered here as the hub answers
// them: its hub descriptor (4 ports with power switched per port), each
// port's status word (power, and a connected, enabled high-speed device
// while a drive is plugged into the port) and the PORT_POWER feature, which
// takes the drive on the port away and brings it back through the storage
// layer (platform/storage.h).  Anything else stalls (EPIPE).  A node that
// is not the hub's answers no transfer at all (ENOTTY): nothing here ever
// reaches a device of the machine.
#pragma once

#include <linux/usbdevice_fs.h>

#define HOST_USB_HUB_NODE "/dev/usbdev1.2"
#define HOST_USB_HUB_PORTS 4

// Opens a usbfs node read-write (close-on-exec): the descriptor, or -1
// with errno.
int host_usbfs_open(const char *board_path);
// USBDEVFS_CONTROL on an open node: the bytes transferred, or -1 with
// errno.
int host_usbfs_control(int fd, struct usbdevfs_ctrltransfer *ctrl);
