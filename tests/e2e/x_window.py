#!/usr/bin/env python3
"""Plays a window manager's and a desktop panel's part for the window tests, through libX11.
DISPLAY and XAUTHORITY come from the environment.

  x_window.py close <window id>      asks the window to close as a close button does
                                     (WM_DELETE_WINDOW under WM_PROTOCOLS)
  x_window.py move <window id> <x> <y>   moves its top-left corner, as a drag would
  x_window.py drag <x> <y> <to x> <to y>   presses the left button at a screen point, moves the
                                     pointer in steps to the other and lets go (XTest: a real
                                     pointer, as a hand on a mouse)
  x_window.py click <x> <y> <button>   moves the pointer to a screen point and clicks a button
                                     there (1 left, 2 middle, 3 right; XTest as above)
  x_window.py tray-host              owns the system-tray selection of screen 0 and announces
                                     it until stopped; docks nothing; prints "ready"
  x_window.py tray-panel             a desktop panel with a tray: owns the selection as above and
                                     docks each icon that asks, in a 24x24 slot at the screen's
                                     top-right corner; prints "ready", then "docked <x> <y>" (the
                                     slot's middle on the screen) for each icon
  x_window.py popups                 prints "<id> <x> <y> <width> <height>" for each shown pop-up
                                     (a mapped top-level window that bypasses the window manager:
                                     menus, tooltips)
  x_window.py keys <key>...          presses and lets go of each key in turn (XTest), e.g. F9
  x_window.py hold-keys [<key>...]   another program holding the keys system-wide (grabs on the
                                     root window, no modifiers) until stopped; prints
                                     "ready <DISPLAY> <XAUTHORITY>" once it holds them all
"""
import ctypes
import sys
import time

CLIENT_MESSAGE = 33
CURRENT_TIME = 0
STRUCTURE_NOTIFY_MASK = 1 << 17


class ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def xlib():
    x = ctypes.CDLL("libX11.so.6")
    display, window, atom = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong
    x.XOpenDisplay.restype = display
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = window
    x.XDefaultRootWindow.argtypes = [display]
    x.XCreateSimpleWindow.restype = window
    x.XCreateSimpleWindow.argtypes = [display, window] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    x.XInternAtom.restype = atom
    x.XInternAtom.argtypes = [display, ctypes.c_char_p, ctypes.c_int]
    x.XSetSelectionOwner.argtypes = [display, atom, window, ctypes.c_ulong]
    x.XGetSelectionOwner.restype = window
    x.XGetSelectionOwner.argtypes = [display, atom]
    x.XSendEvent.argtypes = [display, window, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XMoveWindow.argtypes = [display, window, ctypes.c_int, ctypes.c_int]
    x.XFlush.argtypes = [display]
    x.XCloseDisplay.argtypes = [display]
    return x


def client_message(window: int, message_type: int, *data: int) -> Event:
    event = Event()
    event.client.type = CLIENT_MESSAGE
    event.client.window = window
    event.client.message_type = message_type
    event.client.format = 32
    for i, value in enumerate(data):
        event.client.data[i] = value
    return event


def close(x, display, window: int) -> int:
    protocols = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event = client_message(window, protocols, x.XInternAtom(display, b"WM_DELETE_WINDOW", 0), CURRENT_TIME)
    return 0 if x.XSendEvent(display, window, 0, 0, ctypes.byref(event)) else 1


def move(x, display, window: int, left: int, top: int) -> int:
    x.XMoveWindow(display, window, left, top)
    return 0


def xtest(x):
    xtst = ctypes.CDLL("libXtst.so.6")
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    return xtst


def click(x, display, left: int, top: int, button: int) -> int:
    xtst = xtest(x)
    xtst.XTestFakeMotionEvent(display, -1, left, top, CURRENT_TIME)
    x.XSync(display, 0)
    time.sleep(0.2)  # the pointer is over the page before the press
    xtst.XTestFakeButtonEvent(display, button, 1, CURRENT_TIME)
    x.XSync(display, 0)
    time.sleep(0.1)
    xtst.XTestFakeButtonEvent(display, button, 0, CURRENT_TIME)
    x.XSync(display, 0)
    return 0


def drag(x, display, left: int, top: int, to_left: int, to_top: int) -> int:
    xtst = xtest(x)

    def step(px: int, py: int) -> None:
        xtst.XTestFakeMotionEvent(display, -1, px, py, CURRENT_TIME)
        x.XSync(display, 0)
        time.sleep(0.03)

    step(left, top)
    xtst.XTestFakeButtonEvent(display, 1, 1, CURRENT_TIME)
    x.XSync(display, 0)
    time.sleep(0.3)  # the press reaches the page and the shell before the pointer moves on
    steps = 20
    for i in range(1, steps + 1):
        step(left + (to_left - left) * i // steps, top + (to_top - top) * i // steps)
    time.sleep(0.2)
    xtst.XTestFakeButtonEvent(display, 1, 0, CURRENT_TIME)
    x.XSync(display, 0)
    return 0


SYSTEM_TRAY_REQUEST_DOCK = 0
XEMBED_EMBEDDED_NOTIFY = 0
TRAY_SLOT = 24


def own_tray_selection(x, display):
    """Takes the system-tray selection and tells the clients; the owner window, or None."""
    root = x.XDefaultRootWindow(display)
    owner = x.XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0)
    selection = x.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)
    x.XSetSelectionOwner(display, selection, owner, CURRENT_TIME)
    if x.XGetSelectionOwner(display, selection) != owner:
        print("another tray host owns the selection", file=sys.stderr)
        return None
    event = client_message(root, x.XInternAtom(display, b"MANAGER", 0), CURRENT_TIME, selection, owner)
    x.XSendEvent(display, root, 0, STRUCTURE_NOTIFY_MASK, ctypes.byref(event))
    x.XFlush(display)
    return owner


def tray_host(x, display) -> int:
    if own_tray_selection(x, display) is None:
        return 1
    print("ready", flush=True)
    while True:
        time.sleep(3600)


def tray_panel(x, display) -> int:
    owner = own_tray_selection(x, display)
    if owner is None:
        return 1
    root = x.XDefaultRootWindow(display)
    x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x.XReparentWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
    x.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
    x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    opcode = x.XInternAtom(display, b"_NET_SYSTEM_TRAY_OPCODE", 0)
    xembed = x.XInternAtom(display, b"_XEMBED", 0)
    width = x.XDisplayWidth(display, 0)
    docked = 0
    print("ready", flush=True)
    event = Event()
    while True:
        x.XNextEvent(display, ctypes.byref(event))
        message = event.client
        if message.type != CLIENT_MESSAGE or message.message_type != opcode or message.data[1] != SYSTEM_TRAY_REQUEST_DOCK:
            continue
        icon = message.data[2]
        left = width - TRAY_SLOT * (docked + 1)
        slot = x.XCreateSimpleWindow(display, root, left, 0, TRAY_SLOT, TRAY_SLOT, 0, 0, 0)
        x.XReparentWindow(display, icon, slot, 0, 0)
        x.XResizeWindow(display, icon, TRAY_SLOT, TRAY_SLOT)
        x.XMapWindow(display, icon)
        x.XMapRaised(display, slot)
        # The version this embedder speaks (0) and the slot that now holds the icon.
        notify = client_message(icon, xembed, CURRENT_TIME, XEMBED_EMBEDDED_NOTIFY, 0, slot, 0)
        x.XSendEvent(display, icon, 0, 0, ctypes.byref(notify))
        x.XSync(display, 0)
        docked += 1
        print(f"docked {left + TRAY_SLOT // 2} {TRAY_SLOT // 2}", flush=True)


class WindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int),
        ("y", ctypes.c_int),
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("border_width", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p),
        ("root", ctypes.c_ulong),
        ("window_class", ctypes.c_int),
        ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int),
        ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int),
        ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int),
        ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


IS_VIEWABLE = 2


def popups(x, display) -> int:
    window = ctypes.c_ulong
    x.XQueryTree.argtypes = [ctypes.c_void_p, window, ctypes.POINTER(window), ctypes.POINTER(window),
                             ctypes.POINTER(ctypes.POINTER(window)), ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, window, ctypes.POINTER(WindowAttributes)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
    # A window may go between the listing and the look at it: that one is left out.
    handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda _d, _e: 0)
    x.XSetErrorHandler(handler)
    root, parent, children, count = window(), window(), ctypes.POINTER(window)(), ctypes.c_uint()
    if not x.XQueryTree(display, x.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                        ctypes.byref(children), ctypes.byref(count)):
        return 1
    for i in range(count.value):
        a = WindowAttributes()
        if not x.XGetWindowAttributes(display, children[i], ctypes.byref(a)):
            continue
        if a.map_state == IS_VIEWABLE and a.override_redirect:
            print(f"{children[i]:#x} {a.x} {a.y} {a.width} {a.height}")
    if children:
        x.XFree(children)
    return 0


def keycode(x, display, name: str) -> int:
    x.XStringToKeysym.restype = ctypes.c_ulong
    x.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    code = x.XKeysymToKeycode(display, x.XStringToKeysym(name.encode()))
    if not code:
        raise SystemExit(f"no key {name}")
    return code


def keys(x, display, names: list[str]) -> int:
    xtst = ctypes.CDLL("libXtst.so.6")
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    for name in names:
        code = keycode(x, display, name)
        xtst.XTestFakeKeyEvent(display, code, 1, CURRENT_TIME)
        xtst.XTestFakeKeyEvent(display, code, 0, CURRENT_TIME)
        x.XSync(display, 0)
    return 0


def hold_keys(x, display, names: list[str]) -> int:
    import os

    refused = []
    handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

    def on_error(_display, _event):  # a grab refused: another client holds the key
        refused.append(True)
        return 0

    handler = handler_type(on_error)
    x.XSetErrorHandler.argtypes = [handler_type]
    x.XSetErrorHandler(handler)
    x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    root = x.XDefaultRootWindow(display)
    for name in names:
        x.XGrabKey(display, keycode(x, display, name), 0, root, 1, 1, 1)
    x.XSync(display, 0)
    if refused:
        print("another program holds a key", file=sys.stderr)
        return 1
    print(f"ready {os.environ['DISPLAY']} {os.environ.get('XAUTHORITY', '')}", flush=True)
    while True:
        time.sleep(3600)


def main(args: list[str]) -> int:
    x = xlib()
    display = x.XOpenDisplay(None)
    if not display:
        print("cannot open the display", file=sys.stderr)
        return 1
    if args[:1] == ["close"] and len(args) == 2:
        result = close(x, display, int(args[1], 0))
    elif args[:1] == ["move"] and len(args) == 4:
        result = move(x, display, int(args[1], 0), int(args[2]), int(args[3]))
    elif args[:1] == ["drag"] and len(args) == 5:
        result = drag(x, display, *(int(a) for a in args[1:]))
    elif args[:1] == ["click"] and len(args) == 4:
        result = click(x, display, *(int(a) for a in args[1:]))
    elif args == ["tray-host"]:
        result = tray_host(x, display)
    elif args == ["popups"]:
        result = popups(x, display)
    elif args == ["tray-panel"]:
        result = tray_panel(x, display)
    elif args[:1] == ["keys"] and len(args) > 1:
        result = keys(x, display, args[1:])
    elif args[:1] == ["hold-keys"]:
        result = hold_keys(x, display, args[1:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    x.XFlush(display)
    x.XCloseDisplay(display)
    return result


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
