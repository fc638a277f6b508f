/*
 * Checks the server's chat, score and leave packets and the packets that create, change and
 * destroy entities. Filled packets go through generate(), and the helpers strip the id byte,
 * decode the body and make sure that nothing is left over. Literal byte sequences pin the layouts,
 * so a mistake made alike in reading and writing is still caught. Other tests cut bodies at each
 * possible length, forge counts and flags, push fields past their wire range and look at the text
 * that fields() gives.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "shared/packets/entity_packets.h"
#include "shared/packets/server_packets.h"

namespace kelvarn::packets {
namespace {

// Returns a view without its own storage, so the packet must outlive the span and must hold at
// least the id byte.
std::span<const std::uint8_t> body_of(const Bytes& packet) {
    return std::span<const std::uint8_t>(packet).subspan(1);
}

// Decodes the body of `packet` (after its id byte) and checks the whole body was used.
template <class P>
P decode(const Bytes& packet) {
    EXPECT_FALSE(packet.empty());
    EXPECT_EQ(packet[0], P::id);
    ByteReader reader(body_of(packet));
    P out = read_packet<P>(reader);
    EXPECT_EQ(reader.remaining(), 0u) << "body longer than its fields";
    return out;
}

// An entity that uses the optional parts: a colour and both property lists. Its numbers sit near
// the edges of their types, such as player 255 and ugc_mode 200 for unsigned bytes and -1 for the
// signed face.
Entity full_entity() {
    Entity e;
    // The signed reading of 40000, as 40000 - 65536 = -25536. Entity ids come back in this form,
    // so the value can be compared directly after a round trip.
    e.entity_id = -25536;
    e.pos_x = 1.5f, e.pos_y = -2.25f, e.pos_z = 60.0f;
    e.vel_x = 0.5f, e.vel_y = 0.0f, e.vel_z = -9.75f;
    e.yaw = 3.0f, e.radius = 0.02f, e.fuse = 4.5f;
    e.color = std::array<std::uint8_t, 3>{10, 200, 255};
    e.type = 13;
    e.player_id = 255;
    e.state = 3;
    e.face = -1;
    e.ugc_mode = 200;
    e.float_properties = {0.25f, -1.0f};
    // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // in an int before the minus sign applies.
    e.int_properties = {7, -2147483647 - 1, 2147483647};
    return e;
}

TEST(ServerPackets, RoundTrip) {
    ChatMessage chat;
    chat.player_id = 255;
    chat.chat_type = CHAT_BIG;
    chat.value = "Blue holds the hill \xe2\x82\xac";
    const ChatMessage chat_back = decode<ChatMessage>(chat.generate());
    EXPECT_EQ(chat_back.player_id, 255);
    EXPECT_EQ(chat_back.chat_type, CHAT_BIG);
    EXPECT_EQ(chat_back.value, chat.value);

    LocalisedMessage local;
    local.chat_type = CHAT_BIG;
    local.localise_parameters = 1;
    local.string_id = "PLAYER_JOINED";
    // The empty third parameter is a lone NUL on the wire. It has to keep its place, or the
    // parameters after it would shift.
    local.parameters = {"Alice ", "TEAM1_COLOR", "", "\xc3\xa9"};
    local.override_previous_message = 1;
    const auto local_back = decode<LocalisedMessage>(local.generate());
    EXPECT_EQ(local_back.chat_type, CHAT_BIG);
    EXPECT_EQ(local_back.localise_parameters, 1);
    EXPECT_EQ(local_back.string_id, "PLAYER_JOINED");
    EXPECT_EQ(local_back.parameters, local.parameters);
    EXPECT_EQ(local_back.override_previous_message, 1);

    SetScore score;
    score.type = SCORE_PLAYER;
    score.reason = 82;
    score.specifier = 17;
    // A negative value shows that the score is read back as signed.
    score.value = -100;
    const auto score_back = decode<SetScore>(score.generate());
    EXPECT_EQ(score_back.type, SCORE_PLAYER);
    EXPECT_EQ(score_back.reason, 82);
    EXPECT_EQ(score_back.specifier, 17);
    EXPECT_EQ(score_back.value, -100);

    PlayerLeft left;
    left.player_id = 254;
    EXPECT_EQ(decode<PlayerLeft>(left.generate()).player_id, 254);
}

TEST(EntityPackets, RoundTrip) {
    // A default entity gives the shortest layout, without colour or properties, and full_entity()
    // one that carries all of them.
    for (const Entity& e : {Entity{}, full_entity()}) {
        CreateEntity create;
        create.set_entity(e);
        EXPECT_EQ(decode<CreateEntity>(create.generate()).entity, e);
    }

    DestroyEntity destroy;
    // The largest id that reads the same in signed and unsigned form.
    destroy.entity_id = 32767;
    EXPECT_EQ(decode<DestroyEntity>(destroy.generate()).entity_id, 32767);

    struct Case {
        int action;
        std::size_t size;
    };
    // Sizes start from 4 bytes: packet id, two for the entity id, and action. Action 1 adds three
    // floats (16), 3 a player byte (5), 5 a 16-bit target (6) and 7 a float (8); action 2 adds
    // nothing.
    for (const Case c : {Case{1, 16}, Case{3, 5}, Case{5, 6}, Case{7, 8}, Case{2, 4}}) {
        ChangeEntity change;
        change.entity_id = 12;
        change.action = c.action;
        // The payload fields are set for each action, so the checks below can show that only those
        // belonging to the action are sent.
        change.pos_x = 1.0f, change.pos_y = 2.0f, change.pos_z = 3.0f;
        change.player_id = 4;
        change.target_id = 200;
        change.ammo = 99.5f;
        const Bytes wire = change.generate();
        EXPECT_EQ(wire.size(), c.size) << "action " << c.action;
        const auto back = decode<ChangeEntity>(wire);
        // Fields the action does not carry must come back with the values of a freshly made
        // packet.
        const ChangeEntity defaults;
        EXPECT_EQ(back.entity_id, 12);
        EXPECT_EQ(back.action, c.action);
        EXPECT_EQ(back.pos_x, c.action == 1 ? 1.0f : defaults.pos_x);
        EXPECT_EQ(back.pos_z, c.action == 1 ? 3.0f : defaults.pos_z);
        EXPECT_EQ(back.player_id, c.action == 3 ? 4 : defaults.player_id);
        EXPECT_EQ(back.target_id, c.action == 5 ? 200 : defaults.target_id);
        EXPECT_EQ(back.ammo, c.action == 7 ? 99.5f : defaults.ammo);
    }
    ChangeEntity nobody;
    nobody.action = CHANGE_ENTITY_SET_TARGET;
    // The target is a signed 16-bit field, so -1 keeps its value.
    nobody.target_id = -1;
    EXPECT_EQ(decode<ChangeEntity>(nobody.generate()).target_id, -1);
}

TEST(EntityPackets, EntityIdsAboveSignedRangeTravelInTheSignedForm) {
    DestroyEntity destroy;
    // 40000 is 0x9C40. Writing accepts it, but reading takes the 16 bits as signed and gives
    // -25536, so code that compares ids must use the same form on both sides. 65535 becomes -1 in
    // the same way.
    destroy.entity_id = 40000;
    EXPECT_EQ(destroy.generate(), (Bytes{19, 0x40, 0x9C}));
    EXPECT_EQ(decode<DestroyEntity>(destroy.generate()).entity_id, -25536);
    destroy.entity_id = 65535;
    EXPECT_EQ(decode<DestroyEntity>(destroy.generate()).entity_id, -1);
    ChangeEntity change;
    change.entity_id = 40000;
    EXPECT_EQ(decode<ChangeEntity>(change.generate()).entity_id, -25536);
}

// Golden bytes, as docs/protocol.md lays them out.
TEST(Packets, GoldenBytes) {
    ChatMessage chat;
    chat.player_id = 255;
    chat.chat_type = 3;
    chat.value = "Hi";
    EXPECT_EQ(chat.generate(), (Bytes{49, 255, 3, 'H', 'i', 0}));

    LocalisedMessage local;
    local.chat_type = 3;
    local.localise_parameters = 1;
    local.string_id = "ID";
    local.parameters = {"a", "bc"};
    local.override_previous_message = 0;
    // The 2 after the string id is the parameter count, each parameter ends with its own NUL, and
    // the final 0 is override_previous_message.
    EXPECT_EQ(local.generate(), (Bytes{50, 3, 1, 'I', 'D', 0, 2, 'a', 0, 'b', 'c', 0, 0}));

    SetScore score;
    score.type = 0;
    score.reason = 1;
    score.specifier = 2;
    // 258 is 0x0102, so a swapped byte order would be visible in the four value bytes.
    score.value = 258;
    EXPECT_EQ(score.generate(), (Bytes{85, 0, 1, 2, 0x02, 0x01, 0, 0}));

    PlayerLeft left;
    left.player_id = 7;
    EXPECT_EQ(left.generate(), (Bytes{9, 7}));

    ChangeEntity change;
    change.entity_id = 0x0102;
    change.action = CHANGE_ENTITY_SET_POSITION;
    // -2.0f is 0xC0000000 and 0.5f is 0x3F000000; in both only the last byte on the wire is not
    // zero.
    change.pos_x = 1.0f, change.pos_y = -2.0f, change.pos_z = 0.5f;
    EXPECT_EQ(change.generate(),
              (Bytes{16, 0x02, 0x01, 1, 0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0, 0, 0, 0, 0x3F}));

    Entity e;
    e.entity_id = 5;
    e.pos_x = 1.0f;
    e.fuse = 2.0f;
    e.color = std::array<std::uint8_t, 3>{1, 2, 3};
    e.type = 13;
    e.player_id = 4;
    e.state = 2;
    e.face = -1;
    e.ugc_mode = 9;
    e.int_properties = {0x01020304};
    CreateEntity create;
    create.set_entity(e);
    Bytes expected = {21, 5, 0, 0, 0, 0x80, 0x3F};     // id, entity_id, pos_x
    // 28 zero bytes are the seven floats left at zero: two of position, three of velocity, yaw and
    // radius.
    expected.insert(expected.end(), 28, 0);            // pos_y .. radius
    expected.insert(expected.end(), {0, 0, 0, 0x40});  // fuse
    // Colour flag 1, the colour 1, 2, 3, then type, player, state, face (-1 as 0xFF) and ugc_mode.
    // A float count of 0, an int count of 1 and the int, low byte first, close the packet.
    expected.insert(expected.end(), {1, 1, 2, 3, 13, 4, 2, 0xFF, 9, 0, 1, 4, 3, 2, 1});
    EXPECT_EQ(create.generate(), expected);

    CreateEntity plain;
    // Without a colour and properties: 1 for the packet id, 2 for the entity id, 36 for nine
    // floats, 1 for the colour flag, 5 single bytes and 2 counts make 47.
    EXPECT_EQ(plain.generate().size(), 47u);
}

// Every strict prefix of a body is a truncated packet: `read` throws NoDataLeft and leaves the
// object untouched.
TEST(Packets, TruncatedBodiesRaiseNoDataLeft) {
    struct Case {
        std::string name;
        Bytes packet;
        // Hides the packet type behind a common signature, so one loop can try packets of
        // different classes.
        std::function<void(ByteReader&)> read;
    };
    ChatMessage chat;
    chat.value = "hello";
    LocalisedMessage local;
    local.string_id = "PLAYER_LEFT";
    local.parameters = {"Bob", "x"};
    SetScore score;
    PlayerLeft left;
    DestroyEntity destroy;
    CreateEntity plain;
    CreateEntity full;
    full.set_entity(full_entity());
    std::vector<Case> cases = {
        {"ChatMessage", chat.generate(), [](ByteReader& r) { read_packet<ChatMessage>(r); }},
        {"LocalisedMessage", local.generate(),
         [](ByteReader& r) { read_packet<LocalisedMessage>(r); }},
        {"SetScore", score.generate(), [](ByteReader& r) { read_packet<SetScore>(r); }},
        {"PlayerLeft", left.generate(), [](ByteReader& r) { read_packet<PlayerLeft>(r); }},
        {"DestroyEntity", destroy.generate(), [](ByteReader& r) { read_packet<DestroyEntity>(r); }},
        {"CreateEntity plain", plain.generate(),
         [](ByteReader& r) { read_packet<CreateEntity>(r); }},
        {"CreateEntity full", full.generate(), [](ByteReader& r) { read_packet<CreateEntity>(r); }},
    };
    // Each action has its own body length and so its own places to be cut; 0 stands for an action
    // without a payload.
    for (int action : {1, 3, 5, 7, 0}) {
        ChangeEntity change;
        change.action = action;
        cases.push_back({"ChangeEntity action " + std::to_string(action), change.generate(),
                         [](ByteReader& r) { read_packet<ChangeEntity>(r); }});
    }
    for (const auto& c : cases) {
        const auto body = body_of(c.packet);
        // Runs from an empty body to one byte short of the full one. The full body is read
        // afterwards, which proves that the cut alone caused the failures.
        for (std::size_t cut = 0; cut < body.size(); ++cut) {
            ByteReader reader(body.first(cut));
            EXPECT_THROW(c.read(reader), NoDataLeft) << c.name << " cut at " << cut;
        }
        ByteReader whole(body);
        EXPECT_NO_THROW(c.read(whole)) << c.name;
    }

    // A failed read keeps the earlier contents.
    ChatMessage kept;
    kept.value = "kept";
    // Player 1, type 2 and a text without its NUL. The first two fields can be read, yet the
    // object must keep its old player id because the text fails.
    const Bytes cut = {1, 2, 'a', 'b'};
    ByteReader reader(cut);
    EXPECT_THROW(kept.read(reader), NoDataLeft);
    EXPECT_EQ(kept.value, "kept");
    EXPECT_EQ(kept.player_id, SERVER_PLAYER_ID);
}

TEST(Packets, CountsAreBoundedWhenReading) {
    // LocalisedMessage: 17 parameters are more than the packet may carry.
    Bytes local = {3, 0, 'X', 0, 17};
    // All 17 parameters and the closing byte are really there, so the body is not short and only
    // the limit can refuse it.
    for (int i = 0; i < 17; ++i) local.insert(local.end(), {'p', 0});
    local.push_back(0);
    ByteReader local_reader(local);
    EXPECT_THROW(read_packet<LocalisedMessage>(local_reader), ValueError);

    // Entity: a property count larger than the bytes left is refused before reading.
    const Bytes plain = CreateEntity{}.generate();
    Bytes body(plain.begin() + 1, plain.end());
    // The last two bytes of a plain body are the float and int counts. 255 floats would need 1020
    // bytes, and one byte is left.
    body[body.size() - 2] = 255;  // float count
    ByteReader entity_reader(body);
    EXPECT_THROW(read_packet<CreateEntity>(entity_reader), NoDataLeft);

    // Entity: the colour flag decides the layout, so a value other than 0 or 1 is refused.
    Bytes flagged(plain.begin() + 1, plain.end());
    // Index 38 follows the two id bytes and nine floats: 2 + 36 = 38.
    flagged[38] = 2;
    ByteReader flag_reader(flagged);
    EXPECT_THROW(read_packet<CreateEntity>(flag_reader), ValueError);
}

TEST(Packets, GenerateRefusesValuesOutsideTheirWireRange) {
    // Returns the text of the ValueError, or an empty string if generate() succeeded. Other
    // exception types pass through and fail the test.
    const auto refusal = [](const std::function<void()>& generate) -> std::string {
        try {
            generate();
        } catch (const ValueError& error) {
            return error.what();
        }
        return "";
    };
    ChatMessage chat;
    chat.player_id = 256;
    EXPECT_EQ(refusal([&] { chat.generate(); }), "ChatMessage.player_id out of range: 256");
    LocalisedMessage local;
    local.parameters.assign(17, "p");
    EXPECT_EQ(refusal([&] { local.generate(); }),
              "LocalisedMessage.parameters count out of range: 17");
    SetScore score;
    score.specifier = -1;
    EXPECT_EQ(refusal([&] { score.generate(); }), "SetScore.specifier out of range: -1");
    DestroyEntity destroy;
    // The first value beyond 16 bits. Ids from 32768 to 65535 are accepted here although they read
    // back as negative.
    destroy.entity_id = 65536;
    EXPECT_EQ(refusal([&] { destroy.generate(); }), "DestroyEntity.entity_id out of range: 65536");
    ChangeEntity change;
    change.action = CHANGE_ENTITY_SET_TARGET;
    // Unlike entity_id, the target has no unsigned form, so 40000 is refused.
    change.target_id = 40000;
    EXPECT_EQ(refusal([&] { change.generate(); }), "ChangeEntity.target_id out of range: 40000");

    CreateEntity create;
    // The count is a single byte, so 255 entries are the most it can state.
    create.entity.int_properties.assign(256, 0);
    EXPECT_EQ(refusal([&] { create.generate(); }), "Entity.int_properties count out of range: 256");
    create.entity.int_properties.assign(255, 0);
    EXPECT_EQ(refusal([&] { create.generate(); }), "");
    create.entity.face = 128;
    EXPECT_EQ(refusal([&] { create.generate(); }), "Entity.face out of range: 128");
    // Puts the face back in range, since generate() would otherwise report it again and never show
    // the ugc_mode error.
    create.entity.face = 4;
    create.entity.ugc_mode = 300;
    EXPECT_EQ(refusal([&] { create.generate(); }), "Entity.ugc_mode out of range: 300");
}

TEST(Packets, FieldsListWhatThePacketCarries) {
    ChatMessage chat;
    chat.value = "it's";
    const auto chat_fields = chat.fields();
    ASSERT_EQ(chat_fields.size(), 3u);
    EXPECT_EQ(chat_fields[2].name, "value");
    // A text that holds an apostrophe is put in double quotes, so the end of the value stays clear
    // in a log line.
    EXPECT_EQ(chat_fields[2].value, "\"it's\"");

    ChangeEntity change;
    change.action = CHANGE_ENTITY_SET_AMMO;
    change.ammo = 2.5f;
    const auto change_fields = change.fields();
    // Entity id, action and ammo: position, player and target are left out because this action
    // does not send them.
    ASSERT_EQ(change_fields.size(), 3u);
    EXPECT_EQ(change_fields[2].name, "ammo");
    EXPECT_EQ(change_fields[2].value, "2.5");

    CreateEntity create;
    create.set_entity(full_entity());
    // Looking fields up by name keeps these checks independent of their order and number.
    std::map<std::string, std::string> by_name;
    for (const auto& field : create.fields()) by_name[field.name] = field.value;
    EXPECT_EQ(by_name["color"], "(10, 200, 255)");
    EXPECT_EQ(by_name["float_properties"], "[0.25, -1]");
    EXPECT_EQ(by_name["entity_id"], "-25536");
}

}  // namespace
}  // namespace kelvarn::packets
