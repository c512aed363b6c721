// The listeners of the storage manager's events (recording/storage_events.h).
#include "recording/storage_events.h"

#include "core/listeners.h"

namespace {
// Holds the added ops; add, remove and each come from ListenerSet.
ListenerSet<const StorageListenerOps *> listeners;
} // namespace

int storage_listen(const StorageListenerOps *ops) { return listeners.add(ops); }

void storage_unlisten(const StorageListenerOps *ops) { listeners.remove(ops); }

// Each listener's member is called only when it is set. Null members are skipped, so a listener
// may take only the events it wants.
void storage_drive_event(int device, int event)
{
    listeners.each([&](const StorageListenerOps *ops) {
        if (ops->drive_event)
            ops->drive_event(device, event);
    });
}

void storage_files_changed(void)
{
    listeners.each([](const StorageListenerOps *ops) {
        if (ops->files_changed)
            ops->files_changed();
    });
}

void storage_notice(const char *text)
{
    // The same text pointer is passed to every notice callback in turn.
    listeners.each([&](const StorageListenerOps *ops) {
        if (ops->notice)
            ops->notice(text);
    });
}
