#pragma once
// What a desktop program settles before it makes its QApplication: its
// command line and whether there is a display to draw on. Qt answers a
// missing display with an abort and shows --help only after the window
// machinery is up; a person at a terminal deserves a sentence and an exit
// status instead. Thread model: the main thread, before any other runs.

#include <QCommandLineParser>
#include <QStringList>

#include <optional>

namespace apps::common::qt {

// Parses `argv` with `parser` (its options already added; --help is added
// here). Returns the exit status when the program must end at once: 0
// after printing the help text for --help, 2 for a command line the parser
// refuses, 1 when there is no display to draw on. Returns nothing when the
// program may go on to make its QApplication.
std::optional<int> settleStart(QCommandLineParser& parser, int argc, char** argv, const char* program,
                               const char* description);

// Whether Qt will find a display: an explicit platform plugin (the
// "-platform" argument or QT_QPA_PLATFORM) other than xcb or wayland needs
// none; xcb needs DISPLAY, wayland WAYLAND_DISPLAY.
bool displayAvailable(const QStringList& arguments);

}  // namespace apps::common::qt
