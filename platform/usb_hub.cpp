// The board's USB hub (see usb_hub.h).
//
// Owns the ports' power switches (on at start, as the hub powers up).  A
// port's status word is made from its switch and from the storage layer's
// drive on the port at the time of the request, so a drive inserted or
// removed by hand shows at once.
#include "platform/usb_hub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/host.h"
#include "platform/storage.h"

namespace {

// Port status bits (USB 2.0, 11.24.2.7).
constexpr uint16_t kConnected = 0x1, kEnabled = 0x2, kPower = 0x100, kHighSpeed = 0x400;
constexpr uint16_t kPortPowerFeature = 8;

// Device descriptor: USB 2.00, class 9 (hub), single transaction
// translator, 64-byte control endpoint, one configuration.
const uint8_t kDeviceDescriptor[18] = {18, 1, 0x00, 0x02, 9, 0, 1, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0, 0, 1};
// Hub descriptor: 4 ports, power switched and over-current reported per
// port, 100 ms from power on to power good, no removable-device bits.
const uint8_t kHubDescriptor[9] = {9, 0x29, HOST_USB_HUB_PORTS, 0x09, 0x00, 50, 100, 0x00, 0xff};

std::mutex g_lock; // the node's making and the switches
std::atomic<bool> g_power[HOST_USB_HUB_PORTS + 1] = {true, true, true, true, true};

bool is_hub(int fd)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(host_path(HOST_USB_HUB_NODE).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

int copy_out(struct usbdevfs_ctrltransfer *c, const void *bytes, size_t n)
{
    if (c->wLength && !c->data) {
        errno = EFAULT;
        return -1;
    }
    n = n < c->wLength ? n : c->wLength;
    memcpy(c->data, bytes, n);
    return int(n);
}

int stall()
{
    errno = EPIPE;
    return -1;
}

} // namespace

int host_usbfs_open(const char *board_path)
{
    std::string path = host_path(board_path);
    if (strcmp(board_path, HOST_USB_HUB_NODE) == 0) {
        std::lock_guard<std::mutex> g(g_lock);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                bool ok = write(fd, kDeviceDescriptor, sizeof kDeviceDescriptor) == ssize_t(sizeof kDeviceDescriptor);
                close(fd);
                if (!ok)
                    unlink(path.c_str());
            }
        }
    }
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

int host_usbfs_control(int fd, struct usbdevfs_ctrltransfer *c)
{
    if (!c) {
        errno = EFAULT;
        return -1;
    }
    if (!is_hub(fd)) {
        errno = ENOTTY;
        return -1;
    }
    int port = c->wIndex;
    bool port_ok = port >= 1 && port <= HOST_USB_HUB_PORTS;
    switch (c->bRequestType << 8 | c->bRequest) {
    case 0xA006: // GET_DESCRIPTOR, hub class
        if (c->wValue >> 8 != 0x29)
            return stall();
        return copy_out(c, kHubDescriptor, sizeof kHubDescriptor);
    case 0x2303: // SET_FEATURE, port
    case 0x2301: // CLEAR_FEATURE, port
        if (!port_ok || c->wValue != kPortPowerFeature)
            return stall();
        {
            bool on = c->bRequest == 3;
            std::lock_guard<std::mutex> g(g_lock);
            if (g_power[port].exchange(on) != on)
                storage_port_power(port, on ? 1 : 0);
        }
        return 0;
    case 0xA300: { // GET_STATUS, port: status word and change word
        if (!port_ok)
            return stall();
        uint16_t status = 0;
        if (g_power[port].load()) {
            status |= kPower;
            if (storage_port_present(port))
                status |= kConnected | kEnabled | kHighSpeed;
        }
        uint8_t words[4] = {uint8_t(status), uint8_t(status >> 8), 0, 0};
        return copy_out(c, words, sizeof words);
    }
    default:
        return stall();
    }
}
