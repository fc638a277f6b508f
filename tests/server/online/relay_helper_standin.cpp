// A stand-in for the relay helper, for tests: it connects to the control port of its
// environment and follows "<program>.script", one step per line: "connect" opens the control
// connection, "hello" sends the HELLO line
// with its token, "hello_wrong" one with another token, "hello_from ADDR" connects from ADDR
// instead of 127.0.0.1 and sends the right HELLO, "send
// TEXT" sends a line ("\t" becomes a TAB), "expect PREFIX" reads lines until one begins with
// PREFIX, "sleep MS" waits, "exit N" ends with that code, "until_closed" reads until the
// server closes the connection, "wait_close" does so and exits with 0. Every line it reads, and
// "CLOSED" at an end of stream, go to "<program>.log".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string unescape(std::string text) {
    for (std::size_t at = text.find("\\t"); at != std::string::npos; at = text.find("\\t", at + 1))
        text.replace(at, 2, "\t");
    return text;
}

int connect_from(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
    return fd;
}

struct Channel {
    int fd = -1;
    std::string buffer;
    std::ofstream* log = nullptr;
    bool send(const std::string& line) {
        const std::string data = line + "\n";
        return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    }
    // The next line, or false at the end of the stream.
    bool read_line(std::string& line) {
        for (;;) {
            const auto end = buffer.find('\n');
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                *log << line << "\n";
                log->flush();
                return true;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                *log << "CLOSED\n";
                log->flush();
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

}  // namespace

int main(int, char** argv) {
    const std::string self = argv[0];
    std::ofstream log(self + ".log", std::ios::app);
    const char* port_text = std::getenv("VRN_RELAY_CONTROL_PORT");
    const char* token = std::getenv("VRN_RELAY_CONTROL_TOKEN");
    if (port_text == nullptr || token == nullptr) return 9;
    const int port = std::atoi(port_text);
    Channel channel;
    channel.log = &log;
    std::ifstream steps(self + ".script");
    std::string step;
    while (std::getline(steps, step)) {
        const std::string word = step.substr(0, step.find(' '));
        const std::string rest = step.size() > word.size() ? step.substr(word.size() + 1) : "";
        if (word == "hello") {
            channel.send(std::string("HELLO\t1\t") + token);
        } else if (word == "hello_wrong") {
            channel.send("HELLO\t1\t" + std::string(64, '0'));
        } else if (word == "hello_from") {
            Channel other;
            other.log = &log;
            other.fd = connect_from(rest.c_str(), port);
            other.send(std::string("HELLO\t1\t") + token);
            std::string ignored;
            while (other.read_line(ignored)) {
            }
            ::close(other.fd);
        } else if (word == "connect") {
            if (channel.fd >= 0) ::close(channel.fd);
            channel.buffer.clear();
            channel.fd = connect_from("127.0.0.1", port);
        } else if (word == "until_closed") {
            std::string line;
            while (channel.read_line(line)) {
            }
        } else if (word == "send") {
            channel.send(unescape(rest));
        } else if (word == "expect") {
            std::string line;
            bool found = false;
            while (!found && channel.read_line(line)) found = line.rfind(rest, 0) == 0;
            if (!found) return 7;
        } else if (word == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
        } else if (word == "exit") {
            return std::atoi(rest.c_str());
        } else if (word == "wait_close") {
            std::string line;
            while (channel.read_line(line)) {
            }
            return 0;
        }
    }
    return 0;
}
