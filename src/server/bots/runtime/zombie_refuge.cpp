/*
 * Finds high, dry ground where survivors can gather and offers it to the bots as an objective
 * until zombies breach it or nobody is there in time. The search is a resumable job that scores
 * grid points around the survivors' centre one per step, so a call spends little more than its
 * time budget, while the old refuge keeps being offered. Region labels that can narrow the search
 * come from a navigation cache read on a detached thread, and are used only once its flag is set.
 * Heights grow downwards here: a smaller z is higher ground.
 */
#include "server/bots/runtime/zombie_refuge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "server/base/logging.h"
#include "server/base/thread_name.h"
#include "server/bots/navigation/navigation_cache.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

constexpr std::array<std::pair<int, int>, 8> RING{
    {{4, 0}, {-4, 0}, {0, 4}, {0, -4}, {3, 3}, {3, -3}, {-3, 3}, {-3, -3}}};
constexpr std::array<std::pair<int, int>, 8> WIDE_RING{
    {{8, 0}, {-8, 0}, {0, 8}, {0, -8}, {6, 6}, {6, -6}, {-6, 6}, {-6, -6}}};

double planar(double ax, double ay, double bx, double by) {
    return std::hypot(ax - bx, ay - by);
}

// A whole number cut toward zero, then down to a multiple of `step`.
int grid_start(double value, int step) {
    const auto cut = static_cast<long long>(std::trunc(value));
    const long long s = std::max(1, step);
    // Integer division cuts toward zero, so a negative is rounded up in size by hand: -5 with step
    // 4 gives (5 + 3) / 4 = 2 and so -8, while 5 gives 4.
    const long long down = cut >= 0 ? cut - cut % s : -((-cut + s - 1) / s) * s;
    return static_cast<int>(down);
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool refuge_breached(const Vector3& refuge, const std::vector<Vector3>& zombies, double radius,
                     double height_tolerance) {
    return std::any_of(zombies.begin(), zombies.end(), [&](const Vector3& z) {
        return planar(z.x, z.y, refuge.x, refuge.y) <= radius &&
               std::abs(z.z - refuge.z) <= height_tolerance;
    });
}

RefugeElectionJob::RefugeElectionJob(SurfaceHeight surface_z, const std::vector<Vector3>& survivors,
                                     const std::vector<Vector3>& zombies,
                                     const std::vector<Vector3>& exclude, RegionLookup region_of,
                                     int search_radius, int step, int max_candidates)
    : surface_z_(std::move(surface_z)),
      radius_(search_radius),
      step_(std::max(1, step)),
      cap_(max_candidates) {
    if (survivors.empty() || !surface_z_) {
        done_ = true;
        return;
    }
    for (const Vector3& s : survivors) {
        cx_ += s.x;
        cy_ += s.y;
    }
    cx_ /= static_cast<double>(survivors.size());
    cy_ /= static_cast<double>(survivors.size());
    if (region_of) {
        for (const Vector3& s : survivors) {
            const std::uint32_t label =
                region_of(static_cast<int>(std::trunc(s.x)), static_cast<int>(std::trunc(s.y)));
            if (label != 0) allowed_.insert(label);
        }
        // The region filter applies only if some survivor stands in a labelled region; otherwise
        // it would refuse every candidate.
        if (!allowed_.empty()) region_of_ = std::move(region_of);
    }
    if (!zombies.empty()) {
        double zx = 0.0, zy = 0.0;
        for (const Vector3& z : zombies) {
            zx += z.x;
            zy += z.y;
        }
        horde_ = std::pair{zx / static_cast<double>(zombies.size()),
                           zy / static_cast<double>(zombies.size())};
    }
    for (const Vector3& e : exclude) excluded_.emplace_back(e.x, e.y);
    // Grid lines sit on multiples of the step: centre 100, radius 30 and step 4 start at 68, and
    // _advance skips what lies outside the circle.
    x0_ = grid_start(cx_ - radius_, step_);
    x1_ = static_cast<int>(std::trunc(cx_ + radius_));
    y0_ = grid_start(cy_ - radius_, step_);
    y1_ = static_cast<int>(std::trunc(cy_ + radius_));
    x_ = x0_;
    y_ = y0_;
}

// Picks up where the last call stopped and leaves the next candidate in pending_; false when the
// grid or the cap is used up.
bool RefugeElectionJob::_advance() {
    // The grid has at most (2r/step + 1)^2 points; only candidates cost a step.
    for (; x_ <= x1_; x_ += step_, y_ = y0_) {
        for (; y_ <= y1_; y_ += step_) {
            const int x = x_, y = y_;
            // The rings reach beyond this margin of 2, so the height lookup must also answer for
            // points off the map.
            if (x < 2 || x >= refuge::MAP_SIZE - 2 || y < 2 || y >= refuge::MAP_SIZE - 2) continue;
            if (planar(x, y, cx_, cy_) > radius_) continue;
            // Only points on the map and inside the circle count. The walk goes by rising x, so a
            // cap that is hit leaves the far x side unseen.
            if (++counted_ > cap_) return false;
            pending_ = std::pair{x, y};
            // The return skips the loop's own increment, and without this the same point would
            // come up again.
            y_ += step_;
            return true;
        }
    }
    return false;
}

void RefugeElectionJob::_examine(int x, int y) {
    const double d = planar(x, y, cx_, cy_);
    for (const auto& [ex, ey] : excluded_)
        if (planar(x, y, ex, ey) <= refuge::EXCLUSION_RADIUS) return;
    if (region_of_ && !allowed_.contains(region_of_(x, y))) return;
    const int top = surface_z_(x, y);
    if (top >= refuge::WATER_SURFACE_Z) return;
    std::array<int, 8> near{};
    for (std::size_t i = 0; i < RING.size(); ++i) {
        near[i] = surface_z_(x + RING[i].first, y + RING[i].second);
        if (near[i] >= refuge::WATER_SURFACE_Z) return;
    }
    int lowest = top, highest = top;
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            const int h = surface_z_(x + dx, y + dy);
            lowest = std::max(lowest, h);
            highest = std::min(highest, h);
        }
    }
    // One block of unevenness in the 3 by 3 patch is allowed: 40 and 41 pass, 40 and 42 do not.
    if (lowest - highest > 1) return;
    if (top > *std::min_element(near.begin(), near.end())) return;
    double near_sum = 0.0;
    for (int h : near) near_sum += h;
    double wide_sum = 0.0;
    int wide_dry = 0;
    for (const auto& [dx, dy] : WIDE_RING) {
        const int h = surface_z_(x + dx, y + dy);
        if (h < refuge::WATER_SURFACE_Z) {
            wide_sum += h;
            ++wide_dry;
        }
    }
    const double wide_mean = wide_dry > 0 ? wide_sum / wide_dry : top;
    // Blocks above the surroundings: top 40 with means 43 and 45 gives the larger of 3 and 5.
    const double advantage = std::max(near_sum / 8.0 - top, wide_mean - top);
    // An advantage of 5 at distance 20 scores 15 - 1.2 = 13.8. One block of height is worth 50
    // blocks of distance, up to 12 blocks.
    double score = 3.0 * std::min(advantage, 12.0) - 0.06 * d;
    if (horde_) {
        const double gain = planar(x, y, horde_->first, horde_->second) -
                            planar(cx_, cy_, horde_->first, horde_->second);
        // Positive when farther from the horde than the survivors' centre is; the clamp limits
        // this to 1.6 either way.
        score += 0.04 * std::clamp(gain, -40.0, 40.0);
    }
    if (!best_ || score > best_score_) {
        best_score_ = score;
        best_ = Vector3{x + 0.5, y + 0.5, top - refuge::PLAYER_ABOVE_SURFACE};
    }
}

// Examines the point found by the call before, then looks for the next, so the last point is still
// scored in the call that returns true.
bool RefugeElectionJob::step() {
    if (done_) return true;
    if (pending_) {
        const auto [x, y] = *pending_;
        pending_.reset();
        _examine(x, y);
    }
    if (!_advance()) done_ = true;
    return done_;
}

std::optional<Vector3> elect_refuge(SurfaceHeight surface_z, const std::vector<Vector3>& survivors,
                                    const std::vector<Vector3>& zombies,
                                    const std::vector<Vector3>& exclude, RegionLookup region_of,
                                    int search_radius, int step, int max_candidates) {
    RefugeElectionJob job(std::move(surface_z), survivors, zombies, exclude, std::move(region_of),
                          search_radius, step, max_candidates);
    while (!job.step()) {
    }
    return job.result();
}

ZombieRefuge::ZombieRefuge(SecondsClock budget_clock, double budget_seconds)
    : budget_clock_(budget_clock ? std::move(budget_clock) : SecondsClock(steady_seconds)),
      budget_seconds_(budget_seconds) {}

std::optional<ObjectiveSnapshot> ZombieRefuge::objective(const RefugeView& view, double now) {
    // The job's height callback reads this member through `this`, so an election running over
    // several calls uses the current view's lookup, and the object must stay in place meanwhile.
    surface_ = view.surface_z;
    std::optional<ObjectiveSnapshot> out;
    try {
        out = _objective(view, now);
    } catch (const std::exception& error) {
        fail(error);
    }
    surface_ = {};
    return out;
}

// history_ stays, so places given up earlier are still avoided by the next election.
void ZombieRefuge::fail(const std::exception& error) {
    log().log_with_trace(LogLevel::DEBUG, error, "zombie refuge election failed");
    refuge_.reset();
    job_.reset();
}

std::optional<ObjectiveSnapshot> ZombieRefuge::_objective(const RefugeView& view, double now) {
    const std::pair<const void*, std::string> epoch{view.mode, view.map_name};
    if (epoch_ != epoch || view.phase == ZombiePhase::WAITING) {
        epoch_ = epoch;
        refuge_.reset();
        history_.clear();
        job_.reset();
    }
    if (view.phase != ZombiePhase::COUNTDOWN && view.phase != ZombiePhase::ACTIVE)
        return std::nullopt;
    if (view.survivors.empty()) {
        refuge_.reset();
        job_.reset();
        return std::nullopt;
    }
    std::erase_if(history_, [now](const auto& entry) {
        return now - entry.second >= refuge::EXCLUSION_SECONDS;
    });

    std::string reason;
    if (!refuge_) {
        reason = "elect";
    } else if (refuge_breached(refuge_->position, view.zombies)) {
        reason = "breached";
    } else if (now - refuge_->elected_at > refuge::UNREACHED_SECONDS &&
               std::none_of(view.survivors.begin(), view.survivors.end(), [&](const Vector3& s) {
                   return planar(s.x, s.y, refuge_->position.x, refuge_->position.y) <=
                          refuge::REACH_RADIUS;
               })) {
        // Judged by where survivors stand now, so a refuge they reached and then left counts as
        // unreached too once the time is over.
        reason = "unreached";
    }
    // A breach is seen again on each call while the job runs; this test keeps it from restarting
    // the job or filling history_.
    if (!reason.empty() && job_ == nullptr) {
        if (reason != "elect") history_.emplace_back(refuge_->position, now);
        std::vector<Vector3> exclude;
        for (const auto& [position, at] : history_) exclude.push_back(position);
        if (view.surface_z) {
            job_ = std::make_unique<Job>(
                Job{reason,
                    RefugeElectionJob([this](int x, int y) { return surface_(x, y); },
                                      view.survivors, view.zombies, exclude, view.region_of),
                    refuge_});
        } else if (reason != "elect") {
            refuge_.reset();
        }
    }
    if (job_ != nullptr) {
        const double started = budget_clock_();
        // The first step is taken before the budget is tested, so even a budget of zero moves the
        // election on.
        bool finished = job_->election.step();
        while (!finished && budget_clock_() - started < budget_seconds_)
            finished = job_->election.step();
        if (finished) {
            const std::unique_ptr<Job> job = std::move(job_);
            if (const auto& point = job->election.result()) {
                const int generation = job->previous ? job->previous->generation + 1 : 1;
                refuge_ = Standing{*point, now, generation};
                log().info("Zombie refuge %s #%d at (%.1f, %.1f, %.1f)", job->reason, generation,
                           point->x, point->y, point->z);
            } else if (job->reason != "elect") {
                // No point was found, so the failed refuge goes and the next call elects afresh
                // from generation 1.
                refuge_.reset();
            }
        }
    }
    if (!refuge_) return std::nullopt;
    ObjectiveSnapshot o;
    o.kind = "zombie_refuge";
    o.team = ZombieMode::SURVIVOR_TEAM;
    o.position = refuge_->position;
    o.carrier_id = -1;
    o.state = refuge_->generation;
    return o;
}

// Runs on its own thread and writes only to `into`. Any std::exception leaves loaded false and
// done is still set, so the lookup does not wait for ever.
void _load_refuge_regions(std::shared_ptr<const std::string> raw, std::filesystem::path maps_folder,
                          std::string map_name, std::shared_ptr<RefugeRegions> into) {
    try {
        const std::filesystem::path path = nav::cache_path(maps_folder, map_name);
        if (std::filesystem::file_size(path) > nav::MAX_CACHE_FILE_BYTES)
            throw std::runtime_error("navigation cache too large: " + path.string());
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path.string());
        const std::string data{std::istreambuf_iterator<char>(in), {}};
        const nav::SourceDigest digest = nav::source_digest(std::string_view(*raw));
        nav::NavigationAtlas atlas = nav::from_cache_bytes(data, digest);
        into->width = atlas.width;
        into->height = atlas.height;
        into->labels = std::move(atlas.regions);
        into->loaded = into->labels.size() == static_cast<std::size_t>(into->width) *
                                                  static_cast<std::size_t>(into->height);
    } catch (const std::exception& error) {
        log().log_with_trace(LogLevel::DEBUG, error, "refuge region lookup unavailable");
        into->loaded = false;
    }
    // Must come last: the release pairs with the acquire in lookup, which then sees the labels and
    // sizes complete.
    into->done.store(true, std::memory_order_release);
}

// Does not wait: the result is empty until the load is done. The members have no lock, so calls
// must not overlap.
RegionLookup RefugeRegionCache::lookup(const std::string& map_name, std::uint32_t crc,
                                       const std::shared_ptr<const std::string>& raw,
                                       const std::filesystem::path& maps_folder) {
    const Key key{map_name, crc};
    const auto as_lookup = [](std::shared_ptr<const RefugeRegions> regions) -> RegionLookup {
        if (regions == nullptr || !regions->loaded) return {};
        // Shares ownership, so a lookup in use outlives a change of the cached map.
        return [regions](int x, int y) { return regions->at(x, y); };
    };
    if (cached_key_ == key) return as_lookup(cached_);
    if (loading_key_ == key) {
        if (!loading_->done.load(std::memory_order_acquire)) return {};
        cached_key_ = key;
        cached_ = std::move(loading_);
        loading_key_.reset();
        return as_lookup(cached_);
    }
    // A load for an older map is abandoned: its thread finishes into a holder nobody reads.
    loading_key_.reset();
    loading_.reset();
    if (raw == nullptr || maps_folder.empty() || map_name.empty()) {
        // The miss is remembered, so this key is not tried again while it stays cached.
        cached_key_ = key;
        cached_.reset();
        return {};
    }
    auto holder = std::make_shared<RefugeRegions>();
    try {
        // Everything is captured by value, because the detached thread may outlive this call.
        std::thread loader([raw, maps_folder, map_name, holder] {
            set_current_thread_name("BotRefugeRegions");
            _load_refuge_regions(raw, maps_folder, map_name, holder);
        });
        loader.detach();
    } catch (const std::system_error& error) {
        log().log_with_trace(LogLevel::DEBUG, error, "refuge region lookup unavailable");
        cached_key_ = key;
        cached_.reset();
        return {};
    }
    // Set only after the thread has started, or later calls would wait for a flag nobody sets.
    loading_key_ = key;
    loading_ = std::move(holder);
    return {};
}

}  // namespace kelvarn::bots
