// The desktop window of the video output ("--set display=window"): an SDL2
// window that shows each new picture of the output as the device scans it
// out, composed with the on-screen display exactly as the display PNG is
// (video_out_compose_rgb), through an RGB24 streaming texture.
//
// SDL is used from the viewer thread only (its video calls must stay on one
// thread).  Its keyboard and mouse feed the input devices (input_dev.h).
// When no desktop is reachable the window is given up once, with a
// log line, and the output goes on headless; closing the window does the
// same.  The window never stops the appliance.
#include <SDL.h>

#include <vector>

#include "platform/host.h"
#include "platform/input_dev.h"
#include "platform/video_out.h"
#include "platform/video_out_view.h"

namespace {

struct Window {
    bool tried = false;
    bool gone = false;
    SDL_Window *win = nullptr;
    SDL_Renderer *ren = nullptr;
    SDL_Texture *tex = nullptr;
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

Window g_win;

void close_window()
{
    if (g_win.tex)
        SDL_DestroyTexture(g_win.tex);
    if (g_win.ren)
        SDL_DestroyRenderer(g_win.ren);
    if (g_win.win)
        SDL_DestroyWindow(g_win.win);
    g_win.tex = nullptr;
    g_win.ren = nullptr;
    g_win.win = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    g_win.gone = true;
}

bool open_window(int w, int h)
{
    if (g_win.tried)
        return g_win.win != nullptr;
    g_win.tried = true;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        host_log("display: no window (%s), running headless\n", SDL_GetError());
        g_win.gone = true;
        return false;
    }
    g_win.win = SDL_CreateWindow("r8126 display", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                                 SDL_WINDOW_RESIZABLE);
    if (g_win.win)
        g_win.ren = SDL_CreateRenderer(g_win.win, -1, 0);
    if (!g_win.ren) {
        host_log("display: no window (%s), running headless\n", SDL_GetError());
        close_window();
        return false;
    }
    SDL_RenderSetLogicalSize(g_win.ren, w, h);
    host_log("display: window open (%s)\n", SDL_GetCurrentVideoDriver());
    // Its keyboard and mouse drive the menus as USB devices would.
    host_input_window_attach();
    return true;
}

} // namespace

void video_out_window_show(const VideoOutFormat *f, const uint8_t *frame)
{
    if (g_win.gone || f == nullptr || frame == nullptr || !open_window(f->width, f->height))
        return;
    if (video_out_compose_rgb(f, frame, &g_win.rgb) != 0)
        return;
    if (!g_win.tex || g_win.w != f->width || g_win.h != f->height) {
        if (g_win.tex)
            SDL_DestroyTexture(g_win.tex);
        g_win.tex = SDL_CreateTexture(g_win.ren, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, f->width,
                                      f->height);
        g_win.w = f->width;
        g_win.h = f->height;
        SDL_RenderSetLogicalSize(g_win.ren, f->width, f->height);
        if (!g_win.tex)
            return;
    }
    SDL_UpdateTexture(g_win.tex, nullptr, g_win.rgb.data(), f->width * 3);
    SDL_RenderClear(g_win.ren);
    SDL_RenderCopy(g_win.ren, g_win.tex, nullptr, nullptr);
    SDL_RenderPresent(g_win.ren);
}

bool video_out_window_poll(void)
{
    if (g_win.gone)
        return false;
    if (!g_win.win)
        return true; // not open yet: opens with the first picture
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT ||
            (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) {
            host_log("display: window closed, running headless\n");
            close_window();
            return false;
        }
        switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            host_input_window_key(e.key.keysym.scancode, e.type == SDL_KEYDOWN, e.key.repeat != 0);
            break;
        case SDL_MOUSEMOTION: host_input_window_motion(e.motion.xrel, e.motion.yrel); break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            host_input_window_button(e.button.button, e.type == SDL_MOUSEBUTTONDOWN);
            break;
        default: break;
        }
    }
    return true;
}
