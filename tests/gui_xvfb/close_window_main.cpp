// Asks every top-level window of the display to close, as a window manager does: a
// WM_DELETE_WINDOW client message.
#include <cstdio>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  // A window manager asks for a close by protocol: the message's type is WM_PROTOCOLS and its
  // first data item names WM_DELETE_WINDOW.
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  int sent = 0;
  for (unsigned int i = 0; i < count; ++i) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = children[i];
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(del);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(display, children[i], False, NoEventMask, &event);
    ++sent;
  }
  if (children != nullptr) XFree(children);
  XSync(display, False);
  XCloseDisplay(display);
  // The number counts requests sent, not windows that closed.
  std::printf("%d\n", sent);
  return 0;
}
