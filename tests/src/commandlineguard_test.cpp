// The arguments the application object may see: Qt's own options, wherever
// they stand, and unsafe version texts never reach it; the updater's forms
// keep working.
#include "commandlineguard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> sanitized(const std::vector<std::string>& arguments,
                                   std::vector<std::string>* dropped = nullptr)
{
    // The pointers refer into the caller's strings, which outlive the sanitize call.
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    return CommandLineGuard::sanitize(int(argv.size()), argv.data(), dropped);
}

TEST(CommandLineGuardTest, OptionsOfQtAndUnsafeVersionTextsAreDropped)
{
    // The longest allowed version text, all 'v', pins the boundary: it passes, and one character
    // more is replaced.
    const std::string longest(CommandLineGuard::MaxVersionTextLength, 'v');
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> expected;
    };
    // A dropped argument is replaced by "#" in place, not removed, so positions hold. For example,
    // "-platform", "xcb" becomes "#", "xcb": the option goes, its value stays.
    const Case cases[] = {
        {"the hand-over of installed updaters",
         {"update", "--clientupdate", "client_linux_amd64", "42", "3.0.42"},
         {"update", "--clientupdate", "client_linux_amd64", "42", "3.0.42"}},
        {"a version text that is a style sheet option",
         {"update", "--clientupdate", "client_linux_amd64", "42", "-stylesheet=/tmp/x.qss"},
         {"update", "--clientupdate", "client_linux_amd64", "42", "#"}},
        {"a version text that is a plain option",
         {"update", "--nouser", "client_linux_amd64", "42", "-reverse"},
         {"update", "--nouser", "client_linux_amd64", "42", "#"}},
        {"an option after the hand-over's arguments",
         {"update", "--clientupdate", "client_linux_amd64", "42", "#", "-platform", "xcb"},
         {"update", "--clientupdate", "client_linux_amd64", "42", "#", "#", "xcb"}},
        {"the updater's flags anywhere, the version text still found",
         {"update", "--allow-downgrade", "--clientupdate", "t", "42", "--verify", "-reverse"},
         {"update", "--allow-downgrade", "--clientupdate", "t", "42", "--verify", "#"}},
        {"a version text with a line break",
         {"update", "--clientupdate", "t", "42", "3.0\n-reverse"},
         {"update", "--clientupdate", "t", "42", "#"}},
        {"the longest version text", {"update", "--clientupdate", "t", "42", longest},
         {"update", "--clientupdate", "t", "42", longest}},
        {"a version text one character longer",
         {"update", "--clientupdate", "t", "42", longest + "v"},
         {"update", "--clientupdate", "t", "42", "#"}},
        {"an option in the short form", {"update", "-style=fusion", "42"},
         {"update", "#", "42"}},
        {"help stays", {"update", "--help"}, {"update", "--help"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> dropped;
        EXPECT_EQ(sanitized(c.arguments, &dropped), c.expected);
        // Something is reported as dropped exactly when the output differs from the input.
        EXPECT_EQ(dropped.empty(), c.arguments == c.expected);
    }
}

TEST(CommandLineGuardTest, VersionTextsThatMayTravel)
{
    // Spaces are allowed.
    EXPECT_TRUE(CommandLineGuard::isSafeVersionText("3.1 beta 1"));
    // Text with multi-byte UTF-8 characters also passes.
    EXPECT_TRUE(CommandLineGuard::isSafeVersionText(QString::fromUtf8("3.0 \xc3\xa9t\xc3\xa9")));
    // A leading dash is refused, as is the tab below.
    EXPECT_FALSE(CommandLineGuard::isSafeVersionText("-reverse"));
    EXPECT_FALSE(CommandLineGuard::isSafeVersionText("3.0\t1"));
}

} // namespace
