/*
 * Runs a private X server as a child process and draws solid rectangles on it through a separate
 * client connection. The server reports its display number through a pipe, and that number becomes
 * the display string which both the painter and the code under test connect to. Check `running()`
 * before using the display and `ok()` before drawing. Declare the server before its painters, so
 * that they disconnect before it is stopped.
 */
#pragma once
// An Xvfb server the test starts itself (-displayfd, stopped by its PID, bounded waits), and
// a plain Xlib window that draws known rectangles on it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vovere::media::testing {

class Xvfb {
 public:
  // `extra` adds server arguments, such as "-extension", "MIT-SHM".
  explicit Xvfb(std::vector<std::string> extra = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                  "-screen",   "0",          "1920x1080x24",
                                  "-nolisten", "tcp",        "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      // The pipe is close-on-exec; clearing the flag on the write end lets the server inherit it.
      fcntl(fds[1], F_SETFD, 0);
      const int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      // Leaves without running the test program's exit handlers in the child.
      _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      // The parent has closed its write end, so a child that dies early, such as after a failed
      // exec, gives end of file here instead of a 20 s wait.
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    // The bytes "99" before the newline become ":99"; with no bytes the display stays empty and
    // running() is false.
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() { stop(SIGTERM); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // Ends the server and waits for it (at most 5 s, then SIGKILL).
  void stop(int signal = SIGTERM) {
    // Makes a second stop harmless, and keeps -1 away from kill, where it would address every
    // process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Zero means the child still runs; its PID or an error ends the loop.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A full-screen override-redirect window on its own connection.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    // Replaces Xlib's process exit for this connection, so losing the server doesn't end the test
    // program.
    XSetIOErrorExitHandler(
        dpy_, [](Display*, void*) {}, nullptr);
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(dpy_, screen);
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1920, 1080, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    gc_ = XCreateGC(dpy_, window_, 0, nullptr);
    XMapRaised(dpy_, window_);
    XSync(dpy_, False);
  }
  ~Painter() { close(); }
  void close() {
    if (dpy_ == nullptr) return;
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }
  bool ok() const { return dpy_ != nullptr; }
  void fill(int x, int y, unsigned w, unsigned h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Packs the colour as 0xRRGGBB for the 24-bit screen: (220, 40, 40) becomes 0xDC2828.
    XSetForeground(dpy_, gc_, (static_cast<unsigned long>(r) << 16) | (g << 8) | b);
    XFillRectangle(dpy_, window_, gc_, x, y, w, h);
    // Waits until the server has handled the fill, so a capture made afterwards can see it.
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
};

}  // namespace vovere::media::testing
