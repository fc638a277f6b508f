/*
 * Supplies the fonts, style sheets and ready-styled widgets that give the window one look. Colour
 * constants are pasted into Qt style sheet text by numbered markers, and the widget makers return
 * objects that already carry their font, size and sheet. The shared state is a flag for whether
 * the heading family is available: fonts are registered first, then detection records the answer,
 * and headings built after that use it. Widgets made with a parent are owned through Qt's parent
 * tree.
 */
#include "desktop/window/theme.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QPainterPath>
#include <QPolygonF>
#include <QProcess>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "server/base/runtime_paths.h"

namespace kelvarn::desktop {

namespace fs = std::filesystem;

namespace {
// Starts false, so a heading built before detection gets the body family and keeps it, because a
// QFont is not updated later.
bool g_has_heading = false;
}

QString body_family() {
#if defined(_WIN32)
    return "Segoe UI";
#elif defined(__APPLE__)
    return "Helvetica Neue";
#else
    return "DejaVu Sans";
#endif
}

QString mono_family() {
#if defined(_WIN32)
    return "Consolas";
#elif defined(__APPLE__)
    return "Menlo";
#else
    return "DejaVu Sans Mono";
#endif
}

QFont heading_font(int size) {
    QFont font(g_has_heading ? qs(HEADING_FAMILY) : body_family());
    font.setPixelSize(size);
    font.setBold(true);
    return font;
}

QFont body_font(int size, bool bold) {
    QFont font(body_family());
    font.setPixelSize(size);
    font.setBold(bold);
    return font;
}

QFont mono_font(int size) {
    QFont font(mono_family());
    font.setPixelSize(size);
    // The hint lets Qt pick another fixed-width family when the named one is not installed.
    font.setStyleHint(QFont::Monospace);
    return font;
}

fs::path gui_dir() {
    return current_executable().parent_path() / "server_gui";
}

bool register_fonts(const fs::path& font_dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, a folder that is missing or cannot be opened yields an empty range,
    // which ends as false below. The extension test is case-sensitive, so a file named A.TTF is
    // passed over.
    for (const auto& item : fs::directory_iterator(font_dir, ec)) {
        if (item.path().extension() == ".ttf") files.push_back(item.path());
    }
    if (files.empty()) return false;
    std::sort(files.begin(), files.end());
    bool all = true;
    for (const auto& file : files) {
        // Qt returns -1 for a font it cannot load. The loop carries on, so one bad file changes
        // the result but does not keep the others from being registered.
        if (QFontDatabase::addApplicationFont(QString::fromStdString(file.string())) < 0) {
            all = false;
        }
    }
    return all;
}

bool detect_heading_font() {
    // Call this after register_fonts, or the private fonts are not in the list yet. System fonts
    // are listed too, so an installed copy of the family also counts.
    g_has_heading = QFontDatabase::families().contains(qs(HEADING_FAMILY));
    return g_has_heading;
}

bool has_heading_font() {
    return g_has_heading;
}

QString colour_style(std::string_view colour) {
    return "color: " + qs(colour) + ";";
}

void set_colour(QWidget* widget, std::string_view colour) {
    // setStyleSheet replaces the whole sheet, so any sheet the widget had before is lost. The
    // semicolon that ends colour_style is what allows a second declaration to be appended.
    widget->setStyleSheet(colour_style(colour) + " background: transparent;");
}

QString application_style() {
    using namespace colour;
    // Markers are matched by number, so the order of the nine arguments matters and one marker may
    // appear many times. The slider handle is 16px wide and its -5px margins extend the 6px groove
    // to 6 + 5 + 5 = 16px high, so the 8px radius makes it a circle.
    return QString(
               "QWidget { background: %1; color: %2; }"
               "QLabel, QCheckBox { background: transparent; }"
               "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
               "QToolTip { background: %3; color: %2; border: 1px solid %4; }"
               "QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid %4;"
               " border-radius: 3px; background: %3; }"
               "QCheckBox::indicator:checked { background: %5; }"
               "QCheckBox:disabled { color: %6; }"
               "QScrollBar:vertical { background: %7; width: 10px; }"
               "QScrollBar::handle:vertical { background: %4; border-radius: 4px; }"
               "QPlainTextEdit, QTextEdit { background: %3; border: 1px solid %4; }"
               "QSlider::groove:horizontal { background: %4; height: 6px; border-radius: 3px; }"
               "QSlider::sub-page:horizontal { background: %8; border-radius: 3px; }"
               "QSlider::handle:horizontal { background: %9; width: 16px; margin: -5px 0;"
               " border-radius: 8px; }")
        .arg(qs(BG), qs(TEXT), qs(PANEL_ALT), qs(BORDER), qs(OLIVE), qs(FAINT), qs(PANEL),
             qs(OLIVE_BRIGHT), qs(KHAKI));
}

Card::Card(QWidget* parent, const std::string& title, const std::string& subtitle)
    : QFrame(parent) {
    // The name ties the border rule to the card itself. QLabel derives from QFrame, so a bare
    // QFrame rule would draw a border round each label inside.
    setObjectName("card");
    setStyleSheet(
        QString("QFrame#card { background: %1; border: 1px solid %2; border-radius: 10px; }"
                "QFrame#card QLabel, QFrame#card QCheckBox { background: transparent; }")
            .arg(qs(colour::PANEL), qs(colour::BORDER)));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    header_ = new QHBoxLayout();
    header_->setContentsMargins(16, 12, 16, 4);
    // The accent bar stands apart from the title it marks.
    header_->setSpacing(10);
    auto* bar = new QFrame(this);
    bar->setFixedSize(4, 20);
    bar->setStyleSheet(
        QString("background: %1; border-radius: 2px; border: none;").arg(qs(colour::OLIVE_BRIGHT)));
    header_->addWidget(bar);
    auto* heading = new QLabel(QString::fromStdString(title).toUpper(), this);
    heading->setFont(heading_font(19));
    set_colour(heading, colour::KHAKI);
    header_->addWidget(heading);
    // The stretch keeps the title at the left, so a widget appended later through header() lands
    // at the right edge.
    header_->addStretch(1);
    outer->addLayout(header_);
    if (!subtitle.empty()) {
        auto* sub = note(this, subtitle, colour::MUTED, 12, 560);
        sub->setContentsMargins(16, 0, 16, 0);
        outer->addWidget(sub);
    }
    auto* holder = new QWidget(this);
    holder->setStyleSheet("background: transparent;");
    body_ = new QGridLayout(holder);
    body_->setContentsMargins(16, 4, 16, 14);
    // Column 1 takes the spare width, while the labels field_label puts in column 0 keep their
    // natural width.
    body_->setColumnStretch(1, 1);
    outer->addWidget(holder);
    // A card taller than its rows (beside a taller neighbour) keeps them packed at the top.
    outer->addStretch(1);
}

// The labels are created without a parent and get one through the widget that holds the grid. A
// hint uses the row below: a field at row 4 with a hint fills rows 4 and 5, so the next one starts
// at 6.
QLabel* field_label(QGridLayout* grid, const std::string& text, int row, const std::string& hint) {
    auto* label = new QLabel(QString::fromStdString(text));
    label->setFont(body_font(13, true));
    set_colour(label, colour::TEXT);
    label->setContentsMargins(0, 8, 14, 0);
    grid->addWidget(label, row, 0, Qt::AlignTop | Qt::AlignLeft);
    if (!hint.empty()) {
        auto* small = new QLabel(QString::fromStdString(hint));
        small->setFont(body_font(11));
        set_colour(small, colour::FAINT);
        grid->addWidget(small, row + 1, 0, Qt::AlignTop | Qt::AlignLeft);
    }
    return label;
}

// Replaces the button's whole sheet, so it can be called again to recolour a live button. The
// disabled colours are fixed and do not follow the arguments.
void style_accent(QPushButton* button, std::string_view fill, std::string_view hover,
                  std::string_view text_colour) {
    button->setStyleSheet(
        QString("QPushButton { background: %1; color: %3; border: none; border-radius: 8px;"
                " padding: 0 12px; }"
                "QPushButton:hover { background: %2; }"
                "QPushButton:disabled { background: %4; color: %5; }")
            .arg(qs(fill), qs(hover), qs(text_colour), qs(colour::PANEL_ALT), qs(colour::FAINT)));
}

QPushButton* accent_button(QWidget* parent, const std::string& text,
                           std::function<void()> command) {
    auto* button = new QPushButton(QString::fromStdString(text), parent);
    button->setFont(body_font(13, true));
    button->setFixedHeight(34);
    style_accent(button, colour::OLIVE, colour::OLIVE_HOVER);
    // An empty command is left unconnected, since calling an empty std::function throws. The
    // button is also the context object, so the connection ends with it.
    if (command) QObject::connect(button, &QPushButton::clicked, button, std::move(command));
    return button;
}

QPushButton* quiet_button(QWidget* parent, const std::string& text, std::function<void()> command) {
    auto* button = new QPushButton(QString::fromStdString(text), parent);
    button->setFont(body_font(12));
    button->setFixedHeight(30);
    button->setStyleSheet(
        QString("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                " border-radius: 8px; padding: 0 10px; }"
                "QPushButton:hover { background: %3; }"
                "QPushButton:disabled { color: %4; }")
            .arg(qs(colour::PANEL_ALT), qs(colour::TEXT), qs(colour::BORDER), qs(colour::FAINT)));
    if (command) QObject::connect(button, &QPushButton::clicked, button, std::move(command));
    return button;
}

// Rewrites the full sheet with the border colour as its one variable, so it can be changed at any
// time; passing colour::BORDER brings back the look entry() gives.
void set_entry_border(QLineEdit* field, std::string_view border) {
    field->setStyleSheet(
        QString("QLineEdit { background: %1; border: 1px solid %2; color: %3;"
                " border-radius: 6px; padding: 0 6px; lineedit-password-character: 8226; }"
                "QLineEdit:disabled { color: %4; }")
            .arg(qs(colour::PANEL_ALT), qs(border), qs(colour::TEXT), qs(colour::FAINT)));
}

QLineEdit* entry(QWidget* parent, const std::string& text) {
    auto* field = new QLineEdit(QString::fromStdString(text), parent);
    field->setFont(body_font(13));
    field->setFixedHeight(32);
    set_entry_border(field, colour::BORDER);
    return field;
}

void set_options(QComboBox* menu, const std::vector<std::string>& values) {
    // Clearing and adding items changes the current index, and the blocker keeps listeners from
    // hearing it. The previous choice is lost: the first item becomes current, and a caller that
    // wants another must select it afterwards.
    const QSignalBlocker block(menu);
    menu->clear();
    if (values.empty()) {
        menu->addItem("");
    } else {
        for (const auto& value : values) menu->addItem(QString::fromStdString(value));
    }
}

QComboBox* option_menu(QWidget* parent, const std::vector<std::string>& values,
                       std::function<void(const std::string&)> command) {
    auto* menu = new QComboBox(parent);
    menu->setFont(body_font(13));
    menu->setFixedHeight(32);
    menu->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    menu->setStyleSheet(
        QString("QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                " padding: 0 8px; }"
                "QComboBox::drop-down { background: %3; width: 24px; }"
                "QComboBox::drop-down:hover { background: %4; }"
                "QComboBox QAbstractItemView { background: %1; color: %2;"
                " selection-background-color: %4; }")
            .arg(qs(colour::PANEL_ALT), qs(colour::TEXT), qs(colour::BORDER), qs(colour::OLIVE)));
    set_options(menu, values);
    if (command) {
        // textActivated fires on a choice by the user, not on changes made in code, so selecting a
        // stored value does not run the command.
        QObject::connect(menu, &QComboBox::textActivated, menu,
                         [command](const QString& text) { command(text.toStdString()); });
    }
    return menu;
}

QCheckBox* switch_box(QWidget* parent, const std::string& text, std::function<void(bool)> command) {
    auto* box = new QCheckBox(QString::fromStdString(text), parent);
    box->setFont(body_font(13));
    box->setStyleSheet(
        QString("QCheckBox { color: %1; background: transparent; spacing: 8px; }"
                "QCheckBox::indicator { width: 36px; height: 18px; border-radius: 9px;"
                " background: %2; border: none; }"
                "QCheckBox::indicator:checked { background: %3; }"
                "QCheckBox:disabled { color: %4; }")
            .arg(qs(colour::TEXT), qs(colour::BORDER), qs(colour::OLIVE_BRIGHT),
                 qs(colour::FAINT)));
    // Unlike the option menu's signal, toggled also fires when code changes the state with
    // setChecked. A caller that loads a stored value without wanting the command must block
    // signals.
    if (command) QObject::connect(box, &QCheckBox::toggled, box, std::move(command));
    return box;
}

QLabel* note(QWidget* parent, const std::string& text, std::string_view colour, int size,
             int wrap) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setFont(body_font(size));
    set_colour(label, colour);
    label->setWordWrap(true);
    label->setMaximumWidth(wrap);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

Segmented::Segmented(QWidget* parent, const std::vector<std::string>& values,
                     std::function<void(const std::string&)> command)
    : QWidget(parent), values_(values), command_(std::move(command)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    for (const auto& value : values_) {
        auto* button = new QPushButton(QString::fromStdString(value), this);
        button->setFont(body_font(12));
        button->setFixedHeight(30);
        // Each handler keeps its own copy of the value. It is stored before the command runs, so
        // the command already sees the new value(). Clicking the selected button runs the command
        // again.
        QObject::connect(button, &QPushButton::clicked, this, [this, value] {
            set_value(value);
            if (command_) command_(value);
        });
        row->addWidget(button);
        buttons_.push_back(button);
    }
    row->addStretch(1);
    // The first value starts selected without a call to the command; with an empty list, value()
    // is empty text and there are no buttons.
    if (!values_.empty()) value_ = values_.front();
    restyle();
}

void Segmented::set_value(const std::string& value) {
    // A value that matches no button is still stored and returned by value(), but then no button
    // is highlighted.
    value_ = value;
    restyle();
}

void Segmented::set_enabled(bool on) {
    for (auto* button : buttons_) button->setEnabled(on);
}

void Segmented::restyle() {
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        const bool selected = values_[i] == value_;
        // The selected button has its own disabled colours, so the choice stays visible after
        // set_enabled(false).
        buttons_[i]->setStyleSheet(
            QString("QPushButton { background: %1; color: %3; border: none; border-radius: 6px;"
                    " padding: 0 10px; }"
                    "QPushButton:hover { background: %2; }"
                    "QPushButton:disabled { background: %4; color: %5; }")
                .arg(qs(selected ? colour::OLIVE : colour::PANEL_ALT),
                     qs(selected ? colour::OLIVE_HOVER : colour::BORDER), qs(colour::TEXT),
                     qs(selected ? colour::BORDER : colour::PANEL_ALT),
                     qs(selected ? colour::MUTED : colour::FAINT)));
    }
}

void open_path(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
#if defined(_WIN32)
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
#elif defined(__APPLE__)
    QProcess::startDetached("open", {QString::fromStdString(folder.string())});
#else
    // The path goes as a separate argument with no shell between, so spaces need no quoting.
    QProcess::startDetached("xdg-open", {QString::fromStdString(folder.string())});
#endif
}

void open_url(std::string_view address) {
    QDesktopServices::openUrl(QUrl(qs(address)));
}

// Coordinates are in units of s, measured from the point x, y. Save and restore leave the caller's
// pen, brush and hints as they were.
void draw_logo(QPainter& painter, double x, double y, double s) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    auto polygon = [&](std::initializer_list<std::pair<double, double>> points, const char* fill,
                       double cx = 0, double cy = 0) {
        QPolygonF shape;
        // cx and cy shift a shape's own origin, in the same units. With x = 6 and s = 26, px =
        // -0.22 and cx = 1.5 land at 6 + 1.28 * 26 = 39.28.
        for (const auto& [px, py] : points) shape << QPointF(x + (cx + px) * s, y + (cy + py) * s);
        painter.setBrush(QColor(fill));
        painter.drawPolygon(shape);
    };
    polygon({{0, 0.5}, {1, 0}, {2, 0.5}, {1, 1}}, "#a7bd62");
    polygon({{0, 0.5}, {1, 1}, {1, 2.1}, {0, 1.6}}, "#5f7a2e");
    polygon({{1, 1}, {2, 0.5}, {2, 1.6}, {1, 2.1}}, "#3f521e");
    polygon({{-0.22, -0.1}, {0.22, -0.32}, {0.22, 0.18}, {0, 0.42}, {-0.22, 0.38}}, "#e4dcc0", 1.5,
            1.15);
    QPen pen(QColor("#e4dcc0"));
    // The width grows with the logo but stays at 2 or more: s = 26 gives floor(2.34) = 2, and s =
    // 40 gives floor(3.6) = 3.
    pen.setWidthF(std::max(2.0, std::floor(0.09 * s)));
    painter.setPen(pen);
    painter.drawLine(QPointF(x + 1.5 * s, y + (1.15 - 0.21) * s),
                     QPointF(x + 1.5 * s, y + (1.15 - 0.62) * s));
    painter.restore();
}

LogoWidget::LogoWidget(QWidget* parent) : QWidget(parent) {
    setFixedSize(64, 64);
}

void LogoWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(qs(colour::PANEL)));
    // The drawing is 2 by 2.1 units, so at 26 pixels a unit it spans 52 by 54.6 and ends at 58 by
    // 58.6, inside the fixed 64 pixel square.
    draw_logo(painter, 6, 4, 26);
}

}  // namespace kelvarn::desktop
