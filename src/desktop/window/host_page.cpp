/*
 * Builds the Host page's form and live status panel and moves settings between the form's controls
 * and the document in memory. load_from_doc() fills the controls. An edit to a setting ends in
 * on_change(), where push_to_doc() collects the whole form and applies it before the controller is
 * told. The loading_ and loaded_ flags guard that path while the controls are being filled or
 * after a failed read. The Steam P2P switch is kept apart: it goes into the GUI state, not the
 * document. refresh_status() draws the right-hand panel from the controller's state, the last
 * server status and the document.
 */
#include <QGridLayout>
#include <QScrollArea>

#include <algorithm>
#include <initializer_list>

#include "desktop/logic/catalogue.h"
#include "desktop/window/main_window.h"
#include "shared/utf8.h"

namespace kelvarn::desktop {

namespace {

// The form's cards share one label column, so their controls line up from card to card.
void align_label_columns(std::initializer_list<QGridLayout*> grids) {
    // Two passes are needed: the widest label is known only after every grid has been measured,
    // and then each grid gets that same minimum. With label widths of 80, 110 and 95, all three
    // columns start at 110. The grids must already hold their labels, since an item added later is
    // not measured.
    int widest = 0;
    for (QGridLayout* grid : grids) {
        for (int i = 0; i < grid->count(); ++i) {
            int row = 0, column = 0, rows = 0, columns = 0;
            grid->getItemPosition(i, &row, &column, &rows, &columns);
            // Only items that sit in column 0 alone count. One that spanned several columns would
            // say nothing about the label width and would push every card's controls to the right.
            if (column == 0 && columns == 1) {
                widest = std::max(widest, grid->itemAt(i)->sizeHint().width());
            }
        }
    }
    for (QGridLayout* grid : grids) grid->setColumnMinimumWidth(0, widest);
}

// Pairs of shown label and stored code. The labels are written out again where build_match_card()
// makes the segments and where on_rotation_change() compares the choice, so a changed text has to
// change in all three places.
const std::vector<std::pair<std::string, std::string>> ROTATIONS{
    {"Retail playlist", "retail"}, {"This map only", "single"}, {"Custom", "custom"}};

// A code that is not in the table shows as the retail playlist, and collect() then reads it back
// as "retail", so the unknown code does not survive the next push.
std::string rotation_label(const std::string& value) {
    for (const auto& [label, code] : ROTATIONS) {
        if (code == value) return label;
    }
    return "Retail playlist";
}

// The inverse of rotation_label(), matching on the exact label text. An unmatched label gives
// "retail", the same default as in the other direction.
std::string rotation_value(const std::string& label) {
    for (const auto& [name, code] : ROTATIONS) {
        if (name == label) return code;
    }
    return "retail";
}

// DIFFICULTIES holds the code first and the label second, the reverse of ROTATIONS. A code missing
// from it is shown as "Mixed".
std::string difficulty_label(const std::string& code) {
    for (const auto& [value, label] : DIFFICULTIES) {
        if (value == code) return label;
    }
    return "Mixed";
}

// The inverse of difficulty_label(). Both fall back to the same entry, so an unrecognised code
// loads as "Mixed" and is collected as "mixed".
std::string difficulty_code(const std::string& label) {
    for (const auto& [value, name] : DIFFICULTIES) {
        if (name == label) return value;
    }
    return "mixed";
}

// Changes the first byte only and returns empty text as it is. The cast to unsigned char is needed
// because std::toupper is undefined for negative values, which a plain char can hold for non-ASCII
// bytes.
std::string capitalised(const std::string& text) {
    std::string out = text;
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// The fallback stands for a missing value only. A string is returned as its bare text because
// dump() would put quotation marks around it; another type is dumped, so the number 24 becomes
// "24".
std::string dash_or(const std::optional<TomlValue>& value, const std::string& fallback = "-") {
    if (!value) return fallback;
    if (value->is_string()) return value->get<std::string>();
    return value->dump();
}

}  // namespace

// The order matters: the mode titles are needed by build_form(), and load_from_doc() comes last
// because it sets the form's controls and, through on_p2p_change(), refreshes the labels and the
// button that build_status() creates.
HostPage::HostPage(QWidget* parent, MainWindow& app) : QWidget(parent), app_(app) {
    setObjectName("host_page");
    for (const auto& choice : mode_choices()) mode_codes_.emplace_back(choice.title, choice.code);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(build_form());
    row->addWidget(scroll, 1);
    auto* status = build_status();
    status->setMinimumWidth(360);
    status->setMaximumWidth(380);
    row->addWidget(status);
    load_from_doc();
}

QWidget* HostPage::build_form() {
    auto* form = new QWidget();
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    build_first_run(form, column);
    Card* match = build_match_card(form);
    column->addWidget(match);
    Card* bots = build_bots_card(form);
    column->addWidget(bots);
    Card* access = build_access_card(form);
    column->addWidget(access);
    column->addStretch(1);
    // Runs after the three cards are complete, since the shared width is taken from the labels
    // already in their grids.
    align_label_columns({match->body(), bots->body(), access->body()});

    // textChanged also fires when code calls setText(), unlike textEdited. That lets the Generate
    // button take the same path as typing, and it is why load_from_doc() has to raise loading_
    // while it fills these fields.
    for (auto* field : {name_, password_, admin_, auto_admin_}) {
        QObject::connect(field, &QLineEdit::textChanged, this, [this] { on_change(); });
    }
    {
        // The remembered choice is shown, not saved again.
        const QSignalBlocker quiet(p2p_);
        p2p_->setChecked(app_.controller().state.steam_p2p);
    }
    return form;
}

// The first start's welcome, above the cards.
void HostPage::build_first_run(QWidget* form, QVBoxLayout* column) {
    // Both first_run and first_run_port_note are read only here, while the page is built, so the
    // controller must have settled them before that. Later changes to them do not alter the
    // banner.
    if (app_.controller().state.first_run) {
        first_run_ = new QFrame(form);
        first_run_->setObjectName("first_run");
        first_run_->setStyleSheet(
            QString("QFrame#first_run { background: #2c3a17; border: 1px solid %1;"
                    " border-radius: 10px; } QFrame#first_run QLabel { background: transparent; }")
                .arg(qs(colour::OLIVE)));
        auto* inner = new QVBoxLayout(first_run_);
        inner->setContentsMargins(16, 12, 16, 12);
        auto* heading = new QLabel("YOUR SERVER IS READY", first_run_);
        heading->setFont(heading_font(22));
        heading->setStyleSheet(colour_style(colour::KHAKI));
        inner->addWidget(heading);
        std::string text =
            "Pick a name, a mode and a map, then press START. Friends on Steam can join without "
            "any "
            "router setup while Steam P2P is on.";
        if (app_.controller().first_run_port_note) {
            text += " It will use UDP port " + std::to_string(RETAIL_GAME_PORT) +
                    ", the original game's port.";
        }
        first_run_note_ = note(first_run_, text, colour::TEXT, 13, 640);
        first_run_note_->setObjectName("first_run_note");
        inner->addWidget(first_run_note_);
        column->addWidget(first_run_);
    }
}

// Name, mode, start map, rotation and slots.
Card* HostPage::build_match_card(QWidget* form) {
    auto* match =
        new Card(form, "Match", "What players see in the server list and what they play.");
    auto* g = match->body();
    field_label(g, "Server name", 0, "up to 31 characters");
    name_ = entry(match);
    name_->setObjectName("server_name");
    g->addWidget(name_, 0, 1);
    name_counter_ = note(match, "", colour::FAINT, 11);
    name_counter_->setAlignment(Qt::AlignRight);
    g->addWidget(name_counter_, 1, 1, Qt::AlignRight);
    field_label(g, "Game mode", 2);
    std::vector<std::string> titles;
    // The menu knows only titles; mode_code() finds the code again through mode_codes_. The titles
    // therefore have to come from that list.
    for (const auto& [title, code] : mode_codes_) titles.push_back(title);
    mode_ = option_menu(match, titles, [this](const std::string&) { on_mode_change(); });
    mode_->setObjectName("game_mode");
    g->addWidget(mode_, 2, 1);
    field_label(g, "Start map", 3);
    auto* map_row = new QHBoxLayout();
    // The map menu starts empty because its content depends on the mode. fill_maps() supplies the
    // titles and the table that leads from a title back to the map name.
    map_ = option_menu(match, {}, [this](const std::string&) { on_change(); });
    map_->setObjectName("start_map");
    map_row->addWidget(map_, 1);
    auto* import =
        quiet_button(match, "Import from Steam Workshop\u2026", [this] { import_workshop(); });
    import->setFixedWidth(210);
    map_row->addWidget(import);
    g->addLayout(map_row, 3, 1);
    field_label(g, "Next maps", 4, "voted at the end of a round");
    auto* rotation_row = new QHBoxLayout();
    rotation_ = new Segmented(match, {"Retail playlist", "This map only", "Custom"},
                              [this](const std::string&) { on_rotation_change(); });
    rotation_->setObjectName("next_maps");
    rotation_row->addWidget(rotation_, 1);
    choose_maps_ = quiet_button(match, "Choose maps...", [this] { choose_rotation(); });
    choose_maps_->setFixedWidth(120);
    rotation_row->addWidget(choose_maps_);
    g->addLayout(rotation_row, 4, 1);
    rotation_note_ = note(match, "", colour::FAINT, 11);
    rotation_note_->setObjectName("rotation_note");
    g->addWidget(rotation_note_, 5, 1);
    field_label(g, "Max players", 6);
    std::vector<std::string> counts;
    // These are only the usual counts. When the document holds another number, load_from_doc()
    // adds it to the menu.
    for (int count : player_count_options()) counts.push_back(std::to_string(count));
    players_ = option_menu(match, counts, [this](const std::string&) { on_change(); });
    players_->setObjectName("max_players");
    players_->setFixedWidth(120);
    g->addWidget(players_, 6, 1, Qt::AlignLeft);
    return match;
}

// Whether bots play, how many and how well.
Card* HostPage::build_bots_card(QWidget* form) {
    auto* bots = new Card(form, "Bots",
                          "Computer-controlled players. They leave to make room when people join.");
    auto* g = bots->body();
    field_label(g, "Bots", 0);
    bots_ = switch_box(bots, "Add bots", [this](bool) {
        refresh_bot_widgets();
        on_change();
    });
    bots_->setObjectName("bots_enabled");
    g->addWidget(bots_, 0, 1);
    field_label(g, "How many", 1);
    auto* how = new QHBoxLayout();
    bot_mode_ =
        new Segmented(bots, {"Fill empty slots", "Fixed number"}, [this](const std::string&) {
            refresh_bot_widgets();
            on_change();
        });
    how->addWidget(bot_mode_);
    bot_target_ = new QSlider(Qt::Horizontal, bots);
    bot_target_->setObjectName("bot_target");
    // The same 0 to 32 range is used to clamp the document's value in load_from_doc(), so the two
    // limits belong together.
    bot_target_->setRange(0, 32);
    // The start value is set before the signal is connected. The handler calls
    // refresh_bot_widgets(), which uses bot_value_, bot_note_ and difficulty_, and those are
    // created further down.
    bot_target_->setValue(12);
    QObject::connect(bot_target_, &QSlider::valueChanged, this, [this](int) {
        refresh_bot_widgets();
        on_change();
    });
    how->addWidget(bot_target_, 1);
    bot_value_ = new QLabel("12", bots);
    bot_value_->setFont(heading_font(20));
    bot_value_->setMinimumWidth(30);
    how->addWidget(bot_value_);
    g->addLayout(how, 1, 1);
    bot_note_ = note(bots, "", colour::FAINT, 11);
    g->addWidget(bot_note_, 2, 1);
    field_label(g, "Difficulty", 3);
    std::vector<std::string> levels;
    for (const auto& [code, label] : DIFFICULTIES) levels.push_back(label);
    difficulty_ = new Segmented(bots, levels, [this](const std::string&) { on_change(); });
    difficulty_->set_value("Mixed");
    g->addWidget(difficulty_, 3, 1);
    return bots;
}

// Steam P2P, the join and admin passwords and the auto-admin accounts.
Card* HostPage::build_access_card(QWidget* form) {
    auto* access = new Card(form, "Access", "Who can join and who can run admin commands.");
    auto* g = access->body();
    field_label(g, "Steam P2P", 0);
    p2p_ = switch_box(access, "Friends can join through Steam without port forwarding",
                      [this](bool) { on_p2p_change(); });
    p2p_->setObjectName("steam_p2p");
    g->addWidget(p2p_, 0, 1);
    p2p_note_ = note(access, "", colour::FAINT, 11);
    g->addWidget(p2p_note_, 1, 1);
    field_label(g, "Join password", 2, "optional");
    auto* password_row = new QHBoxLayout();
    password_ = entry(access);
    password_->setObjectName("join_password");
    password_->setPlaceholderText("leave empty for a public server");
    password_->setEchoMode(QLineEdit::Password);
    password_row->addWidget(password_, 1);
    show_ = new QCheckBox("Show", access);
    QObject::connect(show_, &QCheckBox::toggled, this, [this](bool on) { toggle_password(on); });
    password_row->addWidget(show_);
    g->addLayout(password_row, 2, 1);
    g->addWidget(
        note(access, "Only the Kelvarn client can answer a password prompt.", colour::FAINT, 11), 4,
        1);
    field_label(g, "Admin password", 5, "for /admin in game");
    auto* admin_row = new QHBoxLayout();
    admin_ = entry(access);
    admin_->setObjectName("admin_password");
    admin_->setPlaceholderText("12+ characters");
    admin_->setEchoMode(QLineEdit::Password);
    admin_row->addWidget(admin_, 1);
    // Ticking Show first makes the new password readable, along with the join password, as both
    // fields share that switch. Setting the text then fires textChanged, so the password reaches
    // the document through on_change(); keeping it on disk still takes a save.
    auto* generate = quiet_button(access, "Generate", [this] {
        show_->setChecked(true);
        admin_->setText(QString::fromStdString(generate_admin_password()));
    });
    generate->setFixedWidth(90);
    admin_row->addWidget(generate);
    g->addLayout(admin_row, 5, 1);
    admin_note_ = note(access, "", colour::FAINT, 11);
    admin_note_->setObjectName("admin_note");
    g->addWidget(admin_note_, 7, 1);
    field_label(g, "Auto-admin", 8, "optional");
    auto_admin_ = entry(access);
    auto_admin_->setPlaceholderText("steam:7656119... or quillon:ply_..., comma separated");
    g->addWidget(auto_admin_, 8, 1);
    g->addWidget(
        note(access,
             "These verified Steam / Quillon accounts become admin when they join. Names are "
             "never trusted. You already have admin rights in the Console tab.",
             colour::FAINT, 11),
        10, 1);
    return access;
}
QWidget* HostPage::build_status() {
    auto* status = new QWidget(this);
    auto* column = new QVBoxLayout(status);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    big_button_ = new QPushButton("START SERVER", status);
    big_button_->setObjectName("big_button");
    big_button_->setFont(heading_font(28));
    big_button_->setFixedHeight(74);
    // The button has one fixed action for all states. toggle_server() decides what a click means,
    // while refresh_status() only changes the caption, colours and enabled state.
    QObject::connect(big_button_, &QPushButton::clicked, this,
                     [this] { app_.controller().toggle_server(); });
    column->addWidget(big_button_);

    restart_banner_ = new QFrame(status);
    restart_banner_->setObjectName("restart_banner");
    restart_banner_->setStyleSheet(
        QString("QFrame#restart_banner { background: #3b3215; border: 1px"
                " solid %1; border-radius: 8px; } QLabel { background:"
                " transparent; }")
            .arg(qs(colour::WARN)));
    auto* banner = new QHBoxLayout(restart_banner_);
    banner->addWidget(
        note(restart_banner_, "Saved changes apply after a restart.", colour::WARN, 12, 220), 1);
    auto* restart = quiet_button(restart_banner_, "Restart now",
                                 [this] { app_.controller().restart_server(); });
    restart->setFixedWidth(100);
    banner->addWidget(restart);
    // Hidden at first; refresh_status() shows it only while a restart is needed and the server is
    // starting or running.
    restart_banner_->hide();
    column->addWidget(restart_banner_);

    auto* live = new Card(status, "Live status");
    int row = 0;
    const std::vector<std::string> rows{
        "State", "Players", "Map", "Mode", "Uptime", "Steam P2P", std::string(COMMUNITY_NAME)};
    // Each value label is stored under its row text, and refresh_status() looks it up by the same
    // text. A renamed row must be renamed there as well, or the lookup would not find its label.
    for (const std::string& name : rows) {
        auto* label = note(live, name, colour::MUTED, 12);
        live->body()->addWidget(label, row, 0);
        auto* value = new QLabel("-", live);
        value->setObjectName(QString::fromStdString("live_" + name));
        value->setFont(body_font(13, true));
        value->setWordWrap(true);
        value->setMaximumWidth(210);
        live->body()->addWidget(value, row, 1);
        live_[name] = value;
        ++row;
    }
    column->addWidget(live);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(accent_button(status, "Copy join info", [this] { app_.copy_join_info(); }));
    auto* console = quiet_button(status, "Open console", [this] { app_.show_tab("Console"); });
    console->setFixedHeight(34);
    buttons->addWidget(console);
    column->addLayout(buttons);
    preview_ = note(status, "", colour::FAINT, 11, 330);
    preview_->setObjectName("join_preview");
    column->addWidget(preview_);
    column->addStretch(1);
    return status;
}

// Goes from the shown title back to the code, taking the first match in mode_codes_. If the title
// matches nothing, as with an empty menu, the result is "tdm".
std::string HostPage::mode_code() const {
    const std::string title = mode_->currentText().toStdString();
    for (const auto& [name, code] : mode_codes_) {
        if (name == title) return code;
    }
    return "tdm";
}

// Filling the controls fires their change signals. While loading_ is set, on_change() returns at
// once, so a half-filled form is never written back. loaded_ becomes true only after the last
// control is set; if reading throws before that, it stays false and push_to_doc() refuses to
// write. Without a document the method returns before touching either flag or any control.
void HostPage::load_from_doc() {
    auto& doc = app_.doc();
    if (!doc) return;
    loading_ = true;
    loaded_ = false;
    try {
        const HostSettings s = read(*doc);
        name_->setText(QString::fromStdString(s.name));
        const std::string title = mode_title(s.mode);
        const bool known = std::any_of(mode_codes_.begin(), mode_codes_.end(),
                                       [&](const auto& entry) { return entry.first == title; });
        // A mode that is not on the menu is added under its title, together with its code.
        // Otherwise the menu could not show it, mode_code() would return some other mode, and the
        // next edit would replace the document's value. The added entry stays in mode_codes_ for
        // later loads.
        if (!known) {
            mode_codes_.emplace_back(title, s.mode);
            std::vector<std::string> titles;
            for (const auto& [name, code] : mode_codes_) titles.push_back(name);
            set_options(mode_, titles);
        }
        mode_->setCurrentText(QString::fromStdString(title));
        // Comes after the mode is selected: the map list depends on the mode, and on_mode_change()
        // refills the menu even while loading_ is set. This call has the last word, with the
        // document's own start map.
        fill_maps(s.mode, s.start_map);
        rotation_->set_value(rotation_label(s.rotation));
        custom_rotation_ = s.custom_rotation;
        const std::string players = std::to_string(s.max_players);
        // Adds a player count the menu lacks, so that it can be selected and collected unchanged.
        // If the menu held 8, 16 and 32 and the document 20, the new list is 8, 16, 20, 32.
        // Sorting is done on numbers because as text "16" would come before "8".
        if (players_->findText(QString::fromStdString(players)) < 0) {
            std::vector<long long> values{s.max_players};
            for (int i = 0; i < players_->count(); ++i) {
                bool ok = false;
                const long long value = players_->itemText(i).toLongLong(&ok);
                if (ok) values.push_back(value);
            }
            std::sort(values.begin(), values.end());
            std::vector<std::string> texts;
            for (long long value : values) texts.push_back(std::to_string(value));
            set_options(players_, texts);
        }
        players_->setCurrentText(QString::fromStdString(players));
        bots_->setChecked(s.bots_enabled);
        // Any bot mode other than "fixed" is shown as filling empty slots, and collect() returns
        // it as "backfill".
        bot_mode_->set_value(s.bot_mode == "fixed" ? "Fixed number" : "Fill empty slots");
        // Clamped as a long long before the cast, so a huge number cannot wrap when narrowed to
        // int. A document value of 40 shows as 32, and 32 is what the next collect() returns.
        bot_target_->setValue(static_cast<int>(std::clamp<long long>(s.bot_target, 0, 32)));
        difficulty_->set_value(difficulty_label(s.difficulty));
        password_->setText(QString::fromStdString(s.password));
        // The shipped password is shown as an empty field. refresh_hints() sees the empty field
        // together with the document's value and gives the warning instead of presenting the
        // default as a password someone chose.
        admin_->setText(s.admin_password == SHIPPED_ADMIN_PASSWORD
                            ? QString()
                            : QString::fromStdString(s.admin_password));
        std::string admins;
        // Joined with a comma and a blank, the form the field's placeholder asks for; collect()
        // hands the text to parse_auto_admin() to get the list back.
        for (const auto& entry : s.auto_admin) admins += (admins.empty() ? "" : ", ") + entry;
        auto_admin_->setText(QString::fromStdString(admins));
        loaded_ = true;
    } catch (const std::exception& error) {
        app_.footer(std::string("Could not read the settings: ") + error.what(), colour::WARN);
    }
    // The flag is lowered on the failure path too, since the exception was caught above. The
    // refreshes that follow pass false where they could otherwise push or save, so loading leaves
    // both the document and the GUI state as they were.
    loading_ = false;
    refresh_bot_widgets();
    on_rotation_change(false);
    on_p2p_change(false);
    refresh_hints();
}

// Offers the maps for one mode and selects `current` where it can. A mode without a pool of its
// own offers every installed map. map_display_ is rebuilt together with the menu, because
// on_mode_change() and collect() use it to turn the shown title back into a map name.
void HostPage::fill_maps(const std::string& mode, const std::string& current) {
    const auto maps_dir = app_.controller().maps_dir();
    std::vector<std::string> pool = mode_pool(maps_dir, mode);
    const std::vector<std::string> installed = available_maps(maps_dir);
    if (pool.empty()) pool = installed;
    // An installed map outside the mode's pool is put first instead of being dropped. With a pool
    // of A and B and a current map C, the menu reads C, A, B if C is installed. If C is not
    // installed, the menu stays A, B and the last branch selects A.
    if (!current.empty() && std::find(pool.begin(), pool.end(), current) == pool.end() &&
        std::find(installed.begin(), installed.end(), current) != installed.end()) {
        pool.insert(pool.begin(), current);
    }
    map_display_.clear();
    std::vector<std::string> titles;
    for (const auto& name : pool) {
        map_display_[map_title(name)] = name;
        titles.push_back(map_title(name));
    }
    const QString shown = map_->currentText();
    set_options(map_, titles);
    if (pool.empty()) {
        map_->setCurrentText(shown);
    } else if (std::find(pool.begin(), pool.end(), current) != pool.end()) {
        map_->setCurrentText(QString::fromStdString(map_title(current)));
    } else {
        map_->setCurrentIndex(0);
    }
}

// Reads the whole form without changing anything. Titles and labels are turned back into codes
// here, with a default for each choice that has no match.
HostSettings HostPage::collect() const {
    HostSettings s;
    s.name = name_->text().toStdString();
    s.mode = mode_code();
    const std::string shown = map_->currentText().toStdString();
    const auto found = map_display_.find(shown);
    // A title without an entry in map_display_ is passed on as it stands, so the shown text is
    // kept as the map name.
    s.start_map = found == map_display_.end() ? shown : found->second;
    s.rotation = rotation_value(rotation_->value());
    s.custom_rotation = custom_rotation_;
    bool ok = false;
    const long long players = players_->currentText().toLongLong(&ok);
    // 24 is used when the menu's text is not a number, for example when nothing is selected.
    s.max_players = ok ? players : 24;
    s.bots_enabled = bots_->isChecked();
    s.bot_mode = bot_mode_->value() == "Fixed number" ? "fixed" : "backfill";
    s.bot_target = bot_target_->value();
    s.difficulty = difficulty_code(difficulty_->value());
    s.password = password_->text().toStdString();
    s.admin_password = admin_->text().toStdString();
    s.auto_admin = parse_auto_admin(auto_admin_->text().toStdString());
    // The page has no control for the port, yet the settings carry one. The document's own port is
    // taken so that a push does not replace it with the default, which is used only without a
    // document or when the value is missing or not an integer.
    s.port = RETAIL_GAME_PORT;
    if (const auto& doc = app_.doc()) {
        const auto port = doc->get("server", "port");
        if (port && port->is_number_integer()) s.port = port->get<long long>();
    }
    return s;
}

// Writes the complete form each time, not just the control that changed, and changes only the
// document in memory. Calling it while loading, after a failed load or without a document does
// nothing.
void HostPage::push_to_doc() {
    auto& doc = app_.doc();
    // Controls a failed read left blank would overwrite what the document holds.
    if (loading_ || !loaded_ || !doc) return;
    apply(*doc, collect());
}

// The push comes first because both later steps depend on it: refresh_hints() checks the admin
// password held in the document, and doc_changed() announces a document that must already contain
// the edit.
void HostPage::on_change() {
    if (loading_) return;
    push_to_doc();
    refresh_hints();
    app_.controller().doc_changed("host");
}

// The current map is read before the menu is refilled, since refilling replaces its items. Passing
// it on keeps the start map across a mode change as long as it is in the new pool or installed.
// The push waits until mode and map both have their new values.
void HostPage::on_mode_change() {
    const std::string shown = map_->currentText().toStdString();
    const auto found = map_display_.find(shown);
    fill_maps(mode_code(), found == map_display_.end() ? shown : found->second);
    on_change();
}

// With `push` false only the button and the note are refreshed; callers that push by themselves,
// or must not push, use that. With `push` true, as from the segments, the choice also goes into
// the document.
void HostPage::on_rotation_change(bool push) {
    const std::string choice = rotation_->value();
    choose_maps_->setEnabled(choice == "Custom");
    if (choice == "Retail playlist") {
        rotation_note_->setText(
            "Players vote between the maps the original game used for this mode.");
    } else if (choice == "This map only") {
        rotation_note_->setText("The same map every round.");
    } else {
        std::string titles;
        // The note names at most six maps but gives the full count. Eight maps read "8 map(s): ",
        // six titles and "..."; exactly six get no dots.
        for (std::size_t i = 0; i < custom_rotation_.size() && i < 6; ++i) {
            titles += (i ? ", " : "") + map_title(custom_rotation_[i]);
        }
        if (custom_rotation_.size() > 6) titles += "...";
        rotation_note_->setText(
            QString::fromStdString(std::to_string(custom_rotation_.size()) + " map(s): " + titles));
    }
    if (push && !loading_) {
        // Choosing Custom with no maps yet opens the dialog straight away. choose_rotation() calls
        // back with `push` false, so the dialog is not opened a second time from inside itself.
        if (choice == "Custom" && custom_rotation_.empty()) choose_rotation();
        on_change();
    }
}

void HostPage::choose_rotation() {
    const auto maps_dir = app_.controller().maps_dir();
    RotationDialog dialog(&app_, available_maps(maps_dir), custom_rotation_,
                          mode_pool(maps_dir, mode_code()));
    dialog.exec();
    // No result means that the dialog gave no new list, so the old rotation stays and nothing is
    // pushed.
    if (!dialog.result) return;
    custom_rotation_ = *dialog.result;
    on_rotation_change(false);
    on_change();
}

// The first imported map becomes the start map. The custom rotation grows only if Custom is the
// current choice, and a map already in it is not added twice: with A and B in the rotation,
// importing B and C gives A, B, C. One on_change() at the end pushes both changes together.
void HostPage::import_workshop() {
    WorkshopDialog dialog(app_, app_.controller().maps_dir());
    dialog.exec();
    if (dialog.imported.empty()) return;
    select_imported(dialog.imported.front());
    if (rotation_->value() == "Custom") {
        for (const auto& stem : dialog.imported) {
            if (std::find(custom_rotation_.begin(), custom_rotation_.end(), stem) ==
                custom_rotation_.end()) {
                custom_rotation_.push_back(stem);
            }
        }
        on_rotation_change(false);
    }
    on_change();
    std::string titles;
    for (const auto& stem : dialog.imported)
        titles += (titles.empty() ? "" : ", ") + map_title(stem);
    app_.footer(
        "Imported " + titles + ". Select it as the start map or add it to a custom rotation.",
        colour::OK);
}

// Keeps the current mode if the map lists it, or if no modes are known for the map. Otherwise it
// switches to the first mode the map lists, so the start map and the mode fit each other.
void HostPage::select_imported(const std::string& stem) {
    const auto modes = custom_map_modes(app_.controller().maps_dir());
    std::string mode = mode_code();
    const auto found = modes.find(stem);
    if (found != modes.end() && !found->second.empty() &&
        std::find(found->second.begin(), found->second.end(), mode) == found->second.end()) {
        mode = found->second.front();
        mode_->setCurrentText(QString::fromStdString(mode_title(mode)));
    }
    // Runs after the mode switch, whose signal may already have refilled the menu around the old
    // map; this call selects the imported one. The caller pushes the result.
    fill_maps(mode, stem);
}

// Changes only how the bot controls look and what the note says, so it can run while loading_ is
// set. With bots off the slider keeps its number, shown faded, and collect() still returns it.
void HostPage::refresh_bot_widgets() {
    const bool on = bots_->isChecked();
    bot_mode_->set_enabled(on);
    bot_target_->setEnabled(on);
    difficulty_->set_enabled(on);
    bot_value_->setText(QString::number(bot_target_->value()));
    bot_value_->setStyleSheet(colour_style(on ? colour::KHAKI : colour::FAINT));
    const std::string n = std::to_string(bot_target_->value());
    if (!on) {
        bot_note_->setText("No bots. Admins can still add some with the console's bot commands.");
    } else if (bot_mode_->value() == "Fixed number") {
        bot_note_->setText(QString::fromStdString(
            "Always " + n + " bots (one slot always stays free for a joining player)."));
    } else {
        bot_note_->setText(QString::fromStdString("Bots fill the teams until " + n +
                                                  " are playing, and leave as people join."));
    }
}

// With `save` false the switch shows the remembered choice; with `save` true the switch's position
// becomes that choice and is written to the GUI state file. Without readiness neither happens: the
// switch is turned off and disabled, but state.steam_p2p keeps its value and is shown again once
// P2P is available.
void HostPage::on_p2p_change(bool save) {
    const Readiness readiness = app_.controller().p2p_readiness();
    auto& state = app_.controller().state;
    // Without the blocker, setChecked() below would fire this handler again with `save` true, and
    // a switch turned off only for lack of readiness could be taken for the user's choice.
    const QSignalBlocker block(p2p_);
    if (!readiness.available) {
        p2p_->setEnabled(false);
        p2p_->setChecked(false);
        p2p_note_->setText(QString::fromStdString(readiness.reason));
        set_colour(p2p_note_, colour::FAINT);
    } else {
        p2p_->setEnabled(true);
        if (save) {
            state.steam_p2p = p2p_->isChecked();
            state.save(app_.controller().paths.gui_state());
            const std::string& server = app_.controller().server_state();
            // The switch does not act on a server that is already up or starting, so the restart
            // banner is requested; refresh_status() at the end of this method shows it.
            if (server == "running" || server == "starting")
                app_.controller().set_restart_needed(true);
        } else {
            p2p_->setChecked(state.steam_p2p);
        }
        if (!readiness.warning.empty()) {
            p2p_note_->setText(QString::fromStdString(readiness.warning));
            set_colour(p2p_note_, colour::WARN);
        } else {
            p2p_note_->setText(
                "Players with the Steam relay drop-in see it as [Steam] in the in-game server "
                "browser. Needs Steam running on this PC.");
            set_colour(p2p_note_, colour::FAINT);
        }
    }
    refresh_status();
}

void HostPage::toggle_password(bool show) {
    const auto mode = show ? QLineEdit::Normal : QLineEdit::Password;
    password_->setEchoMode(mode);
    admin_->setEchoMode(mode);
}

void HostPage::refresh_hints() {
    // The name is decoded before counting, so the counter shows characters and not UTF-8 bytes:
    // "é" counts as one although it takes two bytes. The 31 in the text is written out separately
    // from MAX_NAME, so the two have to be changed together.
    const std::size_t length = utf8::decode(name_->text().toStdString()).size();
    std::string counter = std::to_string(length) + "/31";
    if (length > MAX_NAME) counter += "  (longer names are cut off)";
    name_counter_->setText(QString::fromStdString(counter));
    set_colour(name_counter_, length > MAX_NAME ? colour::WARN : colour::FAINT);

    const std::string admin = admin_->text().toStdString();
    const auto& doc = app_.doc();
    // Counts as shipped when there is no document, when the document holds the default, or when it
    // has no admin password at all. An empty field alone is not enough, because an explicitly
    // empty password gets the milder "Not set" text.
    const bool shipped =
        !doc || admin_password_is_shipped_default(*doc) || !doc->get("admin", "password");
    const auto& generated = app_.controller().generated_admin_password;
    std::string text;
    std::string_view tint = colour::FAINT;
    // The order of the branches matters: both empty cases come first, so the later ones deal with
    // real text, and the controller's generated password is recognised before the length check. A
    // password from the Generate button is not stored as `generated`, so it gets the ordinary
    // hints.
    if (admin.empty() && shipped) {
        text = "WARNING: still the shipped default \"" + std::string(SHIPPED_ADMIN_PASSWORD) +
               "\", so in-game /admin is disabled. Press Generate and save.";
        tint = colour::WARN;
    } else if (admin.empty()) {
        text = "Not set: in-game /admin stays disabled (the console still works).";
    } else if (generated && admin == *generated) {
        text =
            "A random admin password was generated for you (tick Show to see it). Save to keep it.";
        tint = colour::KHAKI;
    } else if (utf8::decode(admin).size() < 12) {
        text = "Too short: needs at least 12 characters.";
        tint = colour::WARN;
    } else {
        text = "Players type /admin <password> in chat to log in.";
    }
    admin_note_->setText(QString::fromStdString(text));
    set_colour(admin_note_, tint);
}

void HostPage::refresh_status() {
    // on_p2p_change() ends here, so the method has to cope with being called before build_status()
    // has made the button and the live labels.
    if (big_button_ == nullptr) return;
    HostController& c = app_.controller();
    const std::string& state = c.server_state();
    if (state == "stopped") {
        big_button_->setText("START SERVER");
        style_accent(big_button_, colour::OLIVE, colour::OLIVE_HOVER, "#f6f3e6");
    } else if (state == "starting") {
        big_button_->setText("STARTING...");
        style_accent(big_button_, colour::PANEL_ALT, colour::PANEL_ALT, "#f6f3e6");
    } else if (state == "running") {
        big_button_->setText("STOP SERVER");
        style_accent(big_button_, colour::DANGER, colour::DANGER_HOVER, "#f6f3e6");
    } else {
        big_button_->setText("STOPPING...");
        style_accent(big_button_, colour::PANEL_ALT, colour::PANEL_ALT, "#f6f3e6");
    }
    // Only stopping disables the button. It stays clickable while the server is starting, and
    // toggle_server() decides what that click does.
    big_button_->setEnabled(state != "stopping");
    restart_banner_->setVisible(c.restart_needed() && (state == "running" || state == "starting"));

    const auto& status = c.status();
    const bool stale = status && json_field(*status, "stale", false);
    // Staleness replaces the state text only while the controller says the server is running. The
    // rows below still show the figures from that last status.
    if (stale && state == "running") {
        live_["State"]->setText("Not responding");
        live_["State"]->setStyleSheet(colour_style(colour::DANGER));
    } else {
        live_["State"]->setText(QString::fromStdString(capitalised(state)));
        live_["State"]->setStyleSheet(colour_style(state == "running" ? colour::OK
                                                   : (state == "starting" || state == "stopping")
                                                       ? colour::WARN
                                                       : colour::MUTED));
    }
    const auto& doc = c.doc();
    if (status && status->is_object()) {
        const long long humans = json_field(*status, "humans", 0LL);
        std::string max = "?";
        // max_players may arrive as text or as a number, and both are shown without quotation
        // marks; "?" stands for a missing field. With 3 humans, a maximum of 24 and 9 bots the row
        // reads "3 / 24  (+9 bots)".
        if (status->contains("max_players")) {
            const auto& value = (*status)["max_players"];
            max = value.is_string() ? value.get<std::string>() : value.dump();
        }
        std::string players = std::to_string(humans) + " / " + max;
        const long long bots = json_field(*status, "bots", 0LL);
        if (bots > 0) players += "  (+" + std::to_string(bots) + " bots)";
        live_["Players"]->setText(QString::fromStdString(players));
        live_["Map"]->setText(
            QString::fromStdString(map_title(json_field(*status, "map", std::string()))));
        live_["Mode"]->setText(
            QString::fromStdString(mode_title(json_field(*status, "mode", std::string()))));
        live_["Uptime"]->setText(
            QString::fromStdString(format_uptime(json_field(*status, "uptime_seconds", 0.0))));
    } else {
        // Without a status the rows fall back on the document: the configured map and mode are
        // shown even for a stopped server. The player row reads "0 / 24" for a configured 24 once
        // the server is no longer stopped, and "-" before that.
        std::string players = "-";
        if (state != "stopped") {
            players =
                "0 / " + (doc ? dash_or(doc->get("server", "max_players")) : std::string("-"));
        }
        live_["Players"]->setText(QString::fromStdString(players));
        const auto map = doc ? doc->get("game", "default_map") : std::nullopt;
        const auto mode = doc ? doc->get("game", "default_mode") : std::nullopt;
        live_["Map"]->setText(map && map->is_string()
                                  ? QString::fromStdString(map_title(map->get<std::string>()))
                                  : QString("-"));
        live_["Mode"]->setText(mode && mode->is_string()
                                   ? QString::fromStdString(mode_title(mode->get<std::string>()))
                                   : QString("-"));
        live_["Uptime"]->setText("-");
    }
    std::string p2p;
    // Points into the controller's status instead of copying it, and is null when there is no
    // status or it has no steam_p2p entry.
    const nlohmann::json* steam = status && status->is_object() && status->contains("steam_p2p")
                                      ? &(*status)["steam_p2p"]
                                      : nullptr;
    // The first match wins. A stopped server shows what the switch promises. A status without
    // enabled P2P means "Off", even if a lobby was seen. A hosted flag or a known lobby means
    // "Hosting", which can therefore appear before any status has come. Enabled but not hosted,
    // with no lobby, reads "Connecting to Steam...".
    if (state == "stopped") {
        p2p = p2p_->isChecked() ? "On at start" : "Off";
    } else if (status &&
               (steam == nullptr || !steam->is_object() || !json_field(*steam, "enabled", false))) {
        p2p = "Off";
    } else if ((steam != nullptr && steam->is_object() && json_field(*steam, "hosted", false)) ||
               !c.events().steam_lobby.empty()) {
        p2p = "Hosting";
        if (!c.events().steam_lobby.empty()) p2p += " (lobby " + c.events().steam_lobby + ")";
    } else {
        p2p = status ? "Connecting to Steam..." : "-";
    }
    live_["Steam P2P"]->setText(QString::fromStdString(p2p));
    std::string community = c.master_latency();
    // The listing mark is added only when there is a status to judge by; otherwise the row shows
    // the latency text alone. A missing or malformed "velmora" entry counts as not listed.
    if (status && status->is_object()) {
        const auto velmora = status->find("velmora");
        const bool listed = velmora != status->end() && velmora->is_object() &&
                            json_field(*velmora, "registering", false);
        community += listed ? "  \u00b7 listed" : "  \u00b7 not listed";
    }
    live_[std::string(COMMUNITY_NAME)]->setText(QString::fromStdString(community));
    // The public address is preferred, then the LAN one, then placeholder words. The port comes
    // from the document, so it follows unsaved edits too; with nothing known the line reads
    // "Direct join: your address:?".
    const std::string address = c.public_ip() ? *c.public_ip()
                                : c.lan_ip()  ? *c.lan_ip()
                                              : std::string("your address");
    std::string port = "?";
    if (doc) {
        if (const auto value = doc->get("server", "port")) port = dash_or(value);
    }
    preview_->setText(QString::fromStdString("Direct join: " + address + ":" + port));
}

void HostPage::hide_first_run() {
    // The banner exists only if the page was built on a first run, so the pointer is checked. It
    // is hidden, not deleted, and the first_run flag is left alone.
    if (first_run_ != nullptr) first_run_->hide();
}

}  // namespace kelvarn::desktop
