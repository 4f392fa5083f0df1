#pragma once

// The exit that the libraries under the program call. Qt's xcb platform
// ends the process with exit(1) when its X server goes away, from its event
// processing and, through Xlib's I/O error handler, from Xlib; exit would
// then run the static destructors while the engine's threads still use what
// they destroy. The program therefore defines exit itself, exported from the
// executable so that every library finds it before libc's. While a finish
// is armed, an exit on the arming thread runs that finish once and ends the
// process with _Exit and the status exit was given; any other exit, a forked
// child's included, is libc's. This catches the exit itself, so it holds
// whether or not the toolkit's warning before it passes the logging rules.

#include <functional>

// From now on, an exit on the calling thread runs finish first; replaces a
// finish armed before. Finish must not call back into the toolkit.
void ArmToolkitExit(std::function<void()> finish);
// Exit is libc's again, on every thread.
void DisarmToolkitExit();
