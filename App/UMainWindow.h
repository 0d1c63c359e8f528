#pragma once
// The application's window, as the main user-interface file makes it: the controllers, the
// fixed-size main window built from a table of controls (each with an object name, bound to the
// controllers' properties), the help panel, the About window and the menu; the delegate's
// outlets are connected.
class ZevrinRazarAppDelegate;

// The window's content in points: its width, and its height at the standard font (rows grow
// for larger texts). The window adds its menu bar's height.
constexpr int kMainWindowWidth = 560;
constexpr int kMainWindowHeight = 400;

void LoadMainInterface(ZevrinRazarAppDelegate& delegate);
