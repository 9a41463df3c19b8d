#!/usr/bin/env python3
"""Moves an X window's top-left corner, as a teacher dragging it would. Usage:
x_move.py <window id> <x> <y>; DISPLAY and XAUTHORITY from the environment."""
import ctypes
import sys


def main() -> int:
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        print("cannot open the display", file=sys.stderr)
        return 1
    x.XMoveWindow(display, int(sys.argv[1], 0), int(sys.argv[2]), int(sys.argv[3]))
    x.XFlush(display)
    x.XCloseDisplay(display)
    return 0


if __name__ == "__main__":
    sys.exit(main())
