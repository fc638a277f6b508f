/*
 * Builds two modal dialogs, one for ticking the maps of a rotation and one that lists Workshop
 * items and imports the chosen ones into a maps folder. The first is synchronous: its constructor
 * fills the rows, and confirming leaves the ticked names in result. The second hands its folder
 * scan and its import to the controller's background(), whose second callback receives an Outcome
 * and updates the widgets. A scan ends in show_items(), and a finished import starts a new scan,
 * with its summary carried across in pending_message_. Both callbacks test a shared alive flag
 * first, because the dialog may be gone before the work is done.
 */
#include <QFileDialog>
#include <QGridLayout>
#include <QScrollArea>

#include <cstdio>

#include "desktop/logic/catalogue.h"
#include "desktop/window/main_window.h"
#include "shared/utf8.h"

namespace kelvarn::desktop {

namespace {

// Names match by their case-folded form, so "Harbour" finds "HARBOUR". Each call folds the list
// again and walks it from the start; an empty list gives false.
bool contains_folded(const std::vector<std::string>& list, const std::string& name) {
    const std::string folded = utf8::case_folded(name);
    for (const auto& item : list) {
        if (utf8::case_folded(item) == folded) return true;
    }
    return false;
}

// Returns the scroll area and hands the inner column back through layout. The column starts with
// one stretch item that keeps the rows packed at the top. Callers insert at count() - 1 to stay
// above it, and show_items() counts on it when it clears the list.
QScrollArea* scrolling_list(QWidget* parent, QVBoxLayout*& layout) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(
        QString("QScrollArea { background: %1; border-radius: 10px; }").arg(qs(colour::PANEL)));
    auto* inner = new QWidget();
    layout = new QVBoxLayout(inner);
    layout->addStretch(1);
    scroll->setWidget(inner);
    return scroll;
}

}  // namespace

// vars pairs each map's raw name with its check box, since the label shows only a title, perhaps
// with a star. selected decides the first ticks, while recommended only adds stars and feeds the
// Recommended button. Both are matched without regard to case, but the name kept is the one
// spelled as in offered.
RotationDialog::RotationDialog(QWidget* parent, const std::vector<std::string>& offered,
                               const std::vector<std::string>& selected,
                               const std::vector<std::string>& recommended)
    : QDialog(parent) {
    setWindowTitle("Map rotation");
    resize(520, 620);
    setModal(true);
    setStyleSheet(application_style());
    auto* column = new QVBoxLayout(this);
    column->addWidget(note(this,
                           "Tick the maps players can vote for. Maps the original game used for "
                           "this mode are marked \u2605.",
                           colour::TEXT, 12, 480));
    QVBoxLayout* list = nullptr;
    column->addWidget(scrolling_list(this, list), 1);
    for (const auto& name : offered) {
        std::string label = map_title(name);
        if (contains_folded(recommended, name)) label += "  \u2605";
        auto* box = new QCheckBox(QString::fromStdString(label));
        box->setChecked(contains_folded(selected, name));
        // With only the stretch present count() is 1, so the first row goes to index 0; with three
        // rows it is 4 and the next goes to index 3. Rows thus keep the order of offered and the
        // stretch stays last.
        list->insertWidget(list->count() - 1, box);
        vars.emplace_back(name, box);
    }
    auto* buttons = new QHBoxLayout();
    // recommended is captured by copy, because the constructor's reference may be dead when the
    // button is clicked. The click replaces the current ticks instead of adding to them.
    buttons->addWidget(quiet_button(this, "Recommended", [this, recommended] {
        for (auto& [name, box] : vars) box->setChecked(contains_folded(recommended, name));
    }));
    buttons->addWidget(quiet_button(this, "None", [this] {
        for (auto& [name, box] : vars) box->setChecked(false);
    }));
    buttons->addStretch(1);
    auto* use = accent_button(this, "Use these maps", [this] { confirm(); });
    use->setFixedWidth(140);
    buttons->addWidget(use);
    auto* cancel = quiet_button(this, "Cancel", [this] { reject(); });
    cancel->setFixedWidth(90);
    buttons->addWidget(cancel);
    column->addLayout(buttons);
}

// Collects names in row order, not in the order of ticking. result is filled before accept() ends
// the dialog, so it is ready as soon as the caller regains control. Ticking nothing is accepted
// and gives an empty list; Cancel leaves result untouched.
void RotationDialog::confirm() {
    std::vector<std::string> ticked;
    for (const auto& [name, box] : vars) {
        if (box->isChecked()) ticked.push_back(name);
    }
    result = std::move(ticked);
    accept();
}

// app serves both as Qt parent and as the way to the controller that runs background work. The
// closing scan() must stay last: it writes to status_ at once, and its callback also needs list_
// and import_.
WorkshopDialog::WorkshopDialog(MainWindow& app, std::filesystem::path maps_dir)
    : QDialog(&app), app_(app), maps_dir_(std::move(maps_dir)) {
    setWindowTitle("Import from Steam Workshop");
    resize(760, 600);
    setMinimumSize(620, 420);
    setModal(true);
    setStyleSheet(application_style());
    auto* column = new QVBoxLayout(this);
    auto* heading = new QLabel("STEAM WORKSHOP MAPS", this);
    heading->setFont(heading_font(22));
    heading->setStyleSheet(colour_style(colour::KHAKI));
    column->addWidget(heading);
    // The text reads the member maps_dir_, because the parameter of similar name was already moved
    // from in the initialiser list.
    column->addWidget(note(this,
                           "Maps you subscribed to on the Cinderfall Workshop, read straight from "
                           "Steam's download folders (Steam does not need to be running). Imported "
                           "maps are copied into the server's maps folder: " +
                               maps_dir_.string(),
                           colour::MUTED, 12, 720));
    column->addWidget(scrolling_list(this, list_), 1);
    status_ = note(this, "", colour::MUTED, 12, 720);
    column->addWidget(status_);
    auto* buttons = new QHBoxLayout();
    // A cancelled chooser returns an empty string and changes nothing. Picked folders are
    // appended, so each later scan covers the earlier picks as well.
    auto* pick = quiet_button(this, "Pick folder\u2026", [this] {
        const QString folder = QFileDialog::getExistingDirectory(
            this, "Folder with Workshop items or Subscribed_* maps");
        if (folder.isEmpty()) return;
        extra_folders_.emplace_back(folder.toStdString());
        scan();
    });
    pick->setFixedWidth(120);
    buttons->addWidget(pick);
    auto* refresh = quiet_button(this, "Refresh", [this] { scan(); });
    refresh->setFixedWidth(90);
    buttons->addWidget(refresh);
    buttons->addStretch(1);
    import_ = accent_button(this, "Import selected", [this] { do_import(); });
    import_->setFixedWidth(150);
    buttons->addWidget(import_);
    auto* close_button = quiet_button(this, "Close", [this] { accept(); });
    close_button->setFixedWidth(90);
    buttons->addWidget(close_button);
    column->addLayout(buttons);
    scan();
}

// The callbacks hold their own copy of alive_, so the flag outlives the dialog. A result that
// arrives late finds it false and leaves the destroyed widgets alone.
WorkshopDialog::~WorkshopDialog() {
    *alive_ = false;
}

void WorkshopDialog::scan() {
    status_->setText("Looking for Workshop maps...");
    set_colour(status_, colour::MUTED);
    // The work function gets copies of the folder list and the maps path and never refers to the
    // dialog. Only the second callback uses this, and only after testing the flag.
    app_.controller().background(
        [extra = extra_folders_, maps = maps_dir_] { return find_items(extra, maps); },
        [this, alive = alive_](Outcome<std::vector<WorkshopItem>>& outcome) {
            if (*alive) show_items(outcome);
        });
}

void WorkshopDialog::show_items(const Outcome<std::vector<WorkshopItem>>& outcome) {
    // Stopping at one item spares the trailing stretch. takeAt() passes the layout item to the
    // caller, hence the delete, but the widget still belongs to the inner widget and needs its own
    // deleteLater().
    while (list_->count() > 1) {
        auto* item = list_->takeAt(0);
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // The boxes in these pairs were just marked for deletion, so the pointers go before any early
    // return. After a failed scan do_import() then finds nothing ticked instead of reading dead
    // boxes.
    vars_.clear();
    if (!outcome.value) {
        status_->setText(
            QString::fromStdString("Could not read the Workshop folders: " + outcome.error));
        set_colour(status_, colour::WARN);
        return;
    }
    if (outcome.value->empty()) {
        list_->insertWidget(
            0,
            note(nullptr,
                 "No Workshop maps found.\n\nSubscribe to maps on the Cinderfall Workshop in Steam "
                 "and let Steam download them (starting the game once does that), or press "
                 "'Pick folder\u2026' to choose a folder with Workshop items or a client's "
                 "ugc/maps folder with Subscribed_* maps.",
                 colour::TEXT, 13, 640));
        status_->setText("");
        import_->setEnabled(false);
        return;
    }
    items_ = *outcome.value;
    import_->setEnabled(true);
    std::size_t usable = 0, already = 0;
    for (const auto& item : items_) {
        usable += item.ok() ? 1 : 0;
        already += item.imported_as.empty() ? 0 : 1;
        auto* row = new QWidget();
        auto* grid = new QGridLayout(row);
        auto* box = new QCheckBox(row);
        box->setFixedWidth(24);
        // Only importable items that were not imported before start ticked. An imported one stays
        // enabled so that it can be ticked for an update, while an item with an error cannot be
        // ticked at all.
        box->setChecked(item.ok() && item.imported_as.empty());
        box->setEnabled(item.ok());
        grid->addWidget(box, 0, 0, 2, 1);
        auto* title = new QLabel(QString::fromStdString(item.display_title()), row);
        title->setFont(body_font(14, true));
        title->setStyleSheet(colour_style(item.ok() ? colour::TEXT : colour::FAINT));
        grid->addWidget(title, 0, 1);
        if (!item.imported_as.empty()) {
            auto* badge =
                new QLabel(QString::fromStdString("Imported as " + item.imported_as), row);
            badge->setFont(body_font(11, true));
            badge->setStyleSheet(
                QString("color: %1; background: %2; border-radius: 6px; padding: 2px 6px;")
                    .arg(qs(colour::OLIVE_BRIGHT), qs(colour::PANEL_ALT)));
            grid->addWidget(badge, 0, 2, Qt::AlignRight);
        }
        std::string detail;
        if (!item.ok()) {
            detail = "Cannot import: " + item.error;
        } else {
            std::vector<std::string> parts;
            if (!item.author.empty()) parts.push_back("by " + item.author);
            parts.push_back("id " + item.published_id);
            if (item.size > 0) {
                char size[32];
                // 5242880 bytes divided by 1048576 shows as "5.0 MB", and 40000 bytes round down
                // to "0.0 MB". A size of 0 is left out altogether.
                std::snprintf(size, sizeof size, "%.1f MB",
                              static_cast<double>(item.size) / 1048576.0);
                parts.emplace_back(size);
            }
            if (!item.modes.empty()) {
                std::string modes;
                for (const auto& mode : item.modes) {
                    QString upper = QString::fromStdString(mode).toUpper();
                    modes += (modes.empty() ? "" : ", ") + upper.toStdString();
                }
                parts.push_back("modes: " + modes);
            }
            // The separator is put before each part except the first, so a missing author or size
            // leaves no stray dot.
            for (const auto& part : parts) detail += (detail.empty() ? "" : "  \u00b7  ") + part;
        }
        grid->addWidget(note(row, detail, item.ok() ? colour::MUTED : colour::WARN, 11, 430), 1, 1,
                        1, 2);
        list_->insertWidget(list_->count() - 1, row);
        vars_.emplace_back(item, box);
    }
    // The summary of an import is shown once in place of the counts. Resetting it lets the next
    // refresh show the counts again.
    if (pending_message_) {
        status_->setText(QString::fromStdString(pending_message_->first));
        set_colour(status_, pending_message_->second);
        pending_message_.reset();
    } else {
        status_->setText(QString::fromStdString(
            std::to_string(items_.size()) + " map(s) found, " + std::to_string(usable) +
            " importable, " + std::to_string(already) +
            " already imported. Re-importing a map updates it in place."));
        set_colour(status_, colour::MUTED);
    }
}

// Reads the ticks from vars_, so it acts on the rows of the latest scan. The button's text and
// enabled state are changed here and restored first thing in the callback, so a failed import
// restores them too.
void WorkshopDialog::do_import() {
    std::vector<WorkshopItem> chosen;
    for (const auto& [item, box] : vars_) {
        if (box->isChecked() && item.ok()) chosen.push_back(item);
    }
    if (chosen.empty()) {
        status_->setText("Tick at least one map.");
        set_colour(status_, colour::WARN);
        return;
    }
    import_->setEnabled(false);
    import_->setText("Importing...");
    app_.controller().background(
        [chosen, maps = maps_dir_] {
            std::vector<ImportResult> results;
            // Items are imported one after another in list order, from copies that a rescan cannot
            // change.
            for (const auto& item : chosen) results.push_back(import_item(item, maps));
            return results;
        },
        [this, alive = alive_](Outcome<std::vector<ImportResult>>& outcome) {
            if (!*alive) return;
            import_->setEnabled(true);
            import_->setText("Import selected");
            // No value means that the batch as a whole failed. The failure of a single map arrives
            // as a result with ok false and is gathered in the loop below.
            if (!outcome.value) {
                status_->setText(QString::fromStdString("Import failed: " + outcome.error));
                set_colour(status_, colour::DANGER);
                return;
            }
            std::size_t successes = 0;
            std::string failures;
            for (const auto& result : *outcome.value) {
                if (result.ok) {
                    ++successes;
                    // imported gathers the stems from all imports made in this dialog, and the
                    // search keeps a map that is imported twice from being listed twice.
                    if (std::find(imported.begin(), imported.end(), result.stem) ==
                        imported.end()) {
                        imported.push_back(result.stem);
                    }
                } else {
                    failures += (failures.empty() ? "" : "; ") + result.item.display_title() +
                                ": " + result.message;
                }
                app_.controller().append_local("Workshop " + result.item.published_id + " (" +
                                                   result.item.display_title() +
                                                   "): " + result.message,
                                               result.ok ? "INFO" : "WARNING");
            }
            std::string summary = "Imported " + std::to_string(successes) + " map(s).";
            if (!failures.empty()) summary += " Failed: " + failures;
            // Must be set before scan(), which overwrites the status line at once and again when
            // its result arrives. Two successes and one failure give "Imported 2 map(s). Failed:
            // ..." in the warning colour.
            pending_message_ = {summary, std::string(failures.empty() ? colour::OK : colour::WARN)};
            scan();
        });
}

}  // namespace kelvarn::desktop
