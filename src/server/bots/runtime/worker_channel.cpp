/*
 * Carries encoded worker records over a socket used in both directions: records go one way,
 * credits come back the other. On the sending end `try_put` appends a record to a byte buffer and
 * `pump` writes what the socket takes, then collects credits. On the receiving end `pump` reads
 * bytes, `parse` cuts them into ready records, and `try_take` hands one out and owes a credit for
 * it. No send or receive blocks; `put`, `drain` and `take` wait by polling between such attempts
 * until a deadline.
 */
#include "server/bots/runtime/worker_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kelvarn::bots {

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Adds one after truncating, so a short remainder still sleeps instead of spinning: 0.0004 s gives
// 1 ms, 2.5 s gives 2501. Longer waits are cut to 60001 ms, which is enough because callers loop
// until their own deadline.
int poll_ms(double seconds) {
    if (seconds <= 0.0) return 0;
    return static_cast<int>(std::min(seconds * 1000.0, 60000.0)) + 1;
}

// The poll result is dropped on purpose: ready, timed out or interrupted, the caller goes back to
// its non-blocking calls and its deadline, which find out what happened.
void wait_for(struct pollfd* fds, nfds_t count, double seconds) {
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    (void)::poll(fds, count, poll_ms(seconds));
}

// Lowest byte first: 300 is 0x012C and goes out as 2C 01 00 00.
void append_length(std::string& out, std::size_t size) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
}

// Needs four bytes from `at` on. The cast to an unsigned byte keeps values of 0x80 and above from
// sign-extending into the higher bits.
std::size_t read_length(const std::string& in, std::size_t at) {
    std::size_t size = 0;
    for (int i = 0; i < 4; ++i)
        size |= static_cast<std::size_t>(static_cast<std::uint8_t>(in[at + i])) << (8 * i);
    return size;
}

// Sends what it can of `bytes` from `sent` on; false when the peer is gone.
bool send_some(int fd, const std::string& bytes, std::size_t& sent) {
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a departed peer into an error return; without it SIGPIPE
        // could end the process.
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full socket buffer counts as success; `sent` tells the caller where to resume.
            return true;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

RecordSender::RecordSender(UniqueFd fd, std::size_t capacity)
    : fd_(std::move(fd)), capacity_(capacity) {}

void RecordSender::close() {
    if (fd_.get() >= 0) fd_.close();
    out_.clear();
    sent_ = 0;
}

void RecordSender::pump() {
    if (closed()) return;
    if (!send_some(fd_.get(), out_, sent_)) return close();
    if (sent_ == out_.size()) {
        out_.clear();
        sent_ = 0;
    } else if (sent_ > 1024 * 1024) {
        // A partly sent buffer is shifted only once more than 1 MiB of it has left, so small
        // writes don't each move the whole remainder.
        out_.erase(0, sent_);
        sent_ = 0;
    }
    char buffer[256];
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            credit_bytes_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return close();  // the receiver is gone
    }
    // Credits may arrive split. Ten bytes make two credits, and the last two bytes wait for the
    // rest of the third.
    const std::size_t credits = credit_bytes_.size() / 4;
    // Only empty frames come back; anything else is a broken peer.
    if (credit_bytes_.find_first_not_of('\0') != std::string::npos) return close();
    credit_bytes_.erase(0, credits * 4);
    // Clamped because the count is unsigned: a peer returning more credits than records sent would
    // otherwise wrap it to a huge value and block the queue.
    in_flight_ -= std::min(in_flight_, credits);
}

bool RecordSender::try_put(const WorkerRecord& record) {
    // Pumping first lets credits that have already arrived free a place before the capacity check.
    pump();
    if (closed() || in_flight_ >= capacity_) return false;
    const std::string bytes = encode_record(record);
    // Checked before the buffer and the count change, so a refused record leaves nothing half
    // queued.
    if (bytes.size() > MAX_RECORD_FRAME_BYTES)
        throw RecordCodecError("worker record of " + std::to_string(bytes.size()) +
                               " bytes exceeds the frame limit");
    append_length(out_, bytes.size());
    out_ += bytes;
    ++in_flight_;
    pump();
    return true;
}

bool RecordSender::put(const WorkerRecord& record, double timeout) {
    const double until = now_seconds() + std::max(0.0, timeout);
    for (;;) {
        if (try_put(record)) return true;
        const double remaining = until - now_seconds();
        if (closed() || remaining <= 0.0) return false;
        // Readable means credits may have come back. Writability is asked for only with bytes to
        // send, since an idle socket is nearly always writable and the wait would return at once.
        struct pollfd fd {
            fd_.get(), static_cast<short>(POLLIN | (has_buffered_bytes() ? POLLOUT : 0)), 0
        };
        wait_for(&fd, 1, remaining);
    }
}

void RecordSender::drain(double timeout) {
    const double until = now_seconds() + std::max(0.0, timeout);
    pump();
    while (!closed() && has_buffered_bytes()) {
        const double remaining = until - now_seconds();
        if (remaining <= 0.0) return;
        struct pollfd fd {
            fd_.get(), POLLOUT, 0
        };
        wait_for(&fd, 1, remaining);
        pump();
    }
}

RecordReceiver::RecordReceiver(UniqueFd fd, std::size_t limit)
    : fd_(std::move(fd)), limit_(limit) {}

void RecordReceiver::close() {
    if (fd_.get() >= 0) fd_.close();
    in_.clear();
    ready_.clear();
}

void RecordReceiver::parse() {
    std::size_t at = 0;
    while (in_.size() - at >= 4) {
        const std::size_t size = read_length(in_, at);
        // Length 0 is a credit, which belongs to the other direction. The upper bound stops a
        // corrupt length from making the buffer grow while waiting for a frame that size.
        if (size == 0 || size > MAX_RECORD_FRAME_BYTES)
            throw RecordCodecError("malformed worker record: frame length " + std::to_string(size));
        // An incomplete frame stays buffered: a 300-byte record is decoded once all 304 bytes,
        // prefix included, are there.
        if (in_.size() - at - 4 < size) break;
        ready_.push_back(decode_record(std::string_view(in_).substr(at + 4, size)));
        at += 4 + size;
        if (ready_.size() > limit_)
            throw RecordCodecError("worker queue peer exceeded its capacity");
    }
    in_.erase(0, at);
}

void RecordReceiver::pump() {
    if (closed()) return;
    char buffer[64 * 1024];
    while (!eof_) {
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            in_.append(buffer, static_cast<std::size_t>(n));
            // Parsing after each read applies the length and count limits before more input is
            // accepted.
            parse();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Reached on an orderly close and on a read error. The records already parsed can still be
        // taken, so `finished` turns true only after the last of them.
        eof_ = true;
    }
    if (unsent_credits_ > 0) {
        // Three owed credits become twelve zero bytes. What the socket refuses stays in
        // `credit_out_` for the next pump.
        credit_out_.append(unsent_credits_ * 4, '\0');
        unsent_credits_ = 0;
    }
    std::size_t sent = 0;
    if (!credit_out_.empty() && !send_some(fd_.get(), credit_out_, sent)) eof_ = true;
    credit_out_.erase(0, sent);
}

std::optional<WorkerRecord> RecordReceiver::try_take() {
    if (ready_.empty()) pump();
    if (ready_.empty()) return std::nullopt;
    WorkerRecord record = std::move(ready_.front());
    ready_.pop_front();
    // Counted before the pump below, so the credit for this record leaves in the same call if the
    // socket has room.
    ++unsent_credits_;
    pump();
    return record;
}

std::optional<WorkerRecord> RecordReceiver::take(double timeout, RecordSender* also) {
    const double until = now_seconds() + std::max(0.0, timeout);
    for (;;) {
        if (auto record = try_take()) return record;
        const double remaining = until - now_seconds();
        if (finished() || remaining <= 0.0) return std::nullopt;
        struct pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (also && !also->closed()) {
            fds[1] = {also->fd(),
                      static_cast<short>(POLLIN | (also->has_buffered_bytes() ? POLLOUT : 0)), 0};
            count = 2;
        }
        // Sleeps in slices of about 50 ms at most, so `also` is pumped regularly even when neither
        // socket reports anything.
        wait_for(fds, count, std::min(remaining, 0.05));
        if (also) also->pump();
    }
}

}  // namespace kelvarn::bots
