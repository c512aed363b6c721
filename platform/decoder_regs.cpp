// The emulated register file of the analog video decoder (see
// platform/decoder_regs.h).  One process-wide file under a mutex: the capture
// thread writes it and the settings layer may read it concurrently.
#include "platform/decoder_regs.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;
uint8_t g_regs[256];
int g_writes[256];

bool addressed(int match_type, int match_addr, uint32_t reg)
{
    return match_type == DECODER_CHIP_MATCH_I2C_ADDR && match_addr == DECODER_I2C_ADDRESS &&
           reg <= 0xFF;
}

} // namespace

int DecoderRegs_write(int match_type, int match_addr, uint32_t reg, uint64_t value)
{
    if (!addressed(match_type, match_addr, reg) || value > 0xFF)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(g_lock);
    g_regs[reg] = (uint8_t)value;
    g_writes[reg]++;
    return 0;
}

int DecoderRegs_read(int match_type, int match_addr, uint32_t reg, uint64_t *value)
{
    if (!addressed(match_type, match_addr, reg) || value == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(g_lock);
    *value = g_regs[reg];
    return 0;
}

void DecoderRegs_reset(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    memset(g_regs, 0, sizeof g_regs);
    memset(g_writes, 0, sizeof g_writes);
}

int DecoderRegs_writeCount(uint32_t reg)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return reg <= 0xFF ? g_writes[reg] : 0;
}
