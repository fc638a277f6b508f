#pragma once

// What the kernel saw done in one folder (inotify): names moved in, files created, and the
// folder itself opened, in order. It shows a rename being followed by a sync of its folder
// without tracing system calls: the sync needs the folder opened, and nothing else here opens it.

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kelvarn::test {

class FolderWatch {
  public:
    struct Event {
        enum Kind { moved_in, created, folder_opened } kind;
        std::string name;  // empty for the folder itself
    };

    explicit FolderWatch(const std::filesystem::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 ||
            ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE | IN_OPEN) < 0)
            throw std::system_error(errno, std::generic_category(), "inotify");
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    ~FolderWatch() { ::close(fd_); }

    // The events queued since the last call; every one of a call that has returned is there.
    std::vector<Event> events() {
        std::vector<Event> out;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? std::string(event->name) : std::string();
                if (event->mask & IN_MOVED_TO) out.push_back({Event::moved_in, name});
                if (event->mask & IN_CREATE) out.push_back({Event::created, name});
                if ((event->mask & IN_OPEN) && (event->mask & IN_ISDIR) && name.empty())
                    out.push_back({Event::folder_opened, name});
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return out;
    }

    // Whether the folder was opened after `name` was moved or created into it, before `until`
    // (a name) next was.
    static bool opened_after(const std::vector<Event>& events, Event::Kind kind,
                             const std::string& name, const std::string& until = {}) {
        bool seen = false;
        for (const Event& event : events) {
            if (!seen) {
                seen = event.kind == kind && event.name == name;
            } else if (event.kind == Event::folder_opened) {
                return true;
            } else if (!until.empty() && event.name == until) {
                return false;
            }
        }
        return false;
    }

  private:
    int fd_;
};

}  // namespace kelvarn::test
