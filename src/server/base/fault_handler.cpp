/*
 * Writes the stacks of a crashing process's threads to a log opened beforehand, then lets the
 * signal end the process. The first thread to fault claims the report, writes its own stack, then
 * lists /proc/self/task and signals the other threads one at a time; each signalled thread writes
 * its own stack, because a stack can only be walked here by the thread it belongs to. The two
 * sides agree through one atomic state. Installation and removal share a mutex that the handlers
 * never take, so the handlers work from globals alone.
 */
#include "server/base/fault_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

// Everything reached from the signal handlers below is async-signal-safe: raw syscalls, atomics
// that are lock-free, and backtrace()/backtrace_symbols_fd(), whose one allocating step (loading
// the unwinder) is done once at installation.

namespace kelvarn {

namespace {

constexpr std::array<int, 5> FATAL_SIGNALS = {SIGSEGV, SIGABRT, SIGILL, SIGBUS, SIGFPE};
constexpr int MAX_FRAMES = 128;
constexpr int MAX_OTHER_THREADS = 256;
// How long a thread may take to start writing its stack, and then to finish it.
constexpr long START_WAIT_MS = 200;
constexpr long FINISH_WAIT_MS = 2000;

// A request leaves REQUESTED by compare-exchange: the target thread moves it to RUNNING, or the
// waiting thread gives up and moves it to ABANDONED. Only one of them can win, so a stack reported
// as not available is not begun afterwards.
enum DumpState : int { IDLE, REQUESTED, RUNNING, DONE, ABANDONED };

std::atomic<int> g_fd{-1};
// The thread that owns the report, 0 while there is none; only a new installation sets it back to
// 0.
std::atomic<pid_t> g_faulting_tid{0};
std::atomic<pid_t> g_dump_target{0};
std::atomic<int> g_dump_state{IDLE};
int g_dump_signal = 0;  // 0 when no free real-time signal was found

std::mutex g_install_mutex;
bool g_installed = false;
// Indexed like FATAL_SIGNALS, so removal gives each signal its own earlier action back.
std::array<struct sigaction, FATAL_SIGNALS.size()> g_previous{};
struct sigaction g_previous_dump {};
bool g_own_altstack = false;
// Lets the installing thread report a stack overflow, which leaves no room on its own stack.
alignas(16) char g_altstack[64 * 1024];

pid_t current_tid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// write() may take only part of the text, so the loop goes on from where it stopped. EINTR repeats
// the call; any other error silently drops the rest.
void put(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void put(int fd, const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    put(fd, text, length);
}

// Digits come out lowest first and are then reversed: 305 fills `digits` with 5, 0, 3 and `out`
// with 3, 0, 5. The do-while gives 0 its one digit, and 24 places hold the 20 digits of the
// largest 64-bit value.
void put_number(int fd, unsigned long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 24);
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    put(fd, out, static_cast<std::size_t>(n));
}

const char* signal_label(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "Segmentation fault (SIGSEGV)";
        case SIGABRT:
            return "Aborted (SIGABRT)";
        case SIGILL:
            return "Illegal instruction (SIGILL)";
        case SIGBUS:
            return "Bus error (SIGBUS)";
        case SIGFPE:
            return "Floating-point exception (SIGFPE)";
        default:
            return "Fatal signal";
    }
}

void write_stack(int fd) {
    void* frames[MAX_FRAMES];
    const int count = ::backtrace(frames, MAX_FRAMES);
    ::backtrace_symbols_fd(frames, count, fd);
}

// `ms` must stay below 1000, as the nanosecond field may not reach a full second. nanosleep stores
// the time left in pause_time, so a retry after EINTR sleeps only the remainder.
void sleep_ms(long ms) {
    struct timespec pause_time {
        0, ms * 1000000L
    };
    while (::nanosleep(&pause_time, &pause_time) != 0 && errno == EINTR) {
    }
}

// Runs on a thread asked for its stack by the faulting thread.
void dump_signal_handler(int) {
    // The interrupted code may stand between a failed call and its look at errno.
    const int saved_errno = errno;
    if (g_dump_target.load() == current_tid()) {
        int expected = REQUESTED;
        if (g_dump_state.compare_exchange_strong(expected, RUNNING)) {
            const int fd = g_fd.load();
            if (fd >= 0) write_stack(fd);
            g_dump_state.store(DONE);
        }
    }
    errno = saved_errno;
}

void dump_thread(int fd, pid_t tid) {
    put(fd, "\nThread ");
    put_number(fd, static_cast<unsigned long>(tid));
    put(fd, " (most recent call first):\n");
    // Target and state are stored before the signal goes out, as the handler may run before tgkill
    // returns.
    g_dump_target.store(tid);
    g_dump_state.store(REQUESTED);
    if (::syscall(SYS_tgkill, ::getpid(), tid, g_dump_signal) != 0) {
        g_dump_state.store(IDLE);
        put(fd, "  (stack not available)\n");
        return;
    }
    for (long waited = 0; waited < START_WAIT_MS && g_dump_state.load() == REQUESTED; ++waited) {
        sleep_ms(1);
    }
    int expected = REQUESTED;
    if (g_dump_state.compare_exchange_strong(expected, ABANDONED)) {
        // The thread blocks the signal or is stuck; a late delivery finds the request gone.
        put(fd, "  (stack not available)\n");
        return;
    }
    for (long waited = 0; waited < FINISH_WAIT_MS && g_dump_state.load() == RUNNING; ++waited) {
        sleep_ms(1);
    }
    g_dump_state.store(IDLE);
}

// The record getdents64 writes. The name runs past its one declared byte up to a zero byte, so
// records are stepped by d_reclen, not by sizeof.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

void dump_other_threads(int fd, pid_t self) {
    if (g_dump_signal == 0) return;
    // The directory is read by system call because opendir allocates, and the fault may have
    // struck inside the allocator.
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buffer[4096];
    int dumped = 0;
    for (;;) {
        const long bytes = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (bytes <= 0) break;
        for (long offset = 0; offset < bytes;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
            offset += entry->d_reclen;
            long tid = 0;
            // "." and ".." fail the digit test. The bound on tid is checked before each digit is
            // added, so the multiplication cannot overflow.
            bool numeric = entry->d_name[0] != '\0';
            for (const char* c = entry->d_name; *c != '\0'; ++c) {
                if (*c < '0' || *c > '9' || tid > 100000000L) {
                    numeric = false;
                    break;
                }
                tid = tid * 10 + (*c - '0');
            }
            if (!numeric || tid == self) continue;
            if (dumped++ >= MAX_OTHER_THREADS) {
                put(fd, "\n(further threads left out)\n");
                ::close(dir);
                return;
            }
            dump_thread(fd, static_cast<pid_t>(tid));
        }
    }
    ::close(dir);
}

void take_default_action(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    // The signal is blocked while this handler runs: it is delivered, now with the default
    // action, as soon as the handler returns (a hardware fault also recurs on its own).
    ::raise(sig);
}

void fatal_signal_handler(int sig, siginfo_t*, void*) {
    const int saved_errno = errno;
    const pid_t self = current_tid();
    pid_t expected = 0;
    // On failure `expected` holds the owner's id, which tells a nested fault of this thread from a
    // fault on another one. The pause below is looped because the dump signal interrupts it when
    // this thread is asked for its stack.
    if (!g_faulting_tid.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A fault while writing the report: give up on it.
            take_default_action(sig);
            errno = saved_errno;
            return;
        }
        // Another thread is writing the report and will end the process.
        for (;;) ::pause();
    }
    const int fd = g_fd.load();
    if (fd >= 0) {
        put(fd, "Fatal fault: ");
        put(fd, signal_label(sig));
        put(fd, "\n\nCurrent thread ");
        put_number(fd, static_cast<unsigned long>(self));
        put(fd, " (most recent call first):\n");
        write_stack(fd);
        dump_other_threads(fd, self);
        put(fd, "\n");
    }
    take_default_action(sig);
    errno = saved_errno;
}

// A signal counts as free while its action is the default; sigaction with a null new action only
// reads it. With 0 the report holds the faulting thread alone.
int find_free_realtime_signal() {
    for (int sig = SIGRTMIN + 4; sig <= SIGRTMAX; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) return sig;
    }
    return 0;
}

// The caller holds g_install_mutex. Old actions go back before the file is closed, and g_fd
// becomes -1 before close, so a handler starting later reads -1 and not a closed descriptor.
void remove_locked() {
    if (!g_installed) return;
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        ::sigaction(FATAL_SIGNALS[i], &g_previous[i], nullptr);
    }
    if (g_dump_signal != 0) ::sigaction(g_dump_signal, &g_previous_dump, nullptr);
    g_dump_signal = 0;
    if (g_own_altstack) {
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        ::sigaltstack(&disable, nullptr);
        g_own_altstack = false;
    }
    const int fd = g_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    g_installed = false;
}

}  // namespace

std::filesystem::path fault_log_path(const std::filesystem::path& logs_dir,
                                     std::string_view log_file) {
    // Directories and the last extension are dropped: "old/alpha.1.log" gives "alpha.1.fault.log".
    std::string stem = std::filesystem::path(log_file).stem().string();
    if (stem.empty()) stem = "server";
    return logs_dir / (stem + ".fault.log");
}

void install_fault_handler(const std::filesystem::path& fault_log) {
    std::lock_guard lock(g_install_mutex);
    // The earlier installation is undone first, so if the open below fails, no handler is left in
    // place.
    remove_locked();

    const int fd = ::open(fault_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot open fault log " + fault_log.string() + ": " +
                                 std::strerror(errno));
    }
    // The first backtrace() loads the unwinder, which allocates; never do that in a handler.
    void* warm_up[4];
    ::backtrace(warm_up, 4);

    // An alternate stack belongs to one thread, here the calling one, and is set only if that
    // thread has none.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t alt{};
        alt.ss_sp = g_altstack;
        alt.ss_size = sizeof g_altstack;
        g_own_altstack = ::sigaltstack(&alt, nullptr) == 0;
    }

    // The shared state is ready before the first handler goes in, since a fault may follow at
    // once.
    g_faulting_tid.store(0);
    g_dump_state.store(IDLE);
    g_fd.store(fd);

    struct sigaction action {};
    action.sa_sigaction = fatal_signal_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        ::sigaction(FATAL_SIGNALS[i], &action, &g_previous[i]);
    }

    g_dump_signal = find_free_realtime_signal();
    if (g_dump_signal != 0) {
        struct sigaction dump {};
        dump.sa_handler = dump_signal_handler;
        dump.sa_flags = SA_RESTART;
        sigemptyset(&dump.sa_mask);
        ::sigaction(g_dump_signal, &dump, &g_previous_dump);
    }
    g_installed = true;
}

void remove_fault_handler() {
    std::lock_guard lock(g_install_mutex);
    remove_locked();
}

}  // namespace kelvarn
