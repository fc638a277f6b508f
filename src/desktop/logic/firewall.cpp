/*
 * Builds the text of the inbound UDP firewall rule and the help that presents it to the user. Port
 * lists go through distinct() or joined(), so the order and repeats of the input do not change the
 * result. For Windows, instructions() calls windows_command_line(), which takes raw arguments from
 * netsh_add_arguments(), passes each through quote_windows() and joins them with spaces. The
 * functions share no state.
 */
#include "desktop/logic/firewall.h"

#include <algorithm>

#include "shared/text.h"

namespace kelvarn::desktop {

namespace {

// Sorting comes first because std::unique drops only adjacent repeats: {32888, 32887, 32888}
// becomes {32887, 32888}. The list is taken by value, so the caller's own order is untouched.
std::vector<int> distinct(std::vector<int> ports) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

std::string joined(const std::vector<int>& ports, std::string_view separator) {
    std::vector<std::string> texts;
    for (int port : distinct(ports)) texts.push_back(std::to_string(port));
    return text::join(texts, separator);
}

}  // namespace

// The same set of ports gives the same name in whatever order it arrives, because joined() sorts
// and removes repeats.
std::string rule_name(const std::vector<int>& ports) {
    return std::string(APP_TITLE) + " (UDP " + joined(ports, ",") + ")";
}

// Each element is one argument without quotes; the space and parenthesis that rule_name() puts
// into name= are left for quote_windows() to handle.
std::vector<std::string> netsh_add_arguments(const std::filesystem::path& program,
                                             const std::vector<int>& ports) {
    return {"advfirewall",
            "firewall",
            "add",
            "rule",
            "name=" + rule_name(ports),
            "dir=in",
            "action=allow",
            "protocol=UDP",
            "localport=" + joined(ports, ","),
            "program=" + program.string(),
            "profile=any",
            "enable=yes"};
}

std::string quote_windows(const std::string& argument) {
    // Only the first equals sign separates key from value, so a program path that contains another
    // one stays whole.
    const std::size_t equals = argument.find('=');
    if (equals != std::string::npos) {
        const std::string value = argument.substr(equals + 1);
        // Either character, a space or an opening parenthesis, triggers the quotes, and they go
        // round the value alone: dir=in passes unchanged, while name=A (UDP 32887) becomes name="A
        // (UDP 32887)".
        if (value.find_first_of(" (") != std::string::npos) {
            return argument.substr(0, equals) + "=\"" + value + "\"";
        }
        return argument;
    }
    return argument.find(' ') != std::string::npos ? "\"" + argument + "\"" : argument;
}

std::string windows_command_line(const std::filesystem::path& program,
                                 const std::vector<int>& ports) {
    std::vector<std::string> parts;
    for (const auto& argument : netsh_add_arguments(program, ports)) {
        parts.push_back(quote_windows(argument));
    }
    return "netsh " + text::join(parts, " ");
}

FirewallResult add_windows_rule(const std::filesystem::path& /*program*/,
                                const std::vector<int>& /*ports*/, int /*timeout_ms*/,
                                Platform platform) {
    if (platform != Platform::windows) return {false, "Only available on Windows."};
    // The elevated start of netsh exists in the Windows build only.
    return {false, "Only available on Windows."};
}

std::string instructions(Platform platform, const std::filesystem::path& program,
                         const std::vector<int>& ports) {
    // The loops below walk this list directly, so repeats must go here or the same command would
    // be printed twice.
    const std::vector<int> list = distinct(ports);
    std::vector<std::string> lines;
    if (platform == Platform::windows) {
        lines.emplace_back(
            "Press 'Add firewall rule' and accept the Windows prompt, or run this in an "
            "administrator terminal:");
        lines.push_back(windows_command_line(program, list));
    } else if (platform == Platform::macos) {
        lines.emplace_back(
            "macOS asks 'Accept incoming network connections?' the first time the server starts: "
            "choose Allow. If the firewall is on and you missed it, run:");
        lines.push_back("sudo /usr/libexec/ApplicationFirewall/socketfilterfw --add \"" +
                        program.string() + "\"");
        lines.push_back("sudo /usr/libexec/ApplicationFirewall/socketfilterfw --unblockapp \"" +
                        program.string() + "\"");
    } else {
        lines.emplace_back(
            "Most desktop Linux systems have no firewall enabled. If yours does, run one of:");
        for (int port : list) lines.push_back("sudo ufw allow " + std::to_string(port) + "/udp");
        lines.emplace_back("# or, with firewalld:");
        for (int port : list) {
            lines.push_back("sudo firewall-cmd --permanent --add-port=" + std::to_string(port) +
                            "/udp");
        }
        // With --permanent, firewalld changes only its saved configuration, so one reload after
        // the last port brings them all into the running firewall.
        lines.emplace_back("sudo firewall-cmd --reload");
        if (list.size() > 1) lines.push_back("# ports: " + joined(list, ","));
    }
    return text::join(lines, "\n");
}

}  // namespace kelvarn::desktop
