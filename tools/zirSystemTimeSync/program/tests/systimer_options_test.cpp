/*
 * Checks parseOptions and parseSimulatedClock through their return values and error texts, without
 * starting the program. Each command line is built as a writable argv, either by the parse helper
 * or inside a loop over cases. The tests separate two kinds of refusal: the silent one, with an
 * empty error, and the one that must name the option or operand at fault.
 */
#include "tools/zirSystemTimeSync/program/systimer_options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using systimer_program::ParseOutcome;
using systimer_program::ProgramOptions;

struct Parsed {
    ParseOutcome outcome;
    ProgramOptions options;
    std::string error;
};

// Builds an argv as main would receive it and parses it. The argument strings live only for this
// call, which is enough because the returned numbers and error text hold no pointers into them.
Parsed parse(std::initializer_list<const char*> args)
{
    // getopt_long takes char* rather than const char*, so the literals are copied into writable
    // strings.
    std::vector<std::string> storage{"zirSystemTimeSync"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken once storage has its final size; a later insertion could move the strings
    // and leave argv dangling.
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    // The closing null is not counted in argc, which comes from storage.size().
    argv.push_back(nullptr);
    Parsed p;
    p.outcome = systimer_program::parseOptions(static_cast<int>(storage.size()), argv.data(), &p.options, &p.error);
    return p;
}

TEST(TimesyncOptions, DefaultsAndValues)
{
    const Parsed none = parse({});
    ASSERT_EQ(none.outcome, ParseOutcome::Run);
    EXPECT_EQ(none.options.profile, 1);
    EXPECT_EQ(none.options.logInterval, 0);
    EXPECT_FALSE(none.options.simulatedClock);
    EXPECT_FALSE(none.options.verbose);

    // Values out of the library's range are passed on: the library refuses
    // them with its own code (profile 4, interval 1).
    const Parsed given = parse({"-s", "4", "-i", "1", "--verbose"});
    ASSERT_EQ(given.outcome, ParseOutcome::Run);
    EXPECT_EQ(given.options.profile, 4);
    EXPECT_EQ(given.options.logInterval, 1);
    EXPECT_TRUE(given.options.verbose);

    // A value may be attached to its letter. "-i-7" also shows that the minus sign is read as part
    // of the value, not as the start of another option.
    const Parsed attached = parse({"-s0", "-i-7"});
    ASSERT_EQ(attached.outcome, ParseOutcome::Run);
    EXPECT_EQ(attached.options.profile, 0);
    EXPECT_EQ(attached.options.logInterval, -7);
}

TEST(TimesyncOptions, UnknownOptionsAndDashHEndSilently)
{
    // The lone "-s" belongs with the unknown options: getopt_long reports the missing value
    // itself, so decimal is never reached and no reason is written.
    for (const auto& args : std::vector<std::vector<const char*>>{{"-h"}, {"-x"}, {"--bogus"}, {"-s"}}) {
        std::vector<std::string> storage{"zirSystemTimeSync"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) {
            argv.push_back(s.data());
        }
        ProgramOptions options;
        // The text is filled beforehand to prove that parseOptions clears it; the parse helper
        // starts from an empty string and could not show this.
        std::string error = "left over";
        EXPECT_EQ(systimer_program::parseOptions(static_cast<int>(storage.size()), argv.data(), &options, &error),
                  ParseOutcome::Refused)
            << args[0];
        EXPECT_EQ(error, "") << args[0] << ": no output";
    }
    EXPECT_EQ(parse({"--help"}).outcome, ParseOutcome::Help);
}

TEST(TimesyncOptions, StrayOperandsAreRefusedWithAReason)
{
    struct Case {
        std::vector<const char*> args;
        const char* operand;
    };
    // The quotes are part of the searched text, so the message must name exactly this operand. In
    // the second case 1 is the value of -s and only 2 is left over.
    const Case cases[] = {{{"stray"}, "'stray'"}, {{"-s", "1", "2"}, "'2'"}, {{"--verbose", "x", "-i", "0"}, "'x'"}};
    for (const Case& c : cases) {
        std::vector<std::string> storage{"zirSystemTimeSync"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) {
            argv.push_back(s.data());
        }
        ProgramOptions options;
        std::string error;
        EXPECT_EQ(systimer_program::parseOptions(static_cast<int>(storage.size()), argv.data(), &options, &error),
                  ParseOutcome::Refused)
            << c.operand;
        EXPECT_NE(error.find("operand"), std::string::npos) << error;
        EXPECT_NE(error.find(c.operand), std::string::npos) << error;
    }
}

TEST(TimesyncOptions, BadNumbersAreRefusedWithAReason)
{
    // 128 and -129 are the first values outside 8 signed bits, "1x" has a tail after its digits,
    // and 99999999999 is beyond int even where long can hold it.
    for (const auto& args : std::vector<std::vector<const char*>>{
             {"-s", "abc"}, {"-s", "1x"}, {"-i", "128"}, {"-i", "-129"}, {"-i", ""}, {"-s", "99999999999"}}) {
        std::vector<std::string> storage{"zirSystemTimeSync"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) {
            argv.push_back(s.data());
        }
        ProgramOptions options;
        std::string error;
        EXPECT_EQ(systimer_program::parseOptions(static_cast<int>(storage.size()), argv.data(), &options, &error),
                  ParseOutcome::Refused)
            << args[0] << " " << args[1];
        // The message must contain the option as typed, so that the user can tell which value was
        // refused.
        EXPECT_NE(error.find(args[0]), std::string::npos) << error;
    }
}

TEST(TimesyncOptions, SimulatedClockSettings)
{
    struct Case {
        const char* text;
        bool ok;
        std::int64_t offsetNs;
        std::int64_t scaledPpm;
    };
    // 1000 ppm is still accepted and 1000.5 is not. -12.5 ppm scales to -819200, written here as
    // -12 * 65536 - 32768. "3e6" fails because the offset is read as an integer and stops at the
    // 'e', while "nan" does convert and is caught by the finite check.
    const std::vector<Case> cases = {
        {"3000000,50", true, 3000000, 50 * 65536},
        {"-250,-12.5", true, -250, -12 * 65536 - 32768},
        {"0,0", true, 0, 0},
        {"0,1000", true, 0, 1000 * 65536},
        {"0,1000.5", false, 0, 0},
        {"3000000", false, 0, 0},
        {",50", false, 0, 0},
        {"3e6,50", false, 0, 0},
        {"1,nan", false, 0, 0},
        {"1,50,2", false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto settings = systimer_program::parseSimulatedClock(c.text);
        // This has to be an ASSERT: the checks below dereference the optional, which must not
        // happen when it is empty.
        ASSERT_EQ(settings.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(settings->initialOffsetNs, c.offsetNs) << c.text;
            EXPECT_EQ(settings->frequencyErrorScaledPpm, c.scaledPpm) << c.text;
        }
    }
    // The value of a long option may follow an equals sign or be the next argument; this line and
    // the "fast" case below cover both forms.
    const Parsed p = parse({"--simulated-clock=3000000,50", "-s", "2"});
    ASSERT_EQ(p.outcome, ParseOutcome::Run);
    ASSERT_TRUE(p.options.simulatedClock);
    EXPECT_EQ(p.options.simulatedClock->initialOffsetNs, 3000000);
    EXPECT_EQ(p.options.profile, 2);
    const Parsed bad = parse({"--simulated-clock", "fast"});
    EXPECT_EQ(bad.outcome, ParseOutcome::Refused);
    EXPECT_NE(bad.error.find("--simulated-clock"), std::string::npos);
}

} // namespace
