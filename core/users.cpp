// Users and permission levels over the live settings block.

#include "core/users.h"

#include <strings.h>

#include <cstring>

#include "core/log.h"

namespace {
// The position of each name is its level, from "None" at 0 to "Demo" at 6, so get_permission
// returns the index it matches and permission_name indexes directly.
const char *const level_names[] = {"None",          "Stream View", "Camera Control",
                                   "Stream Control", "Stream Config", "Admin", "Demo"};

// Records are terminated by the settings validation, but a name may still
// fill all 20 bytes in a block written directly.
bool name_is(const UserRecord &u, const char *user)
{
    // A name longer than the field can never match; otherwise the prefix must agree and the field
    // must end there, so "bob" matches a record "bob" but not "bobby", because Name[3] must be 0.
    size_t n = std::strlen(user);
    return n <= sizeof u.Name && std::strncmp(u.Name, user, sizeof u.Name) == 0 &&
           (n == sizeof u.Name || u.Name[n] == 0);
}
} // namespace

const char *permission_name(int level)
{
    return level >= 0 && level <= PERM_DEMO ? level_names[level] : nullptr;
}

int get_permission(const char *name)
{
    for (int i = 0; name && i <= PERM_DEMO; i++)
        if (strcasecmp(name, level_names[i]) == 0)
            return i;
    log_printf("%s: unknown permission %s\n", __func__, name ? name : "(null)");
    return 0;
}

int get_user_permission(const char *user)
{
    const ParamBlock *p = get_params();
    // Only a NULL or empty name gets the guest level; a named user with no record gets 0.
    if (!user || !*user)
        return (int)p->GuestPermission;
    for (const UserRecord &u : p->User)
        if (name_is(u, user))
            return (int)u.Permission;
    return 0;
}

int get_user_index(const char *user)
{
    if (!user || !*user)
        return -1;
    const ParamBlock *p = get_params();
    for (int i = 0; i < PARAM_USER_COUNT; i++)
        if (name_is(p->User[i], user))
            return i;
    return -1;
}

const char *get_user_password(const char *user)
{
    if (!user || !*user)
        return nullptr;
    for (const UserRecord &u : get_params()->User)
        if (name_is(u, user))
            return u.Password;
    return nullptr;
}

int user_has_permission(const char *user, const char *level_name)
{
    // Levels compare as numbers: a "Stream Control" user (3) asked for "camera control" (2) gives
    // 1.
    return get_user_permission(user) >= get_permission(level_name) ? 1 : 0;
}

void check_user_permissions(void)
{
    ParamBlock *p = get_params();
    if (p->GuestPermission == PERM_ADMIN)
        return;
    // A named record above PERM_STREAM_CONFIG, which is Admin or Demo, counts as an administrator;
    // records with an empty name are ignored.
    for (const UserRecord &u : p->User)
        if (u.Name[0] && u.Permission > PERM_STREAM_CONFIG)
            return;
    log_printf("%s: no users are admin, forcing guest\n", __func__);
    // This writes the live settings block, so the change lasts as long as that block does.
    p->GuestPermission = PERM_ADMIN;
}
