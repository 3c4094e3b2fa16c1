// A bare Xlib window that answers the window manager's _NET_WM_PING the way a toolkit chooses, for
// the tests of how the helper waits for a program to have read its input:
//
//   --answer qt      sends the answer to the root window for StructureNotify (and
//                    SubstructureRedirect) listeners, as Qt does
//   --answer gtk     for SubstructureNotify (and SubstructureRedirect) listeners, as GTK does
//   --answer never   lists the protocol but never answers
//
// Lines: {"event":"ready","window":XID}, then {"event":"ping"} for each ping it was sent; a
// display that can't be opened is said as {"event":"failed"}.
//
// A ping goes to the window itself and needs neither its mapping nor the window manager, so the
// window is ready once the server has it: waiting for the window manager to map it would make the
// tests of the helper's ping wait on the window manager too.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string answer = "qt";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--answer") == 0) answer = argv[i + 1];
  long mask = 0;
  if (answer == "qt")
    mask = StructureNotifyMask | SubstructureRedirectMask;
  else if (answer == "gtk")
    mask = SubstructureNotifyMask | SubstructureRedirectMask;
  else if (answer != "never")
    return 2;

  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::printf("{\"event\":\"failed\",\"why\":\"no display\"}\n");
    return 1;
  }
  const Window root = DefaultRootWindow(dpy);
  Window w = XCreateSimpleWindow(dpy, root, 50, 50, 300, 200, 0, 0, 0xFFFFFF);
  XStoreName(dpy, w, ("Pinged the " + answer + " way").c_str());
  XClassHint hint{const_cast<char*>("ping-window"), const_cast<char*>("Ping-window")};
  XSetClassHint(dpy, w, &hint);
  const Atom wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
  Atom protocols[] = {XInternAtom(dpy, "WM_DELETE_WINDOW", False), ping};
  XSetWMProtocols(dpy, w, protocols, 2);
  long pid = static_cast<long>(::getpid());
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(dpy, w);
  XSync(dpy, False);
  std::printf("{\"event\":\"ready\",\"window\":%lu}\n", w);
  std::fflush(stdout);
  for (;;) {
    XEvent e{};
    XNextEvent(dpy, &e);
    if (e.type == ClientMessage && e.xclient.message_type == wm_protocols &&
        static_cast<Atom>(e.xclient.data.l[0]) == ping && e.xclient.window == w) {
      std::printf("{\"event\":\"ping\"}\n");
      std::fflush(stdout);
      if (mask == 0) continue;
      XEvent reply = e;
      reply.xclient.window = root;
      XSendEvent(dpy, root, False, mask, &reply);
      XFlush(dpy);
    }
  }
}
