/*
 * Turns server movement state into JSON, compares it with what a client reported, and writes the
 * results to files on a separate thread. The snapshot from build_server_snapshot is read back by
 * path in build_difference, and build_summary_text prints that difference from a record's "diff"
 * field, so the key names must agree across all three. Missing data travels as null or as an empty
 * optional rather than as an error. CaptureWriter takes items through offer into a bounded queue;
 * its own thread encodes records, appends them and replaces text files. Stopping closes the intake
 * first, then queues an end item, and joins the thread once that item is reached or the wait runs
 * out.
 */
#include "server/players/debug_parity_capture.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/atomic_file.h"
#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/base/thread_name.h"
#include "server/players/player.h"
#include "server/world/sidecar_values.h"
#include "server/world/world_manager.h"
#include "shared/rounding.h"

namespace kelvarn::debug_parity {

using nlohmann::json;

namespace {

// Cell columns along x and along y, so the usable indexes are 0 to 511.
constexpr int MAP_COLUMNS = 512;
// Last z index the surface search reads, inclusive. z grows downward: index 0 is the top of a
// column.
constexpr int LOWEST_CELL_Z = 239;

// Rounds to four decimal places, for example 1.23456 to 1.2346, which keeps noise in the last
// digits out of the records.
double r4(double value) {
    return round_places(value, 4);
}

// Vector with named axes. vector_delta looks its axes up by name, so a vector that is to be
// compared must use this form and not xyz_array.
json xyz_object(const Vec3& v) {
    return json{{"x", r4(v[0])}, {"y", r4(v[1])}, {"z", r4(v[2])}};
}

// Vector as a bare [x, y, z] list, for values that are recorded but not compared axis by axis.
json xyz_array(const Vec3& v, int places = 4) {
    return json::array(
        {round_places(v[0], places), round_places(v[1], places), round_places(v[2], places)});
}

// An empty optional becomes null, so the key stays present and a reader can tell "unknown" from
// zero.
json optional_json(const std::optional<std::int64_t>& value) {
    return value ? json(*value) : json(nullptr);
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
json body_boxes_json(const std::vector<vrnlib::BodyBox>& boxes) {
    json out = json::array();
    for (const auto& box : boxes) {
        out.push_back({{"x", box.x}, {"y", box.y}, {"z", box.z}, {"height", box.height}});
    }
    return out;
}

json native_state_json(const NativeDebugState& s) {
    return json{{"phase", s.phase},
                {"position", xyz_array(s.position)},
                {"velocity", xyz_array(s.velocity)},
                {"orientation", xyz_array(s.orientation)},
                {"side", xyz_array(s.side)},
                {"airborne", s.airborne},
                {"grounded", s.grounded},
                {"wade", s.wade},
                {"crouch", s.crouch},
                {"sprint", s.sprint},
                {"sneak", s.sneak},
                {"hover", s.hover},
                {"jump_held", s.jump_held},
                {"pending_jump", s.pending_jump},
                {"contact_offset", s.contact_offset},
                {"height", s.height},
                {"collision_count", s.collision_count},
                {"collision_preview", body_boxes_json(s.collision_preview)}};
}

// The four physics_started keys exist only once physics has started. An absent key therefore means
// "not started yet", while a null one means it started but that number is unknown.
json transition_json(const JetpackTransitionRecord& t) {
    json out{{"active", t.active},
             {"stamp", t.stamp},
             {"sent_input_receive_sequence", t.sent_input_receive_sequence},
             {"sent_owner_sequence", optional_json(t.sent_owner_sequence)},
             {"buffered_input_count", t.buffered_input_count},
             {"server_loop", t.server_loop}};
    if (t.physics_started) {
        out["physics_started_input_receive_sequence"] =
            optional_json(t.physics_started_input_receive_sequence);
        out["physics_started_owner_sequence"] = optional_json(t.physics_started_owner_sequence);
        out["physics_started_source_loop"] = optional_json(t.physics_started_source_loop);
        out["physics_started_server_loop"] = optional_json(t.physics_started_server_loop);
    }
    return out;
}

// pre_update and post_update are null when no such state was captured. find_path stops at a null
// step, so build_difference then reports a null position for that anchor.
json movement_debug_json(const MovementDebugState& s) {
    json out{{"pre_update", s.pre_update ? native_state_json(*s.pre_update) : json(nullptr)},
             {"post_update", s.post_update ? native_state_json(*s.post_update) : json(nullptr)},
             {"collision_count", s.collision_count},
             {"collision_preview", body_boxes_json(s.collision_preview)},
             {"trigger_jump", s.trigger_jump},
             {"landed", s.landed},
             {"step_delta", s.step_delta},
             {"fall_result", s.fall_result},
             {"native_result", s.native_result ? json(*s.native_result) : json(nullptr)},
             {"dt", s.dt},
             {"input_receive_sequence", s.input_receive_sequence},
             {"current_input_receive_sequence", optional_json(s.current_input_receive_sequence)},
             {"current_input_owner_sequence", optional_json(s.current_input_owner_sequence)},
             {"input_history_depth", s.input_history_depth},
             {"applied_input_source_loop", optional_json(s.applied_input_source_loop)},
             {"jetpack_active", s.jetpack_active},
             {"jetpack_physics_active", s.jetpack_physics_active},
             {"jetpack_activation_defer_remaining", s.jetpack_activation_defer_remaining},
             {"jetpack_exhaustion_tail_remaining", s.jetpack_exhaustion_tail_remaining},
             {"jetpack_transition",
              s.jetpack_transition ? transition_json(*s.jetpack_transition) : json(nullptr)}};
    return out;
}

// The first solid cell from the top of the player's column; none without a map, outside the
// map or when a read fails.
std::optional<int> column_surface_z(const KelvarnServer& server, double x, double y) {
    // A server without a world or without a loaded map has no surface to report, which is not an
    // error.
    if (!server.world_manager || server.world_manager->map() == nullptr) return std::nullopt;
    // Must come before the integer casts below: converting NaN or infinity to int is undefined
    // behaviour.
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    // Floor rather than truncation, so x = -0.5 becomes -1 and is rejected below; a plain cast
    // would turn it into column 0.
    const double fx = std::floor(x);
    const double fy = std::floor(y);
    // The range is tested while the values are still doubles, so a coordinate too large for an int
    // never reaches the cast.
    if (fx < 0.0 || fy < 0.0 || fx >= MAP_COLUMNS || fy >= MAP_COLUMNS) return std::nullopt;
    try {
        // Scans downward from the top, so the first hit is the highest solid cell. With solid
        // cells at 60 and 75 the result is 60, even for a player standing in a cave between them.
        for (int z = 0; z <= LOWEST_CELL_Z; ++z) {
            if (server.world_manager->get_solid(static_cast<int>(fx), static_cast<int>(fy), z)) {
                return z;
            }
        }
    } catch (...) {
        return std::nullopt;
    }
    return std::nullopt;
}

// The value at `path` below `root`, or null when a step is missing or not an object.
const json* find_path(const json& root, std::initializer_list<std::string_view> path) {
    // The result points into `root` and is valid only while `root` lives unchanged. An empty path
    // yields `root` itself.
    const json* at = &root;
    for (const std::string_view key : path) {
        if (!at->is_object()) return nullptr;
        const auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// Strings, booleans, null and non-finite numbers all count as absent, so the comparisons built on
// this never see NaN.
std::optional<double> number_of(const json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double number = value->get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// Accepts real JSON booleans only; a client that sends 1 or "true" is treated as not having
// reported the value.
std::optional<bool> bool_of(const json* value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

json number_or_null(const std::optional<double>& value) {
    return value ? json(*value) : json(nullptr);
}

json bool_or_null(const std::optional<bool>& value) {
    return value ? json(*value) : json(nullptr);
}

// Client minus server per axis, or null when the client value is no object or an axis is
// missing on either side.
json vector_delta(const json* client, const json* server) {
    if (client == nullptr || !client->is_object() || server == nullptr || !server->is_object()) {
        return nullptr;
    }
    // Takes all three axes or none, because vector_distance reads all three without checking.
    // Client x 10.5 against server x 10.25 gives 0.25; a missing z on either side makes the whole
    // delta null.
    json delta = json::object();
    for (const char* axis : {"x", "y", "z"}) {
        const auto c = number_of(find_path(*client, {axis}));
        const auto s = number_of(find_path(*server, {axis}));
        if (!c || !s) return nullptr;
        delta[axis] = r4(*c - *s);
    }
    return delta;
}

// Computed from the already rounded deltas, then rounded again: a delta of (3, 4, 0) gives 5. The
// object must hold x, y and z as numbers, which vector_delta ensures; a null delta gives a null
// distance.
json vector_distance(const json& delta) {
    if (!delta.is_object()) return nullptr;
    double sum = 0.0;
    for (const char* axis : {"x", "y", "z"}) {
        const double d = delta[axis].get<double>();
        sum += d * d;
    }
    return r4(std::sqrt(sum));
}

// A null distance is never above the limit, so data missing on one side raises no mismatch. A
// distance equal to the limit does not count either.
bool above(const json& distance, double limit) {
    return distance.is_number() && distance.get<double>() > limit;
}

// Reports a difference only when both sides are known.
bool bools_differ(const std::optional<bool>& client, const std::optional<bool>& server) {
    return client && server && *client != *server;
}

// `name` is the key under "categories" in the difference, `flag` the text listed under "flags"
// when that category is true.
struct Category {
    const char* name;
    const char* flag;
};

// Table order: the order of `flags` and of the summary's categories.
constexpr std::array<Category, 13> CATEGORIES{{
    {"position", "position_mismatch"},
    {"velocity", "velocity_mismatch"},
    {"orientation", "orientation_mismatch"},
    {"grounded", "grounded_mismatch"},
    {"airborne", "airborne_mismatch"},
    {"wade", "wade_mismatch"},
    {"jump_edge", "jump_edge_mismatch"},
    {"crouch_height", "crouch_height_mismatch"},
    {"surface_z", "surface_z_mismatch"},
    {"anchor_semantics", "anchor_semantics_mismatch"},
    {"step_climb", "step_climb"},
    {"fall_landing", "fall_landing"},
    {"smoothing_correction", "smoothing_correction"},
}};

// Writes JSON on one line with a space after commas and colons, for example {"a": [1, 2]}; dump
// without indentation would leave those spaces out. Containers recurse, so stack use grows with
// nesting depth. Scalars go through dump with ASCII output, and invalid UTF-8 is replaced instead
// of throwing.
void append_json(std::string& out, const json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            // The key passes through dump as well, so quotes, control characters and non-ASCII
            // text in it are escaped.
            out += json(key).dump(-1, ' ', true, json::error_handler_t::replace);
            out += ": ";
            append_json(out, item);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            append_json(out, item);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

}  // namespace

// --- snapshot and difference ----------------------------------------------------------------

json build_server_snapshot(const KelvarnServer& server, const Player& player,
                           const std::map<std::string, double>& override_state) {
    double contact_offset = FALLBACK_CONTACT_OFFSET;
    double height = FALLBACK_HEIGHT;
    // Both values are reset in the handler because the first call may already have succeeded when
    // the second one throws; a record should not pair a live offset with a fallback height.
    try {
        contact_offset = player._current_contact_offset();
        height = player._current_height();
    } catch (...) {
        contact_offset = FALLBACK_CONTACT_OFFSET;
        height = FALLBACK_HEIGHT;
    }
    // If the debug state cannot be read the object stays empty. build_difference then finds no
    // step_delta, no landed and no update positions, and the rest of the snapshot is still usable.
    json movement_debug = json::object();
    try {
        movement_debug = movement_debug_json(player.get_debug_movement_state());
    } catch (...) {
        movement_debug = json::object();
    }
    const std::optional<int> surface_z = column_surface_z(server, player.x, player.y);

    // build_difference compares only "magnitude" with its tolerance; the vector and the last
    // reported position are there for the reader of the record.
    json drift{{"magnitude", r4(player.last_position_drift)},
               {"vector", xyz_array(player.last_position_drift_vector)},
               {"last_reported_position", player.last_reported_position
                                              ? xyz_array(*player.last_reported_position)
                                              : json(nullptr)}};
    // z grows downward, so adding the contact offset or the height to the player's z gives a lower
    // point in the world. anchor_delta is positive while the surface lies below the player's
    // anchor: surface 60 and z 57.75 give 2.25. Without a surface both surface_z and anchor_delta
    // are null.
    json derived{{"height", r4(height)},
                 {"contact_offset", r4(contact_offset)},
                 {"surface_z", surface_z ? json(*surface_z) : json(nullptr)},
                 {"anchor_delta", surface_z ? json(r4(*surface_z - player.z)) : json(nullptr)},
                 {"feet_z", r4(player.z + contact_offset)},
                 {"body_bottom_z", r4(player.z + height)}};
    json states{{"grounded", player.grounded},
                {"airborne", player.airborne},
                {"wade", player.wade},
                {"crouch", player.input.crouch},
                {"sprint", player.input.sprint},
                {"sneak", player.input.sneak},
                {"hover", player.input.hover},
                {"jump_held", player.jump_held},
                // The mover starts a jump within the step that sees the key: none waits.
                {"pending_jump", false}};
    // position, velocity and orientation use the named-axis form that vector_delta needs. Renaming
    // a key here, or under states, drift or derived, makes build_difference treat the value as
    // missing without any error.
    return json{{"server_loop_count", server.loop_count},
                {"player_id", player.id},
                {"player_name", player.name},
                {"team_id", player.team},
                {"class_id", player.class_id},
                {"tool", player.tool},
                {"position", xyz_object(player.position())},
                {"velocity", xyz_object(player.velocity())},
                {"orientation", xyz_object(player.orientation())},
                {"side", xyz_object({player.side_x, player.side_y, player.side_z})},
                {"head", xyz_object({player.head_x, player.head_y, player.head_z})},
                {"eye", xyz_object(player.eye())},
                {"states", std::move(states)},
                {"drift", std::move(drift)},
                {"derived", std::move(derived)},
                {"input_flags", player.pack_input_flags()},
                {"action_flags", player.pack_action_flags()},
                {"movement_debug", std::move(movement_debug)},
                {"override_state", json(override_state)}};
}

json build_difference(const json& client_payload, const json& server_snapshot) {
    const json& c = client_payload;
    const json& s = server_snapshot;
    const json* client_player = find_path(c, {"snapshot", "player"});
    // Stands in when the payload has no player object. It has to be a named local because `cp` is
    // a reference that is used throughout the function.
    const json empty = json::object();
    const json& cp = client_player != nullptr ? *client_player : empty;

    const json position_delta =
        vector_delta(find_path(cp, {"position"}), find_path(s, {"position"}));
    const json velocity_delta =
        vector_delta(find_path(cp, {"velocity"}), find_path(s, {"velocity"}));
    const json orientation_delta =
        vector_delta(find_path(cp, {"orientation"}), find_path(s, {"orientation"}));
    // Distances come from the deltas, so a vector missing on one side yields null here and cannot
    // raise its category.
    const json position_distance = vector_distance(position_delta);
    const json velocity_distance = vector_distance(velocity_delta);
    const json orientation_distance = vector_distance(orientation_delta);

    // The client's grounded state is an estimate found under "derived", unlike its other states,
    // and is compared with the server's "grounded".
    const auto client_grounded =
        bool_of(find_path(c, {"snapshot", "derived", "estimated_grounded"}));
    const auto client_airborne = bool_of(find_path(cp, {"states", "airborne"}));
    const auto client_wade = bool_of(find_path(cp, {"states", "wade"}));
    // The client's "jump" is matched with the server's "jump_held" further down; pending_jump is
    // only passed through to the result.
    const auto client_jump = bool_of(find_path(cp, {"states", "jump"}));
    const auto client_crouch = bool_of(find_path(cp, {"states", "crouch"}));
    const auto client_surface_z = number_of(find_path(c, {"snapshot", "derived", "surface_z"}));
    const auto client_anchor_delta =
        number_of(find_path(c, {"snapshot", "derived", "delta_anchor_to_surface"}));
    const auto client_step_delta = number_of(find_path(c, {"snapshot", "derived", "step_delta"}));
    const auto client_landing_speed =
        number_of(find_path(c, {"snapshot", "derived", "last_landing_speed"}));
    // Absent or not a boolean counts as input being enabled.
    const bool client_input_disabled =
        bool_of(find_path(c, {"client_state", "disable_player_input"})).value_or(false);

    const auto server_grounded = bool_of(find_path(s, {"states", "grounded"}));
    const auto server_airborne = bool_of(find_path(s, {"states", "airborne"}));
    const auto server_wade = bool_of(find_path(s, {"states", "wade"}));
    const auto server_jump_held = bool_of(find_path(s, {"states", "jump_held"}));
    const auto server_crouch = bool_of(find_path(s, {"states", "crouch"}));
    const auto server_pending_jump = bool_of(find_path(s, {"states", "pending_jump"}));
    const auto server_surface_z = number_of(find_path(s, {"derived", "surface_z"}));
    const auto server_anchor_delta = number_of(find_path(s, {"derived", "anchor_delta"}));
    const auto server_step_delta = number_of(find_path(s, {"movement_debug", "step_delta"}));
    const auto server_landed = bool_of(find_path(s, {"movement_debug", "landed"}));
    const auto server_drift = number_of(find_path(s, {"drift", "magnitude"}));

    // Unknown counts as "not landed", so the landing check below always has a server side.
    const bool landed = server_landed.value_or(false);
    // A non-zero last landing speed is taken as the client having landed; zero and absent both
    // mean no landing.
    const bool client_landing = client_landing_speed && *client_landing_speed != 0.0;
    // Entries pair with CATEGORIES by position, so both lists must change together; a forgotten
    // trailing entry would silently read false. Most checks need both sides, but three differ.
    // step_climb is raised only when the client reports a non-zero step: client 0 against server
    // 0.5 stays false. fall_landing is raised when exactly one side landed, and a client that sent
    // no landing speed counts as not landed. smoothing_correction needs no client motion data:
    // disabled input or a large server drift is enough.
    const std::array<bool, CATEGORIES.size()> truth{
        above(position_distance, POSITION_TOLERANCE),
        above(velocity_distance, VELOCITY_TOLERANCE),
        above(orientation_distance, ORIENTATION_TOLERANCE),
        bools_differ(client_grounded, server_grounded),
        bools_differ(client_airborne, server_airborne),
        bools_differ(client_wade, server_wade),
        bools_differ(client_jump, server_jump_held),
        bools_differ(client_crouch, server_crouch),
        client_surface_z && server_surface_z &&
            std::fabs(*client_surface_z - *server_surface_z) > SURFACE_Z_TOLERANCE,
        client_anchor_delta && server_anchor_delta &&
            std::fabs(*client_anchor_delta - *server_anchor_delta) > ANCHOR_DELTA_TOLERANCE,
        client_step_delta && *client_step_delta != 0.0 && server_step_delta &&
            std::fabs(*client_step_delta - *server_step_delta) > STEP_DELTA_TOLERANCE,
        (client_landing && !landed) || (landed && !client_landing),
        client_input_disabled || server_drift.value_or(0.0) > DRIFT_TOLERANCE,
    };

    json flags = json::array();
    json categories = json::object();
    // Each category gets a true or false entry, while `flags` lists only the true ones in table
    // order. If only position and wade differ, flags is ["position_mismatch", "wade_mismatch"].
    for (std::size_t i = 0; i < CATEGORIES.size(); ++i) {
        categories[CATEGORIES[i].name] = truth[i];
        if (truth[i]) flags.push_back(CATEGORIES[i].flag);
    }
    // This flag has no category of its own and follows the table's flags; the same condition has
    // already set smoothing_correction.
    if (client_input_disabled) flags.push_back("client_input_disabled");

    const json* anchors = find_path(c, {"anchors"});
    const json* pre = find_path(s, {"movement_debug", "pre_update", "position"});
    const json* post = find_path(s, {"movement_debug", "post_update", "position"});
    const json* loop = find_path(s, {"server_loop_count"});
    // The keys are the same for any input: values that could not be read are null, and client
    // anchors that are no object become {}. A reader can therefore tell a check that passed from
    // one that lacked data by looking at the paired client and server values.
    return json{
        {"flags", std::move(flags)},
        {"categories", std::move(categories)},
        {"position_delta", position_delta},
        {"velocity_delta", velocity_delta},
        {"orientation_delta", orientation_delta},
        {"position_distance", position_distance},
        {"velocity_distance", velocity_distance},
        {"orientation_distance", orientation_distance},
        {"client_grounded", bool_or_null(client_grounded)},
        {"server_grounded", bool_or_null(server_grounded)},
        {"client_airborne", bool_or_null(client_airborne)},
        {"server_airborne", bool_or_null(server_airborne)},
        {"client_wade", bool_or_null(client_wade)},
        {"server_wade", bool_or_null(server_wade)},
        {"client_surface_z", number_or_null(client_surface_z)},
        {"server_surface_z", number_or_null(server_surface_z)},
        {"client_anchor_delta", number_or_null(client_anchor_delta)},
        {"server_anchor_delta", number_or_null(server_anchor_delta)},
        {"client_step_delta", number_or_null(client_step_delta)},
        {"server_step_delta", number_or_null(server_step_delta)},
        {"client_landing_speed", number_or_null(client_landing_speed)},
        {"server_landed", bool_or_null(server_landed)},
        {"server_pending_jump", bool_or_null(server_pending_jump)},
        {"client_input_disabled", client_input_disabled},
        {"client_anchors", anchors != nullptr && anchors->is_object() ? *anchors : json::object()},
        {"server_anchors",
         {{"server_loop_count", loop != nullptr ? *loop : json(nullptr)},
          {"pre_update_position", pre != nullptr ? *pre : json(nullptr)},
          {"post_update_position", post != nullptr ? *post : json(nullptr)}}}};
}

// --- encodings and the summary --------------------------------------------------------------

std::string encode_capture_line(const json& record, const std::string& session_id) {
    // Works on a copy, so the caller's record is untouched. A record that is no object becomes an
    // empty one, since setting a key on an array or a number would throw. The session id set next
    // replaces any the record already carried.
    json line = record.is_object() ? record : json::object();
    line["session_id"] = session_id;
    std::string out;
    append_json(out, line);
    // The newline separates records. Line breaks inside strings are escaped by append_json, so a
    // record never spans two lines.
    out += '\n';
    return out;
}

// Compact single-line form without the extra spaces of the capture files. Invalid UTF-8 is
// replaced, so a reply that echoes odd text cannot throw here.
std::string encode_reply(const json& reply) {
    return reply.dump(-1, ' ', true, json::error_handler_t::replace);
}

// Strings are returned as they are, without quotes, so a flag prints as position_mismatch.
std::string summary_value(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return world::sidecar::repr(value);
}

std::string build_summary_text(const SummarySubject& subject, const json& record,
                               const std::map<std::string, double>& override_state) {
    // The record must be an object, and "kind" must be a string if present; value throws a type
    // error otherwise. The kind selects which lines follow the common ones.
    const std::string kind = record.value("kind", std::string());
    std::string out;
    auto line = [&out](std::string_view key, const std::string& value) {
        out.append(key).append("=").append(value).append("\n");
    };
    line("session_id", subject.session_id);
    line("player", subject.player_name + " (" + std::to_string(subject.player_id) + ")");
    line("kind", kind);
    line("transport", subject.transport_host + ":" + std::to_string(subject.transport_port));
    // Returns a copy, or null when the key is absent. `diff` below is kept in a local because `d`
    // refers to it.
    const auto field = [&record](const char* key) {
        const auto it = record.find(key);
        return it == record.end() ? json(nullptr) : *it;
    };
    if (kind == "sample") {
        const json diff = field("diff");
        const json empty = json::object();
        const json& d = diff.is_object() ? diff : empty;
        std::string flags;
        if (const json* list = find_path(d, {"flags"}); list != nullptr && list->is_array()) {
            for (const auto& flag : *list) {
                if (!flags.empty()) flags += ",";
                flags += summary_value(flag);
            }
        }
        std::string categories;
        // Walks the table rather than the JSON object, because an object iterates its keys
        // alphabetically and would lose the table order.
        for (const auto& category : CATEGORIES) {
            const auto on = bool_of(find_path(d, {"categories", category.name}));
            if (!on.value_or(false)) continue;
            if (!categories.empty()) categories += ",";
            categories += category.name;
        }
        const auto distance = [&d](const char* key) {
            const json* value = find_path(d, {key});
            return summary_value(value != nullptr ? *value : json(nullptr));
        };
        line("sample_id", summary_value(field("sample_id")));
        // A dash marks an empty list, so the line never ends right after the equals sign.
        line("flags", flags.empty() ? "-" : flags);
        line("categories", categories.empty() ? "-" : categories);
        line("position_distance", distance("position_distance"));
        line("velocity_distance", distance("velocity_distance"));
        line("orientation_distance", distance("orientation_distance"));
    } else if (kind == "toggle") {
        line("enabled", summary_value(field("enabled")));
    } else if (kind.starts_with("override_")) {
        line("override_payload", summary_value(field("payload")));
    }
    // Written for any kind of record, but left out when there are no override values to show.
    if (!override_state.empty()) line("overrides", summary_value(json(override_state)));
    return out;
}

// --- writer ---------------------------------------------------------------------------------

struct CaptureWriter::OpenFile {
    // Owned by the writer thread from fopen in file_for until close_file; nothing closes it
    // automatically if the entry is erased another way.
    std::FILE* file = nullptr;
    std::uint64_t last_write = 0;  // order of the newest write, for closing the stalest file
};

CaptureWriter::CaptureWriter(CaptureWriterSettings settings, DebugParityCounters& counters)
    : settings_(std::move(settings)),
      counters_(counters),
      queue_(settings_.queue_capacity),
      finished_future_(finished_.get_future()) {
    // Started in the body, after the members initialised above exist, because run uses the
    // settings, the queue and the counters at once. The counters are held by reference and must
    // outlive the writer.
    thread_ = std::thread([this] { run(); });
}

CaptureWriter::~CaptureWriter() {
    // Does nothing if stop already ran; otherwise it may wait for the thread, since destroying a
    // joinable std::thread ends the process.
    stop();
}

bool CaptureWriter::offer(CaptureWorkItem item) {
    // False means the item is lost, either because the writer is stopping or because the queue
    // refused it. Summary texts count as dropped records too, as the kind is not looked at.
    if (!accepting_.load() || !queue_.try_push(std::move(item))) {
        counters_.dropped_records.fetch_add(1);
        return false;
    }
    return true;
}

void CaptureWriter::stop() {
    // After the first stop the thread has been joined, so later calls return here.
    if (!thread_.joinable()) return;
    // Comes before the end item, so a producer that keeps offering cannot go on refilling the
    // queue while stop tries to get that item in.
    accepting_.store(false);
    using Clock = std::chrono::steady_clock;
    // One deadline covers both waits. If STOP_WAIT_SECONDS were 2 and queueing the end item took
    // 1.5 seconds, the writer would have 0.5 seconds left to finish.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(STOP_WAIT_SECONDS));
    CaptureWorkItem end;
    end.kind = CaptureItemKind::end;
    bool queued = false;
    // Retries while the queue is full, pausing 5 ms to let the writer drain it. The push is tried
    // at least once, even with no time left.
    while (!(queued = queue_.try_push(std::move(end))) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!queued || finished_future_.wait_until(deadline) != std::future_status::ready) {
        // The disk is slow or stuck: the writer leaves before its next item, counting the rest
        // as dropped; only a write already under way is waited for.
        abort_.store(true);
    }
    thread_.join();
}

void CaptureWriter::run() {
    set_current_thread_name("debug-parity-writer");
    // Local to this thread, so the map needs no lock; other threads learn its size only through
    // the atomic open_files_.
    std::map<std::filesystem::path, OpenFile> files;
    std::uint64_t writes = 0;
    std::size_t since_flush = 0;
    double last_flush = monotonic_seconds();

    // Resets the batch count and the timer even if a flush fails. A bad file is thus counted once
    // per round instead of triggering another flush after the next item.
    const auto flush_all = [&] {
        for (auto& [path, open] : files) {
            if (std::fflush(open.file) != 0) counters_.writer_errors.fetch_add(1);
        }
        since_flush = 0;
        last_flush = monotonic_seconds();
    };
    // The entry is erased even when fclose reports an error, because the FILE pointer must not be
    // used after fclose in either case.
    const auto close_file = [&](std::map<std::filesystem::path, OpenFile>::iterator it) {
        if (std::fclose(it->second.file) != 0) counters_.writer_errors.fetch_add(1);
        files.erase(it);
        open_files_.store(files.size());
    };
    const auto file_for = [&](const std::filesystem::path& path) -> OpenFile& {
        if (auto it = files.find(path); it != files.end()) return it->second;
        // Makes room before opening, closing the file with the oldest write: with a limit of 2 and
        // last writes 5 and 9, the one at 5 goes. The empty check keeps a limit of 0 from reading
        // an empty map, so one file can still be open then.
        while (!files.empty() && files.size() >= settings_.max_open_files) {
            auto stalest = files.begin();
            for (auto it = files.begin(); it != files.end(); ++it) {
                if (it->second.last_write < stalest->second.last_write) stalest = it;
            }
            close_file(stalest);
        }
        // Append mode lets a file that was closed to make room continue where it ended.
        std::FILE* file = std::fopen(path.c_str(), "ab");
        // Thrown before the map entry is created, so a failed open leaves no entry with a null
        // file behind.
        if (file == nullptr) throw std::runtime_error("cannot open " + path.string());
        auto& open = files[path];
        open.file = file;
        open_files_.store(files.size());
        return open;
    };
    const auto write_record = [&](const CaptureWorkItem& item) {
        const std::string line = encode_capture_line(item.record, item.session_id);
        // The line is dropped whole if it would pass the limit. With a limit of 1000 and 950 bytes
        // written, a 60-byte line is dropped and a 50-byte one still fits. Testing this before
        // file_for means a dropped record neither creates a file nor closes another.
        if (bytes_written_.load() + line.size() > settings_.max_bytes) {
            counters_.dropped_records.fetch_add(1);
            return;
        }
        OpenFile& open = file_for(item.path);
        // A running number instead of a time, so no two writes tie when the stalest file is
        // chosen.
        open.last_write = ++writes;
        const std::size_t written = std::fwrite(line.data(), 1, line.size(), open.file);
        // Adds the bytes fwrite accepted, before the short-write check throws, so a partial line
        // still counts towards the limit.
        bytes_written_.fetch_add(written);
        ++since_flush;
        if (written != line.size())
            throw std::runtime_error("short write to " + item.path.string());
    };

    // Looked at before taking an item, so after an abort at most the item in progress is finished.
    while (!abort_.load()) {
        const double elapsed = monotonic_seconds() - last_flush;
        // Sleeps until the next flush is due. With an interval of 0.5 s and 0.2 s elapsed it waits
        // 0.3 s; once overdue it still waits up to 10 ms, which prevents spinning on a zero or
        // negative wait.
        const double wait = std::max(0.01, settings_.flush_interval - elapsed);
        auto item = queue_.pop_for(std::chrono::duration<double>(wait));
        // Nothing arrived in time: push buffered lines to the files, so a quiet session's last
        // records do not stay in memory.
        if (!item) {
            flush_all();
            continue;
        }
        if (item->kind == CaptureItemKind::end) break;
        // An exception leaving the thread function would end the process, so a failed item is
        // counted and the loop goes on with the next one.
        try {
            if (item->kind == CaptureItemKind::record) {
                write_record(*item);
            } else {
                // The text replaces the file's previous content. It counts neither towards the
                // byte limit nor towards the flush batch.
                replace_file_atomically(item->path, item->text);
            }
        } catch (...) {
            counters_.writer_errors.fetch_add(1);
        }
        // Also checked after an item, because under a steady stream the wait above never times out
        // and would never flush.
        if (since_flush >= settings_.flush_batch ||
            monotonic_seconds() - last_flush >= settings_.flush_interval) {
            flush_all();
        }
    }
    // Reached with the flag set only when stop gave up waiting. What is left is counted as
    // dropped, except the end item, which carries no data.
    if (abort_.load()) {
        while (auto left = queue_.try_pop()) {
            if (left->kind != CaptureItemKind::end) counters_.dropped_records.fetch_add(1);
        }
    }
    flush_all();
    while (!files.empty()) close_file(files.begin());
    // Signalled last, so when stop sees the future ready the files have already been flushed and
    // closed.
    finished_.set_value();
}

}  // namespace kelvarn::debug_parity
