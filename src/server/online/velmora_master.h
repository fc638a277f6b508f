#pragma once

// The server's one link to the community master service: the heartbeat that lists the server,
// join codes turned into verified identities, durable round results and the cosmetic channel.
// It lives on the event-loop thread; only the blocking HTTP exchanges and the outbox calls run
// on its own worker threads, which touch nothing but their arguments.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "server/base/server_config.h"
#include "server/base/task_set.h"
#include "server/online/population.h"
#include "server/online/profile_stats.h"
#include "server/online/result_outbox.h"

namespace kelvarn {

class KelvarnServer;
class Player;
class CosmeticReplication;

inline constexpr double POPULATION_POLL_SECONDS = 1.0;
inline constexpr double POPULATION_HEARTBEAT_MIN_GAP_SECONDS = 5.0;
inline constexpr std::size_t MAX_PENDING_RESULTS = 256;
inline constexpr std::string_view VELMORA_USER_AGENT = "Kelvarn/1.0 VelmoraBridge/1";
inline constexpr std::string_view COSMETICS_CAPABILITY = "kelvarn-cosmetics-v1";

/// The service is unavailable or refused; the text says why.
class VelmoraMasterError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
/// The join code is malformed, invalid, expired, already consumed or for another server.
class JoinTicketRejected : public VelmoraMasterError {
  public:
    using VelmoraMasterError::VelmoraMasterError;
};
/// The bridge cannot tell whether the join code is valid.
class JoinTicketUnavailable : public VelmoraMasterError {
  public:
    using VelmoraMasterError::VelmoraMasterError;
};

/// A community account verified through a join code.
struct VelmoraIdentity {
    std::string public_id;
    std::string legacy_id;
    std::string nickname;
    std::string account_type;
    std::string identity_type;
    bool ranked_eligible = false;
    std::optional<std::string> steam_id;
    std::optional<int> assigned_team;
    std::vector<std::string> client_capabilities;

    /// Validates one player record of the service; JoinTicketRejected when it is unusable.
    static VelmoraIdentity from_payload(const nlohmann::json& record);
};

/// The mode total statistic of a canonical mode code, if the mode has one.
std::optional<int> mode_total_stat(std::string_view mode_code);

class VelmoraMasterService {
  public:
    /// Reads the settings and makes the outbox and the cosmetic channel; no I/O.
    explicit VelmoraMasterService(KelvarnServer& server);
    ~VelmoraMasterService();
    VelmoraMasterService(const VelmoraMasterService&) = delete;
    VelmoraMasterService& operator=(const VelmoraMasterService&) = delete;

    bool enabled() const;
    /// The bearer token from VRN_MASTER_WRITE_TOKEN, read on every use; empty when unset.
    static std::string write_token();
    std::string base_url() const;
    std::string public_host() const;
    std::int64_t public_port() const;
    std::int64_t public_query_port() const;
    std::string mode_code() const;
    /// The public host and port; VelmoraMasterError when a configured value disagrees.
    std::string server_id() const;

    /// First heartbeat, then the heartbeat, result and cosmetic tasks; see the admin guide.
    asio::awaitable<void> start();
    /// Captures an unfinished round, ends the tasks and persists what is still in memory.
    asio::awaitable<void> close();

    nlohmann::ordered_json heartbeat_payload() const;
    /// One heartbeat; VelmoraMasterError unless the service accepted it.
    asio::awaitable<void> publish_heartbeat();
    /// One poll of the heartbeat task at monotonic `now` (seconds): a heartbeat, with a result
    /// flush, once the interval has passed since `last_attempt`, and one without a flush when
    /// the population differs from the one last published and at least
    /// POPULATION_HEARTBEAT_MIN_GAP_SECONDS have passed. A heartbeat moves `last_attempt` to
    /// `now`; its failure is logged, never raised.
    asio::awaitable<void> heartbeat_poll(double& last_attempt, double now);
    /// The verified identity of a join code, or JoinTicketRejected / JoinTicketUnavailable.
    asio::awaitable<VelmoraIdentity> consume_join_ticket(std::string ticket);
    /// Copies the identity (or a legacy one) onto the player's account fields.
    void bind_player(Player& player, const VelmoraIdentity* identity) const;

    // Round results, on the event-loop thread.
    void schedule_round_results(std::optional<int> winner);
    asio::awaitable<void> submit_round_results(std::optional<int> winner);
    void accumulate_departing_player(const Player& player);
    void begin_round();
    void reset_scoreboard_baselines();
    /// Persists the in-memory results, then delivers everything pending in the outbox.
    asio::awaitable<void> flush_round_results();

    /// One POST through the worker pool: (status, object); VelmoraMasterError on failure.
    asio::awaitable<std::pair<long, nlohmann::json>> _post(std::string path,
                                                           nlohmann::ordered_json body);

    ResultOutbox& outbox() { return *outbox_; }
    std::size_t pending_results() const { return pending_.size(); }
    /// Whether a result flush task is running now.
    bool flush_running() const { return flush_running_; }
    CosmeticReplication* cosmetics() { return cosmetics_.get(); }
    KelvarnServer& server() { return server_; }
    asio::thread_pool& pool() { return pool_; }

  private:
    struct Counters {
        std::int64_t kills = 0;
        std::int64_t deaths = 0;
        std::int64_t captures = 0;
        std::int64_t score = 0;
    };
    struct Participation {
        double connected = 0;
        double active = 0;
        double afk = 0;
    };
    struct Record {
        std::string name;
        Counters counters;
        int team = -1;
        std::map<int, profile_stats::StatPair> profile;
        Participation participation;
        int human_opponents = 0;
        int bot_opponents = 0;
        bool profile_managed = false;
        bool connected = false;
    };

    asio::awaitable<void> _heartbeat_loop();
    asio::awaitable<void> _flush_task();
    void _start_flush();
    bool _isolated_host() const;
    bool _writable() const;
    void _capture(bool finished, std::optional<int> winner);
    void _merge(Record& record, const Player& player) const;
    void _persist_pending();
    asio::awaitable<void> _persist_off_loop();
    Counters _counters(const Player& player) const;
    Participation _participation(const Player& player) const;

    KelvarnServer& server_;
    VelmoraMasterConfig settings_;
    asio::thread_pool pool_{2};
    std::unique_ptr<ResultOutbox> outbox_;
    std::unique_ptr<CosmeticReplication> cosmetics_;
    TaskSet tasks_;
    TaskSet result_tasks_;
    std::optional<ServerPopulation> published_;
    bool started_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool flush_running_ = false;
    bool result_lock_ = false;

    // Per player object, never by id (ids are reused).
    std::map<const Player*, Counters> player_baselines_;
    std::map<const Player*, std::map<int, profile_stats::StatPair>> profile_baselines_;
    std::map<const Player*, Participation> participation_baselines_;
    double round_started_at_ = 0;  // UTC seconds
    std::string round_match_id_;
    bool round_completed_ = false;
    std::vector<std::pair<std::string, Record>> departed_;  // by account, in creation order
    std::vector<ResultEvent> pending_;
};

}  // namespace kelvarn
