#pragma once

// The two bounded queues between the server and a worker child, each one end of a socket pair.
// A record travels as one frame: a 32-bit little-endian length, then the record's bytes (see
// record_codec.h). The receiver returns a credit (a frame of length 0) for every record it
// hands out, and the sender holds at most `capacity` records without credit, so each queue is
// bounded in records and a put without waiting returns at once when the queue is full. Bytes
// the socket cannot take yet stay in the sender and leave with its next call.
//
// One owner thread per end; nothing here is shared.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "server/base/unique_fd.h"
#include "server/bots/runtime/record_codec.h"

namespace kelvarn::bots {

// The largest frame either side accepts: far above a 48 KiB chunk or a full perception frame.
inline constexpr std::size_t MAX_RECORD_FRAME_BYTES = 8u * 1024u * 1024u;

// The sending end of one queue.
class RecordSender {
  public:
    RecordSender(UniqueFd fd, std::size_t capacity);

    /// Queues the record when a place is free; false when the queue is full or closed.
    /// RecordCodecError for a record beyond MAX_RECORD_FRAME_BYTES.
    bool try_put(const WorkerRecord& record);
    /// try_put, waiting up to `timeout` seconds for a free place.
    bool put(const WorkerRecord& record, double timeout);
    /// Moves buffered bytes out and takes the credits that came back; never waits.
    void pump();
    /// Waits up to `timeout` seconds until every buffered byte has left (or the queue closed).
    void drain(double timeout);
    bool closed() const { return fd_.get() < 0; }
    bool has_buffered_bytes() const { return sent_ < out_.size(); }
    /// Records queued and not yet taken by the receiver.
    std::size_t in_flight() const { return in_flight_; }
    int fd() const { return fd_.get(); }
    /// Closes at once, dropping whatever was not delivered.
    void close();

  private:
    UniqueFd fd_;
    std::size_t capacity_;
    std::size_t in_flight_ = 0;
    std::string out_;
    std::size_t sent_ = 0;
    std::string credit_bytes_;
};

// The receiving end of one queue.
class RecordReceiver {
  public:
    /// `limit`: the most records the peer may have queued, a guard against a peer that ignores
    /// the credits.
    RecordReceiver(UniqueFd fd, std::size_t limit);

    /// The oldest record, without waiting. RecordCodecError for a malformed frame.
    std::optional<WorkerRecord> try_take();
    /// try_take, waiting up to `timeout` seconds; `also` (a sender of the same owner) keeps
    /// moving its buffered bytes while this waits.
    std::optional<WorkerRecord> take(double timeout, RecordSender* also = nullptr);
    /// Reads what has arrived and returns pending credits; never waits.
    void pump();
    bool closed() const { return fd_.get() < 0; }
    /// Whether the peer has closed its end and nothing is left to take.
    bool finished() const { return (eof_ || closed()) && ready_.empty(); }
    int fd() const { return fd_.get(); }
    void close();

  private:
    void parse();

    UniqueFd fd_;
    std::size_t limit_;
    std::string in_;
    std::deque<WorkerRecord> ready_;
    std::size_t unsent_credits_ = 0;
    std::string credit_out_;
    bool eof_ = false;
};

}  // namespace kelvarn::bots
