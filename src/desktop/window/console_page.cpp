/*
 * Builds the Console tab and the dialog that asks for a quick command's values. The lines
 * themselves live in the controller's log; the text view is a filtered copy with one block per
 * shown line, which line_added() keeps in step for a single new line and rerender() rebuilds after
 * a filter change. The prompt, a palette button or the dialog's result puts text into the command
 * box, and send() passes it to the controller and, when accepted, records it in the history. The
 * level and auto-scroll choices are written back to the controller's state.
 */
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <fstream>

#include "desktop/logic/server_process.h"
#include "desktop/window/main_window.h"

namespace kelvarn::desktop {

ConsolePage::ConsolePage(QWidget* parent, MainWindow& app) : QWidget(parent), app_(app) {
    setObjectName("console_page");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* top = new QHBoxLayout();
    top->addWidget(note(this, "Show", colour::TEXT, 12));
    std::vector<std::string> levels(LEVELS.begin(), LEVELS.end());
    level_ = option_menu(this, levels, [this](const std::string&) { rerender(); });
    level_->setObjectName("console_level");
    level_->setFixedWidth(120);
    const std::string remembered = app_.controller().state.console_level;
    // A remembered level that is not among LEVELS falls back to "INFO".
    level_->setCurrentText(QString::fromStdString(
        std::find(levels.begin(), levels.end(), remembered) != levels.end() ? remembered : "INFO"));
    top->addWidget(level_);
    search_ = entry(this);
    search_->setObjectName("console_search");
    search_->setPlaceholderText("Search the log");
    // Rebuilding the view is deferred to when the event loop is idle.
    QObject::connect(search_, &QLineEdit::textEdited, this,
                     [this] { QTimer::singleShot(0, this, [this] { rerender(); }); });
    top->addWidget(search_, 1);
    autoscroll_ = switch_box(this, "Auto-scroll", [this](bool on) {
        app_.controller().state.console_autoscroll = on;
        app_.controller().state.console_level = level_->currentText().toStdString();
    });
    autoscroll_->setChecked(app_.controller().state.console_autoscroll);
    top->addWidget(autoscroll_);
    top->addWidget(quiet_button(this, "Copy", [this] { copy(); }));
    top->addWidget(quiet_button(this, "Save...", [this] { save(); }));
    top->addWidget(quiet_button(this, "Clear", [this] { clear(); }));
    column->addLayout(top);

    auto* middle = new QHBoxLayout();
    view_ = new QPlainTextEdit(this);
    view_->setObjectName("console_view");
    view_->setReadOnly(true);
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    view_->setFont(mono_font(12));
    view_->setStyleSheet(QString("QPlainTextEdit { background: #0f110b; color: %1; border: 1px"
                                 " solid %2; border-radius: 8px; }")
                             .arg(qs(colour::TEXT), qs(colour::BORDER)));
    middle->addWidget(view_, 1);

    auto* panel_scroll = new QScrollArea(this);
    panel_scroll->setFixedWidth(230);
    panel_scroll->setWidgetResizable(true);
    panel_scroll->setStyleSheet(
        QString("QScrollArea { background: %1; border-radius: 8px; }").arg(qs(colour::PANEL)));
    // Has no parent yet: setWidget() below makes the scroll area its owner, and Qt wants the
    // layout in place before that call.
    auto* panel = new QWidget();
    panel->setObjectName("quick_commands");
    auto* list = new QVBoxLayout(panel);
    auto* heading = new QLabel("QUICK COMMANDS", panel);
    heading->setFont(heading_font(17));
    heading->setStyleSheet(colour_style(colour::KHAKI));
    list->addWidget(heading);
    std::string category;
    // A heading is added when the category differs from the previous entry's, so the palette's
    // order decides the grouping.
    for (const auto& item : PALETTE()) {
        if (item.category != category) {
            category = item.category;
            auto* name = note(panel, "", colour::MUTED, 11);
            name->setText(QString::fromStdString(category).toUpper());
            list->addWidget(name);
        }
        auto* button = quiet_button(panel, item.label, [this, item] { use_palette(item); });
        button->setObjectName(QString::fromStdString("palette_" + item.label));
        button->setToolTip(QString::fromStdString(item.help));
        list->addWidget(button);
    }
    list->addStretch(1);
    panel_scroll->setWidget(panel);
    middle->addWidget(panel_scroll);
    column->addLayout(middle, 1);

    auto* prompt = new QHBoxLayout();
    auto* slash = new QLabel("/", this);
    slash->setFont(mono_font(13));
    prompt->addWidget(slash);
    command_ = entry(this);
    command_->setObjectName("console_command");
    command_->setFont(mono_font(13));
    command_->setPlaceholderText(
        "Type a command, e.g.  say Welcome!   or   kick Name   (Up/Down: history)");
    command_->installEventFilter(this);
    QObject::connect(command_, &QLineEdit::returnPressed, this, [this] { send(); });
    prompt->addWidget(command_, 1);
    send_ = accent_button(this, "Send", [this] { send(); });
    send_->setObjectName("console_send");
    prompt->addWidget(send_);
    column->addLayout(prompt);
    hint_ = note(this, "", colour::FAINT, 11, 900);
    hint_->setObjectName("console_hint");
    column->addWidget(hint_);
    // Comes last because it writes to send_ and hint_.
    refresh_state();
}

// Replaces whatever the hint said, including a problem reported by send(). Only the button is
// disabled; Return in the command box still reaches send(), where the controller decides.
void ConsolePage::refresh_state() {
    const bool running = app_.controller().server_state() == "running";
    send_->setEnabled(running);
    hint_->setText(running ? "Commands run as the server operator (admin)."
                           : "Start the server to send commands. Replies appear in the log above.");
    set_colour(hint_, colour::FAINT);
}

// Reads the filter widgets as they are now, so after one changes the view matches this answer
// again only once rerender() has run.
bool ConsolePage::is_shown(const LogLine& line) const {
    return ConsoleLog::shown(line, level_->currentText().toStdString(),
                             search_->text().toStdString());
}

// Each line must become exactly one block, because line_added() removes by block; a line break
// inside line.text would add a second one. The cursor can write although the view is read-only for
// the user.
void ConsolePage::append_to_view(const LogLine& line) {
    QTextCursor cursor(view_->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(QColor(qs(colour::level(line.level))));
    // An empty document already has one block, so the first line goes into it; a new block here
    // would leave a blank line on top.
    if (!view_->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(QString::fromStdString(line.text), format);
}

// `removed` is the line the full log gave up. The view holds shown lines in log order, so if that
// line passes the filter it is the first block; if it was hidden, the view has nothing to remove.
void ConsolePage::line_added(const LogLine& line, const std::optional<LogLine>& removed) {
    if (removed && is_shown(*removed)) {
        QTextCursor cursor(view_->document()->firstBlock());
        // Selecting up to the next block takes the line's break along. With a single block there
        // is no next one, so the selection ends at the block's end and the document becomes empty.
        if (!cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor)) {
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        }
        cursor.removeSelectedText();
    }
    if (is_shown(line)) {
        append_to_view(line);
        if (autoscroll_->isChecked()) {
            view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
        }
    }
}

// Saves the filter level and auto-scroll choice, then rebuilds the view from the log. It jumps to
// the end even with auto-scroll off.
void ConsolePage::rerender() {
    auto& state = app_.controller().state;
    state.console_level = level_->currentText().toStdString();
    state.console_autoscroll = autoscroll_->isChecked();
    view_->clear();
    for (const auto& line : app_.controller().log().lines()) {
        if (is_shown(line)) append_to_view(line);
    }
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

std::string ConsolePage::visible_text() const {
    std::string out;
    for (const auto& line : app_.controller().log().lines()) {
        if (!is_shown(line)) continue;
        if (!out.empty()) out += '\n';
        out += line.text;
    }
    return out;
}

void ConsolePage::copy() {
    app_.set_clipboard(visible_text());
    app_.footer("Log copied to the clipboard.", colour::MUTED);
}

// Writes the whole log, hidden lines included, unlike copy(), and replaces an existing file.
// Without a chosen path nothing happens.
void ConsolePage::save() {
    const auto path = app_.ask_save_file("kelvarn-console.log");
    if (!path) return;
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    for (const auto& line : app_.controller().log().lines()) out << line.text << '\n';
    // Closing first flushes the buffered text, so the check below catches a failure of that last
    // write as well as a file that never opened.
    out.close();
    if (!out) {
        app_.footer("Could not write " + path->string() + ".", colour::WARN);
        return;
    }
    app_.footer("Log saved to " + path->string() + ".", colour::MUTED);
}

void ConsolePage::clear() {
    app_.controller().log().clear();
    rerender();
}

// On a problem the text stays in the box for correction and is not added to the history.
void ConsolePage::send() {
    const std::string text = strip_command(command_->text().toStdString());
    if (auto problem = app_.controller().send_command(text)) {
        hint_->setText(QString::fromStdString(*problem));
        set_colour(hint_, colour::WARN);
        return;
    }
    history_.push_back(text);
    history_index_ = history_.size();
    command_->clear();
    hint_->setText("Sent. The reply appears in the log.");
    set_colour(hint_, colour::FAINT);
}

void ConsolePage::set_command(const std::string& text) {
    command_->setText(QString::fromStdString(text));
}

// The index runs from 0 to history_.size(), where the last position stands for the empty prompt.
// With three entries and index 3, Up gives 2, the newest; Down returns to 3 and empties the box;
// Up at 0 stays at 0.
void ConsolePage::history_step(int step) {
    if (history_.empty()) return;
    // Signed arithmetic, because 0 - 1 in std::size_t would wrap to a huge value and clamp to the
    // wrong end.
    const long long next = static_cast<long long>(history_index_) + step;
    history_index_ = static_cast<std::size_t>(
        std::clamp<long long>(next, 0, static_cast<long long>(history_.size())));
    command_->setText(history_index_ < history_.size()
                          ? QString::fromStdString(history_[history_index_])
                          : QString());
}

bool ConsolePage::eventFilter(QObject* object, QEvent* event) {
    if (object == command_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            history_step(key == Qt::Key_Up ? -1 : 1);
            return true;
        }
    }
    return QWidget::eventFilter(object, event);
}

// Without fields the template is the command itself. When the server is not running, the finished
// command just stays in the box.
void ConsolePage::use_palette(const PaletteEntry& item) {
    const bool running = app_.controller().server_state() == "running";
    if (item.fields.empty()) {
        set_command(item.templ);
        if (running) send();
        return;
    }
    const auto& status = app_.controller().status();
    PaletteDialog dialog(&app_, item, status ? *status : nlohmann::json::object(),
                         app_.controller().maps_dir());
    // exec() runs its own event loop until the dialog closes, so the server may have stopped
    // meanwhile; its state therefore has to be asked again below.
    dialog.exec();
    if (!dialog.result) return;
    set_command(*dialog.result);
    if (app_.controller().server_state() == "running") send();
}

// Suggestions are worked out once here, so a dialog left open does not follow later snapshots.
// fields_ keeps the entry's order, on which confirm() relies.
PaletteDialog::PaletteDialog(QWidget* parent, const PaletteEntry& item,
                             const nlohmann::json& status, const std::filesystem::path& maps_dir)
    : QDialog(parent), entry_(item) {
    setWindowTitle(QString::fromStdString(item.label));
    setModal(true);
    setStyleSheet(application_style());
    auto* column = new QVBoxLayout(this);
    auto* heading = new QLabel(QString::fromStdString(item.label).toUpper(), this);
    heading->setFont(heading_font(20));
    heading->setStyleSheet(colour_style(colour::KHAKI));
    column->addWidget(heading);
    column->addWidget(note(this, item.help, colour::MUTED, 12));
    auto* grid = new QGridLayout();
    int row = 0;
    for (const auto& name : item.fields) {
        std::string label = name;
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
        grid->addWidget(note(this, label, colour::TEXT, 13), row, 0);
        const auto offered = suggestions(item, name, status, maps_dir);
        QWidget* widget = nullptr;
        if (!offered.empty()) {
            auto* combo = option_menu(this, offered);
            // Must precede setCurrentText(""): a combo box that is not editable only selects
            // matching items, so the first suggestion would stay chosen. Being editable also
            // allows values outside the list.
            combo->setEditable(true);
            combo->setCurrentText("");
            widget = combo;
        } else {
            auto* field = entry(this);
            QObject::connect(field, &QLineEdit::returnPressed, this, [this] { confirm(); });
            widget = field;
        }
        widget->setObjectName(QString::fromStdString("field_" + name));
        grid->addWidget(widget, row, 1);
        fields_.emplace_back(name, widget);
        ++row;
    }
    column->addLayout(grid);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(quiet_button(this, "Cancel", [this] { reject(); }));
    buttons->addWidget(accent_button(this, "Send", [this] { confirm(); }));
    column->addLayout(buttons);
}

QWidget* PaletteDialog::field(const std::string& name) const {
    for (const auto& [field_name, widget] : fields_) {
        if (field_name == name) return widget;
    }
    return nullptr;
}

// The two casts match the two kinds of widget the constructor creates, so each field gets an
// entry, empty when nothing was typed; confirm() counts on that with at().
std::map<std::string, std::string> PaletteDialog::values() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, widget] : fields_) {
        if (auto* combo = dynamic_cast<QComboBox*>(widget)) {
            out[name] = combo->currentText().toStdString();
        } else if (auto* field = dynamic_cast<QLineEdit*>(widget)) {
            out[name] = field->text().toStdString();
        }
    }
    return out;
}

// Only the first field is required: Kick goes through with a player and no reason, while a blank
// player leaves the dialog open. `result` is set before accept() because the caller reads it after
// exec() returns, and it stays empty on Cancel.
void PaletteDialog::confirm() {
    const auto typed = values();
    if (fields_.empty() || collapse_whitespace(typed.at(fields_.front().first)).empty()) return;
    result = fill(entry_, typed);
    accept();
}

}  // namespace kelvarn::desktop
