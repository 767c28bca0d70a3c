// Starts a program and measures, from the outside and the same way for any program, how long its
// window takes to show a page: the time from the start of the process until the X server holds a
// top-level window of that title whose picture has at least MIN_BRIGHT bright pixels (the text
// and images of a page on a dark background) but is not mostly bright (a window still showing
// the toolkit's light default background does not count). Then ends the program and reads its
// peak resident memory from the kernel's accounting of the process (the UI process only, not its
// helpers).
//   gtk_paint_probe TITLE MIN_BRIGHT TIMEOUT_SECONDS PROGRAM [ARGUMENTS...]
// Prints "paint_ms=... peak_rss_kb=..." on success; exits 1 when the page never showed.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

// A viewable window named `title` among the root's children and grandchildren.
Window find_window(Display* display, Window parent, const char* title, int depth) {
    Window root_return = 0;
    Window parent_return = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            XWindowAttributes attributes;
            if (std::strcmp(name, title) == 0 &&
                XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable)
                found = children[i];
            XFree(name);
        }
        if (!found && depth > 0)
            found = find_window(display, children[i], title, depth - 1);
    }
    if (children)
        XFree(children);
    return found;
}

// The bright pixels among every other pixel of every other row, or -1 when more than a quarter
// of them are bright.
long bright_pixels(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return 0;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image)
        return 0;
    long bright = 0;
    long sampled = 0;
    for (int y = 0; y < image->height; y += 2) {
        for (int x = 0; x < image->width; x += 2) {
            ++sampled;
            const unsigned long pixel = XGetPixel(image, x, y);
            const unsigned long red = (pixel >> 16) & 0xff;
            const unsigned long green = (pixel >> 8) & 0xff;
            const unsigned long blue = pixel & 0xff;
            if ((red * 299 + green * 587 + blue * 114) / 1000 > 128)
                ++bright;
        }
    }
    XDestroyImage(image);
    return bright * 4 > sampled ? -1 : bright;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: gtk_paint_probe TITLE MIN_BRIGHT TIMEOUT_SECONDS PROGRAM [ARGS...]\n");
        return 2;
    }
    const char* title = argv[1];
    const long min_bright = std::atol(argv[2]);
    const auto timeout = std::chrono::seconds(std::atol(argv[3]));
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "gtk_paint_probe: no display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    double paint_ms = -1;
    while (std::chrono::steady_clock::now() - start < timeout) {
        const Window window = find_window(display, DefaultRootWindow(display), title, 2);
        if (window && bright_pixels(display, window) >= min_bright) {
            paint_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            break;
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "gtk_paint_probe: %s ended before its page showed\n", argv[4]);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    kill(child, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    XCloseDisplay(display);
    if (paint_ms < 0) {
        std::fprintf(stderr, "gtk_paint_probe: no page showed within the time-out\n");
        return 1;
    }
    std::printf("paint_ms=%.1f peak_rss_kb=%ld\n", paint_ms, usage.ru_maxrss);
    return 0;
}
