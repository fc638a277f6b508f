/*
 * Checks the text and arguments built for opening UDP ports: the rule name, the netsh arguments,
 * their quoted command line and the instructions for each system. The rule name and commands list
 * ports sorted and without repeats, so unordered input still gives one stable rule.
 */
#include "desktop/logic/firewall.h"

#include <gtest/gtest.h>

namespace kelvarn::desktop {
namespace {

TEST(Firewall, RuleNameAndQuotedArguments) {
    EXPECT_EQ(rule_name({32888, 32887, 32887}), "Kelvarn Server (UDP 32887,32888)");
    const auto arguments = netsh_add_arguments("/opt/kelvarn/Kelvarn", {32888, 32887, 32887});
    // localport sits at index 8 because the list leaves out the program name netsh itself: four
    // words follow it, then name, dir, action and protocol.
    EXPECT_EQ(arguments[8], "localport=32887,32888");
    EXPECT_EQ(windows_command_line("C:\\Kelvarn\\Kelvarn.exe", {32887}),
              "netsh advfirewall firewall add rule name=\"Kelvarn Server (UDP 32887)\" dir=in "
              "action=allow protocol=UDP localport=32887 program=C:\\Kelvarn\\Kelvarn.exe "
              "profile=any enable=yes");
    // For a key=value argument only the value is quoted and the key stays outside. Text without an
    // equals sign is quoted whole, and only when it needs it.
    EXPECT_EQ(quote_windows("program=C:\\Program Files (x86)\\K\\Kelvarn.exe"),
              "program=\"C:\\Program Files (x86)\\K\\Kelvarn.exe\"");
    EXPECT_EQ(quote_windows("two words"), "\"two words\"");
    EXPECT_EQ(quote_windows("plain"), "plain");
}

TEST(Firewall, OnlyWindowsAddsTheRule) {
    const auto result = add_windows_rule("/opt/Kelvarn", {32887}, 60000, Platform::other);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Only available on Windows.");
}

TEST(Firewall, InstructionsPerSystem) {
    const std::string one = instructions(Platform::other, "/opt/Kelvarn", {32887});
    EXPECT_EQ(one,
              "Most desktop Linux systems have no firewall enabled. If yours does, run one of:\n"
              "sudo ufw allow 32887/udp\n# or, with firewalld:\n"
              "sudo firewall-cmd --permanent --add-port=32887/udp\nsudo firewall-cmd --reload");
    // A second port adds the "# ports:" line, which the single-port text above does not have.
    const std::string two = instructions(Platform::other, "/opt/Kelvarn", {32888, 32887});
    EXPECT_NE(two.find("\n# ports: 32887,32888"), std::string::npos);
    const std::string mac = instructions(Platform::macos, "/Applications/K S/Kelvarn", {1});
    EXPECT_NE(mac.find("--add \"/Applications/K S/Kelvarn\"\n"), std::string::npos);
    const std::string windows = instructions(Platform::windows, "C:\\K\\Kelvarn.exe", {1});
    EXPECT_NE(windows.find("\nnetsh advfirewall"), std::string::npos);
}

}  // namespace
}  // namespace kelvarn::desktop
