// The global environment block.

#include "core/board.h"

#include <cstring>
#include <new>

Board board;

void board_reset(void)
{
    // Every member is plain data or a lock-free atomic: zero bytes are their
    // zero values.
    std::memset(static_cast<void *>(&board), 0, sizeof board);
    board.name = "main";
    pthread_mutex_init(&board.log.lock, nullptr);
}
