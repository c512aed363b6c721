// Stand-in for the setup, file management, overlays and diagnostics pages
// until their module is built: each page says it has nothing to offer.

#include "ui/ui.h"

static void no_options(Ui *ui) { ui_message_box(ui, ui_text(313)); }

void show_overlays_menu(Ui *ui) { no_options(ui); }
void toggle_secondary_overlay(Ui *ui, int slot)
{
    (void)slot;
    no_options(ui);
}
int ui_active_secondary_overlay(int *x, int *y)
{
    (void)x;
    (void)y;
    return 0;
}
void ui_move_secondary_overlay(int x, int y)
{
    (void)x;
    (void)y;
}

#include "core/log.h"

// Overlay images and texts that live on a drive: the overlays pages load
// them again when a drive comes.
void reload_overlays(int device) { log_printf("%s: device=%d\n", __func__, device); }
