// Users and permission levels: the ten UserRecords and GuestPermission in the
// settings block, the level names, and the rule that an appliance without an
// administrator lets guests administer it.  Used by the web authentication,
// the RTSP user database and the settings validation.
#pragma once

#include "core/params.h"

// "None" .. "Demo"; NULL above 6.
const char *permission_name(int level);
// The level whose name matches regardless of case; 0 for an unknown name.
int get_permission(const char *name);
// GuestPermission for a NULL or empty name; the first record whose name is
// equal (case-sensitive); 0 when none is.
int get_user_permission(const char *user);
// The index of the first record with that name; -1 when none (or empty).
int get_user_index(const char *user);
// The password of the first record with that name; NULL when none.
const char *get_user_password(const char *user);
int user_has_permission(const char *user, const char *level_name);
void check_user_permissions(void);
