// Small helpers shared by the console's windows.
#pragma once

#include <QLabel>
#include <QScreen>
#include <QWidget>

namespace va::console {

// The widget's text in bold.
inline void MakeBold(QWidget* widget) {
    QFont bold = widget->font();
    bold.setBold(true);
    widget->setFont(bold);
}

inline QLabel* BoldLabel(const QString& text) {
    auto* label = new QLabel(text);
    MakeBold(label);
    return label;
}

// Centres the window on its screen (halves rounded toward zero).
inline void CentreOnScreen(QWidget* window) {
    if (const QScreen* screen = window->screen()) {
        const QRect s = screen->availableGeometry();
        window->move(s.width() / 2 - window->width() / 2, s.height() / 2 - window->height() / 2);
    }
}

}  // namespace va::console
