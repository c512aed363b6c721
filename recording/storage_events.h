// What the storage manager tells the folders above that listen: a drive
// came, went or failed (the FILESYS_* events of recording/filesys.h), the
// files on the drives changed (written, removed, renamed, repaired), and a
// line for the user (the rescue files found on a drive).
//
// Each listener fills the members it wants by name and leaves the others
// NULL.  Listeners are called on the storage manager's thread, in the order
// they were added, with none of its locks held.
#pragma once

struct StorageListenerOps {
    const char *name;
    void (*drive_event)(int device, int event);
    void (*files_changed)(void);
    void (*notice)(const char *text);  // copy it: the text may go after the call
};

// 0, or -1 when ops is NULL or no room is left; adding one twice keeps one.
// ops stays the caller's (a static one).
int storage_listen(const StorageListenerOps *ops);
void storage_unlisten(const StorageListenerOps *ops);

void storage_drive_event(int device, int event);
void storage_files_changed(void);
void storage_notice(const char *text);
