/*
 * Builds the network page as a two-column grid of cards and keeps it in step with the
 * configuration document. Port and listing edits travel from a control's signal to a handler,
 * which writes the document, tells the controller and rebuilds the derived texts; refresh_from_doc
 * runs the other way under loading_, so that filling a control does not count as an edit. Adding
 * the firewall rule and checking the connection go to the controller's background() as a job plus
 * a callback that puts the outcome on the page. The cards must be built before the first refresh,
 * which uses controls from several of them.
 */
#include <QGridLayout>
#include <QScrollArea>

#include "desktop/logic/firewall.h"
#include "desktop/logic/reachability.h"
#include "desktop/window/main_window.h"

namespace kelvarn::desktop {

namespace {

// Deployment values of the port-forwarding guide.
constexpr std::string_view GUIDE_SITE = "https://portforward.kelvarn.example/routers";
constexpr std::string_view GUIDE_NAME = "portforward.kelvarn.example";

// Puts the separator before each item but the first, so {32887, 32888} gives "32887, 32888" and an
// empty list gives an empty string.
std::string join_ports(const std::vector<int>& ports, const char* separator = ", ") {
    std::string out;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i) out += separator;
        out += std::to_string(ports[i]);
    }
    return out;
}

// takeAt hands over the layout item and returns null once the layout is empty, which ends the
// loop. The item does not own its widget, so both need deleting: the widget by deleteLater, once
// control is back in the event loop. Widgets inside a nested layout would be missed; the two lists
// cleared here hold only labels.
void clear_layout(QVBoxLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
}

}  // namespace

NetworkPage::NetworkPage(QWidget* parent, MainWindow& app) : QWidget(parent), app_(app) {
    setObjectName("network_page");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget();
    auto* grid = new QGridLayout(content);
    grid->setSpacing(12);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    grid->addWidget(build_port_card(content), 0, 0);
    grid->addWidget(build_browser_card(content), 0, 1);
    grid->addWidget(build_forward_card(content), 1, 0);
    grid->addWidget(build_firewall_card(content), 1, 1);
    grid->addWidget(build_check_card(content), 2, 0);
    grid->addWidget(build_guide_card(content), 2, 1);
    grid->setRowStretch(3, 1);

    scroll->setWidget(content);
    outer->addWidget(scroll);
    refresh_from_doc();
}

// The game port, the query port and this machine's addresses.
Card* NetworkPage::build_port_card(QWidget* content) {
    auto* port_card = new Card(content, "Port", "Players connect to this UDP port.");
    auto* g = port_card->body();
    field_label(g, "Game port", 0);
    auto* port_row = new QHBoxLayout();
    port_ = entry(port_card);
    port_->setObjectName("network_port");
    port_->setFixedWidth(120);
    // Connected while the field is still empty. A text set here during construction could run
    // on_port_change before the other cards exist, so the first value comes from refresh_from_doc,
    // under loading_.
    QObject::connect(port_, &QLineEdit::textChanged, this, [this] { on_port_change(); });
    port_row->addWidget(port_);
    port_row->addWidget(quiet_button(port_card, "Use 32887", [this] { port_->setText("32887"); }));
    port_row->addStretch(1);
    g->addLayout(port_row, 0, 1);
    port_note_ = note(port_card, "", colour::FAINT, 11, 420);
    port_note_->setObjectName("port_note");
    g->addWidget(port_note_, 1, 1);
    field_label(g, "Query port", 2);
    query_ = note(port_card, "", colour::TEXT, 12, 420);
    query_->setObjectName("query_port");
    g->addWidget(query_, 2, 1);
    field_label(g, "Addresses", 3);
    addresses_ = note(port_card, "Detecting...", colour::TEXT, 12, 420);
    addresses_->setObjectName("addresses");
    addresses_->setFont(mono_font(12));
    g->addWidget(addresses_, 3, 1);
    return port_card;
}

// Listing in the Steam server browser, with what it still needs.
Card* NetworkPage::build_browser_card(QWidget* content) {
    auto* browser_card = new Card(content, "Steam server browser",
                                  "List this server in the original game's Steam server browser.");
    auto* g = browser_card->body();
    browser_ = switch_box(browser_card, "List on the Steam server browser",
                          [this](bool on) { on_browser_change(on); });
    browser_->setObjectName("steam_browser");
    g->addWidget(browser_, 0, 0, 1, 2);
    g->addWidget(note(browser_card,
                      "Needs the ports forwarded and the original Steam runtime (steam_api.dll) "
                      "beside the server. Steam P2P on the Host tab works without either.",
                      colour::FAINT, 11, 420),
                 1, 0, 1, 2);
    readiness_ = new QVBoxLayout();
    g->addLayout(readiness_, 2, 0, 1, 2);
    return browser_card;
}

// UPnP / NAT-PMP forwarding, automatic or by hand.
Card* NetworkPage::build_forward_card(QWidget* content) {
    auto* forward_card =
        new Card(content, "Automatic port forwarding",
                 "Ask your router to open the ports while the server runs (UPnP or NAT-PMP).");
    auto* g = forward_card->body();
    forward_ = switch_box(forward_card, "Forward ports automatically when the server starts");
    forward_->setObjectName("auto_forward");
    // Set before the signal is connected: otherwise a stored true would run on_forward_toggle
    // during construction, saving the state and perhaps starting a forward. It also reads the
    // controller, so MainWindow must create that before this page.
    forward_->setChecked(app_.controller().state.auto_forward);
    QObject::connect(forward_, &QCheckBox::toggled, this,
                     [this](bool on) { on_forward_toggle(on); });
    g->addWidget(forward_, 0, 0, 1, 2);
    auto* forward_row = new QHBoxLayout();
    forward_row->addWidget(
        quiet_button(forward_card, "Forward now", [this] { app_.controller().forward_ports(); }));
    forward_row->addWidget(
        quiet_button(forward_card, "Remove", [this] { app_.controller().unforward_ports(); }));
    forward_row->addStretch(1);
    g->addLayout(forward_row, 1, 0, 1, 2);
    forward_status_ = note(forward_card, "Off. Mappings are removed again when the server stops.",
                           colour::FAINT, 11, 420);
    forward_status_->setObjectName("forward_status");
    g->addWidget(forward_status_, 2, 0, 1, 2);
    return forward_card;
}

// The operating system's firewall rule, added or copied.
Card* NetworkPage::build_firewall_card(QWidget* content) {
    auto* firewall_card =
        new Card(content, "Firewall", "Let the operating system accept players on these ports.");
    auto* g = firewall_card->body();
    auto* firewall_row = new QHBoxLayout();
    // Reads firewall_text_ when clicked, not now, which is why it can be written before that field
    // is created below. What it copies is thus the text refresh_texts last built.
    auto copy_rules = [this] {
        app_.set_clipboard(firewall_text_->toPlainText().toStdString());
        app_.footer("Firewall instructions copied.", colour::OK);
    };
    if (current_platform() == Platform::windows) {
        firewall_row->addWidget(quiet_button(firewall_card, "Add firewall rule", [this] {
            firewall_status_->setText("Waiting for the Windows permission prompt...");
            set_colour(firewall_status_, colour::MUTED);
            // Program and ports are copied into the job, so it uses neither the page nor the
            // controller while it runs, and a later port edit does not alter it.
            const auto program = app_.controller().paths.firewall_program();
            const auto ports = app_.controller().game_ports();
            app_.controller().background(
                [program, ports] { return add_windows_rule(program, ports); },
                [this](Outcome<FirewallResult>& outcome) {
                    // When the job failed there is no value; a default result then carries the
                    // error text, so one path below serves both outcomes.
                    FirewallResult result = outcome.value ? *outcome.value : FirewallResult{};
                    if (!outcome.value) result.message = outcome.error;
                    firewall_status_->setText(QString::fromStdString(result.message));
                    set_colour(firewall_status_, result.ok ? colour::OK : colour::WARN);
                });
        }));
        firewall_row->addWidget(quiet_button(firewall_card, "Copy command", copy_rules));
    } else {
        firewall_row->addWidget(quiet_button(firewall_card, "Copy commands", copy_rules));
    }
    firewall_row->addStretch(1);
    g->addLayout(firewall_row, 0, 0, 1, 2);
    if (current_platform() == Platform::windows) {
        g->addWidget(note(firewall_card,
                          "Windows asks for permission once, then adds an inbound UDP rule for the "
                          "server program.",
                          colour::FAINT, 11, 420),
                     1, 0, 1, 2);
    }
    firewall_text_ = new QPlainTextEdit(firewall_card);
    firewall_text_->setObjectName("firewall_text");
    firewall_text_->setReadOnly(true);
    firewall_text_->setFont(mono_font(11));
    firewall_text_->setFixedHeight(110);
    g->addWidget(firewall_text_, 2, 0, 1, 2);
    firewall_status_ = note(firewall_card, "", colour::MUTED, 11, 420);
    g->addWidget(firewall_status_, 3, 0, 1, 2);
    return firewall_card;
}

// The reachability check and its findings.
Card* NetworkPage::build_check_card(QWidget* content) {
    auto* check_card =
        new Card(content, "Check connection", "What can be measured from here, honestly reported.");
    auto* g = check_card->body();
    check_ = quiet_button(check_card, "Check now", [this] { run_check(); });
    check_->setObjectName("check_now");
    g->addWidget(check_, 0, 0, Qt::AlignLeft);
    findings_ = new QVBoxLayout();
    g->addLayout(findings_, 1, 0, 1, 2);
    return check_card;
}

// The manual port-forwarding guide.
Card* NetworkPage::build_guide_card(QWidget* content) {
    auto* guide_card = new Card(content, "Port forwarding guide",
                                "Only needed for direct internet play without Steam P2P.");
    auto* g = guide_card->body();
    guide_ = note(guide_card, "", colour::TEXT, 12, 420);
    guide_->setObjectName("guide");
    // Its lines are short and broken by hand; a wrapped label mis-measures its height here.
    guide_->setWordWrap(false);
    // Lifts the width limit: with wrapping off, a line longer than a cap would be cut off instead
    // of broken.
    guide_->setMaximumWidth(QWIDGETSIZE_MAX);
    g->addWidget(guide_, 0, 0, 1, 2);
    g->addWidget(quiet_button(guide_card, "Open router guides (" + std::string(GUIDE_NAME) + ")",
                              [] { open_url(GUIDE_SITE); }),
                 1, 0, Qt::AlignLeft);
    return guide_card;
}
std::string NetworkPage::port_text() const {
    return port_->text().trimmed().toStdString();
}

// Without a document the controls stay as they are. A port that is missing or not an integer is
// shown as RETAIL_GAME_PORT, but that fallback is not written to the document.
void NetworkPage::refresh_from_doc() {
    auto& doc = app_.doc();
    if (!doc) return;
    loading_ = true;
    const auto port = doc->get("server", "port");
    const std::string text = port && port->is_number_integer()
                                 ? std::to_string(port->get<long long>())
                                 : std::to_string(RETAIL_GAME_PORT);
    // Skipping an equal text matters because setText moves the cursor to the end and drops the
    // selection and undo history.
    if (port_->text().toStdString() != text) port_->setText(QString::fromStdString(text));
    // Ticked only when both flags hold, with enabled defaulting to false and public to true. So
    // enabled = true alone is ticked, and enabled = true with public = false is not.
    browser_->setChecked(truth_of(doc->get("steam", "enabled", false)) &&
                         truth_of(doc->get("steam", "public", true)));
    loading_ = false;
    refresh_texts();
}

// Derives the labels, the firewall text and the guide from the document, the port field and the
// controller. It sets no input control, so it triggers none of the edit handlers, and they can
// call it last, once the document holds the new value.
void NetworkPage::refresh_texts() {
    auto& doc = app_.doc();
    if (!doc) return;
    std::string query = std::to_string(query_port(*doc));
    if (!doc->has("steam", "query_port")) query += "  (game port + 1)";
    query += truth_of(doc->get("steam", "enabled", false))
                 ? "  \u00b7 used by the Steam browser listing"
                 : "  \u00b7 only used when listed on Steam";
    query_->setText(QString::fromStdString(query));
    if (port_text() == std::to_string(RETAIL_GAME_PORT)) {
        port_note_->setText(
            "The original game's port: rows in the stock server browser connect here.");
        set_colour(port_note_, colour::FAINT);
    } else {
        port_note_->setText(
            "The stock Steam browser always connects to 32887; other ports work for direct and "
            "Kelvarn-client joins.");
        set_colour(port_note_, colour::WARN);
    }
    clear_layout(readiness_);
    if (browser_->isChecked()) {
        for (const auto& [level, text] :
             steam_browser_readiness(app_.controller().paths.root, *doc)) {
            auto* line = note(nullptr, std::string(colour::finding_mark(level)) + "  " + text,
                              colour::finding(level), 11, 420);
            readiness_->addWidget(line);
        }
    }
    const auto ports = app_.controller().game_ports();
    firewall_text_->setPlainText(QString::fromStdString(
        instructions(current_platform(), app_.controller().paths.firewall_program(), ports)));
    const auto& lan = app_.controller().lan_ip();
    guide_->setText(QString::fromStdString(
        "1. Open your router's admin page (usually http://192.168.0.1 or http://192.168.1.1).\n"
        "2. Find Port Forwarding (also called Virtual Server or NAT).\n"
        "3. Forward UDP " +
        join_ports(ports) + " to " + (lan ? *lan : std::string("this computer's LAN address")) +
        ".\n"
        "4. Save, start the server, then use Check connection.\n"
        "Give this computer a fixed (reserved) LAN address so the rule keeps working."));
    refresh_addresses();
}

void NetworkPage::refresh_addresses() {
    const auto& c = app_.controller();
    const std::string port = port_->text().toStdString();
    auto& self = const_cast<HostController&>(c);
    const auto& public_ip = self.public_ip();
    const auto& lan_ip = self.lan_ip();
    // An address not yet known reads as "unknown", so port 32887 with no public address gives
    // "Public unknown:32887".
    addresses_->setText(QString::fromStdString(
        "Public " + (public_ip ? *public_ip : std::string("unknown")) + ":" + port + "\nLAN     " +
        (lan_ip ? *lan_ip : std::string("unknown")) + ":" + port));
}

void NetworkPage::set_forward_status(const std::string& text, std::string_view tint) {
    forward_status_->setText(QString::fromStdString(text));
    set_colour(forward_status_, tint);
}

// Runs on each keystroke, so half-typed input is normal: an empty field, "abc" or "70000" turns
// the border to the danger colour and returns, and the document keeps its last accepted port. A
// value such as 8080 is stored, reported with this page's name as the source, and then the texts
// are rebuilt from it.
void NetworkPage::on_port_change() {
    auto& doc = app_.doc();
    if (loading_ || !doc) return;
    bool ok = false;
    const int port = QString::fromStdString(port_text()).toInt(&ok);
    if (!ok || port < 1 || port > 65535) {
        set_entry_border(port_, colour::DANGER);
        port_note_->setText("Enter a number between 1 and 65535.");
        set_colour(port_note_, colour::DANGER);
        return;
    }
    set_entry_border(port_, colour::BORDER);
    doc->set("server", "port", port);
    app_.controller().doc_changed("network");
    refresh_texts();
}

void NetworkPage::on_browser_change(bool on) {
    auto& doc = app_.doc();
    if (loading_ || !doc) return;
    doc->set("steam", "enabled", on);
    // Needed because refresh_from_doc ticks the box only when public holds too: with public =
    // false in the document, the box would come up unticked again at the next refresh. Switching
    // off leaves public as it was.
    if (on) doc->set("steam", "public", true);
    app_.controller().doc_changed("network");
    refresh_texts();
}

// Has no loading_ check, as the box is set once, before its signal is connected. The choice
// belongs to the GUI state and is saved at once, not with the document.
void NetworkPage::on_forward_toggle(bool on) {
    auto& c = app_.controller();
    c.state.auto_forward = on;
    c.state.save(c.paths.gui_state());
    if (on) {
        // Forwards right away only if there is a server and no forwarding is active yet; otherwise
        // just the saved setting changes.
        if (c.has_server() && !c.forwarding_active()) c.forward_ports();
    } else {
        set_forward_status("Off. Mappings are removed again when the server stops.", colour::FAINT);
    }
}

void NetworkPage::run_check() {
    auto& c = app_.controller();
    // Taken from the document, not the field, so a rejected half-typed port is never used; a
    // missing or non-integer value falls back to RETAIL_GAME_PORT.
    const auto port_value = c.doc() ? c.doc()->get("server", "port") : std::nullopt;
    const int port =
        port_value && port_value->is_number_integer() ? port_value->get<int>() : RETAIL_GAME_PORT;
    const bool running = c.server_state() == "running";
    const std::optional<ForwardResult> forwarding = c.forward_result();
    // Disabled until the callback runs, so a second check cannot be started from the button
    // meanwhile.
    check_->setEnabled(false);
    check_->setText("Checking...");
    // The job gets copies read beforehand. held is the exception: it is a callable invoked inside
    // the job, so the router is asked for at that point.
    c.background(
        [port, running, forwarding, held = c.held_router(), targets = c.check_targets()] {
            return check_connection(port, running, forwarding, held(), targets);
        },
        [this](Outcome<ConnectionCheck>& outcome) {
            // Restored ahead of the failure branch, so the button comes back whether the check
            // gave a value or an error.
            check_->setEnabled(true);
            check_->setText("Check now");
            clear_layout(findings_);
            if (!outcome.value) {
                findings_->addWidget(
                    note(nullptr, "Check failed: " + outcome.error, colour::WARN, 12, 420));
                return;
            }
            auto& c = app_.controller();
            // Only a measured address replaces the stored one; a check that found none keeps what
            // was known.
            if (outcome.value->lan) c.lan_ip() = outcome.value->lan;
            if (outcome.value->public_address) c.public_ip() = outcome.value->public_address;
            refresh_addresses();
            for (const auto& finding : outcome.value->findings) {
                auto* line = note(
                    nullptr, std::string(colour::finding_mark(finding.level)) + "  " + finding.text,
                    colour::finding(finding.level), 12, 420);
                line->setObjectName("finding");
                findings_->addWidget(line);
            }
        });
}

}  // namespace kelvarn::desktop
