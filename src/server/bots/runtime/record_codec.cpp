/*
 * Turns worker records into byte strings and back: one tag byte for the type, then the fields in a
 * fixed order without names or padding. One field list per type drives both Writer and Reader,
 * which call themselves again for nested values and containers. encode_record() takes the tag from
 * the record's type, and decode_record() uses it to choose the type to fill, then insists that
 * every byte was used. The bytes carry no description of the fields, so both ends must be built
 * from the same lists. Malformed input ends in a RecordCodecError.
 */
#include "server/bots/runtime/record_codec.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kelvarn::bots {

namespace {

// These traits let the if constexpr chains in Writer and Reader recognise a container whatever its
// element type.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};

// A range check, valid while the enumerators run from 0 without gaps. An enumerator added after
// the last one named here is refused on decoding until the bound moves with it. An enum type used
// in a record needs an overload like this, or Reader does not compile.
bool valid_enum(BotActionKind v) {
    return static_cast<int>(v) >= 0 && v <= BotActionKind::ORIENTED;
}
bool valid_enum(MovementAffordance v) {
    return static_cast<int>(v) >= 0 && v <= MovementAffordance::PLACE_PREFAB;
}
bool valid_enum(StimulusKind v) {
    return static_cast<int>(v) >= 0 && v <= StimulusKind::TEAM_SIGHTING;
}
// Compared value by value, so the priorities need not be consecutive numbers; a new one has to be
// added here.
bool valid_enum(BotIntentPriority v) {
    return v == BotIntentPriority::ROUTINE || v == BotIntentPriority::TRAVERSAL ||
           v == BotIntentPriority::COMBAT || v == BotIntentPriority::SURVIVAL;
}

// The field lists: one per record and nested value, shared by the writer and the reader so the
// two can never disagree on the order.
template <class A>
void fields(A& a, Vector3& v) {
    // The comma operator runs its operands from left to right, which fixes the byte order of the
    // fields. Function arguments would give no such guarantee.
    a(v.x), a(v.y), a(v.z);
}
template <class A>
void fields(A& a, VoxelCoordinate& v) {
    a(v.x), a(v.y), a(v.z);
}
template <class A>
void fields(A& a, VoxelChange& v) {
    a(v.x), a(v.y), a(v.z), a(v.solid), a(v.color), a(v.health);
}
template <class A>
void fields(A& a, PrefabGeometry& v) {
    a(v.name), a(v.cells);
}
// Inserting or moving an entry in any of these lists shifts every byte after it, so a peer with
// the old list reads wrong values or fails.
template <class A>
void fields(A& a, MapSnapshot& v) {
    a(v.map_epoch), a(v.topology_version), a(v.raw_vxl), a(v.mode_id), a(v.map_name);
    a(v.changed_cells), a(v.compressed_vxl), a(v.raw_vxl_size), a(v.map_directory);
    a(v.prefab_geometry);
}
template <class A>
void fields(A& a, MapSnapshotTransferStart& v) {
    a(v.format_version), a(v.transfer_id), a(v.payload_size), a(v.decoded_size);
    a(v.chunk_count), a(v.digest);
}
template <class A>
void fields(A& a, MapSnapshotTransferChunk& v) {
    a(v.transfer_id), a(v.chunk_index), a(v.data);
}
template <class A>
void fields(A& a, WorldDelta& v) {
    a(v.map_epoch), a(v.topology_version), a(v.changed_cells);
}
// A member missing from this list raises no error: the writer skips it and the decoded copy keeps
// its default value. New members must therefore be added here by hand.
template <class A>
void fields(A& a, PlayerSnapshot& v) {
    a(v.player_id), a(v.generation), a(v.team), a(v.class_id), a(v.alive), a(v.spawned);
    a(v.position), a(v.eye), a(v.orientation), a(v.velocity), a(v.health), a(v.tool);
    a(v.blocks), a(v.ammo_clip), a(v.ammo_reserve), a(v.is_bot), a(v.weapon_tool);
    a(v.loadout), a(v.prefabs), a(v.oriented_stock), a(v.carried_entity_id), a(v.jetpack_id);
    a(v.jetpack_fuel), a(v.grounded), a(v.wade), a(v.reloading), a(v.last_action_kind);
    a(v.last_action_accepted), a(v.last_action_position), a(v.last_action_frame);
    a(v.last_action_at), a(v.last_damage_at), a(v.last_damage_source_id);
    a(v.last_damage_source_position), a(v.life_id), a(v.deployable_stock);
    a(v.last_action_request_id), a(v.last_action_reason), a(v.last_task_accepted);
    a(v.last_task_at), a(v.can_shoot), a(v.weapon_ammo), a(v.spawn_protected);
}
template <class A>
void fields(A& a, EntitySnapshot& v) {
    a(v.entity_id), a(v.entity_type), a(v.team), a(v.owner_id), a(v.position), a(v.alive);
    a(v.kind), a(v.tool_id), a(v.velocity), a(v.blast_radius), a(v.detonate_at);
    a(v.hazardous), a(v.uses_remaining), a(v.hit_position), a(v.hit_radius);
}
template <class A>
void fields(A& a, ObjectiveSnapshot& v) {
    a(v.kind), a(v.team), a(v.position), a(v.carrier_id), a(v.state), a(v.bounds), a(v.cells);
    a(v.repair_cells), a(v.progress), a(v.attacker), a(v.expires_in);
}
template <class A>
void fields(A& a, Stimulus& v) {
    a(v.kind), a(v.position), a(v.created_at), a(v.expires_at), a(v.source_id), a(v.team);
    a(v.uncertainty);
}
template <class A>
void fields(A& a, BotProfile& v) {
    a(v.name), a(v.difficulty), a(v.skill), a(v.aggression), a(v.caution), a(v.teamwork);
    a(v.creativity), a(v.reaction_time), a(v.tracking_delay), a(v.turn_speed);
    a(v.turn_acceleration), a(v.recoil_control), a(v.burst_discipline), a(v.preferred_range);
    a(v.aim_noise), a(v.class_preferences);
}
// The nested players, profile, entities and other parts go back through the archive's call
// operator, which finds their own lists by type.
template <class A>
void fields(A& a, PerceptionFrame& v) {
    a(v.frame_id), a(v.map_epoch), a(v.mode_epoch), a(v.topology_version), a(v.observer_id);
    a(v.observer_generation), a(v.created_at), a(v.mode_id), a(v.players), a(v.profile);
    a(v.entities), a(v.objectives), a(v.stimuli), a(v.mode_phase), a(v.behavior_version);
    a(v.friendly_mischief), a(v.local_safety_complete);
}
template <class A>
void fields(A& a, MovementIntent& v) {
    a(v.direction), a(v.jump), a(v.crouch), a(v.sneak), a(v.sprint), a(v.affordance);
    a(v.jetpack_thrust), a(v.travel_source), a(v.travel_waypoint), a(v.gaze_waypoint);
    a(v.walk_drop);
}
template <class A>
void fields(A& a, LookIntent& v) {
    a(v.target), a(v.visible), a(v.target_player_id), a(v.target_generation), a(v.aim_offset_z);
}
template <class A>
void fields(A& a, BotAction& v) {
    a(v.kind), a(v.tool_id), a(v.position), a(v.end_position), a(v.argument), a(v.face);
    a(v.yaw), a(v.burst), a(v.burst_pause), a(v.request_id);
}
template <class A>
void fields(A& a, BotIntent& v) {
    a(v.bot_id), a(v.bot_generation), a(v.frame_id), a(v.map_epoch), a(v.mode_epoch);
    a(v.topology_version), a(v.created_at), a(v.expires_at), a(v.movement), a(v.look);
    a(v.tool_id), a(v.action), a(v.priority), a(v.secondary_fire), a(v.zoom), a(v.debug_goal);
    a(v.debug_path), a(v.debug_role), a(v.life_id), a(v.debug_navigation);
}
template <class A>
void fields(A& a, WorkerShutdown& v) {
    a(v.reason);
}
template <class A>
void fields(A& a, WorkerHeartbeat& v) {
    a(v.batch_id), a(v.processed_frame_id), a(v.map_epoch), a(v.topology_version);
    a(v.snapshot_transfer_id);
}

// Appends to one growing string. The branches must stay in step with those of Reader, as nothing
// in the bytes tells which branch wrote them.
class Writer {
  public:
    std::string out;

    template <class T>
    Writer& operator()(const T& v) {
        // Tested before the integral branch because bool is an integral type too and would
        // otherwise take eight bytes instead of one.
        if constexpr (std::is_same_v<T, bool>) {
            out.push_back(v ? '\1' : '\0');
        } else if constexpr (std::is_enum_v<T>) {
            integer(static_cast<std::int64_t>(v));
        } else if constexpr (std::is_integral_v<T>) {
            // Integers are widened to 64 bits, so their size in the record does not depend on the
            // member's type.
            integer(static_cast<std::int64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
            // Copies the bit pattern, so negative zero, infinities and NaN come back unchanged.
            fixed(std::bit_cast<std::uint64_t>(v), 8);
        } else if constexpr (std::is_same_v<T, std::string>) {
            // The length goes first, so the text may hold zero bytes: "hi" becomes 02 00 00 00 68
            // 69.
            length(v.size());
            out.append(v);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::string>>) {
            (*this)(v != nullptr);
            if (v) (*this)(*v);
        } else if constexpr (is_optional<T>::value) {
            (*this)(v.has_value());
            if (v) (*this)(*v);
        } else if constexpr (is_vector<T>::value || is_array<T>::value) {
            // An array's size is part of its type, so only vectors carry a count.
            if constexpr (is_vector<T>::value) length(v.size());
            for (const auto& item : v) (*this)(item);
        } else if constexpr (is_pair<T>::value) {
            (*this)(v.first), (*this)(v.second);
        } else if constexpr (std::is_same_v<T, DebugValue>) {
            // The index of the held alternative is the tag that Reader switches on; an empty value
            // is this byte alone.
            out.push_back(static_cast<char>(v.index()));
            std::visit(
                [this](const auto& held) {
                    if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>)
                        (*this)(held);
                },
                v);
        } else {
            // The field lists take a mutable reference so that Reader can fill the value. Writer
            // only reads through it, so dropping const changes nothing. A type that matches no
            // branch and has no field list fails to compile here.
            fields(*this, const_cast<T&>(v));
        }
        return *this;
    }

  private:
    void fixed(std::uint64_t value, int bytes) {
        // Lowest byte first whatever the machine's own order: 258 starts with 02 01, followed by
        // zeros.
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    // Negative numbers keep their two's complement form, so -1 becomes eight FF bytes.
    void integer(std::int64_t value) { fixed(static_cast<std::uint64_t>(value), 8); }
    void length(std::size_t size) {
        // The prefix has four bytes; without this check a larger size would lose its upper bits
        // and the reader would lose its place. It counts bytes for strings and elements for
        // vectors.
        if (size > std::numeric_limits<std::uint32_t>::max())
            throw std::invalid_argument("worker record field exceeds 4294967295 bytes");
        fixed(size, 4);
    }
};

// Walks a view of the input without owning it, so the bytes must outlive the reader. Decoded
// strings are copies and do not depend on them.
class Reader {
  public:
    explicit Reader(std::string_view in) : in_(in) {}

    bool done() const { return at_ == in_.size(); }

    template <class T>
    Reader& operator()(T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            const std::uint8_t byte = static_cast<std::uint8_t>(take(1)[0]);
            // Only 0 and 1 are accepted, so a reader that has lost its place is more likely to
            // stop here than to carry on with a wrong value.
            if (byte > 1) fail("invalid flag");
            v = byte == 1;
        } else if constexpr (std::is_enum_v<T>) {
            const std::int64_t raw = integer();
            // Checked at full width before narrowing: 4294967296 cut to 32 bits would become 0 and
            // pass as a valid enumerator.
            if (raw < std::numeric_limits<int>::min() || raw > std::numeric_limits<int>::max())
                fail("enumeration out of range");
            v = static_cast<T>(static_cast<int>(raw));
            if (!valid_enum(v)) fail("enumeration out of range");
        } else if constexpr (std::is_integral_v<T>) {
            const std::int64_t raw = integer();
            // The unsigned comparison runs only for positive values, since a negative one would
            // turn into a huge number. For a 32-bit int, 2147483648 is refused.
            if (raw < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (raw > 0 && static_cast<std::uint64_t>(raw) > std::numeric_limits<T>::max()))
                fail("integer out of range");
            v = static_cast<T>(raw);
        } else if constexpr (std::is_same_v<T, double>) {
            v = std::bit_cast<double>(fixed(8));
        } else if constexpr (std::is_same_v<T, std::string>) {
            const std::size_t size = length(1);
            v.assign(take(size));
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::string>>) {
            bool present = false;
            (*this)(present);
            if (present) {
                std::string text;
                (*this)(text);
                v = std::make_shared<const std::string>(std::move(text));
            } else {
                v.reset();
            }
        } else if constexpr (is_optional<T>::value) {
            bool present = false;
            (*this)(present);
            if (present) {
                typename T::value_type item{};
                (*this)(item);
                v = std::move(item);
            } else {
                v.reset();
            }
        } else if constexpr (is_vector<T>::value) {
            // Every element takes at least one byte, so the count is bounded by what remains.
            const std::size_t count = length(1);
            // Decoding replaces what the vector held instead of adding to it.
            v.clear();
            v.reserve(count);
            for (std::size_t i = 0; i < count; ++i) (*this)(v.emplace_back());
        } else if constexpr (is_array<T>::value) {
            for (auto& item : v) (*this)(item);
        } else if constexpr (is_pair<T>::value) {
            (*this)(v.first), (*this)(v.second);
        } else if constexpr (std::is_same_v<T, DebugValue>) {
            // The numbers are the positions of the alternatives in DebugValue. Reordering that
            // variant without changing these cases would make values decode as the wrong type.
            switch (static_cast<std::uint8_t>(take(1)[0])) {
                case 0:
                    v = std::monostate{};
                    break;
                case 1:
                    v = read<double>();
                    break;
                case 2:
                    v = read<std::int64_t>();
                    break;
                case 3:
                    v = read<bool>();
                    break;
                case 4:
                    v = read<std::string>();
                    break;
                case 5:
                    v = read<Vector3>();
                    break;
                default:
                    fail("invalid debug value");
            }
        } else {
            fields(*this, v);
        }
        return *this;
    }

    // Static and marked as not returning, so decode_record() can call it before a reader exists
    // and can end on it without a return value.
    [[noreturn]] static void fail(const std::string& what) {
        throw RecordCodecError("malformed worker record: " + what);
    }

  private:
    template <class T>
    T read() {
        T v{};
        (*this)(v);
        return v;
    }
    // The position never passes the end, so the subtraction cannot wrap. Adding size to the
    // position instead could overflow for a huge size.
    std::string_view take(std::size_t size) {
        if (size > in_.size() - at_) fail("truncated");
        const std::string_view part = in_.substr(at_, size);
        at_ += size;
        return part;
    }
    std::uint64_t fixed(int bytes) {
        const std::string_view raw = take(static_cast<std::size_t>(bytes));
        std::uint64_t value = 0;
        // Each byte goes through an unsigned type first; a signed FF would extend to all ones and
        // overwrite the higher bytes.
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(raw[i])) << (8 * i);
        return value;
    }
    std::int64_t integer() { return static_cast<std::int64_t>(fixed(8)); }
    // Refuses a count the remaining bytes cannot hold, before anything is allocated for it: with
    // 10 bytes left and a minimum of 1, a count of 11 fails. Dividing avoids the overflow a
    // multiplication could bring. The minimum must not be 0.
    std::size_t length(std::size_t min_element_bytes) {
        const std::size_t size = static_cast<std::size_t>(fixed(4));
        if (size > (in_.size() - at_) / min_element_bytes) fail("length beyond the record");
        return size;
    }

    std::string_view in_;
    std::size_t at_ = 0;
};

// Left without a body on purpose of use: a record type lacking its own specialisation does not
// build. Each tag given below needs the matching case in decode_record().
template <class T>
constexpr RecordTag tag_of();
template <>
constexpr RecordTag tag_of<MapSnapshot>() {
    return RecordTag::MAP_SNAPSHOT;
}
template <>
constexpr RecordTag tag_of<MapSnapshotTransferStart>() {
    return RecordTag::TRANSFER_START;
}
template <>
constexpr RecordTag tag_of<MapSnapshotTransferChunk>() {
    return RecordTag::TRANSFER_CHUNK;
}
template <>
constexpr RecordTag tag_of<WorldDelta>() {
    return RecordTag::WORLD_DELTA;
}
template <>
constexpr RecordTag tag_of<PerceptionFrame>() {
    return RecordTag::PERCEPTION_FRAME;
}
template <>
constexpr RecordTag tag_of<WorkerShutdown>() {
    return RecordTag::WORKER_SHUTDOWN;
}
template <>
constexpr RecordTag tag_of<BotIntent>() {
    return RecordTag::BOT_INTENT;
}
template <>
constexpr RecordTag tag_of<WorkerHeartbeat>() {
    return RecordTag::WORKER_HEARTBEAT;
}

// Fills a fresh object and hands it out only when complete, so a failure part way leaves nothing
// behind. Leftover bytes count as an error because they mean that writer and reader disagree about
// the fields.
template <class T>
WorkerRecord decode_body(Reader& reader) {
    auto record = std::make_shared<T>();
    reader(*record);
    if (!reader.done()) Reader::fail("trailing bytes");
    return Shared<T>(std::move(record));
}

}  // namespace

// A null pointer inside the record throws std::invalid_argument, not the codec's own error, since
// the fault lies with the caller and not with the bytes.
std::string encode_record(const WorkerRecord& record) {
    return std::visit(
        [](const auto& held) {
            using T = std::remove_const_t<typename std::decay_t<decltype(held)>::element_type>;
            if (!held) throw std::invalid_argument("null worker record");
            Writer writer;
            writer.out.push_back(static_cast<char>(tag_of<T>()));
            writer(*held);
            // A member of a local object is not moved by a plain return, so without std::move the
            // whole encoded text would be copied.
            return std::move(writer.out);
        },
        record);
}

WorkerRecord decode_record(std::string_view bytes) {
    // Must come first: both the tag read and substr(1) need at least one byte.
    if (bytes.empty()) Reader::fail("empty");
    Reader reader(bytes.substr(1));
    // No default case: an unknown tag drops out of the switch to the failure below, which names
    // its number.
    switch (static_cast<RecordTag>(static_cast<std::uint8_t>(bytes[0]))) {
        case RecordTag::MAP_SNAPSHOT:
            return decode_body<MapSnapshot>(reader);
        case RecordTag::TRANSFER_START:
            return decode_body<MapSnapshotTransferStart>(reader);
        case RecordTag::TRANSFER_CHUNK:
            return decode_body<MapSnapshotTransferChunk>(reader);
        case RecordTag::WORLD_DELTA:
            return decode_body<WorldDelta>(reader);
        case RecordTag::PERCEPTION_FRAME:
            return decode_body<PerceptionFrame>(reader);
        case RecordTag::WORKER_SHUTDOWN:
            return decode_body<WorkerShutdown>(reader);
        case RecordTag::BOT_INTENT:
            return decode_body<BotIntent>(reader);
        case RecordTag::WORKER_HEARTBEAT:
            return decode_body<WorkerHeartbeat>(reader);
    }
    Reader::fail("unknown record tag " + std::to_string(static_cast<std::uint8_t>(bytes[0])));
}

// The choice is made at compile time for each held type. A type WorkerInput cannot be built from
// gives an empty result, so the caller can tell a misdirected record without an exception.
std::optional<WorkerInput> as_worker_input(const WorkerRecord& record) {
    return std::visit(
        [](const auto& held) -> std::optional<WorkerInput> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_constructible_v<WorkerInput, T>)
                return WorkerInput(held);
            else
                return std::nullopt;
        },
        record);
}

// Only rewraps the held pointer in the wider variant; nothing is encoded. An input type that
// WorkerRecord cannot hold would fail to compile.
WorkerRecord to_record(const WorkerInput& input) {
    return std::visit([](const auto& held) { return WorkerRecord(held); }, input);
}

// The same widening for the records that travel from the worker to the server.
WorkerRecord to_record(const WorkerOutput& output) {
    return std::visit([](const auto& held) { return WorkerRecord(held); }, output);
}

}  // namespace kelvarn::bots
