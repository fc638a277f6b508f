/*
 * Builds the whole server window inside the test process and checks what its pages show, how edits
 * travel and what the dialogs return. A test opens a TestWindow over a temporary application root
 * and finds widgets by object name, so renaming a widget breaks these lookups. Edits in a field go
 * to the controller's document, and the dirty label, the save button and other pages follow from
 * it. Saves and network checks finish later, so the tests run the event loop through pump_until
 * until the result is in. Message boxes are read as text from window.boxes.
 */
#include "desktop/window/main_window.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QSlider>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/logic/catalogue.h"
#include "desktop/logic/reachability.h"
#include "host_fixture.h"
#include "qt_app.h"
#include "support/child_process.h"
#include "test_window.h"

namespace kelvarn::desktop {
namespace {

using test::child;
using namespace std::chrono_literals;

// Gives a test its own application root on the sample port. No server program is installed, so the
// window can be opened, edited and saved but has no real server to run.
class WindowOffscreen : public ::testing::Test {
  protected:
    // Qt needs its application object before the first widget is made, and the tests create their
    // windows after SetUp.
    void SetUp() override { test::qt_app(); }
    test::HostRoot host{SHIPPED_SAMPLE_PORT};
};

// Walks through the pages right after opening, when the document already differs from the file in
// two places: the port and the admin password. The pages must show the changed values, not those
// on disk.
TEST_F(WindowOffscreen, PagesShowTheFixtureSettingsAndTheFirstRunChanges) {
    test::TestWindow window(host.paths, GuiState{}, nullptr, false);
    EXPECT_TRUE(window.boxes.empty());
    EXPECT_EQ(window.windowTitle(), "Kelvarn Server");
    EXPECT_EQ(window.header_state()->text(), QString::fromUtf8("\u25cf  STOPPED"));
    EXPECT_EQ(child<QLabel>(&window, "version_line")->text(),
              QString::fromUtf8("DEDICATED SERVER  \u00b7  v1.4.0"));

    // Host page.
    EXPECT_EQ(child<QLineEdit>(&window, "server_name")->text(), "Fixture Server");
    EXPECT_EQ(child<QComboBox>(&window, "game_mode")->currentText().toStdString(),
              mode_title("ctf"));
    EXPECT_EQ(child<QComboBox>(&window, "start_map")->currentText(), "Hills");
    EXPECT_EQ(child<QComboBox>(&window, "max_players")->currentText(), "30");
    // The fixture asks for 40 bots, and the slider ends at 32.
    EXPECT_EQ(child<QSlider>(&window, "bot_target")->value(), 32);  // 40 shows as the cap
    EXPECT_FALSE(child<QCheckBox>(&window, "bots_enabled")->isChecked());
    // The slider is locked because bots are switched off in the file, yet it still shows the
    // stored target.
    EXPECT_FALSE(child<QSlider>(&window, "bot_target")->isEnabled());
    EXPECT_EQ(child<QLabel>(&window, "rotation_note")->text(), "The same map every round.");
    EXPECT_TRUE(child<QLabel>(&window, "first_run_note")
                    ->text()
                    .endsWith(" It will use UDP port 32887, the original game's port."));
    // The shipped admin password was replaced by a generated one, shown as such.
    EXPECT_EQ(child<QLabel>(&window, "admin_note")->text(),
              "A random admin password was generated for you (tick Show to see it). Save to keep "
              "it.");
    EXPECT_EQ(child<QLineEdit>(&window, "admin_password")->text().toStdString(),
              *window.controller().generated_admin_password);
    // Masked, one bullet per character.
    const QString admin = child<QLineEdit>(&window, "admin_password")->text();
    // text() gives the real password and displayText() what is painted, so comparing them with
    // bullets proves the field is masked without hiding the value from the code.
    EXPECT_EQ(child<QLineEdit>(&window, "admin_password")->displayText(),
              QString(admin.size(), QChar(0x2022)));
    EXPECT_EQ(child<QPushButton>(&window, "big_button")->text(), "START SERVER");
    EXPECT_EQ(child<QLabel>(&window, "live_State")->text(), "Stopped");
    EXPECT_EQ(child<QLabel>(&window, "live_Map")->text(), "Hills");
    EXPECT_EQ(child<QLabel>(&window, "live_Players")->text(), "-");
    // The host part depends on the machine the test runs on, so just the port at the end is
    // checked.
    EXPECT_TRUE(child<QLabel>(&window, "join_preview")->text().endsWith(":32887"));

    // The first-run changes are unsaved edits from the first moment.
    EXPECT_EQ(window.dirty_label()->text(), QString::fromUtf8("\u25cf Unsaved changes"));
    // The user must be able to save right away, because the generated password is lost if it is
    // not saved.
    EXPECT_TRUE(window.save_button()->isEnabled());

    // Network page: the changed port, its note and the query port.
    window.show_tab("Network");
    EXPECT_EQ(child<QLineEdit>(&window, "network_port")->text(), "32887");
    EXPECT_EQ(child<QLabel>(&window, "port_note")->text(),
              "The original game's port: rows in the stock server browser connect here.");
    // The query port is derived from the game port, here 32887 + 1 = 32888.
    EXPECT_TRUE(child<QLabel>(&window, "query_port")->text().startsWith("32888  (game port + 1)"));
    EXPECT_FALSE(child<QPlainTextEdit>(&window, "firewall_text")->toPlainText().isEmpty());

    // Advanced page: the [server] keys with the document's values.
    window.show_tab("Advanced");
    ASSERT_NE(child<QPushButton>(&window, "section_server"), nullptr);
    window.advanced_page()->select("server");
    EXPECT_EQ(child<QLineEdit>(&window, "value_server.name")->text(), "Fixture Server");
    EXPECT_EQ(child<QLineEdit>(&window, "value_server.port")->text(), "32887");
    // The port differs from the shipped defaults (the file as it was): marked as changed.
    EXPECT_TRUE(
        child<QLabel>(&window, "key_server.port")->text().startsWith(QString::fromUtf8("\u25cf ")));
    // The name equals the one in the defaults snapshot, so its label has no mark; together with
    // the port above this checks both outcomes.
    EXPECT_FALSE(
        child<QLabel>(&window, "key_server.name")->text().startsWith(QString::fromUtf8("\u25cf ")));
    EXPECT_EQ(window.current_tab(), "Advanced");
}

// Starts from a saved document so that the change to the dirty label can be put down to the edit
// that follows.
TEST_F(WindowOffscreen, EditsMarkTheDocumentAndReachOtherPages) {
    GuiState state;
    // Keeps the sample port from being replaced, leaving the generated password as the one
    // difference.
    state.port_default_applied = true;
    test::TestWindow window(host.paths, state, nullptr, false);
    // Only the generated admin password differs so far; saving makes the document clean.
    std::optional<bool> saved;
    window.controller().save_settings([&](bool ok) { saved = ok; });
    // The callback runs from the event loop, so the loop must be pumped; a plain sleep would wait
    // in vain.
    ASSERT_TRUE(test::pump_until([&] { return saved.has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(*saved) << (window.boxes.empty() ? "" : window.boxes[0]);
    EXPECT_EQ(window.dirty_label()->text(), "All changes saved");
    EXPECT_FALSE(window.save_button()->isEnabled());

    // setText emits textChanged but not editingFinished, so the document is updated while the text
    // changes and does not wait for Enter.
    child<QLineEdit>(&window, "server_name")->setText("Renamed Server");
    EXPECT_EQ(window.controller().doc()->get("server", "name"), TomlValue("Renamed Server"));
    EXPECT_EQ(window.dirty_label()->text(), QString::fromUtf8("\u25cf Unsaved changes"));

    // An invalid port on the Network page changes nothing; a valid one is written.
    window.show_tab("Network");
    auto* port = child<QLineEdit>(&window, "network_port");
    // Zero is just below the lowest valid port. The note reports it while the document keeps the
    // last good value.
    port->setText("0");
    EXPECT_EQ(child<QLabel>(&window, "port_note")->text(), "Enter a number between 1 and 65535.");
    EXPECT_EQ(window.controller().doc()->get("server", "port"), TomlValue(SHIPPED_SAMPLE_PORT));
    // A valid port that is not the original game's, so the note changes to the text about the
    // stock browser.
    port->setText("32888");
    EXPECT_EQ(window.controller().doc()->get("server", "port"), TomlValue(32888));
    EXPECT_TRUE(child<QLabel>(&window, "port_note")->text().startsWith("The stock Steam browser"));

    // The full check refuses to run on unsaved changes.
    window.advanced_page()->run_check();
    ASSERT_FALSE(window.boxes.empty());
    EXPECT_EQ(window.boxes.back(),
              "info: Save your settings first: the full check reads config.toml from disk.");
}

// Runs the network check with targets that stay on this machine, so its findings do not depend on
// the network around it.
TEST_F(WindowOffscreen, CheckNowShowsWhatItMeasuredAndSaysWhyThePublicAddressIsUnknown) {
    test::TestWindow window(host.paths, GuiState{}, nullptr, false);
    // No public-address service, and a router search that nobody on loopback answers.
    window.controller().check_targets() =
        CheckTargets{{}, {"127.0.0.1", test::free_udp_port()}, {}};
    window.show_tab("Network");
    QPushButton* check = nullptr;
    // This button is found by its caption, which changes during the check, so the pointer is kept
    // for the later comparisons.
    for (auto* button : window.findChildren<QPushButton*>()) {
        if (button->text() == "Check now") check = button;
    }
    ASSERT_NE(check, nullptr);
    check->click();
    // click() runs its handler before it returns, so the caption has changed although no event has
    // been processed yet.
    EXPECT_EQ(check->text(), "Checking...");
    // Collects the labels afresh on each call, because the check creates them while the loop runs
    // and an earlier list would miss them.
    auto findings = [&] {
        QStringList texts;
        for (auto* line : window.findChildren<QLabel*>("finding")) texts << line->text();
        return texts;
    };
    ASSERT_TRUE(test::pump_until([&] { return !findings().isEmpty(); }, 60s));
    // The caption is back once findings are shown, so the user can start another check.
    EXPECT_EQ(check->text(), "Check now");
    const QStringList shown = findings();
    ASSERT_EQ(shown.size(), 4) << shown.join("\n").toStdString();
    EXPECT_TRUE(shown[0].contains("Public address: unknown"));
    // The text is passed with its length, which does not rely on a terminating zero.
    EXPECT_TRUE(shown[1].endsWith(
        QString::fromUtf8(NO_PUBLIC_IP_SERVICE.data(), NO_PUBLIC_IP_SERVICE.size())));
    // No server was started, so the port itself cannot be tested and the finding says what to do
    // first.
    EXPECT_TRUE(shown[2].contains("Start the server first"));
    EXPECT_TRUE(
        shown[3].contains("Final test: ask a friend outside your network to join your "
                          "public address:"));
}

TEST_F(WindowOffscreen, TheConsoleShowsValidationTextsAndFiltersLines) {
    test::TestWindow window(host.paths, GuiState{}, nullptr, false);
    ConsolePage* console = window.console_page();
    auto* command = child<QLineEdit>(&window, "console_command");
    // The button is disabled while the server is stopped; the loop below calls send() directly to
    // reach the texts behind it.
    EXPECT_FALSE(child<QPushButton>(&window, "console_send")->isEnabled());
    EXPECT_EQ(console->hint()->text(),
              "Start the server to send commands. Replies appear in the log above.");
    struct Case {
        const char* typed;
        const char* hint;
    };
    // The cases go through the checks in turn: an unknown name, a line with nothing but blanks and
    // a slash, and a valid command that fails just because no server runs. The last shows that the
    // name is checked before the server's state.
    for (const Case& c :
         {Case{"tp Bob", "Unknown console command 'tp'. Type 'commands' for the list."},
          Case{"  /  ", "Type a command."}, Case{"/status", "The server is not running."}}) {
        command->setText(c.typed);
        console->send();
        EXPECT_EQ(console->hint()->text(), c.hint) << c.typed;
        // A refused command stays in the field.
        EXPECT_EQ(command->text(), c.typed);
    }
    int palette_buttons = 0;
    for (auto* button : window.findChildren<QPushButton*>()) {
        if (button->objectName().startsWith("palette_")) ++palette_buttons;
    }
    // A count over the whole window, so adding or removing a palette entry means changing this
    // number as well.
    EXPECT_EQ(palette_buttons, 23);
    // A quick command without fields only fills the field while the server is stopped.
    console->use_palette(PALETTE().front());
    EXPECT_EQ(command->text(), "status");

    // With the ERROR filter only the error line stays in the view; COMMAND echoes show at
    // WARNING.
    child<QComboBox>(&window, "console_level")->setCurrentText("WARNING");
    console->rerender();
    // This line and the next are both written as INFO. The "> " after the logger's name marks this
    // one as an operator's echo, which raises it to COMMAND and keeps it in view at WARNING.
    window.controller().append_server("2026-01-01 10:00:00 [INFO] Kelvarn.console: > say hi");
    window.controller().append_server("2026-01-01 10:00:00 [INFO] Kelvarn.console: said hi");
    window.controller().append_server("2026-01-01 10:00:01 [ERROR] Kelvarn: it broke");
    const QString shown = console->view()->toPlainText();
    EXPECT_TRUE(shown.contains("> say hi"));
    EXPECT_FALSE(shown.contains("said hi"));
    EXPECT_TRUE(shown.contains("it broke"));
    // What the page reports as visible must match the widget's text, filter included.
    EXPECT_EQ(console->visible_text(), shown.toStdString());
}

}  // namespace
}  // namespace kelvarn::desktop

namespace kelvarn::desktop {
namespace {

// Follows the Advanced page from a search to an edit. The key tick_rate stands in the fixture just
// as a commented example, so it tests a key the file describes but does not set.
TEST_F(WindowOffscreen, TheAdvancedPageSearchesEditsAndSetsOptionalKeys) {
    GuiState state;
    state.port_default_applied = true;
    test::TestWindow window(host.paths, state, nullptr, false);
    window.show_tab("Advanced");
    AdvancedPage* page = window.advanced_page();
    // A query found only in a key's comment lists that key under its full name.
    page->set_search("steps per second");
    const auto hits = page->keys_to_show();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].key, "tick_rate");
    EXPECT_EQ(child<QLabel>(&window, "key_server.tick_rate")->text(), "server.tick_rate");
    EXPECT_FALSE(child<QPushButton>(&window, "restore_defaults")->isEnabled());

    // The optional key the file lacks shows its example, disabled, with "set" unticked.
    page->select("server");
    auto* tick = child<QLineEdit>(&window, "value_server.tick_rate");
    ASSERT_NE(tick, nullptr);
    // The 60 comes from the commented example line, since the document has no value for this key
    // yet.
    EXPECT_EQ(tick->text(), "60");
    EXPECT_FALSE(tick->isEnabled());
    auto* set = child<QCheckBox>(&window, "set_server.tick_rate");
    ASSERT_NE(set, nullptr);
    EXPECT_FALSE(set->isChecked());
    const bool dirty_before = window.controller().dirty();
    // Ticking the box writes the example into the document as a number, so the key is set without
    // any typing.
    set->setChecked(true);
    EXPECT_EQ(window.controller().doc()->get("server", "tick_rate"), TomlValue(60));
    EXPECT_TRUE(window.controller().dirty() || dirty_before);

    // A refused value leaves the document alone; a new valid one is committed and reaches the
    // Host page.
    test::pump_until([] { return false; }, std::chrono::milliseconds(50));
    auto* players = child<QLineEdit>(&window, "value_server.max_players");
    ASSERT_NE(players, nullptr);
    players->setText("many");
    // setText does not emit editingFinished, so the test raises it as Enter or leaving the field
    // would.
    emit players->editingFinished();
    // "many" is no number, so the document keeps the 30 from the fixture.
    EXPECT_EQ(window.controller().doc()->get("server", "max_players"), TomlValue(30));
    players->setText("40");
    emit players->editingFinished();
    EXPECT_EQ(window.controller().doc()->get("server", "max_players"), TomlValue(40));
    // The Host page shows the value entered on the Advanced page, which proves that both read one
    // document.
    EXPECT_EQ(child<QComboBox>(&window, "max_players")->currentText(), "40");
}

}  // namespace
}  // namespace kelvarn::desktop

namespace kelvarn::desktop {
namespace {

// Creates the dialogs directly and calls confirm() on them, so no modal loop has to be run. The
// results are the map list and the command line that the window would go on to use.
TEST_F(WindowOffscreen, TheDialogsTickByFoldedNamesAndFillTheirCommands) {
    test::TestWindow window(host.paths, GuiState{}, nullptr, false);
    // The lists are the installed maps, the maps now in the rotation and the favourites. The last
    // two differ from the installed names in letter case on purpose.
    RotationDialog rotation(&window, {"Alpha", "Hills"}, {"HILLS"}, {"alpha"});
    ASSERT_EQ(rotation.vars.size(), 2u);
    // Alpha gets its star from the favourite "alpha" and no tick, as it is not in the rotation.
    EXPECT_EQ(rotation.vars[0].second->text(), QString::fromUtf8("Alpha  \u2605"));
    EXPECT_FALSE(rotation.vars[0].second->isChecked());
    EXPECT_TRUE(rotation.vars[1].second->isChecked());
    rotation.confirm();
    // The installed file's letter case comes back.
    EXPECT_EQ(rotation.result, (std::vector<std::string>{"Hills"}));
    RotationDialog none(&window, {"Hills"}, {"Hills"}, {});
    // Unticks the single map, so confirming gives an empty list.
    none.vars[0].second->setChecked(false);
    none.confirm();
    EXPECT_EQ(none.result, std::vector<std::string>{});

    // Returns a copy of the entry with this label. A label that no longer exists throws and names
    // itself in the failure, instead of passing on an empty entry.
    const auto entry = [](const std::string& label) {
        for (const auto& item : PALETTE()) {
            if (item.label == label) return item;
        }
        throw std::runtime_error(label);
    };
    // The smallest status a dialog needs here: one human player, whose name fills the player list.
    const nlohmann::json status = {{"player_list", {{{"name", "Ann"}, {"bot", false}}}}};
    PaletteDialog remove(&window, entry("Remove bots"), status, host.paths.root / "maps");
    auto* count = dynamic_cast<QComboBox*>(remove.field("count"));
    ASSERT_NE(count, nullptr);
    // findText returns an index, so this says that "all" is offered and stands last.
    EXPECT_EQ(count->findText("all"), count->count() - 1);
    PaletteDialog add(&window, entry("Add bots"), status, host.paths.root / "maps");
    // Here findText returns -1, meaning not found: "all" makes sense for removing bots but not for
    // adding them.
    EXPECT_EQ(dynamic_cast<QComboBox*>(add.field("count"))->findText("all"), -1);

    PaletteDialog kick(&window, entry("Kick"), status, host.paths.root / "maps");
    kick.confirm();  // nothing while the first field is empty
    EXPECT_FALSE(kick.result);
    auto* player = dynamic_cast<QComboBox*>(kick.field("player"));
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->itemText(0), "Ann");
    player->setCurrentText("Ann");
    kick.confirm();
    // The reason was left empty, so the command ends after the name, with no trailing blank.
    EXPECT_EQ(kick.result, "kick Ann");
}

}  // namespace
}  // namespace kelvarn::desktop

namespace kelvarn::desktop {
namespace {

// Reads in binary mode, so the comparison with the file covers its exact bytes, line ends
// included.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Guards the user's settings when the Host page could not be filled. Its controls are then blank,
// and writing them back would wipe the passwords and the admin list, so an edit, a save and a
// start are tried in turn and the document and file are compared after each.
TEST_F(WindowOffscreen, AHostPageWhoseReadFailedWritesNothingBack) {
    // A bots switch the server refuses, beside settings the blank controls would clear.
    std::string config = test::fixture_config(SHIPPED_SAMPLE_PORT);
    // The counts are the lengths of the replaced texts: 15 for "enabled = false" and 14 for the
    // empty password line with its line end. They must change together with the fixture's wording.
    config.replace(config.find("enabled = false"), 15, "enabled = 2");
    // find returns the first empty password, which is the one under [server]; the admin password
    // is not empty and cannot match.
    config.replace(config.find("password = \"\"\n"), 14, "password = \"letmein\"\n");
    config.replace(config.find("pikeslot"), 8, "own-admin-pass");
    // The fixture ends with the [admin] table, so a line added at the end belongs to it.
    config += "auto_admin = [\"203.0.113.9\"]\n";
    host.root.write("config.toml", config);
    const auto on_disk = file_text(host.paths.config);
    GuiState state;
    state.port_default_applied = true;
    test::TestWindow window(host.paths, state, nullptr, false);
    EXPECT_TRUE(window.footer_message()->text().startsWith("Could not read the settings: "))
        << window.footer_message()->text().toStdString();

    // Compares the document and the file with the starting state. It holds an ASSERT, which ends
    // this lambda and not the whole test, so the steps after it still run.
    const auto kept = [&] {
        const auto& doc = window.controller().doc();
        EXPECT_EQ(doc->get("server", "password"), TomlValue("letmein"));
        EXPECT_EQ(doc->get("admin", "password"), TomlValue("own-admin-pass"));
        // This is the name from the file even after the field was set to "Renamed Server", so the
        // page has dropped that edit.
        EXPECT_EQ(doc->get("server", "name"), TomlValue("Fixture Server"));
        EXPECT_EQ(doc->get("bots", "enabled"), TomlValue(2));
        const auto admins = doc->get("admin", "auto_admin");
        ASSERT_TRUE(admins && admins->is_array());
        EXPECT_EQ(admins->size(), 1u);
        EXPECT_EQ(file_text(host.paths.config), on_disk);
    };
    {
        SCOPED_TRACE("an edit");
        child<QLineEdit>(&window, "server_name")->setText("Renamed Server");
        kept();
    }
    {
        SCOPED_TRACE("Save");
        std::optional<bool> saved;
        window.controller().save_settings([&](bool ok) { saved = ok; });
        ASSERT_TRUE(test::pump_until([&] { return saved.has_value(); }, std::chrono::seconds(30)));
        EXPECT_FALSE(*saved);
        ASSERT_FALSE(window.boxes.empty());
        // The save is refused because 2 is not a boolean, and the message names the key so the
        // user can find it.
        EXPECT_EQ(window.boxes.back(), "warning: bots.enabled must be true or false");
        kept();
    }
    {
        SCOPED_TRACE("Start");
        window.controller().start_server();
        // A start has no callback to wait for here, so the loop runs for a fixed 200 ms to let a
        // wrong write happen before the check.
        test::pump_until([] { return false; }, std::chrono::milliseconds(200));
        kept();
        window.controller().stop_server();
    }
}

// Opens a window for one spelling of the [steam] switches after another, because they may be
// written as booleans or as words and the page must agree with the server on both.
TEST_F(WindowOffscreen, SwitchesWrittenAsWordsShowAsTheServerReadsThem) {
    struct Row {
        const char* steam;
        bool listed;  // the Network page's browser switch and its query port note
    };
    // The words are read without regard to letter case or blanks around them, as " ON " shows.
    // Where public is absent, enabled alone decides.
    const Row rows[] = {
        {"enabled = \"true\"\npublic = \"yes\"\n", true}, {"enabled = \" ON \"\n", true},
        {"enabled = true\npublic = \"false\"\n", false},  {"enabled = \"Off\"\n", false},
        {"enabled = true\npublic = [true]\n", false},  // no switch: the server refuses it
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.steam);
        // A new root for each row, so no saved state or file carries over from the row before.
        test::HostRoot root(SHIPPED_SAMPLE_PORT);
        root.root.write("config.toml",
                        test::fixture_config(SHIPPED_SAMPLE_PORT) + "\n[steam]\n" + row.steam);
        GuiState state;
        state.port_default_applied = true;
        test::TestWindow window(root.paths, state, nullptr, false);
        window.show_tab("Network");
        EXPECT_EQ(child<QCheckBox>(&window, "steam_browser")->isChecked(), row.listed);
        const QString query = child<QLabel>(&window, "query_port")->text();
        // The note follows enabled, while the box also needs public. With enabled = true and
        // public = "false" the box is therefore clear but the note is still shown; with enabled =
        // "Off" both are absent.
        EXPECT_EQ(query.contains("used by the Steam browser listing"),
                  row.listed || std::string_view(row.steam).starts_with("enabled = true"))
            << query.toStdString();
    }
}

}  // namespace
}  // namespace kelvarn::desktop
