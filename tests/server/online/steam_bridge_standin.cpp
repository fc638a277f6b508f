// A stand-in for the Steam master helper, for tests: it records its command line, environment
// and every input line in "<program>.log" and follows the steps of "<program>.script", one per
// line: "say TEXT" and "err TEXT" write a line to standard output or error ("\t" becomes a TAB),
// "exit N" ends with that code, "sleep MS" waits, "wait_quit" reads input until "QUIT" or its
// end and then exits with 0. A "runs" file next to it counts the starts; "script.N" replaces
// the script for the N-th start (1-based) when it exists.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::string unescape(std::string text) {
    for (std::size_t at = text.find("\\t"); at != std::string::npos; at = text.find("\\t", at + 1))
        text.replace(at, 2, "\t");
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    int run = 1;
    {
        std::ifstream in(self + ".runs");
        if (in >> run) ++run;
        std::ofstream(self + ".runs") << run;
    }
    std::ofstream log(self + ".log", std::ios::app);
    log << "START";
    for (int i = 1; i < argc; ++i) log << ' ' << argv[i];
    const char* app = std::getenv("SteamAppId");
    const char* game = std::getenv("SteamGameId");
    log << "\nENV " << (app ? app : "-") << ' ' << (game ? game : "-") << "\n";
    log << "CWD " << std::filesystem::current_path().string() << "\n";
    for (const auto& entry : std::filesystem::recursive_directory_iterator("."))
        log << "FILE " << entry.path().generic_string() << "\n";
    log.flush();
    std::string script = self + ".script." + std::to_string(run);
    if (!std::filesystem::exists(script)) script = self + ".script";
    std::ifstream steps(script);
    std::string step;
    while (std::getline(steps, step)) {
        const std::string word = step.substr(0, step.find(' '));
        const std::string rest = step.size() > word.size() ? step.substr(word.size() + 1) : "";
        if (word == "say") {
            std::cout << unescape(rest) << std::endl;
        } else if (word == "err") {
            std::cerr << unescape(rest) << std::endl;
        } else if (word == "exit") {
            return std::atoi(rest.c_str());
        } else if (word == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
        } else if (word == "wait_quit") {
            std::string line;
            while (std::getline(std::cin, line)) {
                log << "IN " << line << "\n";
                log.flush();
                if (line == "QUIT") break;
            }
            return 0;
        }
    }
    return 0;
}
