/*
 * Decides from the command line whether the program should go on to open its window. A bad option,
 * a help request or a missing display gives an exit code; nullopt means continue. settleStart
 * parses a list stripped of some Qt options but passes the full one to displayAvailable, which
 * needs "-platform" to tell which display is required.
 */
#include "apps/common/qt/command_line.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>

namespace apps::common::qt {

namespace {

bool hasEnvironment(const char* name)
{
    // A variable set to empty text counts as unset.
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

QString requestedPlatform(const QStringList& arguments)
{
    // Stops one short of the end so that a value always follows; a trailing "-platform" falls
    // through to the environment variable.
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("-platform") || arguments[i] == QLatin1String("--platform")) {
            return arguments[i + 1];
        }
    }
    return QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM"));
}

}  // namespace

bool displayAvailable(const QStringList& arguments)
{
    // "xcb:wayland" style fallback lists and plugin arguments after ':'.
    const QString platform = requestedPlatform(arguments).section(QLatin1Char(':'), 0, 0);
    // With no platform named, either display will do; an explicit xcb needs DISPLAY.
    if (platform.isEmpty() || platform == QLatin1String("xcb")) {
        return hasEnvironment("DISPLAY") || (platform.isEmpty() && hasEnvironment("WAYLAND_DISPLAY"));
    }
    if (platform.startsWith(QLatin1String("wayland"))) {
        return hasEnvironment("WAYLAND_DISPLAY");
    }
    // Other platforms, such as offscreen, are taken to need neither variable.
    return true;
}

std::optional<int> settleStart(QCommandLineParser& parser, int argc, char** argv, const char* program,
                               const char* description)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    parser.setApplicationDescription(QString::fromUtf8(description));
    const QCommandLineOption help = parser.addHelpOption();
    // Qt's own arguments ("-platform offscreen", "-style ...") are for the
    // QApplication, not ours to refuse.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    // The parser treats the first entry as the program name, so it must be there even when argc is
    // 0.
    QStringList ours{arguments.value(0)};
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const bool qtOption = argument == QLatin1String("-platform") || argument == QLatin1String("-style") ||
                              argument == QLatin1String("-display") || argument == QLatin1String("-qwindowgeometry");
        if (qtOption) {
            // Skips the option's value too: "app -style fusion file" leaves "app file".
            ++i;
            continue;
        }
        ours << argument;
    }
    if (!parser.parse(ours)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, qPrintable(parser.errorText()), program);
        return 2;
    }
    // Answered before the display check, so help also works outside a desktop session.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // Without an application object Qt cannot name the program itself.
        QString text = parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), QString::fromUtf8(program));
        std::fputs(qPrintable(text), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (!displayAvailable(arguments)) {
        std::fprintf(stderr,
                     "%s: no display to open the window on (DISPLAY is not set); run it in a desktop session, "
                     "or set QT_QPA_PLATFORM=offscreen to run without one\n",
                     program);
        return 1;
    }
    return std::nullopt;
}

}  // namespace apps::common::qt
