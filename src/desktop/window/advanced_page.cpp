/*
 * Builds the settings page from the key descriptions of the controller's document and writes edits
 * back into that document. `render` discards the whole key grid and builds a new one, for either
 * the current section or the search hits. Typed text is converted in `commit_text`, and accepted
 * values go through `commit`, which changes the document, reloads the host page and then tells the
 * controller. Conversion errors are kept in `errors_`, so they survive a redraw. The full check is
 * separate: it runs the server as a child process in the background and copies its output to the
 * console.
 */
#include <poll.h>
#include <unistd.h>

#include <QGridLayout>
#include <QScrollArea>
#include <QScrollBar>

#include "desktop/window/main_window.h"
#include "server/base/child_process.h"
#include "shared/utf8.h"

#include <cerrno>
#include <chrono>

namespace kelvarn::desktop {

namespace {

// Bounds the number of rows `render` has to build when a short query matches a large part of the
// settings.
constexpr std::size_t MAX_SEARCH_HITS = 80;
constexpr auto CHECK_LIMIT = std::chrono::seconds(300);
// The check's report is short; a runaway child's output is cut to this many bytes.
constexpr std::size_t MAX_CHECK_OUTPUT = 4u << 20;

// Runs the server's --check with merged output; (exit status, output). Throws when it cannot
// start or outlives CHECK_LIMIT.
std::pair<int, std::string> run_check_program(const std::vector<std::string>& command,
                                              const std::filesystem::path& root) {
    ChildOptions options;
    options.standard_output = ChildOutput::pipe;
    options.standard_error = ChildOutput::merge;
    options.new_process_group = true;
    ChildProcess child = ChildProcess::start(command, root, options);
    child.close_stdin();
    // The descriptor belongs to this function from here on, so it is closed both on the timeout
    // path and after the loop.
    const int fd = child.take_stdout_fd();
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + CHECK_LIMIT;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::close(fd);
            child.kill();
            throw std::runtime_error("the check did not finish within 300 seconds");
        }
        pollfd wanted{fd, POLLIN, 0};
        // Waiting at most 500 ms at a time brings the loop back to the deadline test even when the
        // child prints nothing, and keeps the value within an int. A timeout and an interrupted
        // poll both simply go round again.
        if (::poll(&wanted, 1, static_cast<int>(std::min<long long>(left.count(), 500))) <= 0) {
            continue;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero means every holder of the pipe's write end has closed it; any read error other than
        // an interruption also ends the loop.
        if (got <= 0) break;
        // Output past the cap is still read but dropped, since a child facing a full pipe would
        // block and never finish. The test comes before the append, so the text can pass the cap
        // by less than one buffer.
        if (output.size() < MAX_CHECK_OUTPUT) output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Closing the output does not mean the process has ended, so the exit gets its own limit of 30
    // seconds.
    const auto status = child.wait(std::chrono::seconds(30));
    if (!status) {
        child.kill();
        throw std::runtime_error("the check did not end after closing its output");
    }
    return {*status, output};
}

// The first label whose value equals `value` with the same type, then the first that compares
// equal (a flag as 1 or 0, a whole number as the same fraction), then the first label.
std::string choice_label(const KeySpec& spec, const std::optional<TomlValue>& value) {
    if (spec.choices.empty()) return {};
    if (value) {
        // The pass by type comes first so that a stored 1 finds the choice 1 even when `true` is
        // listed before it.
        for (const auto& [label, choice] : spec.choices) {
            if (choice.type() == value->type() && choice == *value) return label;
        }
        auto number = [](const TomlValue& v) -> std::optional<double> {
            if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
            if (v.is_number()) return v.get<double>();
            return std::nullopt;
        };
        // Here a stored 0 can still find a choice of `false`, because both become 0.0. Values that
        // are neither flags nor numbers fall back to plain equality.
        for (const auto& [label, choice] : spec.choices) {
            const auto a = number(choice), b = number(*value);
            if ((a && b && *a == *b) || choice == *value) return label;
        }
    }
    return spec.choices.front().first;
}

// Strings are shown without TOML quotes, and an absent or null value gives an empty field; other
// values use their TOML spelling.
std::string plain_text(const std::optional<TomlValue>& value) {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    return format_toml_value(*value);
}

}  // namespace

// Creates the parts that last as long as the page: the toolbar, the section buttons and the scroll
// area. `render` later only restyles the buttons, so the list of sections is fixed here. Without a
// document there are no sections, and the page stays empty.
AdvancedPage::AdvancedPage(QWidget* parent, MainWindow& app) : QWidget(parent), app_(app) {
    setObjectName("advanced_page");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* top = new QFrame(this);
    top->setObjectName("advanced_top");
    top->setStyleSheet(QString("QFrame#advanced_top { background: %1; border-radius: 10px; }"
                               " QFrame#advanced_top QLabel { background: transparent; }")
                           .arg(qs(colour::PANEL)));
    auto* bar = new QHBoxLayout(top);
    search_ = entry(top);
    search_->setObjectName("advanced_search");
    search_->setPlaceholderText("Find a setting");
    search_->setFixedWidth(240);
    // `textEdited` reports typing only, not `setText` or `clear`, which is why `select` and
    // `set_search` call `render` themselves. The zero timer lets the key event finish before the
    // grid is rebuilt.
    QObject::connect(search_, &QLineEdit::textEdited, this,
                     [this] { QTimer::singleShot(0, this, [this] { render(); }); });
    bar->addWidget(search_);
    bar->addWidget(note(top,
                        std::string(RESTART_NOTE) +
                            " Values are checked with the server's own loader before saving.",
                        colour::MUTED, 12, 520),
                   1);
    restore_ = quiet_button(top, "Restore section defaults", [this] { restore_defaults(); });
    restore_->setObjectName("restore_defaults");
    restore_->setFixedWidth(180);
    bar->addWidget(restore_);
    auto* revert = quiet_button(top, "Revert", [this] { app_.controller().revert_settings(); });
    revert->setFixedWidth(80);
    bar->addWidget(revert);
    auto* check = quiet_button(top, "Run full check", [this] { run_check(); });
    check->setFixedWidth(120);
    bar->addWidget(check);
    column->addWidget(top);

    auto* row = new QHBoxLayout();
    auto* sections_scroll = new QScrollArea(this);
    sections_scroll->setFixedWidth(190);
    sections_scroll->setWidgetResizable(true);
    sections_scroll->setStyleSheet(
        QString("QScrollArea { background: %1; }").arg(qs(colour::PANEL)));
    auto* sections = new QWidget();
    auto* list = new QVBoxLayout(sections);
    list->setSpacing(2);
    if (auto& doc = app_.doc()) {
        specs_ = doc->describe();
        if (!specs_.empty()) current_ = specs_.front().name;
    }
    for (const auto& section : specs_) {
        auto* button = new QPushButton(QString::fromStdString(section.title()), sections);
        button->setObjectName(QString::fromStdString("section_" + section.name));
        button->setFont(body_font(12));
        button->setFixedHeight(28);
        // The handler needs its own copy of the name, because `render` replaces `specs_` while the
        // button lives on.
        const std::string name = section.name;
        QObject::connect(button, &QPushButton::clicked, this, [this, name] { select(name); });
        section_buttons_[section.name] = button;
        list->addWidget(button);
    }
    list->addStretch(1);
    sections_scroll->setWidget(sections);
    row->addWidget(sections_scroll);
    key_scroll_ = new QScrollArea(this);
    key_scroll_->setWidgetResizable(true);
    key_scroll_->setStyleSheet(QString("QScrollArea { background: %1; }").arg(qs(colour::PANEL)));
    row->addWidget(key_scroll_, 1);
    column->addLayout(row, 1);
    // Must come before `render`, which sets the real state but returns early when there is no
    // document; the button then stays disabled.
    restore_->setEnabled(false);
    render();
}

// Resetting the drawn version makes `on_show` see a mismatch, so a hidden page is rebuilt when it
// is next opened and only a visible one is redrawn at once.
void AdvancedPage::invalidate() {
    rendered_version_ = -1;
    if (app_.current_tab() == "Advanced") render();
}

// Without a change of document version or section the existing widgets are kept, and with them the
// scroll position.
void AdvancedPage::on_show() {
    if (rendered_version_ != app_.controller().doc_version() || rendered_section_ != current_) {
        render();
    }
}

// The search has to be cleared before `render`, because a query takes precedence over `current_`.
// The scroll bar is reset last, once the new grid is in place.
void AdvancedPage::select(const std::string& section) {
    current_ = section;
    search_->clear();
    render();
    key_scroll_->verticalScrollBar()->setValue(0);
}

void AdvancedPage::set_search(const std::string& text) {
    search_->setText(QString::fromStdString(text));
    render();
}

// A query searches every section, and the rest of the page follows `current_`. Both sides are
// case-folded, and the text searched is "section.key" followed by the help text, so a full dotted
// name matches as well as a word from the description. A `current_` that matches no section gives
// an empty list.
std::vector<KeySpec> AdvancedPage::keys_to_show() const {
    const std::string query = utf8::case_folded(search_->text().trimmed().toStdString());
    std::vector<KeySpec> shown;
    if (!query.empty()) {
        for (const auto& section : specs_) {
            for (const auto& key : section.keys) {
                const std::string haystack =
                    utf8::case_folded(section.name + "." + key.key + " " + key.help_text());
                if (haystack.find(query) == std::string::npos) continue;
                shown.push_back(key);
                if (shown.size() >= MAX_SEARCH_HITS) return shown;
            }
        }
        return shown;
    }
    for (const auto& section : specs_) {
        if (section.name == current_) return section.keys;
    }
    return shown;
}

// Rebuilds all rows from the document's present state. Since this destroys the old row widgets, a
// handler of such a widget should not call it directly; `toggle_optional` defers it with a zero
// timer.
void AdvancedPage::render() {
    auto& doc = app_.doc();
    if (!doc) return;
    specs_ = doc->describe();
    for (auto& [name, button] : section_buttons_) {
        button->setStyleSheet(
            QString("QPushButton { background: %1; color: %2; border: none; text-align: left;"
                    " padding-left: 8px; border-radius: 6px; }")
                .arg(name == current_ ? qs(colour::OLIVE) : QString("transparent"),
                     qs(colour::TEXT)));
    }
    auto* area = new QWidget();
    area->setObjectName("advanced_keys");
    auto* grid = new QGridLayout(area);
    grid->setColumnStretch(1, 1);
    grid->setHorizontalSpacing(14);
    int row = 0;
    const bool searching = !search_->text().trimmed().isEmpty();
    const auto shown = keys_to_show();
    if (!searching) {
        for (const auto& section : specs_) {
            if (section.name != current_) continue;
            auto* heading = new QLabel(QString::fromStdString(section.title()).toUpper(), area);
            heading->setObjectName("section_heading");
            heading->setFont(heading_font(22));
            heading->setStyleSheet(colour_style(colour::KHAKI));
            grid->addWidget(heading, row++, 0, 1, 3);
            if (!section.description.empty()) {
                grid->addWidget(note(area, section.description, colour::MUTED, 12, 760), row++, 0,
                                1, 3);
            }
        }
    } else if (shown.empty()) {
        grid->addWidget(note(area, "No setting matches.", colour::MUTED), row++, 0, 1, 3);
    }
    for (const auto& spec : shown) add_row(grid, row, spec, searching);
    // The stretch goes to the empty row after the last one, which keeps a short section at the top
    // instead of spreading it over the height.
    grid->setRowStretch(row, 1);
    // `QScrollArea` deletes its previous widget here, and every old label and field goes with it.
    key_scroll_->setWidget(area);
    keys_ = area;
    // These two values record what is on screen, and `on_show` compares them to decide whether a
    // redraw is needed.
    rendered_version_ = app_.controller().doc_version();
    rendered_section_ = current_;
    // Restoring works on `current_`, while search hits may come from several sections, so the
    // button is off during a search as well as when no defaults are loaded.
    restore_->setEnabled(app_.controller().defaults().has_value() && !searching);
}

// `row` is shared with `render` and moves past everything drawn here. One key can take up to four
// grid rows: description, value, inline comment and error.
void AdvancedPage::add_row(QGridLayout* grid, int& row, const KeySpec& spec, bool searching) {
    auto& doc = *app_.doc();
    QWidget* area = grid->parentWidget();
    if (!spec.description.empty()) {
        grid->addWidget(note(area, spec.description, colour::FAINT, 11, 760), row++, 0, 1, 3);
    }
    const bool has = doc.has(spec.section, spec.key);
    // A key absent from the document shows its example value, which is for display only and is not
    // written.
    const auto value = has ? doc.get(spec.section, spec.key) : spec.example;
    const auto& defaults = app_.controller().defaults();
    bool changed = false;
    if (defaults && defaults->has(spec.section, spec.key)) {
        // A key that has a default but is absent from the document counts as changed. A key
        // without a shipped default is never marked.
        changed = !has || defaults->get(spec.section, spec.key) != doc.get(spec.section, spec.key);
    }
    const std::string name = searching ? spec.section + "." + spec.key : spec.key;
    auto* label = new QLabel(QString::fromStdString((changed ? "\u25cf " : "") + name), area);
    label->setObjectName(QString::fromStdString("key_" + spec.section + "." + spec.key));
    label->setFont(mono_font(12));
    label->setStyleSheet(colour_style(changed ? colour::OLIVE_BRIGHT : colour::TEXT));
    // Level with the text inside the value field beside it.
    label->setContentsMargins(0, 8, 0, 0);
    grid->addWidget(label, row, 0, Qt::AlignTop);
    // The widget is created without a parent; adding it to the grid hands it to `area`, so it is
    // deleted with the other rows.
    QWidget* widget = make_widget(spec, value);
    widget->setObjectName(QString::fromStdString("value_" + spec.section + "." + spec.key));
    // An optional key that is not set shows its example greyed out until "set" is ticked. A
    // required key can be edited even when absent, and committing a value then adds it.
    widget->setEnabled(has || !spec.optional);
    grid->addWidget(widget, row, 1, Qt::AlignLeft | Qt::AlignTop);
    if (spec.optional) {
        auto* set = new QCheckBox("set", area);
        set->setObjectName(QString::fromStdString("set_" + spec.section + "." + spec.key));
        // Set before the signal is connected, otherwise drawing a ticked box would count as the
        // user ticking it and overwrite the stored value with the example.
        set->setChecked(has);
        QObject::connect(set, &QCheckBox::toggled, this,
                         [this, spec](bool on) { toggle_optional(spec, on); });
        grid->addWidget(set, row, 2, Qt::AlignTop);
    }
    ++row;
    if (!spec.inline_comment.empty()) {
        grid->addWidget(note(area, spec.inline_comment, colour::FAINT, 11, 560), row++, 1);
    }
    // Errors are looked up by section and key, so a message recorded by `commit_text` reappears
    // under its field after a redraw.
    const auto error = errors_.find({spec.section, spec.key});
    if (error != errors_.end()) {
        grid->addWidget(note(area, error->second, colour::DANGER, 11, 560), row++, 1);
    }
}

// The kind picks the editor: a switch for "bool", a menu for "enum" and a text field for
// everything else. Handlers are connected after the starting value is set, and they copy `spec`,
// because the list it comes from is gone once `render` returns.
QWidget* AdvancedPage::make_widget(const KeySpec& spec, const std::optional<TomlValue>& value) {
    if (spec.kind == "bool") {
        auto* box = switch_box(nullptr, "");
        box->setChecked(value && truth_of(*value));
        QObject::connect(box, &QCheckBox::toggled, this,
                         [this, spec](bool on) { commit(spec, TomlValue(on)); });
        return box;
    }
    if (spec.kind == "enum") {
        std::vector<std::string> labels;
        for (const auto& [label, choice] : spec.choices) labels.push_back(label);
        auto* menu = option_menu(nullptr, labels);
        menu->setFixedWidth(220);
        menu->setCurrentText(QString::fromStdString(choice_label(spec, value)));
        // `textActivated` fires only for a choice made by the user. The menu passes on the label,
        // and `coerce` turns it into the value to store; a failure leaves the document unchanged
        // and shows in the footer.
        QObject::connect(menu, &QComboBox::textActivated, this, [this, spec](const QString& text) {
            try {
                commit(spec, coerce(spec, TomlValue(text.toStdString())));
            } catch (const std::exception& error) {
                app_.footer(error.what(), colour::DANGER);
            }
        });
        return menu;
    }
    const bool wide = spec.kind != "int" && spec.kind != "float";
    // Lists and tables are edited as TOML source, so they keep their TOML spelling and a
    // fixed-width font, while a plain string appears without quotes.
    const bool literal = spec.kind == "list" || spec.kind == "table";
    auto* field = entry(
        nullptr, literal ? (value ? format_toml_value(*value) : std::string()) : plain_text(value));
    field->setFixedWidth(wide ? 420 : 190);
    if (literal) field->setFont(mono_font(12));
    QObject::connect(field, &QLineEdit::editingFinished, this,
                     [this, spec, field] { commit_text(spec, field); });
    return field;
}

// Text that cannot be converted stays in the field with a red border and a recorded error, and the
// document keeps its previous value.
void AdvancedPage::commit_text(const KeySpec& spec, QLineEdit* field) {
    auto& doc = app_.doc();
    if (!doc) return;
    TomlValue converted;
    try {
        converted = coerce(spec, TomlValue(field->text().toStdString()));
    } catch (const std::exception& error) {
        set_entry_border(field, colour::DANGER);
        errors_[{spec.section, spec.key}] = error.what();
        app_.footer(error.what(), colour::DANGER);
        return;
    }
    set_entry_border(field, colour::BORDER);
    const bool forgot = errors_.erase({spec.section, spec.key}) > 0;
    const auto stored = doc->get(spec.section, spec.key);
    // The type is compared as well as the value, so that replacing a whole number with an equal
    // fraction still counts as a change.
    const bool differs = !stored || stored->type() != converted.type() || *stored != converted;
    // Pressing Enter on unchanged text ends here without touching the document. When the text had
    // been wrong and is now back to the stored value, `forgot` still sends it through `commit`, so
    // the controller is notified.
    if (differs || forgot) commit(spec, converted);
}

// The document must hold the new value before the host page reloads from it, and the controller is
// told last, when both agree.
void AdvancedPage::commit(const KeySpec& spec, const TomlValue& value) {
    auto& doc = app_.doc();
    if (!doc) return;
    doc->set(spec.section, spec.key, value);
    app_.host_page()->load_from_doc();
    app_.controller().doc_changed("advanced");
}

void AdvancedPage::toggle_optional(const KeySpec& spec, bool on) {
    auto& doc = app_.doc();
    if (!doc) return;
    if (on) {
        // Ticking "set" needs some value to store at once: the example if the key has one,
        // otherwise an empty string.
        doc->set(spec.section, spec.key, spec.example.value_or(TomlValue("")));
    } else {
        doc->remove(spec.section, spec.key);
    }
    app_.controller().doc_changed("advanced");
    // This runs inside the signal of a check box that `render` deletes, so the redraw waits until
    // control is back in the event loop.
    QTimer::singleShot(0, this, [this] { render(); });
}

// Changes only the document in memory, and only the section in `current_`; without a document,
// without defaults or without the user's consent nothing happens.
void AdvancedPage::restore_defaults() {
    auto& doc = app_.doc();
    const auto& defaults = app_.controller().defaults();
    if (!doc || !defaults) return;
    if (!app_.ask("Restore every [" + current_ +
                  "] setting to the shipped default?\n\nNothing is written until you press Save "
                  "settings.")) {
        return;
    }
    const auto changed = doc->restore_section(current_, *defaults);
    app_.host_page()->load_from_doc();
    app_.controller().doc_changed("advanced");
    render();
    app_.footer("[" + current_ + "]: " + std::to_string(changed.size()) +
                    " value(s) restored to defaults (not saved yet).",
                colour::MUTED);
}

void AdvancedPage::run_check() {
    auto& c = app_.controller();
    // The child process reads the saved configuration, so with unsaved edits the report would
    // describe settings other than those on screen.
    if (c.dirty()) {
        app_.info_box("Save your settings first: the full check reads config.toml from disk.");
        return;
    }
    app_.show_tab("Console");
    c.append_local("Running the full server check (--check)...", "COMMAND");
    std::vector<std::string> command = c.paths.server_command();
    command.emplace_back("--check");
    // The background part holds its own copies of the command and root folder and uses neither the
    // page nor its widgets; console output is left to the second callback.
    c.background([command, root = c.paths.root] { return run_check_program(command, root); },
                 [this](Outcome<std::pair<int, std::string>>& outcome) {
                     auto& c = app_.controller();
                     // No value means the program could not be run to its end, for instance
                     // because of the time limit. A check that ran and found problems does have a
                     // value, with a non-zero exit code.
                     if (!outcome.value) {
                         c.append_local("Check could not run: " + outcome.error, "ERROR");
                         return;
                     }
                     const auto& [code, output] = *outcome.value;
                     std::size_t start = 0;
                     // Splits the output into lines, keeping empty ones and a last line without a
                     // line break: "a\r\nb" gives "a" and "b".
                     while (start < output.size()) {
                         auto end = output.find('\n', start);
                         if (end == std::string::npos) end = output.size();
                         std::string line = output.substr(start, end - start);
                         if (!line.empty() && line.back() == '\r') line.pop_back();
                         // Standard output and error arrive merged, so the level cannot be chosen
                         // line by line; the exit code sets it for the whole report.
                         c.append_local(line, code == 0 ? "INFO" : "WARNING");
                         start = end + 1;
                     }
                     if (code == 0) {
                         c.append_local("Check passed.", "COMMAND");
                     } else {
                         c.append_local("Check failed (exit code " + std::to_string(code) + ").",
                                        "ERROR");
                     }
                 });
}

}  // namespace kelvarn::desktop
